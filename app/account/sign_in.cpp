/*
 * Sends the panel's sign-in requests and turns their answers into a text for the page to show, or
 * none on success. login and registerAccount pass the answer's sign-in to the client through
 * TakeSignIn, then save it; sendEmailCode and resetPassword share BooleanRequest, which wants only
 * a true "data". What lasts between calls lives in the PanelClient, which is taken by reference
 * and must outlive the tasks. An answer that does not read also gets an error line in the console,
 * while the panel's own refusal message is just returned.
 */
#include "app/account/sign_in.h"

#include <cstdio>

#include "app/account/console.h"
#include "app/account/json_fields.h"
#include "app/l10n/catalogue.h"

namespace veyra::app::account {

namespace {

// "data" of a 200 answer as a boolean; missing is false or a failure.
Result<bool> DataTrue(const Json& answer, bool missingIsFalse) {
  auto it = answer.find("data");
  if (it == answer.end()) {
    if (missingIsFalse) return false;
    return Unexpected("data: missing");
  }
  // A "data" of null or 1 is a failure even with missingIsFalse, which covers only the absent key.
  if (!it->is_boolean()) return Unexpected("data: not a boolean");
  return it->get<bool>();
}

// A null or numeric "message" gives the fallback too; an empty text counts as a message and is
// returned as it is.
std::string MessageOr(const Json& answer, const std::string& fallback) {
  auto it = answer.find("message");
  return it != answer.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// The answer data's "token" and "auth_data" (texts or absent) into the client.
Result<> TakeSignIn(PanelClient& client, const Json& data) {
  JsonFields f(data, "data");
  auto token = f.text("token");
  auto authData = f.text("auth_data");
  // Checked after both reads and before setSignIn, so a field of the wrong type leaves the
  // client's sign-in as it was.
  if (!f.ok()) return Unexpected(f.error().Message());
  client.setSignIn(token, authData);
  return Result<>();
}

}  // namespace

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
  // The dereference counts on answerObject having refused a reply that has no status.
  if (*reply.status != 200) {
    auto it = answer->find("message");
    if (it == answer->end() || it->is_null()) co_return loginFailed + ": " + loginFailed;
    // Unlike MessageOr, this also shows a message that is not a text.
    co_return loginFailed + ": " + textForm(*it);
  }
  auto it = answer->find("data");
  if (it == answer->end() || !it->is_object()) co_return loginFailed + ": 响应数据格式错误";
  if (auto taken = TakeSignIn(client, *it); !taken) co_return failed(taken.error().Message());
  co_await client.saveCredentials();
  // The sign-in is already set and saved here, so a text from fetchUserInfo makes login report an
  // error without undoing it.
  co_return co_await client.fetchUserInfo();
}

QCoro::Task<RegisterAnswer> registerAccount(PanelClient& client, std::string email,
                                            std::string emailCode,
                                            std::optional<std::string> inviteCode,
                                            std::string password) {
  const QUrl url = client.routeUrl({"passport", "auth", "register"});
  Json body = Json::object();
  body["email"] = email;
  body["password"] = password;
  body["email_code"] = emailCode;
  // The key is sent in both cases, as null when there is no code, rather than left out.
  body["invite_code"] = inviteCode ? Json(*inviteCode) : Json(nullptr);
  PanelReply reply = co_await client.send("POST", url, body, false);
  auto failed = [](const std::string& error) {
    consoleLine("Register error: " + error);
    return RegisterAnswer{"注册失败: " + error, std::nullopt};
  };
  // Written before the answer is parsed, so a reply whose body does not read still leaves its
  // status and headers in the console.
  if (reply.status) {
    std::string headers;
    for (const auto& [name, value] : reply.headers) {
      const QByteArray lower = name.toLower();
      // Cookie values stay out of the console. The separator below depends on the text so far, not
      // on the index, so a skipped header leaves no stray comma.
      if (lower == "set-cookie" || lower == "cookie") continue;
      if (!headers.empty()) headers += ", ";
      headers += name.toStdString() + ": " + value.toStdString();
    }
    consoleLine("Response status: " + std::to_string(*reply.status));
    consoleLine("Response headers: " + headers);
    consoleLine("Location header: " + reply.header("location").value_or("").toStdString());
  }
  auto answer = answerObject(reply);
  if (!answer) co_return failed(answer.error().Message());
  if (*reply.status != 200) co_return RegisterAnswer{MessageOr(*answer, "注册失败"), std::nullopt};
  auto it = answer->find("data");
  if (it == answer->end() || !it->is_object()) co_return failed("data: not an object");
  const Json data = *it;
  if (auto taken = TakeSignIn(client, data); !taken) co_return failed(taken.error().Message());
  // Reached only once TakeSignIn has accepted the answer, so a failed registration does not
  // replace the remembered login.
  co_await client.saveRememberedLogin(email, password);
  co_await client.saveCredentials();
  co_return RegisterAnswer{std::nullopt, data};
}

namespace {

// A POST whose 200 answer's "data" true means done; else the answer's message or `refused`,
// and a failure is the console line `errorLine` and `refused` with the error.
QCoro::Task<std::optional<std::string>> BooleanRequest(PanelClient& client, QUrl url, Json body,
                                                       bool missingIsFalse,
                                                       std::string errorLine,
                                                       std::string refused) {
  PanelReply reply = co_await client.send("POST", url, body, false);
  auto failed = [&](const std::string& error) {
    consoleLine(errorLine + error);
    return refused + ": " + error;
  };
  auto answer = answerObject(reply);
  if (!answer) co_return failed(answer.error().Message());
  if (*reply.status == 200) {
    // With a 200 answer of {"message": "x"} and no "data", missingIsFalse gives "x" to the page;
    // without it the text is `refused` followed by ": data: missing", and the console gets a line.
    // A "data" of false leaves this block and ends like any other status.
    auto done = DataTrue(*answer, missingIsFalse);
    if (!done) co_return failed(done.error().Message());
    if (*done) co_return std::nullopt;
  }
  co_return MessageOr(*answer, refused);
}

}  // namespace

QCoro::Task<std::optional<std::string>> sendEmailCode(PanelClient& client, std::string email) {
  const QUrl url = client.routeUrl({"passport", "comm", "sendEmailVerify"});
  Json body = Json::object();
  body["email"] = email;
  // Not a coroutine itself: it hands back BooleanRequest's task. That one takes the address, body
  // and texts by value, so they outlive this call; only the client is held by reference.
  return BooleanRequest(client, url, std::move(body), false, "Send email verify error: ",
                        "发送验证码失败");
}

QCoro::Task<std::optional<std::string>> resetPassword(PanelClient& client, std::string email,
                                                      std::string emailCode,
                                                      std::string password) {
  const QUrl url = client.routeUrl({"passport", "auth", "forget"});
  Json body = Json::object();
  body["email"] = email;
  body["password"] = password;
  body["email_code"] = emailCode;
  return BooleanRequest(client, url, std::move(body), true, "Reset password error: ",
                        "重置密码失败");
}

WelcomeText welcomeText(const std::optional<PanelUser>& user, const std::optional<Json>& plan,
                        std::int64_t nowSeconds) {
  if (!user || !user->planId || !plan || !plan->is_object())
    return {false, "账号已创建成功，欢迎加入我们！"};
  auto name = plan->find("name");
  std::string text = "送您了一份礼物\n\n套餐名称: " +
                     (name != plan->end() ? textForm(*name) : std::string());
  // A plan without an expiry gets no line for the days. With 172799 seconds left the division
  // gives 1; an expiry 90000 seconds ago gives -1.
  if (user->expiredAt)
    text += "\n时长: " + std::to_string((*user->expiredAt - nowSeconds) / 86400) + " 天";
  char traffic[64];
  // The division by 1024 three times turns bytes into GB: 1610612736 shows as 1.50.
  std::snprintf(traffic, sizeof traffic, "%.2f",
                double(user->transferEnable) / (1024.0 * 1024.0 * 1024.0));
  text += "\n流量: " + std::string(traffic) + " GB";
  return {true, text};
}

QCoro::Task<> logoutAction(PanelClient& client, LogoutSteps steps) {
  // Awaited first, so the pages change only after the clearing has ended. `steps` is held by value
  // and so survives the wait.
  co_await client.clearCredentials();
  if (steps.closeDialog) steps.closeDialog();
  if (steps.toFirstPage) steps.toFirstPage();
  // Asked after the two hooks above, because closing the dialog may itself change the answer.
  if ((!steps.mounted || steps.mounted()) && steps.replaceWithLogin) steps.replaceWithLogin();
}

}  // namespace veyra::app::account
