// A system-proxy service that records its calls: "set PORT N" (N bypass patterns) and "remove".
#pragma once

#include <string>
#include <vector>

#include "app/controller/desktop_services.h"

namespace veyra::app::controller::testing {

class RecordingSystemProxy final : public SystemProxyService {
 public:
  QCoro::Task<bool> setSystemProxy(std::int64_t port, std::vector<std::string> bypass) override {
    calls.push_back("set " + std::to_string(port) + " " + std::to_string(bypass.size()));
    co_return true;
  }
  QCoro::Task<bool> removeSystemProxy() override {
    calls.push_back("remove");
    co_return true;
  }
  std::vector<std::string> calls;
};

}  // namespace veyra::app::controller::testing
