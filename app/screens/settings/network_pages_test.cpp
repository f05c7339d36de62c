// The pages and rows as QML builds them: what they register while shown and give back when
// closed, and the Nameserver editor's fixed dialog title in every language.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <memory>

#include "app/controller/global_state.h"
#include "app/l10n/app_localizations.h"
#include "app/l10n/locale.h"
#include "app/screens/widgets/screen_state.h"
#include "app/screens/widgets/texts.h"

namespace veyra::app::screens {
namespace {

std::size_t Listeners() {
  std::size_t n = 0;
  controller::GlobalState::instance().providers().ForEach([&](auto& p) { n += p.listenerCount(); });
  return n;
}

QQuickItem* FindIn(QQuickItem* item, const QString& name) {
  if (item->objectName() == name) return item;
  for (auto* child : item->childItems())
    if (auto* found = FindIn(child, name)) return found;
  return nullptr;
}

struct Shown {
  explicit Shown(const QString& view) : component(&engine) {
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    component.loadUrl(QUrl(QStringLiteral("qrc:/qt/qml/Veyra/Settings/%1.qml").arg(view)));
    item.reset(qobject_cast<QQuickItem*>(component.create()));
    if (!item) return;
    window.resize(420, 2400);
    item->setParentItem(window.contentItem());
    item->setSize(QSizeF(420, 2400));
    window.show();
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  }
  QQmlEngine engine;
  QQmlComponent component;
  QQuickWindow window;
  std::unique_ptr<QQuickItem> item;
};

// Open: each row's field watch is registered; closed: the counts are where they were.
TEST(NetworkPages, ClosingGivesBackEveryWatch) {
  // The editor rows (bypass, route, DNS lists, hosts) watch only while their editor is open.
  const char* views[] = {"NetworkSettingPage", "DnsSettingPage", "SystemProxyRow", "TunRow",
                         "StackModeRow", "RouteModeRow", "DnsModeRow", "OverrideDnsRow"};
  for (const char* view : views) {
    SCOPED_TRACE(view);
    const auto states = ScreenState::liveCounts();
    const std::size_t listeners = Listeners();
    {
      Shown shown(view);
      ASSERT_TRUE(shown.item) << shown.component.errorString().toStdString();
      EXPECT_GT(ScreenState::liveCounts().listeners, states.listeners);
      EXPECT_GT(Listeners(), listeners);
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(ScreenState::liveCounts(), states);
    EXPECT_EQ(Listeners(), listeners);
  }
}

// The row shows the catalogue's `nameserver` text; its editor's dialogs are titled "域名服务器".
TEST(NetworkPages, NameserverDialogsKeepTheirTitleInEveryLanguage) {
  struct Case {
    l10n::Locale locale;
    const char* rowTitle;
  };
  const std::vector<Case> cases{
      {{"en", std::nullopt, std::nullopt}, "Nameserver"},
      {{"ja", std::nullopt, std::nullopt}, nullptr},
      {{"ru", std::nullopt, std::nullopt}, nullptr},
      {{"zh", std::nullopt, "CN"}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(l10n::LocaleName(c.locale));
    l10n::loadAppLocalizations(c.locale);
    Texts::instance()->reload();
    const QString expected = Texts::instance()->localizedText("nameserver");
    if (c.rowTitle) EXPECT_EQ(expected, c.rowTitle);
    else EXPECT_NE(expected, "Nameserver");
    Shown shown("DnsSettingPage");
    ASSERT_TRUE(shown.item) << shown.component.errorString().toStdString();
    QQuickItem* row = FindIn(shown.window.contentItem(), "nameserverRow");
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->property("title").toString(), expected);
    // The editor the row opens: its title is what its add and edit dialogs show.
    auto* open = row->property("delegate").value<QObject*>();
    ASSERT_NE(open, nullptr);
    EXPECT_EQ(open->property("title").toString(), expected);
    auto* page = open->property("page").value<QQmlComponent*>();
    ASSERT_NE(page, nullptr);
    std::unique_ptr<QObject> editor(page->create(page->creationContext()));
    ASSERT_NE(editor, nullptr) << page->errorString().toStdString();
    EXPECT_EQ(editor->property("title").toString(), QStringLiteral("域名服务器"));
  }
  l10n::loadAppLocalizations({"en", std::nullopt, std::nullopt});
  Texts::instance()->reload();
}

}  // namespace
}  // namespace veyra::app::screens
