/*
 * Runs the engine as a shared library inside the process and exposes its C functions as typed
 * calls and coroutines. load opens the library and hands it the table through which it posts texts
 * back; this has to come before other calls. Functions that answer later go through reply, which
 * pairs a one-time port with a slot that the coroutine awaits. Functions that return a text
 * directly go through take, which copies and frees it. sendAction builds on reply and adds a
 * time-out, a check of the result and a fallback value.
 */
#include "app/controller/native_core_service.h"

#include <QCoreApplication>
#include <QFileInfo>

#include "app/controller/core_handler.h"
#include "app/controller/core_service.h"
#include "app/controller/native_ports.h"
#include "app/controller/one_shot.h"
#include "app/model/utils.h"
#include "engine/bridge/inprocess/vorne.h"

namespace veyra::app::controller {
namespace {

using model::Json;

// The library calls this with a C string; a null pointer is posted as an empty text, since
// std::string cannot be built from null.
bool postToPort(std::int64_t port, const char* text) {
  return NativePorts::instance().post(port, text ? std::string(text) : std::string());
}

// The library is given the address of this table, so it has static storage and outlives any one
// service.
VorneNativeApi kNativeApi{VORNE_NATIVE_API_VERSION, &postToPort};

}  // namespace

QFunctionPointer NativeCoreBinding::resolve(const char* name) {
  if (auto it = entries_.find(name); it != entries_.end()) return it->second;
  // A failed lookup throws before anything is stored, so the next call tries again. The caller's
  // function type is not checked against the library: a wrong signature in get compiles and
  // misbehaves at the call.
  QFunctionPointer fn = library_.resolve(name);
  if (!fn)
    throw NativeLoadError(std::string("cannot find ") + name + " in " +
                          library_.fileName().toStdString() + ": " +
                          library_.errorString().toStdString());
  entries_.emplace(name, fn);
  return fn;
}

Result<std::unique_ptr<NativeCoreService>> NativeCoreService::load(const std::string& path,
                                                                   Clock* clock) {
  QString file = QString::fromStdString(path);
  if (file.isEmpty()) {
    QString beside = QCoreApplication::applicationDirPath() + "/" + kLibraryName;
    file = QFileInfo::exists(beside) ? beside : QString(kLibraryName);
  }
  auto library = std::make_unique<QLibrary>(file);
  if (!library->load())
    return Unexpected("cannot load " + file.toStdString() + ": " +
                      library->errorString().toStdString());
  // The constructor is private, which rules out std::make_unique here.
  std::unique_ptr<NativeCoreService> service(
      new NativeCoreService(std::move(library), clock ? *clock : SystemClock::instance()));
  try {
    // A library without this symbol becomes an error value here. Other symbols are looked up at
    // first use, so a missing one surfaces later as a NativeLoadError from that call.
    service->binding_.get<void(void*)>("initNativeApiBridge")(&kNativeApi);
  } catch (const NativeLoadError& e) {
    return Unexpected(e.what());
  }
  return service;
}

// library_ is declared before binding_ and so is already set when binding_ takes its reference;
// the parameter has been moved from by then.
NativeCoreService::NativeCoreService(std::unique_ptr<QLibrary> library, Clock& clock)
    : library_(std::move(library)), binding_(*library_), clock_(clock) {}

// The engine keeps running inside the process; the library is never unloaded.
NativeCoreService::~NativeCoreService() = default;

std::string NativeCoreService::take(char* text) {
  if (!text) return {};
  std::string out(text);
  // Freed by the library that allocated it, and only after the copy above; the pointer is dead
  // from here on.
  binding_.get<void(char*)>("freeCString")(text);
  return out;
}

QCoro::Task<std::optional<std::string>> NativeCoreService::reply(
    std::function<void(std::int64_t)> send, std::optional<Millis> timeout) {
  auto slot = std::make_shared<OneShot<std::string>>();
  // Shared because the callback needs the port number, which is known only once open has returned.
  auto port = std::make_shared<std::int64_t>(0);
  *port = NativePorts::instance().open([slot, port](const std::string& text) {
    // Closed before the slot is set, so the first text completes the call and the port is gone
    // when the waiter resumes.
    NativePorts::instance().close(*port);
    slot->Set(text);
  });
  std::unique_ptr<Timer> timer;
  // Without a time-out no timer exists, and the wait lasts until a text is posted. With one, the
  // port is closed and the abandoned slot yields none.
  if (timeout)
    timer = clock_.Start(*timeout, [slot, port] {
      NativePorts::instance().close(*port);
      slot->Abandon();
    });
  try {
    send(*port);
  } catch (...) {
    // When the send fails no reply will come, so the port is closed here before the exception goes
    // on to the caller.
    NativePorts::instance().close(*port);
    throw;
  }
  auto text = co_await slot->Wait();
  co_return text;
}

QCoro::Task<std::string> NativeCoreService::quickStart(std::string homeDirectory,
                                                       model::UpdateConfigParams params,
                                                       model::CoreState state) {
  // Looked up before reply opens a port, so a missing symbol throws with no port to clean up.
  auto fn = binding_.get<void(const char*, const char*, const char*, std::int64_t)>("quickStart");
  std::string paramsText = RecordText(model::updateConfigJson(params));
  std::string stateText = RecordText(state.toJson());
  // The lambda captures by reference and passes raw c_str pointers. Both hold because this
  // coroutine's frame, with its strings, stays alive until the awaited reply completes.
  auto text = co_await reply(
      [&](std::int64_t port) {
        fn(homeDirectory.c_str(), paramsText.c_str(), stateText.c_str(), port);
      },
      std::nullopt);
  co_return text.value_or("");
}

QCoro::Task<std::string> NativeCoreService::invokeAction(std::string action) {
  auto fn = binding_.get<void(const char*, std::int64_t)>("invokeAction");
  auto text = co_await reply([&](std::int64_t port) { fn(action.c_str(), port); }, std::nullopt);
  co_return text.value_or("");
}

// The number must come from a port the caller has already opened on NativePorts; none is opened or
// closed here.
void NativeCoreService::attachMessagePort(std::int64_t port) {
  binding_.get<void(std::int64_t)>("attachMessagePort")(port);
}

void NativeCoreService::attachInvokePort(std::int64_t port) {
  binding_.get<void(std::int64_t)>("attachInvokePort")(port);
}

void NativeCoreService::startListener() { binding_.get<void()>("startListener")(); }

Result<model::AndroidVpnOptions> NativeCoreService::getAndroidVpnOptions() {
  std::string text = take(binding_.get<char*()>("getAndroidVpnOptions")());
  Json json = Json::parse(text, nullptr, false);
  // A null pointer from the library arrives as an empty text, which does not parse and ends here
  // as an error.
  if (json.is_discarded()) return Unexpected("vpn options: the text is not JSON");
  return model::AndroidVpnOptions::fromJson(json);
}

std::string NativeCoreService::getCurrentProfileName() {
  return take(binding_.get<char*()>("getCurrentProfileName")());
}

Result<model::TrafficSample> NativeCoreService::getTraffic() {
  return ReadTrafficSample(take(binding_.get<char*()>("getTraffic")()));
}

std::optional<model::DateTime> NativeCoreService::startTun(int fd) {
  std::string text = take(binding_.get<char*(int)>("startTUN")(fd));
  if (text.empty()) return std::nullopt;
  try {
    // The text "1700000000" gives 1700000000000. std::stoll throws when the text does not start
    // with a number or the number is out of range, and both cases end as none.
    return model::DateTime{std::stoll(text) * 1000, false};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void NativeCoreService::updateDns(const std::string& servers) {
  binding_.get<void(const char*)>("updateDns")(servers.c_str());
}

void NativeCoreService::setFdMap(const std::string& id) {
  binding_.get<void(const char*)>("setFdMap")(id.c_str());
}

void NativeCoreService::setProcessMap(const model::ProcessMapItem& item) {
  // Kept in a local so that the pointer passed below stays valid for the whole call.
  std::string text = RecordText(item.toJson());
  binding_.get<void(const char*)>("setProcessMap")(text.c_str());
}

QCoro::Task<CoreTransport::Json> NativeCoreService::sendAction(ResultKind kind,
                                                               model::ActionMethod method,
                                                               Json data,
                                                               std::optional<Millis> timeout,
                                                               std::optional<Json> onTimeout) {
  Json defaultValue = DefaultValueOf(kind);
  model::Action action{method, model::JsonValue(std::move(data)), model::JsonValue(defaultValue),
                       makeActionId(model::WireText(method))};
  std::string line = RecordText(action.toJson());
  // Despite its name, onTimeout also replaces a reply that cannot be read or has the wrong kind;
  // without it the kind's default value is used.
  Json fallback = onTimeout ? std::move(*onTimeout) : defaultValue;
  auto fn = binding_.get<void(const char*, std::int64_t)>("invokeAction");
  // A missing time-out becomes the default one, so this wait is bounded, unlike those of
  // quickStart and invokeAction.
  auto text = co_await reply([&](std::int64_t port) { fn(line.c_str(), port); },
                             timeout.value_or(CoreService::kDefaultTimeout));
  if (!text) co_return fallback;
  // Parsing does not throw; a broken text is a discarded value, not an object, and so takes the
  // same path as a reply of "[]": logged with the action's id, then the fallback.
  Json json = Json::parse(*text, nullptr, false);
  auto result = json.is_object() ? model::ActionResult::fromJson(json)
                                 : Result<model::ActionResult>(Unexpected("not a JSON object"));
  if (!result || !ResultFits(kind, result->data.Get())) {
    model::appLog("engine result of the wrong kind: " + action.id);
    co_return fallback;
  }
  co_return result->data.Get();
}

}  // namespace veyra::app::controller
