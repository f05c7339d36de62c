// The providers page's logic: the time-ago wording, the rows by section, and the actions on
// the engine's providers (sync one, upload a file for one, update all).
#pragma once

#include <QtQml/qqmlregistration.h>
#include <qcoro/qcorotask.h>

#include <QByteArray>
#include <QString>
#include <QVariantList>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/controller/core_handler.h"
#include "app/controller/global_state.h"
#include "app/controller/widget_dialogs.h"
#include "app/model/engine_views.h"
#include "app/screens/widgets/screen_state.h"

class QQmlEngine;
class QJSEngine;

namespace veyra::app::screens {

// "Just" under a minute (and in the future), else whole minutes, hours, days, months (days /
// 30) or years (days / 365), a blank, the unit and " Ago".
QString formatTimeAgo(const model::DateTime& at, const model::DateTime& now);
// The time-ago text, then "  ·  " and the count with " entries" when the count is not 0.
QString providerInfoLine(const model::ExternalProvider& provider, const model::DateTime& now);

// The provider file's path made absolute (against `home`) and normalised, when it lies inside
// one of the home's "providers", "proxies" or "rules" folders; else an error text.
Result<QString> checkedProviderPath(const QString& home, const QString& path);

// What the actions use outside themselves.
struct ProviderActionsDeps {
  controller::GlobalState* state = nullptr;
  controller::CoreHandler* core = nullptr;  // none: the process's
  QString home;                             // the app's home directory
  // GlobalState's safeRun: a failure shown as a notice (silent) or under `title`; whether
  // the action succeeded.
  std::function<QCoro::Task<bool>(std::function<QCoro::Task<Result<>>()>,
                                  std::optional<QString> title, bool silent)>
      safeRun;
  std::function<void(QString title, QString message)> showMessage;
  // One file of any type, starting in `directory`.
  std::function<QCoro::Task<controller::PickedFile>(QString directory)> pickFile;
  std::function<void()> updateGroupsDebounced;
  std::function<QCoro::Task<Result<>>()> refreshProviders;
  // The app root's state and controller, the process's dialogs and file dialog.
  static ProviderActionsDeps Process();
};

// The Sync action (HTTP providers only).
QCoro::Task<> syncProvider(std::shared_ptr<const ProviderActionsDeps> deps,
                           model::ExternalProvider provider);
// The Upload action: the path checked first; the picked bytes decoded as strict UTF-8 and
// side-loaded; the file written (atomically, folders made) only after the engine accepted them.
QCoro::Task<> uploadProviderFile(std::shared_ptr<const ProviderActionsDeps> deps,
                                 model::ExternalProvider provider);
// Every provider at once; one dialog with the failures in finishing order.
QCoro::Task<> updateAllProviders(std::shared_ptr<const ProviderActionsDeps> deps);

class ProvidersPageModel : public ScreenState {
  Q_OBJECT
  QML_ELEMENT
  // buildSectionRows' entries of both sections; a row's value is the provider as a map.
  Q_PROPERTY(QVariantList entries READ entries NOTIFY entriesChanged)

 public:
  explicit ProvidersPageModel(QObject* parent = nullptr);
  ProvidersPageModel(std::shared_ptr<const ProviderActionsDeps> deps, controller::Clock& clock,
                     QObject* parent = nullptr);
  ~ProvidersPageModel() override;

  QVariantList entries() const { return entries_; }

  // The page's first frame: refreshProviders.
  Q_INVOKABLE void refresh();
  Q_INVOKABLE void updateAll();
  Q_INVOKABLE void sync(const QString& name);
  Q_INVOKABLE void upload(const QString& name);

  static QVariantMap RowOf(const model::ExternalProvider& provider, const model::DateTime& now);

 signals:
  void entriesChanged();

 private:
  void Build();
  std::optional<model::ExternalProvider> Find(const QString& name) const;

  std::shared_ptr<const ProviderActionsDeps> deps_;
  QVariantList entries_;
};

}  // namespace veyra::app::screens
