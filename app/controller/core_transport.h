// How CoreHandler reaches an engine: the engine process over the local socket (CoreService) or
// the engine inside this process (NativeCoreService).
#pragma once

#include <qcoro/qcorotask.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "app/controller/clock.h"
#include "app/model/enums.h"

namespace veyra::app::controller {

// What a method's result is checked against before its call completes, and the default value
// of a call that declares it: the empty text, false, or null.
enum class ResultKind { Message, Text, Bool, Untyped };
ResultKind ResultKindOf(model::ActionMethod method);
// A record's compact JSON text, bad UTF-8 in texts replaced: what goes to the engine.
std::string RecordText(const nlohmann::ordered_json& record);
// Whether a result's data has the kind's form (a text, a bool; anything when untyped).
bool ResultFits(ResultKind kind, const nlohmann::ordered_json& data);
nlohmann::ordered_json DefaultValueOf(ResultKind kind);

class CoreTransport {
 public:
  using Json = nlohmann::ordered_json;
  virtual ~CoreTransport() = default;

  // Sends one action and yields its result, or at the time-out (30 s when none) `onTimeout`,
  // else the default value of `kind`. The time-out counts from this call.
  virtual QCoro::Task<Json> sendAction(ResultKind kind, model::ActionMethod method,
                                       Json data = nullptr,
                                       std::optional<Millis> timeout = std::nullopt,
                                       std::optional<Json> onTimeout = std::nullopt) = 0;
  // The engine process's operations; an engine in this process has none and yields true.
  virtual QCoro::Task<bool> waitForCoreServer() = 0;
  virtual QCoro::Task<bool> stopCoreProcess() = 0;
  virtual QCoro::Task<bool> close() = 0;
};

}  // namespace veyra::app::controller
