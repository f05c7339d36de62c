// The proxies page's view-model: the shell's state (style, providers, the current page), the
// tab controller's steps over the selector state, the members of a group in their order, what
// each card and delay label shows, and the taps and tests the views start. The main window
// installs the page's controller; views loaded without one get a standalone controller over
// the standalone root's state, fed by ProxiesFixture.
#pragma once

#include <QtQml/qqmlregistration.h>

#include <QJSValue>
#include <QStringList>
#include <QVariant>
#include <optional>

#include "app/controller/proxies_controller.h"
#include "app/controller/update_nodes_button.h"
#include "app/screens/widgets/screen_state.h"

class QQmlEngine;
class QJSEngine;

namespace veyra::app::screens {

struct ProxiesContext {
  controller::GlobalState* state = nullptr;
  controller::ProxiesController* proxies = nullptr;
  controller::UpdateNodesButton* nodes = nullptr;  // none: the idle look, presses do nothing
};
// The main window's; null: the standalone one is made on first use.
void installProxiesContext(ProxiesContext* context);
ProxiesContext& proxiesContext();

class ProxiesModel : public ScreenState {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(bool current READ current NOTIFY actionsChanged)
  Q_PROPERTY(bool tabStyle READ tabStyle NOTIFY actionsChanged)
  Q_PROPERTY(bool hasProviders READ hasProviders NOTIFY actionsChanged)
  Q_PROPERTY(QStringList groupNames READ groupNames NOTIFY groupNamesChanged)
  Q_PROPERTY(QString currentGroupName READ currentGroupName NOTIFY selectorChanged)
  Q_PROPERTY(int startIndex READ startIndex NOTIFY tabsRebuilt)
  Q_PROPERTY(int columns READ columns NOTIFY layoutChanged)
  Q_PROPERTY(double cardHeight READ cardHeight NOTIFY layoutChanged)
  Q_PROPERTY(QString cardType READ cardType NOTIFY layoutChanged)
  // Rises when members must be ordered again (groups, style, sortNum).
  Q_PROPERTY(int order READ order NOTIFY orderChanged)
  // Rise when cards must read their state again: `choices` on a change of groups or the
  // profile (selection, pin, description), `delays` on a change of delays, groups, the profile
  // or the app's test address.
  Q_PROPERTY(int choices READ choices NOTIFY choicesChanged)
  Q_PROPERTY(int delays READ delays NOTIFY delaysChanged)

 public:
  explicit ProxiesModel(QObject* parent = nullptr);
  ProxiesModel(ProxiesContext& context, controller::Clock& clock, QObject* parent = nullptr);
  ~ProxiesModel() override;

  bool current() const { return actions_.pageLabel == model::PageLabel::proxies; }
  bool tabStyle() const { return actions_.type == model::ProxiesType::tab; }
  bool hasProviders() const { return actions_.hasProviders; }
  QStringList groupNames() const;
  QString currentGroupName() const;
  int startIndex() const { return startIndex_; }
  int columns() const;
  double cardHeight() const;
  QString cardType() const;
  int order() const { return order_; }
  int choices() const { return choices_; }
  int delays() const { return delays_; }

  // The group's members in the style's order: {name, type}.
  Q_INVOKABLE QVariantList members(const QString& group) const;
  Q_INVOKABLE QString groupType(const QString& group) const;
  Q_INVOKABLE QVariant groupTestUrl(const QString& group) const;
  // {kind: "testButton" | "spinner" | "text", text, color (ARGB number, 0: the theme's)}.
  Q_INVOKABLE QVariantMap delayLook(const QString& proxy, const QVariant& testUrl) const;
  Q_INVOKABLE bool isSelected(const QString& group, const QString& proxy) const;
  Q_INVOKABLE bool isPinned(const QString& group, const QString& proxy) const;
  Q_INVOKABLE QString description(const QString& proxy, const QString& type) const;

  Q_INVOKABLE void tapCard(const QString& group, const QString& proxy);
  Q_INVOKABLE void testCard(const QString& proxy, const QVariant& testUrl);
  // The floating button's action; `done` is called when the tests have finished.
  Q_INVOKABLE void testCurrentTab(const QJSValue& done);
  Q_INVOKABLE void recordCurrentTab(int index);
  Q_INVOKABLE int indexOfGroup(const QString& group) const;
  // The picker's chip: stores the name (the view moves the tabs).
  Q_INVOKABLE void chooseGroup(const QString& group);

  // The update-nodes button.
  Q_INVOKABLE QVariantMap nodesLook() const;
  Q_INVOKABLE void pressNodes();

 signals:
  void actionsChanged();
  void groupNamesChanged();
  void selectorChanged();
  void tabsRebuilt();
  void layoutChanged();
  void orderChanged();
  void choicesChanged();
  void delaysChanged();
  void nodesChanged();

 private:
  void OnSelector(const model::ProxiesSelectorState& next);
  void BumpChoices() {
    ++choices_;
    emit choicesChanged();
  }
  void BumpDelays() {
    ++delays_;
    emit delaysChanged();
  }

  ProxiesContext& context_;
  controller::ProxiesController& proxies_;
  model::ProxiesActionsState actions_;
  std::optional<model::ProxiesSelectorState> selector_;
  int startIndex_ = -1;
  int order_ = 0;
  int choices_ = 0;
  int delays_ = 0;
  bool pressedNodes_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Feeds the standalone controller in tests and scenes: groups, delays, style, width and
// providers.
class ProxiesFixture : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  using QObject::QObject;
  static ProxiesFixture* create(QQmlEngine*, QJSEngine*) { return new ProxiesFixture; }
  // Each {name, type, now, testUrl, members: [name or {name, type}]}; a current profile is
  // made when there is none.
  Q_INVOKABLE void setGroups(const QVariantList& groups);
  Q_INVOKABLE void setDelay(const QString& proxy, const QString& url, int value);
  Q_INVOKABLE void setStyle(const QString& type, const QString& sortType, const QString& cardType,
                            const QString& layout);
  Q_INVOKABLE void setViewWidth(double width);
  Q_INVOKABLE void setProviders(int count);
  Q_INVOKABLE void setCurrentPage(const QString& label);
  Q_INVOKABLE void setStoredGroupName(const QString& name);
  Q_INVOKABLE QString storedGroupName() const;
  Q_INVOKABLE QString stored(const QString& group) const;
  Q_INVOKABLE QString appTestUrl() const;
  Q_INVOKABLE int sortNum() const;
  // Runs the frame-queued work (the profile write after a tab change).
  Q_INVOKABLE void frameDrawn();
};

}  // namespace veyra::app::screens
