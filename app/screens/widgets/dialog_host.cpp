/*
 * Shows dialogs, messages and loading states over the registered window and reports their outcome
 * through DialogRequest objects. Open() builds the content view and its frame around a request,
 * which settles once, by a value, a dismissal or an error, and passes that on through its signal,
 * script callbacks or Wait(). Actions take a second path: script functions go through RunJs() and
 * coroutines are awaited directly, with failures ending in a message or a notice. The window and
 * engine are shared by all of this, so a window has to be registered before a dialog can open.
 */
#include "app/screens/widgets/dialog_host.h"

#include <qcoro/qcorosignal.h>

#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>

#include "app/controller/global_state.h"
#include "app/model/utils.h"
#include "app/screens/widgets/dialog_layout.h"
#include "app/screens/widgets/icons.h"
#include "app/screens/widgets/texts.h"
#include "app/screens/widgets/toast_state.h"

namespace veyra::app::screens {
namespace {

const QString kNoContext = QStringLiteral(": 无法获取有效的上下文");

void PrintLine(const QString& line) { qWarning().noquote() << line; }

// Adapts the host to the controller's dialog interface, turning requests into awaitable results.
// It keeps a plain reference to the host that creates it, so it must not outlive that host.
class QmlAppDialogs final : public controller::AppDialogs {
 public:
  explicit QmlAppDialogs(DialogHost& host) : host_(host) {}
  // A dismissed dialog, or none shown, answers false.
  QCoro::Task<bool> showMessage(std::string title, std::string message) override {
    auto outcome = co_await DialogRequest::Wait(
        host_.showMessage(QString::fromStdString(title), QString::fromStdString(message)));
    // Three layers are tested in turn: the wait succeeded, the dialog was answered rather than
    // dismissed, and the answer converts to true.
    co_return outcome && outcome->has_value() && (*outcome)->toBool();
  }
  QCoro::Task<Result<>> runWithLoading(std::function<QCoro::Task<Result<>>()> work,
                                       std::string title) override {
    co_return co_await host_.runWithLoading(host_.homeFrame(), std::move(work),
                                            QString::fromStdString(title));
  }

 private:
  DialogHost& host_;
};

class QmlModernDialog final : public controller::ModernDialog {
 public:
  explicit QmlModernDialog(DialogHost& host) : host_(host) {}
  QCoro::Task<> showModernDialog(char32_t icon, std::string title, std::string message) override {
    // Nothing is awaited here: the task completes once the dialog has been requested, not when the
    // user closes it.
    host_.showModernDialog(QString::fromStdString(message), static_cast<int>(icon),
                           QString::fromStdString(title));
    co_return;
  }

