/*
 * Keeps each profile as a YAML file under the home directory and as an entry in the profile list,
 * and fills both from downloads. A download goes through fetchProfile, which reads label and usage
 * from the response headers, and then saveProfileBytes, which checks the bytes and writes the
 * file. Only when that has succeeded does the controller put the returned profile into the list.
 * The list functions work on copies, so a change takes effect when the controller sets the result
 * in the provider.
 */
#include "app/controller/profiles.h"

#include <qcoro/qcorofuture.h>
#include <qcoro/qcoronetworkreply.h>
#include <sys/stat.h>

#include <QDir>
#include <QMetaEnum>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSaveFile>
#include <QtConcurrent/QtConcurrentRun>
#include <QStringDecoder>
#include <QUrl>
#include <algorithm>
#include <cctype>

#include "app/controller/app_providers.h"
#include "app/controller/config_builder.h"
#include "app/controller/core_handler.h"
#include "app/controller/http_proxy.h"
#include "app/controller/global_state.h"
#include "app/l10n/catalogue.h"
#include "app/model/app_settings.h"

namespace veyra::app::controller {
namespace {

// The id becomes one component of a path: a "/" could lead into another directory, and a NUL would
// cut the path short in the C call of profileFileModified.
bool SafeId(std::string_view id) {
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
         id.find('\0') == std::string_view::npos;
}

Result<> CheckId(std::string_view id) {
  if (SafeId(id)) return {};
  return Unexpected("profile id \"" + std::string(id) + "\" cannot name a file");
}

bool ValidUtf8(const std::string& bytes) {
  QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  // decode() returns a lazy object, and converting it to a QString is what runs the decoder;
  // without this variable hasError() would have nothing to report. Stateless makes a sequence cut
  // off at the end of the text an error instead of a remainder kept for a next call.
  QString text = decoder.decode(QByteArrayView(bytes.data(), qsizetype(bytes.size())));
  (void)text;
  return !decoder.hasError();
}

std::optional<std::string> Header(QNetworkReply* reply, const char* name) {
  // rawHeader gives empty bytes for a missing header too, so absence has to be asked for
  // separately.
  if (!reply->hasRawHeader(name)) return std::nullopt;
  return reply->rawHeader(name).toStdString();
}

}  // namespace

std::string profilesDirectory(std::string_view home) { return std::string(home) + "/profiles"; }

Result<std::string> profileFilePath(std::string_view home, std::string_view id) {
  if (auto ok = CheckId(id); !ok) return Unexpected(ok.error());
  return profilesDirectory(home) + "/" + std::string(id) + ".yaml";
}

Result<std::string> profileProvidersDirectory(std::string_view home, std::string_view id) {
  if (auto ok = CheckId(id); !ok) return Unexpected(ok.error());
  return profilesDirectory(home) + "/providers/" + std::string(id);
}

bool profileFileExists(std::string_view home, std::string_view id) {
  auto path = profileFilePath(home, id);
  // An id that cannot name a file counts as a file that does not exist.
  return path && QFileInfo::exists(QString::fromStdString(*path));
}

std::optional<std::int64_t> profileFileModified(std::string_view home, std::string_view id) {
  auto path = profileFilePath(home, id);
  if (!path) return std::nullopt;
  struct stat st{};
  if (::stat(path->c_str(), &st) != 0) return std::nullopt;
  // Widened to 64 bits before the multiplication. Nanoseconds are cut, not rounded: 2 s and
  // 5,000,999 ns give 2,005,000.
  return std::int64_t(st.st_mtim.tv_sec) * 1000000 + st.st_mtim.tv_nsec / 1000;
}

Result<> writeProfileFile(std::string_view home, std::string_view id, std::string_view bytes) {
  auto path = profileFilePath(home, id);
  if (!path) return Unexpected(path.error());
  // mkpath also succeeds when the directory is already there. It runs after the id check, so a
  // refused id creates nothing on disk.
  if (!QDir().mkpath(QString::fromStdString(profilesDirectory(home))))
    return Unexpected("cannot create " + profilesDirectory(home));
  // A temporary file beside the target, synced to disk and renamed over it on commit: a crash
  // mid-write leaves the old file whole.
  QSaveFile file(QString::fromStdString(*path));
  if (!file.open(QIODevice::WriteOnly))
    return Unexpected("cannot write " + *path + ": " + file.errorString().toStdString());
  // Set before the first byte is written, so the content is not open to group or others meanwhile;
  // the rename carries the mode over to the target.
  file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
  // A short write returns before commit(), and the QSaveFile then discards its temporary file,
  // leaving the target as it was.
  if (file.write(bytes.data(), qint64(bytes.size())) != qint64(bytes.size()) || !file.commit())
    return Unexpected("cannot write " + *path + ": " + file.errorString().toStdString());
  return {};
}

std::string nextLabel(std::string_view text) {
  // Three characters is the shortest possible match, as in "(7)". For "Work(19)" `close` is 7 and
  // `start` walks back to 5, just behind the parenthesis.
  if (text.size() >= 3 && text.back() == ')') {
    std::size_t close = text.size() - 1;
    std::size_t start = close;
    while (start > 0 && std::isdigit(static_cast<unsigned char>(text[start - 1]))) --start;
    // `start < close` turns away "()", which has no digits; the other two conditions turn away a
    // text such as "a7)", which has no opening parenthesis before them.
    if (start < close && start > 0 && text[start - 1] == '(') {
      // Decimal increment of the digit text, so no width limit applies.
      std::string digits(text.substr(start, close - start));
      int i = int(digits.size()) - 1;
      // Trailing nines become zeros and the carry moves left: "199" stops at the 1 and gives
      // "200", while "99" runs out of digits (i is -1) and gets a leading 1, giving "100".
      for (; i >= 0 && digits[i] == '9'; --i) digits[i] = '0';
      if (i < 0)
        digits.insert(digits.begin(), '1');
      else
        ++digits[i];
      return std::string(text.substr(0, start)) + digits + ")";
    }
  }
  return std::string(text) + "(1)";
}

// Tries the label and then its successors until no other profile has it: with "Work" and "Work(1)"
// taken, "Work" becomes "Work(2)". The profile's own entry is skipped by id, so saving it again
// does not renumber it. The result is `current` and not `candidate`, which is how a missing label
// stays missing while the id is free.
std::optional<std::string> uniqueLabel(const std::vector<model::Profile>& profiles,
                                       const std::optional<std::string>& label,
                                       std::string_view id) {
  std::optional<std::string> current = label;
  for (;;) {
    std::string candidate = current ? *current : std::string(id);
    bool taken = std::any_of(profiles.begin(), profiles.end(), [&](const model::Profile& p) {
      return p.id != id && p.label && *p.label == candidate;
    });
    if (!taken) return current;
    current = nextLabel(candidate);
  }
}

// Returns a changed copy and leaves `profiles` as it is. A known id is overwritten at its
// position, so the order of the list holds across updates; a new id goes to the end.
std::vector<model::Profile> setProfile(const std::vector<model::Profile>& profiles,
                                       const model::Profile& profile) {
  std::vector<model::Profile> next = profiles;
  auto label = uniqueLabel(profiles, profile.label, profile.id);
  model::Profile stored = model::copyWith(profile, [&](model::Profile& p) { p.label = label; });
  auto it = std::find_if(next.begin(), next.end(),
                         [&](const model::Profile& p) { return p.id == profile.id; });
  if (it != next.end())
    *it = std::move(stored);
  else
    next.push_back(std::move(stored));
  return next;
}

std::vector<model::Profile> removeProfileById(const std::vector<model::Profile>& profiles,
                                              std::string_view id) {
  std::vector<model::Profile> next;
  for (const auto& p : profiles)
    if (p.id != id) next.push_back(p);
  return next;
}

// Counts a taken id up until it is free: with "100" and "101" in the list, "100" becomes "102".
// The id from model::newProfile has to be a decimal number once it collides, since std::stoll
// throws on other text.
model::Profile newProfileIn(const std::vector<model::Profile>& profiles, std::string url) {
  model::Profile p = model::newProfile(std::move(url));
  auto taken = [&](const std::string& id) {
    return std::any_of(profiles.begin(), profiles.end(),
                       [&](const model::Profile& q) { return q.id == id; });
  };
  while (taken(p.id)) p.id = std::to_string(std::stoll(p.id) + 1);
  return p;
}

std::string originOf(std::string_view url) {
  QUrl u(QString::fromUtf8(url.data(), qsizetype(url.size())));
  // The input is not echoed when it has no scheme or host, because such a text can hold a token as
  // well.
  if (!u.isValid() || u.scheme().isEmpty() || u.host().isEmpty()) return "(address)";
  return u.toString(QUrl::RemoveUserInfo | QUrl::RemovePath | QUrl::RemoveQuery |
                    QUrl::RemoveFragment | QUrl::RemovePort)
      .toStdString();
}

// Checks the id, the encoding and the engine's verdict before the write, and each failure returns
// with the old file untouched. `ctx` is held by reference across the suspensions, so it must
// outlive the task.
QCoro::Task<Result<model::Profile>> saveProfileBytes(const ProfileContext& ctx,
                                                     model::Profile profile, std::string bytes) {
  if (auto ok = CheckId(profile.id); !ok) co_return Unexpected(ok.error());
  // The check and the synced write of a large body run on a worker, off the UI thread.
  auto shared = std::make_shared<const std::string>(std::move(bytes));
  // Futures named first: g++ 12 mishandles temporaries with captures inside co_await.
  QFuture<bool> check = QtConcurrent::run([shared] { return ValidUtf8(*shared); });
  bool valid = co_await check;
  if (!valid) co_return Unexpected("the profile is not valid UTF-8 text");
  // The verdict is itself the error text, handed on unchanged; an empty one means the engine
  // accepts the configuration.
  std::string verdict = co_await ctx.validate(*shared);
  if (!verdict.empty()) co_return Unexpected(verdict);
  // The worker gets its own copies of home and id and a share of the bytes, so it reads nothing
  // from `ctx` or the coroutine's frame.
  QFuture<Result<>> write = QtConcurrent::run(
      [home = ctx.home, id = profile.id, shared] { return writeProfileFile(home, id, *shared); });
  Result<> written = co_await write;
  if (!written) co_return Unexpected(written.error());
  // The update time is set only after the write, so a failed save does not make the profile look
  // fresh to profileDue.
  co_return model::copyWith(profile, [&](model::Profile& p) { p.lastUpdateDate = ctx.now(); });
}

QCoro::Task<Result<model::Profile>> fetchProfile(const ProfileContext& ctx,
                                                 model::Profile profile) {
  QNetworkRequest request(QUrl(QString::fromStdString(profile.url)));
  request.setHeader(QNetworkRequest::UserAgentHeader, QString::fromStdString(ctx.userAgent));
  // An inactivity limit: the transfer ends when no byte arrives for this long.
  request.setTransferTimeout(int(ctx.inactivityTimeout.count()));
  if (ctx.prepareRequest) {
    // The hook sees the user agent and the timeout already set. What it returns replaces the whole
    // request, so it has to keep them.
    QNetworkRequest prepared = co_await ctx.prepareRequest(request);
    request = prepared;
  }
  // Qt leaves deleting a reply to the caller; the unique_ptr does so on each way out of the
  // coroutine.
  std::unique_ptr<QNetworkReply> reply(ctx.network->get(request));
  co_await reply.get();
  // Qt's error texts hold the whole address and with it any token: only the origin is named.
  const std::string origin = originOf(profile.url);
  if (reply->error() != QNetworkReply::NoError) {
    const char* name = QMetaEnum::fromType<QNetworkReply::NetworkError>().valueToKey(
        int(reply->error()));
    // Without an HTTP answer, as after a refused connection, the attribute is empty and reads as
    // 0, and the text then names no status.
    int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    std::string text = "download from " + origin + " failed: " + (name ? name : "error");
    if (status) text += " (status " + std::to_string(status) + ")";
    co_return Unexpected(text);
  }
  int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  // Also catches answers that Qt does not report as errors, such as a 304. A reply that carries no
  // HTTP status reads as 0 and is refused too.
  if (status < 200 || status > 299)
    co_return Unexpected("download from " + origin + " failed: status " + std::to_string(status));
  QByteArray body = reply->readAll();

  // The label is the profile's own, else the file name from the header, else the id. An update
  // therefore keeps a label the profile already has.
  std::optional<std::string> label = profile.label;
  if (!label) {
    auto name = model::fileNameFromContentDisposition(Header(reply.get(), "content-disposition"));
    // Both layers must hold a value before the double dereference; otherwise the id serves as the
    // label.
    if (name && *name) label = **name;
  }
  if (!label) label = profile.id;
  auto usage = model::subscriptionInfoFromHeader(Header(reply.get(), "subscription-userinfo"));
  model::Profile updated = model::copyWith(profile, [&](model::Profile& p) {
    p.label = label;
    // Replaced on each download, even when the header is absent, so old figures do not linger.
    p.subscriptionInfo = usage;
  });
  co_return co_await saveProfileBytes(ctx, std::move(updated), body.toStdString());
}

QCoro::Task<Result<>> ensureProfileFile(const ProfileContext& ctx, model::Profile profile) {
  auto path = profileFilePath(ctx.home, profile.id);
  if (!path) co_return Unexpected(path.error());
  QFileInfo info(QString::fromStdString(*path));
  // A profile without an address succeeds here even when its file is missing, so success does not
  // prove that the file exists.
  if ((info.exists() && info.size() > 0) || profile.url.empty()) co_return Result<>{};
  // Only the file matters to this function: the profile returned with its new label, usage and
  // update time is not put into the list.
  auto fetched = co_await fetchProfile(ctx, std::move(profile));
  if (!fetched) co_return Unexpected(fetched.error());
  co_return Result<>{};
}

ProfileContext appProfileContext(const GlobalState& state, CoreHandler& core, std::string home,
                                 std::string_view appVersion) {
  ProfileContext ctx;
  ctx.home = std::move(home);
  CoreHandler* handler = &core;
  // Captures a plain pointer, so `core` must outlive this context and its copies.
  ctx.validate = [handler](std::string text) { return handler->validateConfig(std::move(text)); };
  // Shared ownership lets the context be copied or moved while the raw `network` pointer beside it
  // stays valid.
  ctx.ownedNetwork = newNetworkAccessManager(state);
  ctx.network = ctx.ownedNetwork.get();
  ctx.userAgent = defaultUserAgent(appVersion);
  return ctx;
}

// A profile that was never updated is due at once if it has an address. Otherwise the comparison
// is strict: with a 24-hour interval an update 25 hours ago is due, and one exactly 24 hours ago
// is not yet.
bool profileDue(const model::Profile& profile, model::DateTime now) {
  if (!profile.autoUpdate) return false;
  if (profile.lastUpdateDate) {
    std::int64_t due =
        profile.lastUpdateDate->microsSinceEpoch + profile.autoUpdateDuration.count();
    if (!(due < now.microsSinceEpoch)) return false;
  }
  return !profile.url.empty();
}

QCoro::Task<Result<>> ProfileController::updateProfile(model::Profile profile) {
  auto updated = co_await fetchProfile(ctx_, std::move(profile));
  if (!updated) co_return Unexpected(updated.error());
  auto& profiles = state_.providers().profilesProvider;
  // The list is read after the download, not before, so changes made to it while the request ran
  // are kept.
  profiles.Set(setProfile(profiles.Read(), *updated));
  if (state_.config().currentProfileId == updated->id) {
    // The delayed callback captures the state and not the controller, so only the state has to be
    // alive when it runs.
    GlobalState* state = &state_;
    state_.debouncer().debounce(model::DebounceTag::applyProfile,
                                [state] { state->appController().applyProfile(true); });
  }
  co_return Result<>{};
}

QCoro::Task<> ProfileController::autoUpdateProfiles() {
  // A copy, because updateProfile sets a new list in the provider while this loop is still
  // running.
  const std::vector<model::Profile> profiles = state_.providers().profilesProvider.Read();
  for (const auto& profile : profiles) {
    if (!profileDue(profile, ctx_.now())) continue;
    auto done = co_await updateProfile(profile);
    if (!done) {
      model::Log log(model::LogLevel::info, done.error().Message());
      log.dateTime = ctx_.now();
      appendRing(state_.providers().logsProvider, log);
    }
  }
}

// Joins the two catalogue words without a space, so the English title reads "AddProfile".
std::string ProfileController::LinkTitle() const {
  return l10n::localizedText("add", "Add") + l10n::localizedText("profile", "Profile");
}

QCoro::Task<> ProfileController::confirmProfileLink(std::string url) {
  std::string message = l10n::localizedText("doYouWantToPass", "Do you want to pass") + " " + url +
                        " " + l10n::localizedText("create", "Create") +
                        l10n::localizedText("profile", "Profile");
  bool confirmed = co_await dialogs_.showMessage(LinkTitle(), message);
  if (confirmed) co_await addProfileFromUrl(std::move(url));
}

QCoro::Task<> ProfileController::addProfileFromUrl(std::string url) {
  if (navigateToProfiles) navigateToProfiles();
  // Without a home frame the link ends here: navigation has been asked for, but nothing is
  // downloaded.
  if (!state_.homeFrame) co_return;
  auto profile = newProfileIn(state_.providers().profilesProvider.Read(), std::move(url));
  ProfileController* self = this;
  // Named first: g++ 12 destroys a converted temporary argument of a coroutine twice.
  std::function<QCoro::Task<Result<>>()> work = [self, profile] {
    // A plain call from a lambda that is no coroutine itself. AddFetched copies its parameters
    // into its own frame, so `profile` stays valid even if the lambda is destroyed before the
    // download ends.
    return AddFetched(self, profile);
  };
  std::string title = LinkTitle();
  co_await dialogs_.runWithLoading(std::move(work), std::move(title));
}

QCoro::Task<Result<>> ProfileController::AddFetched(ProfileController* self,
                                                    model::Profile profile) {
  auto fetched = co_await fetchProfile(self->ctx_, std::move(profile));
  if (!fetched) co_return Unexpected(fetched.error());
  // A set hook replaces the default path entirely, so it has to store the profile itself.
  if (self->addProfile) {
    self->addProfile(*fetched);
  } else {
    auto& providers = self->state_.providers();
    providers.profilesProvider.Set(setProfile(providers.profilesProvider.Read(), *fetched));
    // A current profile is left alone; adding another one does not switch to it.
    if (!providers.currentProfileIdProvider.Read())
      providers.currentProfileIdProvider.Set(fetched->id);
  }
  co_return Result<>{};
}

}  // namespace veyra::app::controller
