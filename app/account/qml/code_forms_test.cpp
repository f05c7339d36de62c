/*
 * Drives the register and reset forms against a scripted panel and checks the toasts, the request
 * bodies and the saved user name. The fixture swaps the welcome dialog and the celebration for
 * recorders and fixes the current time, while countdowns and waits move on when a test advances
 * the clock. A typical test scripts a route's answer, fills a form, presses a button and spins
 * until the toast or event arrives. Refusals need no spinning, since they are shown within the
 * press.
 */
#include <gtest/gtest.h>

#include "app/account/qml/code_forms.h"
#include "app/account/qml/sign_in_ports.h"
#include "app/account/sign_in.h"
#include "app/account/qml/sign_in_test_fixture.h"

namespace veyra::app::account {
namespace {

using controller::Millis;
using testing::SpinUntil;

// Joins title and message with "|", so a test can cut out the title at the first bar; the icon is
// ignored.
class RecordingDialog final : public controller::ModernDialog {
 public:
  QCoro::Task<> showModernDialog(char32_t, std::string title, std::string message) override {
    shown.push_back(title + "|" + message);
    co_return;
  }
  std::vector<std::string> shown;
};

class RecordingCelebration final : public Celebration {
 public:
  void showCelebration() override { ++runs; }
  int runs = 0;
};

// The register and reset forms over the fake panel, the welcome's ports recorded.
class CodeFormsOverFake : public testing::SignInPagesOverFake {
 protected:
  void SetUp() override {
    SignInPagesOverFake::SetUp();
    // GoogleTest does not leave a derived SetUp when the base one skips or fails, so this has to
    // be checked by hand.
    if (IsSkipped() || HasFatalFailure()) return;
    SignInPagePorts& p = signInPagePorts();
    p.dialog = &dialog;
    p.celebration = &celebration;
    // The lambda needs no capture because now is a static constexpr member.
    p.nowSeconds = [] { return now; };
  }
  // Looks at the latest event alone: a "home" followed by something else does not count.
  bool Home() const { return !events.empty() && events.back() == "home"; }

  // Replaces the whole guest configuration. A form copies the suffixes in its constructor, so call
  // this before building the form.
  void Verify(bool on, std::vector<std::string> suffixes = {}) {
    PanelGuestConfig g;
    g.isEmailVerify = on ? 1 : 0;
    g.emailWhitelistSuffix = std::move(suffixes);
    client->setGuestConfig(g);
  }
  // The JSON body of the one request to `route`.
  Json Body(const std::string& route) {
    // Raw gives whole requests, headers included; the body starts four characters after the start
    // of the blank-line mark.
    auto raw = panel.Raw(route);
    EXPECT_EQ(raw.size(), 1u) << route;
    // EXPECT_EQ does not leave the function, so an empty list must return before back() is
    // reached.
    if (raw.empty()) return nullptr;
    return Json::parse(raw.back().substr(raw.back().find("\r\n\r\n") + 4));
  }
  void Fill(EmailCodeForm& f, const char* email, const char* password, const char* code = "") {
    f.setEmail(email);
    f.setPassword(password);
    f.setEmailCode(code);
  }
  // Waits for a total, so toasts from earlier steps count unless the test cleared them.
  bool WaitToasts(std::size_t n) {
    return SpinUntil([&] { return toasts.size() >= n; }, 10000);
  }