 private:
  DialogHost& host_;
};

}  // namespace

QString TipTitle(const QString& title) {
  return title.isEmpty() ? Texts::instance()->localizedText(QStringLiteral("tip")) : title;
}

// DialogRequest

void DialogRequest::close(const QVariant& value) {
  // Settles before the frame is told to close. In the other order a frameHiding() during the close
  // would record a dismissal first, and the value would be dropped. An invalid value counts as a
  // dismissal.
  Finish(value.isValid() ? DialogResult(value) : std::nullopt);
  if (frame_) QMetaObject::invokeMethod(frame_, "close");
}

void DialogRequest::then(const QJSValue& onResult, const QJSValue& onError) {
  callbacks_.emplace_back(onResult, onError);
  // A callback added after the outcome is known runs at once, inside this call, so late
  // registration loses nothing.
  if (done_) Notify();
}

// Settles the request as dismissed but keeps it and its frame alive; frameClosed() does the
// deleting.
void DialogRequest::frameHiding() {
  if (!done_) Finish(std::nullopt);
}

void DialogRequest::frameClosed() {
  if (!done_) Finish(std::nullopt);
  // Deletion is deferred because this can be reached from the frame's own code, which must be able
  // to return first.
  if (frame_) frame_->deleteLater();
  deleteLater();
}

void DialogRequest::Finish(DialogResult value) {
  // The first outcome wins; later calls are ignored. The flag and value are stored before the
  // signal, so listeners can read the result directly.
  if (done_) return;
  done_ = true;
  value_ = std::move(value);
  emit finished();
  Notify();
}

void DialogRequest::Fail(QString error) {
  if (done_) return;
  done_ = true;
  // An empty error text becomes "failed", so error callbacks receive something to show.
  error_ = error.isEmpty() ? QStringLiteral("failed") : std::move(error);
  emit finished();
  Notify();
}

void DialogRequest::Notify() {
  // The list is taken out before the loop. A callback may call then() again, which re-enters here
  // because the request is done; that nested call sees only the new entry, and each callback runs
  // once.
  auto callbacks = std::move(callbacks_);
  callbacks_.clear();
  for (auto& [onResult, onError] : callbacks) {
    if (failed()) {
      if (onError.isCallable()) onError.call({QJSValue(error_)});
      continue;
    }
    if (!onResult.isCallable()) continue;
    // A dismissal reaches the callback as undefined. Without an engine only values convertible to
    // a string can be passed on; others arrive as undefined too.
    QJSValue arg(QJSValue::UndefinedValue);
    if (value_ && value_->isValid()) {
      if (engine_) arg = engine_->toScriptValue(*value_);
      else if (value_->canConvert<QString>()) arg = QJSValue(value_->toString());
    }
    onResult.call({arg});
  }
}

QCoro::Task<Result<DialogResult>> DialogRequest::Wait(QPointer<DialogRequest> request) {
  if (!request) co_return Unexpected("the dialog is gone");
  // Awaiting is skipped for a settled request, whose signal has already been emitted and would not
  // come again. The pointer is tested again afterwards because the request can be deleted during
  // the wait.
  if (!request->done()) co_await qCoro(request.data(), &DialogRequest::finished);
  if (!request) co_return Unexpected("the dialog is gone");
  if (request->failed()) co_return Unexpected(request->error().toStdString());
  co_return request->value();
}

// DialogHost

DialogHost::DialogHost(controller::GlobalState& state, QObject* parent)
    : QObject(parent),
      state_(state),
      appDialogs_(std::make_unique<QmlAppDialogs>(*this)),
      modernDialog_(std::make_unique<QmlModernDialog>(*this)) {}

DialogHost::~DialogHost() {
  // The cached components are created without a parent, so they are deleted by hand.
  for (auto& [name, component] : views_) delete component;
}

DialogHost* DialogHost::instance() {
  static DialogHost* host = new DialogHost(controller::GlobalState::instance());
  return host;
}

DialogHost* DialogHost::create(QQmlEngine* engine, QJSEngine*) {
  DialogHost* h = instance();
  // The engine must not delete this object, which C++ callers share through instance(). The engine
  // passed in is adopted only while no window is registered.
  QQmlEngine::setObjectOwnership(h, QQmlEngine::CppOwnership);
  if (!h->window_) h->engine_ = engine;
  return h;
}

void DialogHost::registerWindow(QQuickWindow* window) {
  QQmlEngine* engine = nullptr;
  // Looks for an engine in order: the view's own, the window's, then the first top-level child
  // item that has one. If none is found, the engine remembered from create() is used.
  if (auto* view = qobject_cast<QQuickView*>(window)) engine = view->engine();
  if (!engine && window) engine = qmlEngine(window);
  if (!engine && window)
    for (QQuickItem* child : window->contentItem()->childItems())
      if ((engine = qmlEngine(child))) break;
  registerWindow(window, engine ? engine : engine_.data());
}

void DialogHost::registerWindow(QQuickWindow* window, QQmlEngine* engine) {
  // A different window first closes the dialogs of the old one. Cached components are bound to the
  // engine that made them, so a new engine empties the cache.
  if (window_ && window_ != window) unregisterWindow();
  if (engine != engine_) {
    for (auto& [name, component] : views_) delete component;
    views_.clear();
  }
  window_ = window;
  engine_ = engine;
  tearingDown_ = false;
  if (window) {
    connect(window, &QObject::destroyed, this, &DialogHost::unregisterWindow,
            Qt::UniqueConnection);
    if (QQmlComponent* layers = View(QStringLiteral("WindowLayers")); layers && layers->isReady()) {
      QObject* made = layers->createWithInitialProperties(
          {{"parent", QVariant::fromValue(window->contentItem())}});
      // The "parent" property above only places the item visually; this call gives it an owner
      // that deletes it with the content item.
      if (made) made->setParent(window->contentItem());
      layers_ = made;
    }
  }
  emit windowChanged();
}

void DialogHost::unregisterWindow() {
  // Set before the requests are closed: their callbacks run during the loop, and a dialog they try
  // to open is then refused by hasContext(). The list is moved out so that such calls cannot
  // change it while it is walked.
  tearingDown_ = true;
  auto open = std::move(open_);
  open_.clear();
  for (auto& request : open)
    if (request) request->frameClosed();
  if (layers_) layers_->deleteLater();
  window_ = nullptr;
  emit windowChanged();
}

bool DialogHost::hasContext() const {
  return window_ && !tearingDown_ && window_->contentItem() && engine_;
}

DialogRequest* DialogHost::NewRequest(bool transient) {
  auto* request = new DialogRequest(this);
  QQmlEngine::setObjectOwnership(request, QQmlEngine::CppOwnership);
  request->SetEngine(engine_);
  // A transient request has no frame whose closing would delete it, so it deletes itself after
  // settling. The queued connection leaves a caller that receives an already settled request time
  // to add callbacks.
  if (transient)
    connect(request, &DialogRequest::finished, request, &QObject::deleteLater,
            Qt::QueuedConnection);
  return request;
}

QQmlComponent* DialogHost::View(const QString& name) {
  if (!engine_) return nullptr;
  auto it = views_.find(name);
  if (it != views_.end()) return it->second;
  auto* component = new QQmlComponent(
      engine_, QUrl(QStringLiteral("qrc:/qt/qml/Veyra/Widgets/%1.qml").arg(name)),
      QQmlComponent::PreferSynchronous);
  // A component that failed to load is printed once and still cached, so callers have to check
  // isReady() themselves.
  if (!component->isReady()) PrintLine(component->errorString());
  views_.emplace(name, component);
  return component;
}

DialogRequest* DialogHost::Open(QQmlComponent* content, QVariantMap properties,
                                QQmlContext* context) {
  // The caller gets a request in every case; when something fails it is already settled with the
  // error. Its deletion is only scheduled, so failed() and error() can still be read right after
  // the call.
  DialogRequest* request = NewRequest(false);
  auto failed = [request](QString error) {
    request->deleteLater();
    request->Fail(std::move(error));
    return request;
  };
  if (!hasContext()) return failed(QStringLiteral("showCommonDialog") + kNoContext);
  QQmlComponent* frameView = View(QStringLiteral("DialogFrame"));
  if (!content || !content->isReady() || !frameView || !frameView->isReady()) {
    return failed(content ? content->errorString() : QStringLiteral("no dialog view"));
  }
  // The context is the one given, else the one the component was created in, else the engine's
  // root context.
  if (!context) context = content->creationContext();
  if (!context) context = engine_->rootContext();
  QObject* view = content->beginCreate(context);
  auto* item = qobject_cast<QQuickItem*>(view);
  if (!item) {
    delete view;
    return failed(QStringLiteral("the dialog view is not an item"));
  }
  // The request is passed only to views that declare such a property. Properties are set between
  // beginCreate() and completeCreate(), so the view has them when its completion handlers run.
  if (view->metaObject()->indexOfProperty("request") >= 0)
    properties.insert(QStringLiteral("request"), QVariant::fromValue(request));
  content->setInitialProperties(view, properties);
  content->completeCreate();
  QObject* frame = frameView->createWithInitialProperties(
      {{"parent", QVariant::fromValue(window_->contentItem())},
       {"request", QVariant::fromValue(request)},
       {"contentItem", QVariant::fromValue(item)}},
      engine_->rootContext());
  if (!frame) {
    // The view has no owner yet at this point, so it has to be deleted here.
    delete view;
    return failed(frameView->errorString());
  }
  // Ownership runs from request to frame to view, so deleting the request removes all three.
  frame->setParent(request);
  view->setParent(frame);
  request->SetFrame(frame);
  open_.emplace_back(request);
  // Entries of requests deleted since the last opening are dropped here, which keeps the list from
  // growing.
  std::erase_if(open_, [](const auto& r) { return r.isNull(); });
  QMetaObject::invokeMethod(frame, "open");
  return request;
}

DialogRequest* DialogHost::showCommonDialog(QQmlComponent* content,
                                            const QVariantMap& properties) {
  return Open(content, properties, nullptr);
}

DialogRequest* DialogHost::showCommonDialog(const QString& view, const QVariantMap& properties) {
  return Open(hasContext() ? View(view) : nullptr, properties, nullptr);
}

DialogRequest* DialogHost::showMessage(const QString& title, const QVariant& message,
                                       bool cancelable) {
  QVariantMap props{{"title", title}, {"cancelable", cancelable}};
  // A map carries "text" and an optional "font"; other values are shown as their string form.
  if (message.typeId() == QMetaType::QVariantMap) {
    const QVariantMap span = message.toMap();
    props.insert("text", span.value("text").toString());
    if (span.contains("font")) props.insert("textFont", span.value("font"));
  } else {
    props.insert("text", message.toString());
  }
  return showCommonDialog(QStringLiteral("MessageDialog"), props);
}

void DialogHost::showModernDialog(const QString& message, int icon, const QString& title,
                                  const QVariantMap& options) {
  if (!hasContext()) {
    PrintLine(QStringLiteral("showModernDialog") + kNoContext);
    return;
  }
  QVariantMap props = options;
  // Inserted after the options, so these keys replace equal ones: a caller can add properties but
  // not override the title or text.
  props.insert({{"confirm", false},
                {"cardWidth", DialogLayout::modernDialogWidth(false, window_->width())},
                {"iconText", Icons::glyph(icon)},
                {"title", title},
                {"text", message}});
  DialogRequest* request = showCommonDialog(QStringLiteral("ModernDialog"), props);
  if (request->failed()) PrintLine(QStringLiteral("showModernDialog错误: ") + request->error());
}

DialogRequest* DialogHost::showModernConfirmDialog(const QVariant& content, const QString& title,
                                                   const QString& confirmText, bool showCancel) {
  // The answer is separate from the dialog's own request, so callers get true or false even where
  // no dialog could be shown. Failure to open and dismissal both give false.
  DialogRequest* answer = NewRequest(true);
  if (!hasContext()) {
    PrintLine(QStringLiteral("showModernConfirmDialog") + kNoContext);
    answer->Finish(false);
    return answer;
  }
  QVariantMap props{{"confirm", true},
                    {"cardWidth", DialogLayout::modernDialogWidth(true, window_->width())},
                    {"iconText", Icons::glyph(0xE30B)},
                    {"title", title},
                    {"confirmText", confirmText},
                    {"showCancel", showCancel}};
  if (auto* component = qvariant_cast<QQmlComponent*>(content))
    props.insert("content", QVariant::fromValue(component));
  else
    props.insert("text", content.toString());
  DialogRequest* dialog = showCommonDialog(QStringLiteral("ModernDialog"), props);
  if (dialog->failed()) {
    PrintLine(QStringLiteral("showModernConfirmDialog错误: ") + dialog->error());
    answer->Finish(false);
    return answer;
  }
  connect(dialog, &DialogRequest::finished, answer, [dialog, answer] {
    answer->Finish(dialog->value() && dialog->value()->toBool());
  });
  return answer;
}

void DialogHost::showToast(const QString& text) { ToastState::instance()->showToast(text); }

void DialogHost::BeginLoading(QObject* frameState) {
  if (frameState) frameState->setProperty("loading", true);
}

void DialogHost::EndLoading(QObject* frameState, const std::optional<QString>& failure,
                            const QString& title) {
  if (failure) showMessage(TipTitle(title), *failure);
  if (frameState) frameState->setProperty("loading", false);
}

void DialogHost::ReportFailure(const QString& text, const std::optional<QString>& title,
                               bool silent) {
  // The failure is logged in either case; `silent` only swaps the dialog for a notice.
  model::appLog(text.toStdString());
  if (silent) state_.showNotice(text.toStdString());
  else showMessage(TipTitle(title.value_or(QString())), text);
}

void DialogHost::RunJs(const QJSValue& action, std::function<void(QVariant)> ok,
                       std::function<void(QString)> fail) {
  if (!action.isCallable()) {
    fail(QStringLiteral("the action is not a function"));
    return;
  }
  // An exception comes back as an error value, and so does an Error object the function simply
  // returns; both count as failures. A plain result such as 5 goes straight to `ok`, while an
  // object with a callable "then" is waited for.
  QJSValue value = action.call();
  if (value.isError()) {
    fail(value.toString());
    return;
  }
  const QJSValue then = value.isObject() ? value.property("then") : QJSValue();
  if (!then.isCallable() || !engine_) {
    ok(value.toVariant());
    return;
  }
  auto* continuation = new detail::JsContinuation(std::move(ok), std::move(fail), this);
  // Keeps the script engine's garbage collector from deleting the continuation while the promise
  // is pending.
  QQmlEngine::setObjectOwnership(continuation, QQmlEngine::CppOwnership);
  const QJSValue wrapped = engine_->newQObject(continuation);
  // "then" needs the promise itself as its `this`, hence the call with an instance.
  then.callWithInstance(value, {wrapped.property("resolve"), wrapped.property("reject")});
}

DialogRequest* DialogHost::runWithLoading(QObject* frameState, const QJSValue& action,
                                          const QString& title) {
  DialogRequest* request = NewRequest(true);
  // The action may settle long after this returns, when the page or the request may be gone, so
  // both are held by guarded pointers.
  QPointer<QObject> frame = frameState;
  QPointer<DialogRequest> out = request;
  BeginLoading(frame);
  RunJs(
      action,
      [this, frame, out, title](QVariant value) {
        EndLoading(frame, std::nullopt, title);
        if (out) out->Finish(value);
      },
      [this, frame, out, title](QString error) {
        EndLoading(frame, error, title);
        // An error has already been shown to the user, so the request ends without a value instead
        // of failing: `onResult` gets undefined and `onError` is not called.
        if (out) out->Finish(std::nullopt);
      });
  return request;
}

DialogRequest* DialogHost::safeRun(const QJSValue& action, const QVariant& title, bool silent) {
  DialogRequest* request = NewRequest(true);
  QPointer<DialogRequest> out = request;
  // A null or missing title stays empty here, and ReportFailure() then falls back to the default
  // heading.
  const std::optional<QString> heading =
      title.isValid() && !title.isNull() ? std::optional(title.toString()) : std::nullopt;
  RunJs(
      action, [out](QVariant value) { if (out) out->Finish(value); },
      [this, out, heading, silent](QString error) {
        ReportFailure(error, heading, silent);
        if (out) out->Finish(std::nullopt);
      });
  return request;
}

QCoro::Task<Result<>> DialogHost::runWithLoading(QObject* frameState,
                                                 std::function<QCoro::Task<Result<>>()> action,
                                                 QString title) {
  // The page can be destroyed while the action is suspended; the guarded pointer is then null and
  // EndLoading() skips it. The action is taken by value, so its captures live until the work is
  // done.
  QPointer<QObject> frame = frameState;
  BeginLoading(frame);
  Result<> result = co_await action();
  EndLoading(frame,
             result ? std::nullopt
                    : std::optional(QString::fromStdString(result.error().Message())),
             title);
  // The error is returned as well as shown, so a caller need not show it again.
  co_return result;
}

QCoro::Task<bool> DialogHost::safeRun(std::function<QCoro::Task<Result<>>()> action,
                                      std::optional<QString> title, bool silent) {
  Result<> result = co_await action();
  // Callers learn only whether the action succeeded; the error text ends in the log and in the
  // notice or dialog.
  if (!result) ReportFailure(QString::fromStdString(result.error().Message()), title, silent);
  co_return result.has_value();
}

}  // namespace veyra::app::screens

