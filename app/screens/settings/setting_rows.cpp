/*
 * Links the settings pages to the stored records: getters turn config fields into values QML can
 * show, and writes replace one field through the provider's update. The constructor listens to
 * three providers and compares the two records it is handed, emitting the signals of rows whose
 * shown value differs. Picker and switch writes go straight to the provider, while typed text goes
 * through Submit, which runs the row's check inside safeRun and then emits submitted. The state
 * source and the secret are shared by the whole process; the source is read when a view is built,
 * the secret at each copy.
 */
#include "app/screens/settings/setting_rows.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QPointer>

#include "app/controller/app_providers.h"
#include "app/screens/settings/general_writes.h"
#include "app/screens/widgets/dialog_host.h"

namespace veyra::app::screens {
namespace {

using controller::updateProviderState;

// A static inside a function is built on first use, so setting it does not depend on the order in
// which files initialise their globals. It stays empty until setStateSource is called, and the
// constructor tests for that.
std::function<controller::GlobalState&()>& StateSource() {
  static std::function<controller::GlobalState&()> source;
  return source;
}

// Returns a reference to the pointer so that useControllerSecret can replace it; null means none
// was installed.
controller::ControllerSecret*& InstalledSecret() {
  static controller::ControllerSecret* secret = nullptr;
  return secret;
}

// Converts by length, so the view needs no terminating zero.
QString Q(std::string_view s) { return QString::fromUtf8(s.data(), qsizetype(s.size())); }

// A QVariant holding an empty QString counts as given, which lets the "" of a Default option
// through to be stored as none.
bool Dismissed(const QVariant& v) { return !v.isValid() || v.isNull(); }

// A Default option ("") is none.
std::optional<std::string> OptionText(const QVariant& v) {
  const QString text = v.toString();
  if (text.isEmpty()) return std::nullopt;
  return text.toStdString();
}

// A row's store: its check, then its write of the checked value into the provider's record.
template <class Check, class Provider, class Write>
std::function<Result<>(const std::string&)> Checked(Check check, Provider& provider, Write write) {
  // Holds the provider by reference, so it must outlive the returned function, which runs later
  // inside Submit's coroutine. A failed check returns before the provider is touched: "1023" for
  // the port ends in an error, while "1024" is written as the number 1024.
  return [check, &provider, write](const std::string& text) -> Result<> {
    auto value = check(text);
    if (!value) return Unexpected(value.error());
    updateProviderState(provider, [&](const auto& record) { return write(record, *value); });
    return {};
  };
}

template <class E>
std::optional<E> EnumOf(const QString& name) {
  // Names must match exactly, case included. An unknown name gives nullopt, which callers take as
  // "change nothing".
  for (E e : model::EnumValues<E>())
    if (Q(model::ValueName(e)) == name) return e;
  return std::nullopt;
}

}  // namespace

// The source is tested before it is called because calling an empty std::function throws.
SettingRows::SettingRows(QObject* parent)
    : SettingRows(StateSource() ? StateSource()() : controller::GlobalState::instance(), parent) {}

// state is kept by reference and has to outlive this object.
SettingRows::SettingRows(controller::GlobalState& state, QObject* parent)
    : ScreenState(state.clock(), parent), state_(state) {
  auto& p = state.providers();
  auto on = [this](auto& provider, auto fn) { listen(provider, std::move(fn)); };
  // A change to another part of this record, such as its dns settings, also arrives here but
  // matches none of the compares and emits nothing.
  on(p.patchVorneConfigProvider, [this](const model::VorneConfig& a, const model::VorneConfig& b) {
    if (a.logLevel != b.logLevel) emit logLevelChanged();
    if (a.globalUa != b.globalUa) emit globalUaChanged();
    if (a.keepAliveInterval != b.keepAliveInterval) emit keepAliveIntervalChanged();
    if (a.mixedPort != b.mixedPort) emit mixedPortChanged();
    using S = GeneralSwitch;
    // These rows compare the on/off state that the switch shows, not the raw field, so a change
    // that leaves the switch where it was stays silent.
    const std::pair<S, void (SettingRows::*)()> switches[] = {
        {S::ipv6, &SettingRows::ipv6Changed},
        {S::allowLan, &SettingRows::allowLanChanged},
        {S::unifiedDelay, &SettingRows::unifiedDelayChanged},
        {S::findProcessMode, &SettingRows::findProcessChanged},
        {S::tcpConcurrent, &SettingRows::tcpConcurrentChanged},
        {S::geodataLoader, &SettingRows::geoLowMemoryChanged},
        {S::externalController, &SettingRows::externalControllerChanged}};
    for (const auto& [row, signal] : switches)
      if (switchState(a, row) != switchState(b, row)) (this->*signal)();
  });
  on(p.appSettingProvider, [this](const model::AppSettingProps& a, const model::AppSettingProps& b) {
    if (a.testUrl != b.testUrl) emit testUrlChanged();
    if (a.locale != b.locale) emit localeChanged();
    // The bound names the last switch. One added after autoCheckUpdate would be missed here, in
    // appSwitches and in setAppSwitch until all three move on.
    for (int i = 0; i <= int(AppSwitch::autoCheckUpdate); ++i)
      if (switchState(a, AppSwitch(i)) != switchState(b, AppSwitch(i))) {
        emit appSwitchesChanged();
        // The switches share one signal because QML reads them as one list, so the first
        // difference is enough.
        break;
      }
  });
  on(p.themeSettingProvider, [this](const model::ThemeProps& a, const model::ThemeProps& b) {
    if (a.themeMode != b.themeMode) emit themeModeChanged();
    if (a.primaryColor != b.primaryColor) emit primaryColorChanged();
    if (a.pureBlack != b.pureBlack) emit pureBlackChanged();
  });
}

// Reaches views built afterwards; one that already exists keeps the state it was given.
void SettingRows::setStateSource(std::function<controller::GlobalState&()> source) {
  StateSource() = std::move(source);
}

// The pointer is not owned: the secret must stay alive until another one, or null, is installed.
void SettingRows::useControllerSecret(controller::ControllerSecret* secret) {
  InstalledSecret() = secret;
}

QString SettingRows::logLevel() const { return Q(model::ValueName(Config().patchVorneConfig.logLevel)); }
QStringList SettingRows::logLevels() const {
  QStringList out;
  for (auto level : model::EnumValues<model::LogLevel>()) out.push_back(Q(model::ValueName(level)));
  return out;
}
// No stored value reads as "", which equals the first entry of uaOptions.
QVariant SettingRows::globalUa() const {
  return QString::fromStdString(Config().patchVorneConfig.globalUa.value_or(""));
}
QVariantList SettingRows::uaOptions() const {
  // Starts as a list of one empty string, the Default option, so the presets begin at index 1.
  QVariantList out{QString()};
  for (auto ua : kUaPresets) out.push_back(Q(ua));
  return out;
}
int SettingRows::keepAliveInterval() const { return int(Config().patchVorneConfig.keepAliveInterval); }
QString SettingRows::testUrl() const { return QString::fromStdString(Config().appSetting.testUrl); }
QString SettingRows::defaultTestUrl() const { return Q(model::kDefaultTestUrl); }
int SettingRows::mixedPort() const { return int(Config().patchVorneConfig.mixedPort); }
bool SettingRows::ipv6() const { return switchState(Config().patchVorneConfig, GeneralSwitch::ipv6); }
bool SettingRows::allowLan() const {
  return switchState(Config().patchVorneConfig, GeneralSwitch::allowLan);
}
bool SettingRows::unifiedDelay() const {
  return switchState(Config().patchVorneConfig, GeneralSwitch::unifiedDelay);
}
bool SettingRows::findProcess() const {
  return switchState(Config().patchVorneConfig, GeneralSwitch::findProcessMode);
}
bool SettingRows::tcpConcurrent() const {
  return switchState(Config().patchVorneConfig, GeneralSwitch::tcpConcurrent);
}
bool SettingRows::geoLowMemory() const {
  return switchState(Config().patchVorneConfig, GeneralSwitch::geodataLoader);
}
bool SettingRows::externalController() const {
  return switchState(Config().patchVorneConfig, GeneralSwitch::externalController);
}
// The position in the list is the switch's AppSwitch number, the same number setAppSwitch takes.
QVariantList SettingRows::appSwitches() const {
  QVariantList out;
  for (int i = 0; i <= int(AppSwitch::autoCheckUpdate); ++i)
    out.push_back(switchState(Config().appSetting, AppSwitch(i)));
  return out;
}
QString SettingRows::themeMode() const { return Q(model::ValueName(Config().themeProps.themeMode)); }
// An ARGB value with full alpha does not fit an int: 0xFF1976D2 is 4279858898, above 2147483647. A
// double holds it exactly and is QML's own number type. No colour is sent as null, not undefined.
QVariant SettingRows::primaryColor() const {
  const auto& c = Config().themeProps.primaryColor;
  return c ? QVariant(double(*c)) : QVariant::fromValue(nullptr);
}
QVariantList SettingRows::themeColors() const {
  QVariantList out;
  for (const auto& c : kThemeColors) out.push_back(c ? QVariant(double(*c)) : QVariant::fromValue(nullptr));
  return out;
}
bool SettingRows::pureBlack() const { return Config().themeProps.pureBlack; }
QString SettingRows::locale() const {
  return QString::fromStdString(Config().appSetting.locale.value_or(""));
}
QVariantList SettingRows::localeOptions() const {
  QVariantList out{QString()};
  for (auto l : kLanguages) out.push_back(Q(l));
  return out;
}

void SettingRows::chooseLogLevel(const QVariant& level) {
  if (Dismissed(level)) return;
  auto value = EnumOf<model::LogLevel>(level.toString());
  // A name that matches no level is dropped just as a dismissed picker is, leaving the record
  // untouched.
  if (!value) return;
  updateProviderState(state_.providers().patchVorneConfigProvider,
                      [&](const auto& c) { return withLogLevel(c, *value); });
}

void SettingRows::chooseUa(const QVariant& ua) {
  if (Dismissed(ua)) return;
  updateProviderState(state_.providers().patchVorneConfigProvider,
                      [&](const auto& c) { return withGlobalUa(c, OptionText(ua)); });
}

void SettingRows::Submit(const QVariant& text, const QString& title,
                         std::function<Result<>(const std::string&)> store) {
  // Returns before the coroutine starts, so a dismissed dialog emits no submitted signal.
  if (Dismissed(text)) return;
  // The lambda captures nothing and takes its data as parameters, since parameters are copied into
  // the coroutine frame. Captures would live in this temporary lambda, which is gone once the
  // coroutine first suspends.
  [](QPointer<SettingRows> self, std::string text, QString title,
     std::function<Result<>(const std::string&)> store) -> QCoro::Task<> {
    // The inner lambda may refer to store because the outer frame, which owns it, stays suspended
    // here until safeRun is done.
    const bool ok = co_await DialogHost::instance()->safeRun(
        [&]() -> QCoro::Task<Result<>> { co_return store(text); }, title, false);
    // The view can be deleted while safeRun is pending. The QPointer is then null and the signal
    // is skipped, though a checked value is still stored, as store does not use the view.
    if (self) emit self->submitted(ok);
  }(this, text.toString().toStdString(), title, std::move(store));
}

void SettingRows::submitKeepAliveInterval(const QVariant& text, const QString& title) {
  Submit(text, title,
         Checked(checkKeepAliveInterval, state_.providers().patchVorneConfigProvider,
                 withKeepAliveInterval));
}

void SettingRows::submitTestUrl(const QVariant& text, const QString& title) {
  Submit(text, title, Checked(checkTestUrl, state_.providers().appSettingProvider, withTestUrl));
}

void SettingRows::submitProxyPort(const QVariant& text, const QString& title) {
  Submit(text, title,
         Checked(checkProxyPort, state_.providers().patchVorneConfigProvider, withMixedPort));
}

void SettingRows::setGeneralSwitch(int row, bool on) {
  // The row arrives from QML as a plain int, so it is checked before the cast; -1 or a number past
  // the last switch changes nothing.
  if (row < 0 || row > int(GeneralSwitch::externalController)) return;
  updateProviderState(state_.providers().patchVorneConfigProvider,
                      [&](const auto& c) { return withSwitch(c, GeneralSwitch(row), on); });
}

void SettingRows::setAppSwitch(int row, bool on) {
  if (row < 0 || row > int(AppSwitch::autoCheckUpdate)) return;
  updateProviderState(state_.providers().appSettingProvider,
                      [&](const auto& s) { return withSwitch(s, AppSwitch(row), on); });
}

void SettingRows::setThemeMode(const QString& mode) {
  // An unknown mode name, the empty one included, is ignored.
  auto value = EnumOf<model::ThemeMode>(mode);
  if (!value) return;
  updateProviderState(state_.providers().themeSettingProvider,
                      [&](const auto& t) { return withThemeMode(t, *value); });
}

void SettingRows::setPrimaryColor(const QVariant& argb) {
  std::optional<std::int64_t> color;
  // Null is a choice here, not a dismissal: it clears the stored colour. A number comes as a
  // double, and 4279858898.0 converts back without loss.
  if (!Dismissed(argb)) color = std::int64_t(argb.toDouble());
  updateProviderState(state_.providers().themeSettingProvider,
                      [&](const auto& t) { return withPrimaryColor(t, color); });
}

void SettingRows::setPureBlack(bool on) {
  updateProviderState(state_.providers().themeSettingProvider,
                      [&](const auto& t) { return withPureBlack(t, on); });
}

void SettingRows::chooseLocale(const QVariant& locale) {
  if (Dismissed(locale)) return;
  updateProviderState(state_.providers().appSettingProvider,
                      [&](const auto& s) { return withLocale(s, OptionText(locale)); });
}

void SettingRows::copyControllerSecret() {
  static controller::ControllerSecret own;
  // Looked up at each call, so a secret installed later is used by the next copy. Without one, the
  // local static serves and keeps the same object until the process ends.
  controller::ControllerSecret* secret = InstalledSecret() ? InstalledSecret() : &own;
  if (auto* clipboard = QGuiApplication::clipboard())
    clipboard->setText(QString::fromStdString(secret->get()));
}

}  // namespace veyra::app::screens
