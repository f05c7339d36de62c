/*
 * Moves a subscription address onto the selected domain, downloads the profile from there and has
 * the controller apply it. SubscriptionHandOver::apply lets one run through at a time, using the
 * shared State; the run goes to HandOver, which picks the profile to update or makes a new one,
 * and on to Download, which tries the rewritten address and then the given one. State has no lock,
 * so calls belong on one thread.
 */
#include "app/account/subscription.h"

#include <algorithm>

#include "app/account/console.h"
#include "app/account/panel_client.h"
#include "app/controller/app_controller.h"
#include "app/controller/one_shot.h"
#include "app/controller/profiles.h"

namespace veyra::app::account {

std::string rewriteOntoDomain(const std::string& address, const std::optional<QUrl>& domain) {
  if (!domain) return address;
  QUrl url(QString::fromStdString(address), QUrl::StrictMode);
  // A text such as "old/s" is valid to QUrl as a relative path, so the missing host needs its own
  // check.
  if (!url.isValid() || url.host().isEmpty()) {
    // Qt's text goes on with the whole address (and its token) after the first ";".
    const QString error =
        url.isValid() ? QStringLiteral("no host") : url.errorString().section(u';', 0, 0);
    consoleLine("解析URL失败: " + error.toStdString() + "，使用原始URL");
    return address;
  }
  const int ownPort = url.port();
  // Must be worked out before setScheme below, since it compares with the old scheme's default
  // port.
  const bool ownKept = ownPort != -1 && ownPort != defaultPort(url.scheme());
  const int domainDefault = defaultPort(domain->scheme());
  const int domainPort = domain->port() == domainDefault ? -1 : domain->port();
  url.setScheme(domain->scheme());
  url.setHost(domain->host());
  const int port = ownKept && domainPort == -1 ? ownPort : domainPort;
  url.setPort(port == domainDefault ? -1 : port);
  return url.toString(QUrl::FullyEncoded).toStdString();
}

}  // namespace veyra::app::account

namespace veyra::app::account {

namespace {

using controller::AppController;
using model::Profile;

// Downloads `draft` on the rewritten address, then once more on the given one when the two
// differ; `verb` ("创建" or "更新") names the step in the console lines.
QCoro::Task<Result<Profile>> Download(const controller::ProfileContext& ctx, Profile draft,
                                      std::string rewritten, std::string given, std::string verb) {
  draft.url = rewritten;
  auto first = co_await controller::fetchProfile(ctx, draft);
  if (first) {
    consoleLine("使用最佳域名" + verb + "成功");
    co_return first;
  }
  // Without a selected domain both addresses are equal, and a second try would repeat the same
  // download.
  if (rewritten == given) co_return first;
  consoleLine("使用最佳域名" + verb + "失败: " + first.error().Message() + "，尝试原始URL");
  draft.url = given;
  auto second = co_await controller::fetchProfile(ctx, draft);
  if (!second) {
    consoleLine("使用原始URL也失败: " + second.error().Message());
    co_return second;
  }
  consoleLine("使用原始URL" + verb + "成功");
  co_return second;
}

QCoro::Task<Result<>> HandOver(AppController& controller, std::string given,
                               std::string rewritten) {
  auto& providers = controller.state().providers();
  // A copy, so `recorded` below stays valid while the provider's list changes. Without a store no
  // id counts as imported, and a new profile is made.
  const auto profiles = providers.profilesProvider.Read();
  const auto imported = controller.store() ? controller::importedProfileIds(*controller.store())
                                           : std::vector<std::string>{};
  const Profile* recorded = nullptr;
  for (const auto& p : profiles)
    if (std::find(imported.begin(), imported.end(), p.id) != imported.end()) {
      recorded = &p;
      break;
    }
  const auto& ctx = controller.profileContext();
  if (!recorded) {
    auto made = co_await Download(ctx, controller::newProfileIn(profiles, rewritten), rewritten,
                                  given, "创建");
    if (!made) co_return Unexpected(made.error().Message());
    // The new profile becomes current only when no existing profile is.
    const auto current = providers.currentProfileIdProvider.Read();
    // Read again instead of using `profiles`, because the list may have changed during the
    // download.
    const auto& now = providers.profilesProvider.Read();
    const bool currentExists =
        current &&
        std::any_of(now.begin(), now.end(), [&](const Profile& p) { return p.id == *current; });
    // An id that names no profile is cleared before addPanelProfile runs.
    if (!currentExists) providers.currentProfileIdProvider.Set(std::nullopt);
    controller.addPanelProfile(*made);
    const auto label = made->label.value_or(made->id);
    controller.addLog(model::Log(model::LogLevel::silent, "新配置已添加并应用: " + label));
  } else {
    Profile draft = *recorded;
    // Taken before `draft` is moved away, so the log names the profile by its label from before
    // the download.
    const auto oldLabel = draft.label.value_or(draft.id);
    draft.lastUpdateDate = ctx.now();
    draft.isUpdating = false;
    auto updated = co_await Download(ctx, std::move(draft), rewritten, given, "更新");
    if (!updated) co_return Unexpected(updated.error().Message());
    // Put into the list as it is now, which keeps changes made to other profiles during the
    // download. A failed download has returned above, leaving the recorded profile as it was.
    providers.profilesProvider.Set(
        controller::setProfile(providers.profilesProvider.Read(), *updated));
    controller.addLog(model::Log(model::LogLevel::silent, "配置已更新: " + oldLabel));
  }
  co_await controller.applyProfile();
  co_return Result<>();
}

}  // namespace

struct SubscriptionHandOver::State {
  std::string url;                                      // the running run's address
  std::shared_ptr<controller::OneShot<Result<>>> done;  // none while nothing runs
};

SubscriptionHandOver::SubscriptionHandOver(std::function<std::optional<QUrl>()> selectedDomain)
    : selectedDomain_(std::move(selectedDomain)), state_(std::make_shared<State>()) {}

SubscriptionHandOver::~SubscriptionHandOver() = default;

QCoro::Task<Result<>> SubscriptionHandOver::apply(AppController& controller, std::string url) {
  // The local copy keeps State alive for this run even if the owner goes away meanwhile.
  auto state = state_;
  // A loop, since several calls may wait for the same run: when A ends, B may start first, and C
  // must then wait for B too.
  while (state->done) {
    auto running = state->done;
    // Compared before the wait, because the next run overwrites the address.
    const bool same = state->url == url;
    auto result = co_await running->Wait();
    if (same) co_return result ? *result : Unexpected("更新配置失败");
  }
  state->url = url;
  // No co_await stands between the end of the loop and this line, so no other call can start a run
  // in between.
  state->done = std::make_shared<controller::OneShot<Result<>>>();
  auto done = state->done;
  // Asked when the run starts, so a call that had to wait uses the domain selected by then.
  const auto domain = selectedDomain_ ? selectedDomain_() : std::nullopt;
  auto result = co_await HandOver(controller, url, rewriteOntoDomain(url, domain));
  if (!result) {
    consoleLine("更新配置失败: " + result.error().Message());
    controller.addLog(
        model::Log(model::LogLevel::error, "更新配置失败: " + result.error().Message()));
  }
  // Cleared before Set wakes the waiting calls: they must find no run here, and a run that one of
  // them starts must not be wiped out. `done` keeps the object alive for Set.
  state->done.reset();
  done->Set(result);
  co_return result;
}

}  // namespace veyra::app::account
