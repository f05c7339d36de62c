// Qt Quick Test main: the tst_*.qml files of qml/, offscreen, with the App's modules imported.
#include <QtQuickTest/quicktest.h>

#include <QQmlContext>
#include <QQmlEngine>

#include "app/controller/app_providers.h"
#include "app/model/app_settings.h"
#include "app/model/enums.h"
#include "app/screens/app_root.h"
#include "app/screens/ip_lookup.h"
#include "app/screens/tests/screens_plugins.h"
#include "app/screens/tools_page.h"
#include "app/screens/widgets/links.h"

// The dashboard tests' hand on the standalone root's state, and the calls of setRunning.
class DashboardKit : public QObject {
  Q_OBJECT
  Q_PROPERTY(QVariantList runningCalls READ runningCalls NOTIFY runningCallsChanged)

 public:
  // Puts a recorder in the root's setRunning hook, so a press in a QML test shows up in
  // runningCalls. If a later engine creates its own kit, that kit takes the hook over.
  DashboardKit() {
    veyra::app::screens::AppRoot::instance()->hooks().setRunning = [this](bool isStart) {
      calls_.push_back(isStart);
      emit runningCallsChanged();
    };
  }
  QVariantList runningCalls() const { return calls_; }
  // The root is one shared instance, so values set by one test would otherwise still be there in
  // the next. The calls are cleared last, which also drops any that the state changes themselves
  // cause.
  Q_INVOKABLE void reset() {
    auto& p = providers();
    p.initProvider.Set(false);
    p.profilesProvider.Set({});
    p.groupsProvider.Set({});
    p.runTimeProvider.Set(std::nullopt);
    p.currentPageLabelProvider.Set(veyra::app::model::PageLabel::dashboard);
    p.viewWidthProvider.Set(420);
    veyra::app::controller::updateProviderState(p.appSettingProvider, [](auto s) {
      s.dashboardWidgets = veyra::app::model::defaultDashboardWidgets();
      return s;
    });
    calls_.clear();
    emit runningCallsChanged();
  }
  Q_INVOKABLE void setViewWidth(double width) { providers().viewWidthProvider.Set(width); }
  Q_INVOKABLE void setInit(bool init) { providers().initProvider.Set(init); }
  Q_INVOKABLE void setProfiles(int count) {
    // The profiles are default-built, as only their number matters here; a count of 0 gives the
    // empty list that hides the start button.
    providers().profilesProvider.Set(std::vector<veyra::app::model::Profile>(count));
  }
  Q_INVOKABLE void setGroups(int count) {
    // A count of 3 gives group0, group1 and group2, each explicitly not hidden.
    std::vector<veyra::app::model::Group> groups(count);
    for (int i = 0; i < count; ++i) {
      groups[i].name = "group" + std::to_string(i);
      groups[i].hidden = false;
    }
    providers().groupsProvider.Set(groups);
  }
  Q_INVOKABLE void setRunTime(const QVariant& ms) {
    // Both null and undefined from QML clear the run time, which means stopped. A number is stored
    // as it is, so 3000 reads as three seconds.
    providers().runTimeProvider.Set(ms.isNull() || !ms.isValid()
                                        ? std::optional<std::int64_t>()
                                        : std::optional<std::int64_t>(ms.toLongLong()));
  }
  Q_INVOKABLE void setDashboardWidgets(const QStringList& names) {
    using veyra::app::model::DashboardWidget;
    // The cards keep the order of `names`, because that is the outer loop. A name that matches no
    // value is skipped, and a repeated one is added again.
    std::vector<DashboardWidget> widgets;
    for (const QString& name : names)
      for (DashboardWidget v : veyra::app::model::EnumValues<DashboardWidget>())
        if (veyra::app::model::ValueName(v) == name.toStdString()) widgets.push_back(v);
    veyra::app::controller::updateProviderState(providers().appSettingProvider, [&](auto s) {
      s.dashboardWidgets = widgets;
      return s;
    });
  }
  // The stored card list by value names.
  Q_INVOKABLE QStringList dashboardWidgets() {
    QStringList out;
    for (auto v : providers().appSettingProvider.Read().dashboardWidgets)
      out << QString::fromStdString(std::string(veyra::app::model::ValueName(v)));
    return out;
  }

 signals:
  void runningCallsChanged();

