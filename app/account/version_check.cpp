/*
 * Decides whether a newer app version is announced and takes the user from that news to its
 * download. Version texts are read into numbers first, so the comparison works on integers and a
 * malformed text becomes an error instead of an order. checkForUpdate drives the rest: it takes
 * the bootstrap configuration from the client, asks findNewerVersion, stores the result in the
 * client, then shows a dialog and opens the address. Failures before the confirmation end in its
 * local fail coroutine, while having nothing to offer ends silently.
 */
#include "app/account/version_check.h"

#include <QUrl>
#include <charconv>

#include "app/account/console.h"
#include "app/account/panel_client.h"
#include "app/account/panel_discovery.h"
#include "app/l10n/app_localizations.h"

namespace veyra::app::account {
namespace {

struct Version {
  std::int64_t parts[3] = {0, 0, 0};
  std::int64_t build = 0;
};

// from_chars stops at the first character it cannot use and accepts a minus sign, so the end
// position and the sign are tested too: "1x" and "-1" both fail, as does a number too large for 64
// bits. The error quotes the full version, not just the part.
Result<std::int64_t> Whole(std::string_view text, std::string_view version) {
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || v < 0)
    return Unexpected("version \"" + std::string(version) + "\" has a part that is not a number");
  return v;
}

Result<Version> ReadVersion(std::string_view text) {
  Version out;
  const auto plus = text.find('+');
  std::string_view main = text.substr(0, plus);
  if (plus != std::string_view::npos) {
    auto build = Whole(text.substr(plus + 1), text);
    if (!build) return std::unexpected(build.error());
    out.build = *build;
  }
  for (std::size_t i = 0;; ++i) {
    const auto dot = main.find('.');
    auto part = Whole(main.substr(0, dot), text);
    if (!part) return std::unexpected(part.error());
    if (i < 3) out.parts[i] = *part;
    if (dot == std::string_view::npos) break;
    main.remove_prefix(dot + 1);
  }
  return out;
}

std::string Text(std::string_view v) { return std::string(v); }

}  // namespace

Json writeAppVersionInfo(const AppVersionInfo& info) {
  Json out = {{"version", info.version}, {"download", info.download}};
  out["notes"] = info.notes ? Json(*info.notes) : Json();
  return out;
}

Result<int> compareVersions(std::string_view a, std::string_view b) {
  auto va = ReadVersion(a);
  if (!va) return std::unexpected(va.error());
  auto vb = ReadVersion(b);
  if (!vb) return std::unexpected(vb.error());
  for (int i = 0; i < 3; ++i)
    if (va->parts[i] != vb->parts[i]) return va->parts[i] < vb->parts[i] ? -1 : 1;
  if (va->build != vb->build) return va->build < vb->build ? -1 : 1;
  return 0;
}

Result<std::optional<AppVersionInfo>> findNewerVersion(const PanelBootstrapConfig& config,
                                                       std::string_view running,
                                                       std::string_view platformKey) {
  if (!config.version) return std::optional<AppVersionInfo>();
  auto it = config.version->find(std::string(platformKey));
  if (it == config.version->end() || !config.download) return std::optional<AppVersionInfo>();
  auto order = compareVersions(it->second, running);
  if (!order) {
    consoleLine("Error checking for update: " + order.error().Message());
    return std::unexpected(order.error());
  }
  if (*order != 1) return std::optional<AppVersionInfo>();
  return std::optional<AppVersionInfo>(AppVersionInfo{it->second, *config.download, config.notes});
}

QCoro::Task<> checkForUpdate(UpdateCheck check) {
  const l10n::AppLocalizations texts;
  auto fail = [&](const std::string& error) -> QCoro::Task<> {
    consoleLine("Error checking for updates: " + error);
    co_await check.dialogs->inform(Text(texts.checkUpdate()), Text(texts.checkUpdateFailed()),
                                   "确定");
  };
  const auto& config = check.client->bootstrapConfig();
  if (!config) {
    co_await fail("no bootstrap configuration");
    co_return;
  }
  auto found = findNewerVersion(*config, check.runningVersion, check.platformKey);
  // An unreadable version leaves two console lines, one from findNewerVersion and one from fail.
  if (!found) {
    co_await fail(found.error().Message());
    co_return;
  }
  if (!*found) co_return;
  const AppVersionInfo info = **found;
  // Stored before the context test, so the client knows of the version even when no dialog can be
  // shown.
  check.client->setNewerVersion(writeAppVersionInfo(info));
  if (!check.dialogs->hasContext()) co_return;
  std::vector<std::string> content = {info.version};
  if (info.notes) {
    auto notes = utf8FromByteCharsStrict(*info.notes);
    if (!notes) {
      co_await fail("release notes: " + notes.error().Message());
      co_return;
    }
    content.push_back(*notes);
  }
  const bool confirmed = co_await check.dialogs->confirm(
      Text(texts.discoverNewVersion()), content, Text(texts.goDownload()), "取消");
  if (!confirmed) co_return;
  const QUrl download(QString::fromStdString(info.download));
  // Tested only after the user confirms; a refused address is logged and brings no further dialog.
  if (!isWebAddress(download)) {
    consoleLine("Error checking for updates: the download is not an http or https address");
    co_return;
  }
  check.opener->open(download);
}

}  // namespace veyra::app::account
