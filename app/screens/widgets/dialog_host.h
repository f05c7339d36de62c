// The one set of dialogs of the app, on the root window that the app root registers: the common
// modal (showCommonDialog) with the message, info and confirm dialogs on it, the toast, and the
// loading and failure wrappers. Dialogs open in the window's overlay; without a usable window the
// modern dialogs print their "...: 无法获取有效的上下文" line (confirm answers false) and
// showCommonDialog fails. Caller texts are always shown as plain text. The controller's ports
// (AppDialogs, ModernDialog) are filled from here.
#pragma once

#include <qcoro/qcorotask.h>

#include <QJSEngine>
#include <QJSValue>
#include <QObject>
#include <QPointer>
#include <QQmlComponent>
#include <QQuickWindow>
#include <QString>
#include <QVariant>
#include <QtQml/qqmlregistration.h>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/controller/app_dialogs.h"
#include "app/controller/desktop_services.h"
#include "engine/common/errors/error.h"

class QQmlEngine;
class QJSEngine;
class QQmlContext;

namespace veyra::app::controller {
class GlobalState;
}

namespace veyra::app::screens {

namespace detail {

// The two outcomes of a JavaScript action that returned a thenable.
class JsContinuation : public QObject {
  Q_OBJECT
 public:
  JsContinuation(std::function<void(QVariant)> ok, std::function<void(QString)> fail,
                 QObject* parent)
      : QObject(parent), ok_(std::move(ok)), fail_(std::move(fail)) {}
  Q_INVOKABLE void resolve(const QJSValue& value) {
    if (auto ok = std::exchange(ok_, nullptr)) ok(value.toVariant());
    fail_ = nullptr;
    deleteLater();
  }
  Q_INVOKABLE void reject(const QJSValue& error) {
    if (auto fail = std::exchange(fail_, nullptr)) fail(error.toString());
    ok_ = nullptr;
    deleteLater();
  }

 private:
  std::function<void(QVariant)> ok_;
  std::function<void(QString)> fail_;
};

}  // namespace detail

// What a dialog closed with; none when it was dismissed (a barrier tap).
using DialogResult = std::optional<QVariant>;

// One open dialog, or one pending wrapper: it finishes once with a value, none or a failure.
class DialogRequest : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by DialogHost")
  Q_PROPERTY(bool done READ done NOTIFY finished)

 public:
  explicit DialogRequest(QObject* parent = nullptr) : QObject(parent) {}

  // Closes the dialog with `value` (undefined: none).
  Q_INVOKABLE void close(const QVariant& value = QVariant());
  // Calls onResult(value, undefined for none) when it finishes, or onError(text) when it
  // failed; at once when it has finished already.
  Q_INVOKABLE void then(const QJSValue& onResult, const QJSValue& onError = QJSValue());

  bool done() const { return done_; }
  bool failed() const { return !error_.isEmpty(); }
  QString error() const { return error_; }
  const DialogResult& value() const { return value_; }

  // The frame's life: it starts hiding (nothing closed it: dismissed) or has gone.
  Q_INVOKABLE void frameHiding();
  Q_INVOKABLE void frameClosed();

  void Finish(DialogResult value);
  void Fail(QString error);
  void SetFrame(QObject* frame) { frame_ = frame; }
  // The engine that values for JavaScript callbacks are made in.
  void SetEngine(QJSEngine* engine) { engine_ = engine; }
  // Completes with the request's outcome; a failure's text as the error.
  static QCoro::Task<Result<DialogResult>> Wait(QPointer<DialogRequest> request);

 signals:
  void finished();

 private:
  void Notify();

  bool done_ = false;
  QString error_;
  DialogResult value_;
  QPointer<QObject> frame_;
  QPointer<QJSEngine> engine_;
  std::vector<std::pair<QJSValue, QJSValue>> callbacks_;
};