 private:
  static veyra::app::model::StateProviders& providers() {
    return veyra::app::screens::AppRoot::instance()->state().providers();
  }
  QVariantList calls_;
};
// A statically linked QML plugin has to be referenced from the executable, or the linker may drop
// it and its import fails at run time.
Q_IMPORT_QML_PLUGIN(Veyra_AccountTestingPlugin)

// What tests set in the app state that the views read (the context property TestHooks).
class TestHooks : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  // `count` lines of the level, payloads "<prefix> <n>".
  Q_INVOKABLE void addLogs(int count, const QString& level, const QString& prefix) {
    auto& providers = veyra::app::screens::AppRoot::instance()->state().providers();
    // Parsed once for the whole batch; a level text that is not recognised is logged as info.
    const auto parsed =
        veyra::app::model::FromWireText<veyra::app::model::LogLevel>(level.toStdString());
    for (int i = 0; i < count; ++i)
      veyra::app::controller::appendRing(
          providers.logsProvider,
          veyra::app::model::Log(parsed.value_or(veyra::app::model::LogLevel::info),
                                 (prefix + " " + QString::number(i)).toStdString()));
  }
  Q_INVOKABLE void showPage(const QString& label, double width) {
    auto& providers = veyra::app::screens::AppRoot::instance()->state().providers();
    // The width goes first, so views that react to the page change already see the new one. A
    // label that matches no page changes only the width.
    providers.viewWidthProvider.Set(width);
    for (auto l : veyra::app::model::EnumValues<veyra::app::model::PageLabel>()) {
      const auto name = veyra::app::model::ValueName(l);
      if (QString::fromLatin1(name.data(), qsizetype(name.size())) == label)
        providers.currentPageLabelProvider.Set(l);
    }
  }
};

// The card tests' hand on the state the dashboard cards read and write.
class CardsKit : public QObject {
  Q_OBJECT

 public:
  Q_INVOKABLE void setLocalIp(const QVariant& ip) {
    providers().localIpProvider.Set(ip.isNull() || !ip.isValid()
                                        ? std::optional<std::string>()
                                        : std::optional<std::string>(ip.toString().toStdString()));
  }
  Q_INVOKABLE void setTotal(qint64 up, qint64 down) {
    providers().totalTrafficProvider.Set(veyra::app::model::TrafficSample(up, down));
  }
  // Appends to the ring of samples, whereas setTotal replaces a single value; neither one updates
  // the other.
  Q_INVOKABLE void addSample(qint64 up, qint64 down) {
    veyra::app::controller::appendRing(providers().trafficsProvider,
                                       veyra::app::model::TrafficSample(up, down));
  }
  // An empty `ip` stands for no result, and `country` is then ignored. This lets a test show the
  // testing state with or without an earlier address.
  Q_INVOKABLE void setDetection(bool isTesting, const QString& ip, const QString& country) {
    veyra::app::screens::networkDetectionState().set(
        {isTesting, ip.isEmpty() ? std::nullopt
                                 : std::optional<veyra::app::model::IpInfo>(veyra::app::model::IpInfo(
                                       ip.toStdString(), country.toStdString()))});
  }
  Q_INVOKABLE QString mode() {
    return QString::fromStdString(std::string(
        veyra::app::model::ValueName(providers().patchVorneConfigProvider.Read().mode)));
  }
  Q_INVOKABLE void setMode(const QString& mode) {
    veyra::app::controller::updateProviderState(providers().patchVorneConfigProvider, [&](auto c) {
      c.mode = *veyra::app::model::FindWireText<veyra::app::model::Mode>(mode.toStdString());
      return c;
    });
  }
  // What the settings rows write (the process's state): the patch's and the network settings'
  // text forms, to see that only one field changed, and the two switches.
  Q_INVOKABLE QString patchText() {
    return QString::fromStdString(ToString(rows().patchVorneConfigProvider.Read()));
  }
  Q_INVOKABLE QString networkText() {
    return QString::fromStdString(ToString(rows().networkSettingProvider.Read()));
  }
  Q_INVOKABLE bool tunEnable() { return rows().patchVorneConfigProvider.Read().tun.enable; }
  Q_INVOKABLE bool systemProxy() { return rows().networkSettingProvider.Read().systemProxy; }

 private:
  // The cards under test work on the root's state, while the settings rows write the process's
  // state, reached through rows(). A new helper must pick the one its view uses, or it checks a
  // place the view does not touch.
  static veyra::app::model::StateProviders& providers() {
    return veyra::app::screens::AppRoot::instance()->state().providers();
  }
  static veyra::app::model::StateProviders& rows() {
    return veyra::app::controller::GlobalState::instance().providers();
  }
};

