/*
 * Builds the rows of a provider list and runs the actions that refresh, update and upload external
 * providers. The provider list in the app state is the shared store: actions write to it, the
 * model listens to it, and a change makes the rows be built again. Actions are coroutines that
 * take their deps and provider by value, so they need no pointer back to the model. Rows carry
 * just the provider's name, which is looked up again when an action starts. Sync and update-all
 * mark the row as updating, ask the core, refetch its record and end with a debounced group
 * update.
 */
#include "app/screens/providers_page_model.h"

#include <QDir>
#include <QFileInfo>
#include <QPointer>
#include <QSaveFile>
#include <QStringDecoder>
#include <vector>

#include "app/controller/app_controller.h"
#include "app/controller/app_providers.h"
#include "app/controller/core_message_listener.h"
#include "app/model/utils.h"
#include "app/screens/app_root.h"
#include "app/screens/widgets/dialog_host.h"
#include "app/screens/widgets/dialog_layout.h"
#include "app/screens/widgets/texts.h"

namespace veyra::app::screens {

namespace {

QString Text(const char* key) { return Texts::instance()->localizedText(QString::fromLatin1(key)); }

using Deps = std::shared_ptr<const ProviderActionsDeps>;

// The process's handler unless the deps name one; taken only when an action runs.
controller::CoreHandler& Core(const Deps& deps) {
  return deps->core ? *deps->core : controller::CoreHandler::instance();
}

// Returns a copy, so a loop over it stays valid while SetProvider changes the list underneath.
std::vector<model::ExternalProvider> Current(const Deps& deps) {
  return deps->state->providers().providersProvider.Read();
}

void SetProvider(const Deps& deps, const std::optional<model::ExternalProvider>& value) {
  controller::setProvider(deps->state->providers().providersProvider, value);
}

// Takes the provider by value: the flag reaches the shared list but not the caller's record.
void MarkUpdating(const Deps& deps, model::ExternalProvider provider) {
  provider.isUpdating = true;
  SetProvider(deps, provider);
}

// The engine's fresh record replaces the row; an empty or failed reply leaves the list.
QCoro::Task<> Refetch(Deps deps, std::string name) {
  auto fresh = co_await Core(deps).getExternalProvider(std::move(name));
  if (fresh && *fresh) SetProvider(deps, **fresh);
}

// Strict UTF-8: any malformed sequence is an error.
Result<std::string> DecodeUtf8(const QByteArray& bytes) {
  // Stateless makes a sequence cut off at the end of the input an error instead of keeping it for
  // a next call.
  QStringDecoder decoder(QStringDecoder::Utf8, QStringConverter::Flag::Stateless);
  // The decoder works lazily: the conversion to QString is what runs it, so hasError() means
  // something only after this line. The text itself is dropped and the original bytes are
  // returned.
  const QString text = decoder(bytes);
  if (decoder.hasError()) return Unexpected("the file is not valid UTF-8 text");
  (void)text;
  return bytes.toStdString();
}

Result<> WriteAtomically(const QString& path, const QByteArray& bytes) {
  const QFileInfo info(path);
  if (!QDir().mkpath(info.absolutePath()))
    return Unexpected("cannot create " + info.absolutePath().toStdString());
  // QSaveFile writes to a temporary file and replaces the target only in commit(). On an earlier
  // failure the old file keeps its content.
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
    return Unexpected("cannot write " + path.toStdString() + ": " +
                      file.errorString().toStdString());
  return {};
}

// True only for paths strictly below the folder. With folder "/h/rules", "/h/rules/a" passes,
// while "/h/rules", "/h/rules/" and "/h/rules2/a" do not.
bool Inside(const QString& path, const QString& folder) {
  return path.startsWith(folder + QLatin1Char('/')) && path.size() > folder.size() + 1;
}

}  // namespace

// Picks the largest unit that fits and truncates: 45 days gives 1 with "months", 364 days gives 12
// with "months", 365 days gives 1 with "years". Under a minute, or with a time in the future, it
// falls through to "just". Nothing is put between the unit and "ago", so any space must come from
// the localized texts.
QString formatTimeAgo(const model::DateTime& at, const model::DateTime& now) {
  const std::int64_t elapsed = now.microsSinceEpoch - at.microsSinceEpoch;
  const std::int64_t minutes = elapsed / 60'000'000;
  const std::int64_t hours = minutes / 60;
  const std::int64_t days = hours / 24;
  const auto ago = [](std::int64_t n, const char* unit) {
    return QString::number(n) + QLatin1Char(' ') + Text(unit) + Text("ago");
  };
  if (days >= 365) return ago(days / 365, "years");
  if (days >= 30) return ago(days / 30, "months");
  if (days >= 1) return ago(days, "days");
  if (hours >= 1) return ago(hours, "hours");
  if (minutes >= 1) return ago(minutes, "minutes");
  return Text("just");
}

// A count of zero is left out, so the line then holds only the time.
QString providerInfoLine(const model::ExternalProvider& provider, const model::DateTime& now) {
  QString line = formatTimeAgo(provider.updateAt, now);
  if (provider.count != 0)
    line += QStringLiteral("  ·  ") + QString::number(provider.count) + Text("entries");
  return line;
}

// Relative paths are taken from home, and cleanPath folds ".." before the folder test: with home
// "/h", "rules/../x" becomes "/h/x" and is refused. On success the result is the cleaned absolute
// path, with links left unresolved.
Result<QString> checkedProviderPath(const QString& home, const QString& path) {
  if (home.isEmpty() || !QDir::isAbsolutePath(home)) return Unexpected("no home directory");
  const QString base = QDir::cleanPath(home);
  const QString absolute = QDir::cleanPath(QDir(base).absoluteFilePath(path));
  const QString canonicalHome = QFileInfo(base).canonicalFilePath();
  for (const char* folder : {"providers", "proxies", "rules"}) {
    const QString root = base + QLatin1Char('/') + QLatin1String(folder);
    if (!Inside(absolute, root)) continue;
    // A link inside the folder must not lead out of it.
    const QFileInfo target(absolute);
    // canonicalFilePath() is empty for a path that does not exist, hence both conditions.
    if (target.exists() && !canonicalHome.isEmpty()) {
      const QString real = target.canonicalFilePath();
      // The comparison uses the canonical home because home itself may lie behind a link. Leaving
      // the loop leads to the error below.
      if (!Inside(real, canonicalHome + QLatin1Char('/') + QLatin1String(folder))) break;
    }
    return absolute;
  }
  return Unexpected("the provider file " + path.toStdString() +
                    " is outside the providers, proxies and rules folders");
}

ProviderActionsDeps ProviderActionsDeps::Process() {
  ProviderActionsDeps d;
  auto* state = &AppRoot::instance()->state();
  d.state = state;
  auto controllerOf = [state] { return appControllerOf(*state); };
  // Home is read once, here; without a controller it is not set, and checkedProviderPath refuses
  // an empty home. The refresh action looks the controller up on each call instead.
  if (auto* c = controllerOf()) d.home = QString::fromStdString(c->profileContext().home);
  d.safeRun = [](std::function<QCoro::Task<Result<>>()> action, std::optional<QString> title,
                 bool silent) {
    return DialogHost::instance()->safeRun(std::move(action), std::move(title), silent);
  };
  d.showMessage = [](QString title, QString message) {
    DialogHost::instance()->showMessage(title, message);
  };
  d.pickFile = [](QString directory) {
    return controller::pickFileWithDialog(std::move(directory));
  };
  d.updateGroupsDebounced = [state] { controller::updateGroupsDebounced(*state); };
  d.refreshProviders = [controllerOf]() -> QCoro::Task<Result<>> {
    auto* c = controllerOf();
    if (!c) co_return Unexpected("no app controller");
    co_return co_await c->refreshProviders();
  };
  return d;
}

// The captures of the action live in its closure, not in the coroutine frame, so safeRun must keep
// the action until its task ends.
QCoro::Task<> syncProvider(Deps deps, model::ExternalProvider provider) {
  if (provider.vehicleType != "HTTP") co_return;
  const std::string name = provider.name;
  co_await deps->safeRun(
      [deps, provider]() -> QCoro::Task<Result<>> {
        MarkUpdating(deps, provider);
        const std::string reply = co_await Core(deps).updateExternalProvider(provider.name);
        if (!reply.empty()) co_return Unexpected(reply);
        co_return Result<>{};
      },
      std::nullopt, false);
  // Outside the action on purpose of order: it runs after a failed update too, so the row marked
  // as updating is still replaced when the core returns a record.
  co_await Refetch(deps, name);
  deps->updateGroupsDebounced();
}

QCoro::Task<> uploadProviderFile(Deps deps, model::ExternalProvider provider) {
  co_await deps->safeRun(
      [deps, provider]() -> QCoro::Task<Result<>> {
        if (!provider.path) co_return Result<>{};
        // Checked before the picker opens, so a refused path never asks the user for a file.
        auto path = checkedProviderPath(deps->home, QString::fromStdString(*provider.path));
        if (!path) co_return Unexpected(path.error());
        const controller::PickedFile picked = co_await deps->pickFile(deps->home);
        if (!picked.error.empty()) co_return Unexpected(picked.error);
        // Neither an error nor bytes counts as success with nothing to do.
        if (!picked.bytes) co_return Result<>{};
        const QByteArray bytes = *picked.bytes;
        auto text = DecodeUtf8(bytes);
        if (!text) co_return Unexpected(text.error());
        // The core gets the content before the disk does: if it answers with an error, the
        // existing file is not touched.
        const std::string reply =
            co_await Core(deps).sideLoadExternalProvider(provider.name, std::move(*text));
        if (!reply.empty()) co_return Unexpected(reply);
        auto written = WriteAtomically(*path, bytes);
        if (!written) co_return written;
        co_await Refetch(deps, provider.name);
        co_return Result<>{};
      },
      std::nullopt, true);
  deps->updateGroupsDebounced();
}

namespace {

// Errors are collected in the shared string, one line per failed provider in the order they
// finish, so one failure does not stop the others.
QCoro::Task<> UpdateOne(Deps deps, model::ExternalProvider provider,
                        std::shared_ptr<QString> errors) {
  MarkUpdating(deps, provider);
  const std::string reply = co_await Core(deps).updateExternalProvider(provider.name);
  if (!reply.empty())
    *errors += QString::fromStdString(provider.name) + QStringLiteral(": ") +
               QString::fromStdString(reply) + QStringLiteral(" \n");
  co_await Refetch(deps, provider.name);
}

}  // namespace

QCoro::Task<> updateAllProviders(Deps deps) {
  auto errors = std::make_shared<QString>();
  std::vector<QCoro::Task<>> running;
  // QCoro tasks start at once, so this loop launches every update and the next one only waits; the
  // updates overlap. Unlike syncProvider, there is no check for "HTTP".
  for (const auto& provider : Current(deps)) running.push_back(UpdateOne(deps, provider, errors));
  for (auto& task : running) co_await std::move(task);
  deps->updateGroupsDebounced();
  if (!errors->isEmpty()) deps->showMessage(Text("tip"), *errors);
}

// ProvidersPageModel

ProvidersPageModel::ProvidersPageModel(QObject* parent)
    : ProvidersPageModel(std::make_shared<ProviderActionsDeps>(ProviderActionsDeps::Process()),
                         controller::SystemClock::instance(), parent) {}

ProvidersPageModel::ProvidersPageModel(std::shared_ptr<const ProviderActionsDeps> deps,
                                       controller::Clock& clock, QObject* parent)
    : ScreenState(clock, parent), deps_(std::move(deps)) {
  Build();
  // The callback holds a bare this, so it must not fire once the model is gone.
  listen(deps_->state->providers().providersProvider,
         [this](const auto&, const auto&) { Build(); });
}

ProvidersPageModel::~ProvidersPageModel() { release(); }

QVariantMap ProvidersPageModel::RowOf(const model::ExternalProvider& p,
                                      const model::DateTime& now) {
  QVariantMap row{{"name", QString::fromStdString(p.name)},
                  {"type", QString::fromStdString(p.type)},
                  {"info", providerInfoLine(p, now)},
                  {"vehicleType", QString::fromStdString(p.vehicleType)},
                  {"canSync", p.vehicleType == "HTTP"},
                  {"isUpdating", p.isUpdating}};
  // Without subscription info the key is absent from the row, not present with zeros.
  if (p.subscriptionInfo) {
    const auto& s = *p.subscriptionInfo;
    row.insert("subscriptionInfo", QVariantMap{{"upload", qint64(s.upload)},
                                               {"download", qint64(s.download)},
                                               {"total", qint64(s.total)},
                                               {"expire", qint64(s.expire)}});
  }
  return row;
}

// One clock reading serves all rows, and the ages shown stay as they are until the next build.
// Providers that are neither "Proxy" nor "Rule" get no row.
void ProvidersPageModel::Build() {
  const auto now = model::DateTime::Now();
  QVariantList proxies, rules;
  for (const auto& p : deps_->state->providers().providersProvider.Read()) {
    if (p.type == "Proxy")
      proxies.push_back(RowOf(p, now));
    else if (p.type == "Rule")
      rules.push_back(RowOf(p, now));
  }
  QVariantList entries = DialogLayout::buildSectionRows(proxies, Text("proxyProviders"));
  entries += DialogLayout::buildSectionRows(rules, Text("ruleProviders"));
  entries_ = std::move(entries);
  emit entriesChanged();
}

// Returns a copy of the first match, which an action can keep while the list changes. An unknown
// name gives nullopt, and sync and upload then do nothing.
std::optional<model::ExternalProvider> ProvidersPageModel::Find(const QString& name) const {
  for (const auto& p : deps_->state->providers().providersProvider.Read())
    if (QString::fromStdString(p.name) == name) return p;
  return std::nullopt;
}

void ProvidersPageModel::refresh() {
  if (!deps_->refreshProviders) return;
  // Deps is a parameter, not a capture: the lambda is a temporary that dies at the end of this
  // statement, while parameters are copied into the coroutine frame and survive the wait.
  [](Deps deps) -> QCoro::Task<> {
    auto done = co_await deps->refreshProviders();
    if (!done) model::appLog("providers: " + done.error().Message());
  }(deps_);
}

void ProvidersPageModel::updateAll() { updateAllProviders(deps_); }

void ProvidersPageModel::sync(const QString& name) {
  if (auto p = Find(name)) syncProvider(deps_, *p);
}

void ProvidersPageModel::upload(const QString& name) {
  if (auto p = Find(name)) uploadProviderFile(deps_, *p);
}

}  // namespace veyra::app::screens