class DialogHost : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(QQuickWindow* window READ window NOTIFY windowChanged)

 public:
  explicit DialogHost(controller::GlobalState& state, QObject* parent = nullptr);
  ~DialogHost() override;
  // The host over the process's GlobalState.
  static DialogHost* instance();
  static DialogHost* create(QQmlEngine*, QJSEngine*);

  // The root window; the host lays the toast and the message centre over it. `engine` is the
  // window's QML engine, found from the window when not given.
  Q_INVOKABLE void registerWindow(QQuickWindow* window);
  void registerWindow(QQuickWindow* window, QQmlEngine* engine);
  // The window is being torn down: later dialogs find no context; open ones are dismissed.
  Q_INVOKABLE void unregisterWindow();
  // The home frame's state, whose `loading` flag the controller's runWithLoading sets.
  Q_INVOKABLE void registerHomeFrame(QObject* frameState) { homeFrame_ = frameState; }
  QObject* homeFrame() const { return homeFrame_; }

  QQuickWindow* window() const { return hasContext() ? window_.data() : nullptr; }
  bool hasContext() const;

  // Shows `content` (a dialog view) as a modal: fade and scale 150 ms in, 75 ms out, barrier
  // black 38 % labelled "Dismiss", a barrier tap yields none. `properties` are set on the view,
  // and so is its `request` property when it has one. Fails without a usable window.
  Q_INVOKABLE DialogRequest* showCommonDialog(QQmlComponent* content,
                                              const QVariantMap& properties = {});
  // The same with a view of this module by name ("InputDialog", "KeyValueDialog", ...).
  DialogRequest* showCommonDialog(const QString& view, const QVariantMap& properties = {});
  // The message dialog: true (Confirm), false (Cancel, only when cancelable) or none.
  // `message` is a text, or a span {text, font} to set it in another font.
  Q_INVOKABLE DialogRequest* showMessage(const QString& title, const QVariant& message,
                                         bool cancelable = true);
  // The info dialog, at once (not waited for). `icon` is a code point of the icon table;
  // options: iconColor, textSize, titleSize.
  Q_INVOKABLE void showModernDialog(const QString& message, int icon, const QString& title,
                                    const QVariantMap& options = {});
  // The confirm dialog: true only from its confirm button. `content` is a Component or a text.
  Q_INVOKABLE DialogRequest* showModernConfirmDialog(const QVariant& content,
                                                     const QString& title,
                                                     const QString& confirmText = "确定",
                                                     bool showCancel = true);
  Q_INVOKABLE void showToast(const QString& text);

  // Runs `action` (a function; its value may be a thenable) under `frameState`'s loading flag;
  // yields its value, or none after showing the failure in the message dialog titled `title`
  // (the text of `tip` when empty), which it does not wait for.
  Q_INVOKABLE DialogRequest* runWithLoading(QObject* frameState, const QJSValue& action,
                                            const QString& title = QString());
  // Runs `action`; a failure is logged and shown as a notice (silent) or in the message dialog
  // titled `title` (or the text of `tip`), and yields none.
  Q_INVOKABLE DialogRequest* safeRun(const QJSValue& action, const QVariant& title = QVariant(),
                                     bool silent = true);

  // The C++ forms of the two wrappers; for actions without a value runWithLoading passes the
  // outcome on (after showing a failure) and safeRun yields whether the action succeeded.
  QCoro::Task<Result<>> runWithLoading(QObject* frameState,
                                       std::function<QCoro::Task<Result<>>()> action,
                                       QString title = QString());
  QCoro::Task<bool> safeRun(std::function<QCoro::Task<Result<>>()> action,
                            std::optional<QString> title = std::nullopt, bool silent = true);
  template <class T>
  QCoro::Task<std::optional<T>> runWithLoading(QObject* frameState,
                                               std::function<QCoro::Task<Result<T>>()> action,
                                               QString title = QString());
  template <class T>
  QCoro::Task<std::optional<T>> safeRun(std::function<QCoro::Task<Result<T>>()> action,
                                        std::optional<QString> title = std::nullopt,
                                        bool silent = true);

  controller::AppDialogs& appDialogs() { return *appDialogs_; }
  controller::ModernDialog& modernDialog() { return *modernDialog_; }

 signals:
  void windowChanged();

 private:
  // A request owned by the host (deleted once finished when `transient`).
  DialogRequest* NewRequest(bool transient);
  QQmlComponent* View(const QString& name);
  DialogRequest* Open(QQmlComponent* content, QVariantMap properties, QQmlContext* context);
  void BeginLoading(QObject* frameState);
  void EndLoading(QObject* frameState, const std::optional<QString>& failure,
                  const QString& title);
  void ReportFailure(const QString& text, const std::optional<QString>& title, bool silent);
  // Calls `action`, following a thenable to its outcome.
  void RunJs(const QJSValue& action, std::function<void(QVariant)> ok,
             std::function<void(QString)> fail);

  controller::GlobalState& state_;
  QPointer<QQuickWindow> window_;
  QPointer<QQmlEngine> engine_;
  QPointer<QObject> homeFrame_;
  QPointer<QObject> layers_;
  bool tearingDown_ = false;
  std::map<QString, QQmlComponent*> views_;
  std::vector<QPointer<DialogRequest>> open_;
  std::unique_ptr<controller::AppDialogs> appDialogs_;
  std::unique_ptr<controller::ModernDialog> modernDialog_;
};

QString TipTitle(const QString& title);

template <class T>
QCoro::Task<std::optional<T>> DialogHost::runWithLoading(
    QObject* frameState, std::function<QCoro::Task<Result<T>>()> action, QString title) {
  QPointer<QObject> frame = frameState;
  BeginLoading(frame);
  Result<T> result = co_await action();
  if (!result) {
    EndLoading(frame, QString::fromStdString(result.error().Message()), title);
    co_return std::nullopt;
  }
  EndLoading(frame, std::nullopt, title);
  co_return std::move(*result);
}

template <class T>
QCoro::Task<std::optional<T>> DialogHost::safeRun(std::function<QCoro::Task<Result<T>>()> action,
                                                  std::optional<QString> title, bool silent) {
  Result<T> result = co_await action();
  if (!result) {
    ReportFailure(QString::fromStdString(result.error().Message()), title, silent);
    co_return std::nullopt;
  }
  co_return std::move(*result);
}

}  // namespace veyra::app::screens