// The tools tests' ports: the logouts counted, the links handed to the opener, the official site.
class ToolsKit : public QObject {
  Q_OBJECT
  Q_PROPERTY(int logouts MEMBER logouts_ NOTIFY changed)
  Q_PROPERTY(QStringList opened MEMBER opened_ NOTIFY changed)

 public:
  // The logout port only counts and the opener only records the URL as text, so a test can check
  // both without a session ending or a browser starting.
  ToolsKit() {
    veyra::app::screens::toolsPorts().logout = [this] {
      ++logouts_;
      emit changed();
    };
    veyra::app::screens::Links::instance()->setOpener([this](const QUrl& url) {
      opened_ << url.toString();
      emit changed();
      return true;
    });
  }
  Q_INVOKABLE void reset() {
    logouts_ = 0;
    opened_.clear();
    // Dropping the provider brings back the state before any site was set. The logout and opener
    // hooks stay, since only the constructor installs them.
    veyra::app::screens::toolsPorts().panelClientProvider = nullptr;
    emit changed();
  }
  // No call: not loaded.
  Q_INVOKABLE void setOfficialSite(const QString& appUrl, const QVariant& goWebsite) {
    // Keeps three cases apart: true, false, and no value when QML passes null or undefined.
    const std::optional<bool> on =
        goWebsite.isValid() && !goWebsite.isNull() ? std::optional<bool>(goWebsite.toBool())
                                                   : std::nullopt;
    // Captured by value, because the port is called after this method has returned and its
    // arguments are gone.
    veyra::app::screens::toolsPorts().panelClientProvider = [appUrl, on] {
      return veyra::app::screens::OfficialSite{appUrl, on};
    };
  }
  Q_INVOKABLE void setOpenLogs(bool on) {
    // The lambda gets a copy of the settings and returns it with one field changed, so the other
    // settings stay as they were.
    veyra::app::controller::updateProviderState(
        veyra::app::screens::AppRoot::instance()->state().providers().appSettingProvider,
        [on](auto s) {
          s.openLogs = on;
          return s;
        });
  }

 signals:
  void changed();

 private:
  int logouts_ = 0;
  QStringList opened_;
};

// Prepares the QML environment and gives each test engine its kits. Qt Quick Test finds the slot
// by its name through the meta-object, so renaming it or making it a plain method would silently
// leave the kits unregistered.
class Setup : public QObject {
  Q_OBJECT
 public:
  // The main macro builds this object before the application object exists, so this call runs
  // ahead of it. The slot repeats the call for each engine.
  Setup() { veyra::app::screens::PrepareQmlEnvironment(); }
 public slots:
  void qmlEngineAvailable(QQmlEngine* engine) {
    veyra::app::screens::PrepareQmlEnvironment();
    // The App's modules are compiled into resources under this prefix, and the engine resolves
    // their imports from here.
    engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
    qmlRegisterSingletonType<DashboardKit>("Veyra.TestKits", 1, 0, "DashboardKit",
                                           [](QQmlEngine*, QJSEngine*) -> QObject* {
                                             // Created when a test first uses the singleton, and
                                             // owned by the engine from then on. The setRunning
                                             // hook is therefore not in place until a test has
                                             // touched DashboardKit.
                                             return new DashboardKit;
                                           });
    // A context property does not take ownership, so the engine is made the parent and deletes the
    // object with itself.
    engine->rootContext()->setContextProperty(QStringLiteral("TestHooks"), new TestHooks(engine));
    qmlRegisterSingletonType<CardsKit>("Veyra.TestKits", 1, 0, "CardsKit",
                                       [](QQmlEngine*, QJSEngine*) -> QObject* {
                                         return new CardsKit;
                                       });
    qmlRegisterSingletonType<ToolsKit>("Veyra.TestKits", 1, 0, "ToolsKit",
                                       [](QQmlEngine*, QJSEngine*) -> QObject* {
                                         // The logout port and the link opener are replaced only
                                         // at this point, so a tools test has to touch ToolsKit,
                                         // for example with reset(), before it triggers either.
                                         return new ToolsKit;
                                       });
  }
};

// Supplies main(). The .moc include after it is needed because the Q_OBJECT classes are defined in
// a source file rather than a header.
QUICK_TEST_MAIN_WITH_SETUP(veyra_screens, Setup)

#include "qml_test_main.moc"
