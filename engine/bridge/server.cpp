/*
 * Cuts the app's byte stream into lines and runs each decoded action as its own task, so replies,
 * which carry the request's id and method, may leave in another order than the requests came.
 */
#include "engine/bridge/bridge.h"
#include "engine/common/runtime/runtime.h"

namespace veyra::bridge {
namespace {

constant::Task<void> runAction(Action a) {
  // Copied before a is moved into handleAction.
  std::string id = a.id;
  std::string method = a.method;
  ReplyFn reply = [id = std::move(id), method = std::move(method)](Json data) {
    // With no writer installed the reply is dropped.
    if (auto w = Writer()) w->Reply(ResultLine(id, method, data));
  };
  auto run = handleAction(std::move(a), std::move(reply));
  co_await std::move(run);
}

}  // namespace

constant::Task<void> startServer(ReadFn read) {
  std::string buf;
  std::size_t scanned = 0;
  for (;;) {
    auto nl = buf.find('\n', scanned);
    if (nl == std::string::npos) {
      // Bytes already searched hold no newline, so the next search starts after them.
      scanned = buf.size();
      auto next = read();
      std::string chunk = co_await std::move(next);
      // The end or a failure; a partial last line is dropped.
      if (chunk.empty()) co_return;
      buf += chunk;
      continue;
    }
    std::optional<Action> a = DecodeAction(std::string_view(buf).substr(0, nl));
    if (!a) co_return;
    buf.erase(0, nl + 1);
    scanned = 0;
    runtime::SpawnStrand(runAction(std::move(*a)), "action");
  }
}

}  // namespace veyra::bridge
