// The "vpn" channel without a platform: the app's calls are recorded and answered from a table
// (null for a method without an entry); the test plays the platform with Call.
#pragma once

#include <qcoro/qcorotask.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "app/controller/service_channel.h"

namespace veyra::app::controller::testing {

class FakeServiceChannel final : public ServiceChannel {
 public:
  struct Invocation {
    std::string method;
    Json arguments;
  };

  QCoro::Task<Json> invokeMethod(std::string method, Json arguments = nullptr) override {
    calls.push_back({method, arguments});
    auto it = replies.find(method);
    co_return it == replies.end() ? Json() : it->second;
  }
  void setMethodCallHandler(Handler h) override { handler = std::move(h); }

  // A call from the platform; null without a handler.
  QCoro::Task<Json> Call(std::string method, Json argument = nullptr) {
    if (!handler) co_return Json();
    co_return co_await handler(std::move(method), std::move(argument));
  }
  std::vector<std::string> Methods() const {
    std::vector<std::string> out;
    for (const auto& c : calls) out.push_back(c.method);
    return out;
  }

  std::map<std::string, Json> replies;
  std::vector<Invocation> calls;
  Handler handler;
};

}  // namespace veyra::app::controller::testing
