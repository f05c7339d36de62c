/*
 * Keeps preferences as a JSON object of strings in one file, keeps secrets in the system keychain
 * through QtKeychain, and loads the configuration at start. PreferencesStore reads its file once,
 * in the constructor; after that reads come from memory and a change rewrites the whole file. The
 * keychain class offers blocking calls and coroutine calls over the same service name. loadConfig
 * sets unreadable records aside, loads or falls back to defaults, and then picks the language from
 * the result.
 */
#include "app/controller/preferences_store.h"

#include <qt6keychain/keychain.h>

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QSaveFile>
#include <memory>
#include <qcoro/qcorosignal.h>
#include <nlohmann/json.hpp>

#include "app/controller/global_state.h"
#include "app/l10n/app_localizations.h"
#include "app/l10n/catalogue.h"
#include "app/l10n/locale.h"
#include "app/model/utils.h"

namespace veyra::app::controller {

// A missing file is an empty store and ready. A file that cannot be read, is not a JSON object or
// holds a value other than a string returns before ready_ is set; Write and Remove then do
// nothing, so the file stays as it was found.
PreferencesStore::PreferencesStore(std::string path) : path_(std::move(path)) {
  QFile file(QString::fromStdString(path_));
  if (!file.exists()) {
    ready_ = true;
    return;
  }
  if (!file.open(QIODevice::ReadOnly)) return;
  QByteArray bytes = file.readAll();
  if (file.error() != QFileDevice::NoError) return;
  // With exceptions off, text that does not parse gives a discarded value, which the object check
  // below turns away.
  auto json = nlohmann::json::parse(bytes.toStdString(), nullptr, /*allow_exceptions=*/false);
  if (!json.is_object()) return;
  for (auto& [key, value] : json.items()) {
    if (!value.is_string()) return;
    // With {"a":"x","b":1} this has already stored a when b ends the load; Read checks ready_
    // first, so the partial entry is not handed out.
    values_[key] = value.get<std::string>();
  }
  ready_ = true;
}

std::optional<std::string> PreferencesStore::Read(std::string_view key) const {
  if (!ready_) return std::nullopt;
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

bool PreferencesStore::Write(std::string_view key, std::string_view text) {
  if (!ready_) return false;
  values_[std::string(key)] = std::string(text);
  return Flush();
}

void PreferencesStore::Remove(std::string_view key) {
  if (!ready_) return;
  auto it = values_.find(key);
  if (it == values_.end()) return;
  values_.erase(it);
  Flush();
}

bool PreferencesStore::Flush() {
  nlohmann::json json = nlohmann::json::object();
  for (const auto& [key, value] : values_) json[key] = value;
  const std::string text = json.dump();
  // QSaveFile does not create missing folders, so the path is made first.
  QDir().mkpath(QFileInfo(QString::fromStdString(path_)).absolutePath());
  // The text goes to a temporary file that replaces the real one only in commit, so a failed write
  // leaves the earlier file whole.
  QSaveFile file(QString::fromStdString(path_));
  if (!file.open(QIODevice::WriteOnly)) return false;
  // Access is narrowed to the owner before the first byte is written.
  file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
  if (file.write(text.data(), qint64(text.size())) != qint64(text.size())) {
    file.cancelWriting();
    return false;
  }
  return file.commit();
}

KeychainCredentialStore::KeychainCredentialStore(std::string service)
    : service_(std::move(service)) {}

namespace {

// The jobs report on the event loop; the records' readers and writers are synchronous.
void RunJob(QKeychain::Job& job) {
  // The job lives on the caller's stack, so it must not delete itself when it finishes.
  job.setAutoDelete(false);
  QEventLoop loop;
  // Connected before start, so the end of the job cannot be missed and leave the loop running.
  QObject::connect(&job, &QKeychain::Job::finished, &loop, &QEventLoop::quit);
  job.start();
  // Other events are handled while this waits, so a caller must expect other UI code to run before
  // it gets its result.
  loop.exec();
}

}  // namespace

std::optional<std::string> KeychainCredentialStore::Read(std::string_view name) const {
  QKeychain::ReadPasswordJob job(QString::fromStdString(service_));
  job.setKey(QString::fromUtf8(name.data(), qsizetype(name.size())));
  RunJob(job);
  // A missing entry and a failed job both give none here; the coroutine read tells them apart.
  if (job.error() != QKeychain::NoError) return std::nullopt;
  return job.textData().toStdString();
}

void KeychainCredentialStore::Write(std::string_view name, std::string_view secret) {
  QKeychain::WritePasswordJob job(QString::fromStdString(service_));
  job.setKey(QString::fromUtf8(name.data(), qsizetype(name.size())));
  job.setTextData(QString::fromUtf8(secret.data(), qsizetype(secret.size())));
  RunJob(job);
  if (job.error() != QKeychain::NoError)
    model::appLog("credential store: " + job.errorString().toStdString());
}

void KeychainCredentialStore::Remove(std::string_view name) {
  QKeychain::DeletePasswordJob job(QString::fromStdString(service_));
  job.setKey(QString::fromUtf8(name.data(), qsizetype(name.size())));
  RunJob(job);
}

namespace {

// Starts `job` and waits for its end on the event loop.
template <class Job>
QCoro::Task<std::unique_ptr<Job>> Finish(std::unique_ptr<Job> job, const std::string& name) {
  // The unique_ptr owns the job, and the caller still reads its error and text after the end, so
  // the job must not delete itself.
  job->setAutoDelete(false);
  // Without a keychain the job fails instead of storing the secret in plain settings.
  job->setInsecureFallback(false);
  job->setKey(QString::fromStdString(name));
  job->start();
  co_await qCoro(job.get(), &QKeychain::Job::finished);
  co_return job;
}

Error JobError(const QKeychain::Job& job) {
  return Error::New(job.errorString().toStdString() + " (" + std::to_string(int(job.error())) +
                    ")");
}

}  // namespace

QCoro::Task<Result<std::optional<std::string>>> KeychainCredentialStore::read(
    std::string name) const {
  auto job = co_await Finish(
      std::make_unique<QKeychain::ReadPasswordJob>(QString::fromStdString(service_)), name);
  // A missing entry is a successful read of nothing; other errors are passed on as failures.
  if (job->error() == QKeychain::EntryNotFound) co_return std::optional<std::string>();
  if (job->error() != QKeychain::NoError) co_return Unexpected(JobError(*job));
  co_return std::optional<std::string>(job->textData().toStdString());
}

QCoro::Task<Result<>> KeychainCredentialStore::write(std::string name, std::string secret) {
  auto job = std::make_unique<QKeychain::WritePasswordJob>(QString::fromStdString(service_));
  // The secret is set here because Finish handles only what all job types share, and it starts the
  // job.
  job->setTextData(QString::fromStdString(secret));
  job = co_await Finish(std::move(job), name);
  if (job->error() != QKeychain::NoError) co_return Unexpected(JobError(*job));
  co_return Result<>();
}

QCoro::Task<Result<>> KeychainCredentialStore::remove(std::string name) {
  auto job = co_await Finish(
      std::make_unique<QKeychain::DeletePasswordJob>(QString::fromStdString(service_)), name);
  // Removing an entry that does not exist counts as done, so a repeated removal succeeds.
  if (job->error() != QKeychain::NoError && job->error() != QKeychain::EntryNotFound)
    co_return Unexpected(JobError(*job));
  co_return Result<>();
}

namespace {

// A stored text that does not read goes aside and counts as absent.
template <class ReadFn>
void KeepAsideUnreadable(model::PreferenceStore& store, std::string_view key, ReadFn read) {
  auto result = read();
  if (result) return;
  auto text = store.Read(key);
  model::appLog("preference " + std::string(key) + " does not read (" +
                result.error().Message() + "); kept aside");
  // The copy is written before the key is removed. A second unreadable text for the same key
  // replaces the first copy.
  if (text) store.Write(std::string(key) + ".unreadable", *text);
  store.Remove(key);
}

// The locale a stored or system name names, when a table serves it.
std::optional<l10n::Locale> LocaleOf(std::string_view name) {
  auto language = l10n::LanguagePart(name);
  if (!language) return std::nullopt;
  l10n::Locale locale{*language, std::nullopt, std::nullopt};
  // For a name such as "en_US" the part after the separator, "US", becomes the country; a name
  // without one keeps the country unset.
  if (auto sep = l10n::LocaleNameSeparator(name))
    locale.countryCode = std::string(name.substr(*sep + 1));
  if (!l10n::isSupported(locale)) return std::nullopt;
  return locale;
}

}  // namespace

void loadConfig(model::PreferenceStore& store, GlobalState& state, const model::JsonContext& ctx) {
  // Both records are tried before the real load, so that it finds an unreadable one absent instead
  // of failing on it.
  KeepAsideUnreadable(store, model::kConfigPreference,
                      [&] { return model::readConfig(store, ctx); });
  KeepAsideUnreadable(store, model::kLegacyVorneConfigPreference,
                      [&] { return model::readLegacyVorneConfig(store); });
  if (auto loaded = model::loadConfig(store, state.holder(), ctx); !loaded) {
    model::appLog("load preferences: " + loaded.error().Message());
    // The fallback is the default configuration with ipv6 turned on in both places that hold it.
    state.setConfig(model::copyWith(model::defaultConfig(), [](model::Config& c) {
      c.vpnProps.ipv6 = true;
      c.patchVorneConfig.ipv6 = true;
    }));
  }
  // Read after the load, since the stored locale is part of the configuration just set. A stored
  // name that no table serves gives way to the system's.
  const auto& stored = state.config().appSetting.locale;
  std::string name;
  const std::string system = QLocale::system().name().toStdString();
  if (stored && LocaleOf(*stored))
    name = *stored;
  else if (LocaleOf(system))
    name = system;
  else
    name = "en";  // English serves a system locale that no table serves
  // The dereference needs a name that LocaleOf accepts: the first two branches have tested theirs,
  // and the last relies on a table for "en".
  l10n::loadAppLocalizations(*LocaleOf(name));
}

QCoro::Task<bool> checkPreferencesOnStart(const PreferencesStore& store, AppDialogs& dialogs,
                                          std::function<void()> quit) {
  if (store.isStoreReady()) co_return true;
  std::string title = l10n::localizedText("tip", "tip");
  std::string message =
      l10n::localizedText("cacheCorrupt", "The cache is corrupt. Do you want to clear it?");
  bool confirmed = co_await dialogs.showMessage(std::move(title), std::move(message));
  // With the file gone, the next start builds an empty, ready store. If the user declines, the
  // file stays; either way quit runs and the result is false.
  if (confirmed) QFile::remove(QString::fromStdString(store.path()));
  if (quit) quit();
  co_return false;
}

}  // namespace veyra::app::controller