  static constexpr std::int64_t now = 1700000000;
  RecordingDialog dialog;
  RecordingCelebration celebration;
};

TEST_F(CodeFormsOverFake, RegisterChecksRunInOrderBeforeAnyRequest) {
  Verify(true);
  struct Case {
    const char* email;
    const char* password;
    const char* code;
    std::string shown;
  };
  // Rows two and three also break later rules and so prove the order: "1234567" comes without a
  // code and with an address lacking ".", yet the length is reported. "1234567😀" is eight code
  // points and passes the length check, which leaves the missing code as the first refusal.
  for (const Case& c : std::vector<Case>{{"", "12345678", "1", "请填写邮箱和密码"},
                                         {"a@b", "1234567", "", "密码长度至少为8位"},
                                         {"a@b", "1234567😀", "", "请输入验证码"},
                                         {"a@b", "12345678", "1", "请输入有效的邮箱地址"}}) {
    RegisterForm form;
    Fill(form, c.email, c.password, c.code);
    toasts.clear();
    form.submitRegister();
    EXPECT_EQ(toasts, std::vector<std::string>{c.shown}) << c.email << c.password;
  }
  EXPECT_TRUE(panel.Raw("passport/auth/register").empty());
  // The last label needs at least two letters, and the match covers the whole text, so a leading
  // space fails.
  EXPECT_TRUE(isValidEmail("a@b.co"));
  EXPECT_FALSE(isValidEmail("a@b.c"));
  EXPECT_FALSE(isValidEmail(" a@b.co"));
}

TEST_F(CodeFormsOverFake, SuffixesFromTheGuestConfigurationCompleteTheName) {
  Verify(false, {"x.com", "@y.com"});
  RegisterForm form;
  // "@" is added to "x.com" but not doubled on "@y.com".
  EXPECT_EQ(form.suffixes(), (QStringList{"@x.com", "@y.com"}));
  EXPECT_EQ(form.selectedSuffix(), "@x.com");
  form.setEmail("bob");
  EXPECT_TRUE(form.showsSuffixPicker());
  EXPECT_EQ(form.fullEmail(), "bob@x.com");
  // A typed "@" switches completion off, and the spaces around the text stay.
  form.setEmail(" bob@z.org ");
  EXPECT_FALSE(form.showsSuffixPicker());
  EXPECT_EQ(form.fullEmail(), " bob@z.org ");
  // An empty list counts as no list, so a form built now has the four built-in suffixes.
  Verify(false, {});
  EXPECT_EQ(RegisterForm().suffixes().size(), 4);
}

TEST_F(CodeFormsOverFake, RegisterWithoutVerificationSendsTheBodyInOrder) {
  Verify(false, {"x.com"});
  for (const char* invite : {"", "ABC"}) {
    // Body expects exactly one request to the route, so the panel starts each round afresh.
    panel.Reset();
    // An empty data object has neither token nor auth_data: the account counts as registered but
    // not signed in, and the page closes with a toast instead of the welcome.
    panel.Script({{"route", "passport/auth/register"}, {"json", {{"data", Json::object()}}}});
    RegisterForm form;
    EXPECT_FALSE(form.verificationRequired());
    // The code "typed" must not reach the panel, as no verification is asked; the body below
    // expects an empty email_code.
    Fill(form, "bob", "12345678", "typed");
    form.setInviteCode(invite);
    toasts.clear();
    bool closed = false;
    QObject::connect(&form, &RegisterForm::closeRequested, [&] { closed = true; });
    testing::Captured captured;
    form.submitRegister();
    ASSERT_TRUE(WaitToasts(1));
    EXPECT_EQ(toasts, std::vector<std::string>{"注册成功，但未获取到授权数据"});
    EXPECT_TRUE(closed);
    const Json body = Body("passport/auth/register");
    // Comparing the dumped text checks the order of the keys as well as their values. An empty
    // invite code has to arrive as null, not as "".
    EXPECT_EQ(body.dump(), Json({{"email", "bob@x.com"},
                                 {"password", "12345678"},
                                 {"email_code", ""},
                                 {"invite_code", *invite ? Json(invite) : Json(nullptr)}})
                               .dump());
    EXPECT_NE(captured.Stop().find("Response status: 200"), std::string::npos);
    EXPECT_EQ(preferences.Read(kSavedUsernameKey), "bob@x.com");
    EXPECT_FALSE(RegisterProgress::instance().running());
  }
  RegisterForm form;
  form.setEmail("a@b.co");
  form.sendRegisterCode();
  EXPECT_EQ(toasts.back(), "当前不需要邮箱验证");
}

TEST_F(CodeFormsOverFake, TheResponseHeadersLineLeavesTheCookieOut) {
  // The answer carries a cookie and a location, so the test can tell that one header is withheld
  // while the other is still printed. The 422's message becomes the error.
  panel.Script({{"route", "passport/auth/register"},
                {"status", 422},
                {"headers", {{"Set-Cookie", "secret=1"}, {"Location", "/there"}}},
                {"json", {{"message", "taken"}}}});
  testing::Captured captured;
  auto answer = testing::Await(registerAccount(*client, "a@b.co", "", std::nullopt, "12345678"));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->error, "taken");
  const std::string out = captured.Stop();
  EXPECT_NE(out.find("Response headers: "), std::string::npos);
  EXPECT_EQ(out.find("secret=1"), std::string::npos);
  EXPECT_NE(out.find("Location header: /there"), std::string::npos);
}

TEST_F(CodeFormsOverFake, ACodeStartsTheCountdownThatEndsAndStopsItsTimer) {
  Verify(true);
  panel.Script({{"route", "passport/comm/sendEmailVerify"}, {"json", {{"data", true}}}});
  auto form = std::make_unique<RegisterForm>();
  // One letter after the last dot fails the strict pattern, so this press ends in a toast and
  // starts no countdown.
  form->setEmail("a@b.c");
  form->sendRegisterCode();
  EXPECT_EQ(toasts, std::vector<std::string>{"请输入有效的邮箱地址"});
  form->setEmail("a@b.co");
  form->sendRegisterCode();
  ASSERT_TRUE(WaitToasts(2));
  EXPECT_EQ(toasts.back(), "验证码已发送");
  EXPECT_EQ(Body("passport/comm/sendEmailVerify").dump(), R"({"email":"a@b.co"})");
  EXPECT_EQ(form->codeButtonText(), "60秒后重试");
  form->sendRegisterCode();  // counting: nothing
  // After 59 ticks the count is 60 - 59 = 1, and the 60th brings it to 0 and the button text back.
  // The timer is still pending then; the 61st tick finds 0 and does not start another.
  clock.Advance(Millis(59000));
  EXPECT_EQ(form->codeButtonText(), "1秒后重试");
  clock.Advance(Millis(1000));
  EXPECT_EQ(form->codeButtonText(), "获取验证码");
  EXPECT_TRUE(form->counting());
  clock.Advance(Millis(1000));
  EXPECT_FALSE(form->counting());
  EXPECT_EQ(form->timerCount(), 0u);
  // Of the three presses one was refused and one fell into the countdown, so a single request went
  // out.
  EXPECT_EQ(panel.Raw("passport/comm/sendEmailVerify").size(), 1u);

  // Closed mid-count: no timer left.
  form->sendRegisterCode();
  // The total goes on from the two toasts above.
  ASSERT_TRUE(WaitToasts(3));
  clock.Advance(Millis(5000));
  EXPECT_TRUE(form->counting());
  form->close();
  EXPECT_EQ(form->timerCount(), 0u);
}

TEST_F(CodeFormsOverFake, SendEmailCodeAndResetAnswers) {
  struct Case {
    const char* route;
    Json json;
    std::string shown;  // a prefix
  };
  // False data gives the panel's message, or a built-in text when there is none. A missing or
  // wrongly typed data gives a built-in text followed by details, which is why prefixes are
  // compared.
  const std::vector<Case> cases = {
      {"passport/comm/sendEmailVerify", {{"data", false}, {"message", "slow"}}, "slow"},
      {"passport/comm/sendEmailVerify", Json::object(), "发送验证码失败: "},
      {"passport/auth/forget", {{"data", false}, {"message", "no"}}, "no"},
      {"passport/auth/forget", {{"data", false}}, "重置密码失败"},
      {"passport/auth/forget", {{"data", "yes"}}, "重置密码失败: "},
  };
  for (const Case& c : cases) {
    panel.Script({{"route", c.route}, {"json", c.json}});
    // The outer optional tells whether the task finished, the inner one holds the failure text;
    // each case here must have both.
    std::optional<std::optional<std::string>> got;
    if (std::string(c.route) == "passport/auth/forget")
      got = testing::Await(resetPassword(*client, "a@b.co", "1", "12345678"));
    else
      got = testing::Await(sendEmailCode(*client, "a@b.co"));
    ASSERT_TRUE(got && *got) << c.json.dump();
    EXPECT_EQ(got->value().substr(0, c.shown.size()), c.shown) << c.json.dump();
  }
  // The call takes the code before the password, while the body puts the password first.
  EXPECT_EQ(Json::parse(panel.Raw("passport/auth/forget").back().substr(
                            panel.Raw("passport/auth/forget").back().find("\r\n\r\n") + 4))
                .dump(),
            R"({"email":"a@b.co","password":"12345678","email_code":"1"})");
}

TEST_F(CodeFormsOverFake, ResetChecksCompletionAndSuccess) {
  Verify(false, {"x.com"});
  struct Case {
    const char* email;
    const char* password;
    const char* code;
    std::string shown;
  };
  for (const Case& c : std::vector<Case>{{"", "", "", "请填写所有字段"},
                                         {"bob", "1234567", "1", "密码长度至少为8位"},
                                         {"a@b", "12345678", "1", "请输入有效的邮箱地址"}}) {
    ResetForm form;
    Fill(form, c.email, c.password, c.code);
    toasts.clear();
    form.submitPasswordReset();
    EXPECT_EQ(toasts, std::vector<std::string>{c.shown});
  }
  panel.Script({{"route", "passport/auth/forget"}, {"json", {{"data", true}}}});
  panel.Script({{"route", "passport/comm/sendEmailVerify"}, {"json", {{"data", true}}}});
  ResetForm form;
  Fill(form, "bob", "12345678", "1");
  bool closed = false;
  QObject::connect(&form, &ResetForm::closeRequested, [&] { closed = true; });
  toasts.clear();
  form.sendResetCode();  // no verification asked: it still sends
  ASSERT_TRUE(WaitToasts(1));
  EXPECT_EQ(toasts.back(), "验证码已发送");
  form.submitPasswordReset();
  ASSERT_TRUE(WaitToasts(2));
  EXPECT_EQ(toasts.back(), "密码重置成功");
  EXPECT_TRUE(closed);
  EXPECT_EQ(Body("passport/auth/forget")["email"], "bob@x.com");
  // Stops the countdown that the code request started.
  form.close();
}

TEST_F(CodeFormsOverFake, ATrialRegistrationShowsTheGiftAndGoesHomeTwoSecondsLater) {
  Verify(false);
  // With both keys present and the client signed in, the welcome is shown instead of the closing
  // toast.
  panel.Script({{"route", "passport/auth/register"},
                {"json", {{"data", {{"token", "T"}, {"auth_data", "A"}}}}}});
  RegisterForm form;
  Fill(form, "new@x.co", "12345678");
  form.submitRegister();
  ASSERT_TRUE(SpinUntil([&] { return !dialog.shown.empty(); }, 10000));
  EXPECT_EQ(celebration.runs, 1);
  EXPECT_EQ(dialog.shown[0].substr(0, dialog.shown[0].find('|')), "恭喜您注册成功");
  // The clock has not moved yet, so the 2 s wait must still hold the home page back.
  EXPECT_FALSE(Home());
  clock.Advance(Millis(2000));
  ASSERT_TRUE(SpinUntil([&] { return Home(); }, 10000));
  // The flag is cleared only after enterHome has returned; waiting here keeps the running
  // registration from reaching into the next test.
  ASSERT_TRUE(SpinUntil([&] { return !RegisterProgress::instance().running(); }));

  PanelUser trial;
  trial.planId = 1;
  // The extra 3600 s do not make an eighth day: the text says 7. 10 << 30 bytes read as 10.00 GB.
  trial.expiredAt = now + 7 * 86400 + 3600;
  trial.transferEnable = 10LL << 30;
  const WelcomeText gift = welcomeText(trial, Json{{"name", "Trial"}}, now);
  EXPECT_TRUE(gift.gift);
  EXPECT_EQ(gift.text, "送您了一份礼物\n\n套餐名称: Trial\n时长: 7 天\n流量: 10.00 GB");
  // Without a plan id the same expiry and traffic give the plain welcome.
  trial.planId.reset();
  EXPECT_EQ(welcomeText(trial, Json{{"name", "Trial"}}, now).text,
            "账号已创建成功，欢迎加入我们！");
}

TEST_F(CodeFormsOverFake, LeavingMidRequestLeavesTheNextPageUsable) {
  Verify(false);
  // The held answer stays back until Release, so the form can go away while its request is
  // waiting.
  panel.Script({{"route", "passport/auth/register"}, {"hold", true}, {"json", {{"message", "x"}}},
                {"status", 400}});
  auto form = std::make_unique<RegisterForm>();
  Fill(*form, "a@b.co", "12345678");
  form->submitRegister();
  ASSERT_TRUE(SpinUntil([&] { return !panel.Raw("passport/auth/register").empty(); }, 10000));
  form->close();
  form.reset();
  // The error now arrives for a destroyed form. Submit must still run to its end, clearing the
  // shared flag without a toast.
  panel.Release("passport/auth/register");
  ASSERT_TRUE(SpinUntil([&] { return !RegisterProgress::instance().running(); }, 10000));
  RegisterForm next;
  EXPECT_FALSE(next.busy());
  EXPECT_TRUE(toasts.empty());
}

}  // namespace
}  // namespace veyra::app::account
