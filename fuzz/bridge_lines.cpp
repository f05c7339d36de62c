// App lines to a dispatcher of fake actions: each line is an action or ends the reading, a known
// method answers, any other answers its "default-value", and every answer makes one whole line.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/bridge/dispatcher.h"
#include "engine/bridge/protocol.h"

namespace bridge = veyra::bridge;

namespace {

bridge::Dispatcher& Fake() {
  static bridge::Dispatcher* d = [] {
    auto* t = new bridge::Dispatcher;
    t->Register("text", [](bridge::Action a, bridge::ReplyFn reply) -> veyra::constant::Task<void> {
      reply(a.data.is_string() ? a.data : bridge::Json("not a text"));
      co_return;
    });
    t->Register("flag", [](bridge::Action, bridge::ReplyFn reply) -> veyra::constant::Task<void> {
      reply(true);
      co_return;
    });
    return t;
  }();
  return *d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  boost::asio::io_context io;
  int replies = 0;
  int actions = 0;
  while (!in.empty()) {
    auto nl = in.find('\n');
    if (nl == std::string_view::npos) break;  // a partial last line is dropped
    auto a = bridge::DecodeAction(in.substr(0, nl));
    in.remove_prefix(nl + 1);
    if (!a) break;
    ++actions;
    std::string id = a->id, method = a->method;
    bridge::ReplyFn reply = [&replies, id, method](bridge::Json d) {
      std::string line = bridge::ResultLine(id, method, d);
      if (line.empty() || line.back() != '\n' || line.find('\n') != line.size() - 1) std::abort();
      ++replies;
    };
    boost::asio::co_spawn(io, Fake().Handle(std::move(*a), std::move(reply)),
                          boost::asio::detached);
  }
  io.run();
  if (replies != actions) std::abort();
  return 0;
}
