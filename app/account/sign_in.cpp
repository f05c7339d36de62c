#include "app/account/sign_in.h"

#include "app/account/console.h"
#include "app/account/json_fields.h"
#include "app/l10n/catalogue.h"

namespace veyra::app::account {

QCoro::Task<std::optional<std::string>> login(PanelClient& client, std::string email,
                                              std::string password) {
  const QUrl url = client.routeUrl({"passport", "auth", "login"});
  Json body = Json::object();
  body["email"] = email;
  body["password"] = password;
  PanelReply reply = co_await client.send("POST", url, body, false);
  auto failed = [](const std::string& error) {
    consoleLine("Login error: " + error);
    return "登录失败: " + error;
  };
  auto answer = answerObject(reply);
  if (!answer) co_return failed(answer.error().Message());
  const std::string loginFailed = l10n::localizedText("loginFailed", "Login Failed");
  if (*reply.status != 200) {
    auto it = answer->find("message");
    if (it == answer->end() || it->is_null()) co_return loginFailed + ": " + loginFailed;
    co_return loginFailed + ": " + textForm(*it);
  }
  auto it = answer->find("data");
  if (it == answer->end() || !it->is_object()) co_return loginFailed + ": 响应数据格式错误";
  const Json data = *it;
  JsonFields f(data, "data");
  auto token = f.text("token");
  auto authData = f.text("auth_data");
  if (!f.ok()) co_return failed(f.error().Message());
  client.setSignIn(token, authData);
  co_await client.saveCredentials();
  co_return co_await client.fetchUserInfo();
}

QCoro::Task<> logoutAction(PanelClient& client, LogoutSteps steps) {
  co_await client.clearCredentials();
  if (steps.closeDialog) steps.closeDialog();
  if (steps.toFirstPage) steps.toFirstPage();
  if ((!steps.mounted || steps.mounted()) && steps.replaceWithLogin) steps.replaceWithLogin();
}

}  // namespace veyra::app::account
