/*
 * Resolves what the sign-in pages need at each call, with a set port ahead of the default. The
 * client has a third level, a standalone one with in-memory stores, for a process in which none is
 * installed. Fallback objects are created on first use and shared from then on, so flags set
 * through one page are seen by the next. Sign-out combines the caller's two callbacks with the two
 * navigation steps held in the ports.
 */
#include "app/account/qml/sign_in_ports.h"

#include <QDateTime>
#include <map>

#include "app/controller/global_state.h"
#include "app/model/preferences.h"

#include "app/account/qml/celebration_overlay.h"
#include "app/screens/widgets/dialog_host.h"
#include "app/screens/widgets/toast_state.h"

namespace veyra::app::account {

SignInPagePorts& signInPagePorts() {
  static SignInPagePorts ports;
  return ports;
}

namespace {

// The stores of a client for views shown without the App's (scenes, the root's tests).
class MemorySecrets final : public SecureStore {
 public:
  // An unknown key is a successful read of nothing, not an error, as the store's contract asks.
  QCoro::Task<Result<std::optional<std::string>>> read(std::string key) override {
    auto it = values_.find(key);
    co_return it == values_.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  QCoro::Task<Result<>> write(std::string key, std::string secret) override {
    values_[key] = std::move(secret);
    co_return Result<>();
  }
  QCoro::Task<Result<>> remove(std::string key) override {
    // Erasing a key that is not there does nothing, so removal succeeds either way.
    values_.erase(key);
    co_return Result<>();
  }

 private:
  std::map<std::string, std::string> values_;
};

PanelClient& StandaloneClient() {
  // The initializer runs once. Both stores are static because the client keeps using them through
  // the pointers in its options, long after the lambda has returned.
  static PanelClient* client = [] {
    static model::InMemoryPreferenceStore preferences;
    static MemorySecrets secrets;
    PanelClientOptions o;
    o.state = &controller::GlobalState::instance();
    o.preferences = &preferences;
    o.secrets = &secrets;
    return new PanelClient(o);  // lives until the process ends
  }();
  return *client;
}

}  // namespace

PanelClient& signInClient() {
  if (auto* c = signInPagePorts().client) return *c;
  // `installed` is asked first so that `instance` is reached only when there is a client to
  // return.
  return PanelClient::installed() ? PanelClient::instance() : StandaloneClient();
}

LoginBootstrap& signInBootstrap() {
  if (auto* b = signInPagePorts().bootstrap) return *b;
  // Allocated once and not deleted, so the flags stay usable for pages torn down while the process
  // exits.
  static LoginBootstrap* flagsOnly = new LoginBootstrap(LoginBootstrapOptions{});
  return *flagsOnly;
}

controller::Clock& signInClock() {
  auto* c = signInPagePorts().clock;
  return c ? *c : controller::SystemClock::instance();
}

void signInToast(const QString& text) {
  const auto& toast = signInPagePorts().toast;
  if (toast)
    toast(text);
  else if (auto* host = screens::ToastState::instance())
    host->showToast(text);
}

controller::ModernDialog* signInDialog() {
  if (auto* d = signInPagePorts().dialog) return d;
  auto* host = screens::DialogHost::instance();
  // Null when neither a port nor a dialog host exists, so callers have to test the result.
  return host ? &host->modernDialog() : nullptr;
}

Celebration* signInCelebration() {
  if (auto* c = signInPagePorts().celebration) return c;
  return &CelebrationOverlay::instance();
}

std::int64_t signInNowSeconds() {
  const auto& now = signInPagePorts().nowSeconds;
  return now ? now() : QDateTime::currentSecsSinceEpoch();
}

RegisterProgress& RegisterProgress::instance() {
  static RegisterProgress* progress = new RegisterProgress;
  return *progress;
}

void RegisterProgress::setRunning(bool running) {
  // Setting the same value again emits nothing; listeners hear of real changes only.
  if (running == running_) return;
  running_ = running;
  emit runningChanged();
}

// The callbacks come by value so that they live in the coroutine while it is suspended. They are
// moved on, whereas the port steps are copied and remain for the next sign-out.
QCoro::Task<> signInLogout(std::function<void()> closeDialog, std::function<bool()> mounted) {
  const SignInPagePorts& p = signInPagePorts();
  co_await logoutAction(signInClient(),
                        {std::move(closeDialog), p.toFirstPage, std::move(mounted), p.replaceWithLogin});
}

}  // namespace veyra::app::account
