// A GlobalState over a manual clock with default records, and a controller that records the
// calls this layer makes on it.
#pragma once

#include <string>
#include <vector>

#include "app/controller/global_state.h"

namespace veyra::app::controller::testing {

// The overrides only append a fixed text and finish at once, so `calls` shows the order of the
// requests.
class RecordingController final : public AppControllerPort {
 public:
  void savePreferences() override { calls.push_back("savePreferences"); }
  void startSubscriptionWatch() override { calls.push_back("startSubscriptionWatch"); }
  void stopSubscriptionWatch() override { calls.push_back("stopSubscriptionWatch"); }
  QCoro::Task<> applyProfile(bool silence) override {
    // The flag is part of the text: count("applyProfile") leaves out the silent calls.
    calls.push_back(silence ? "applyProfile silent" : "applyProfile");
    co_return;
  }
  QCoro::Task<Result<>> updateGroups() override {
    calls.push_back("updateGroups");
    co_return Result<>{};
  }
  QCoro::Task<> updateConfigWithLoading(bool isPatch) override {
    calls.push_back(isPatch ? "updateConfig patch" : "updateConfig");
    co_return;
  }
  std::size_t count(const std::string& call) const {
    std::size_t n = 0;
    for (const auto& c : calls) n += c == call;
    return n;
  }
  std::vector<std::string> calls;
};

inline QCoro::Task<bool> NoListener() { co_return true; }

struct StateFixture {
  // `clock` is declared before `state`, so it is already built when `state` receives it.
  StateFixture() : state(clock, [] { return NoListener(); }) {
    state.setConfig(model::Config{});
    state.setAppState(model::InitialAppState(1000, 12));
    state.setAppController(&controller);
  }
  // `controller` is declared last and so destroyed first; clearing the pointer keeps `state` from
  // holding a dangling one while it is torn down.
  ~StateFixture() { state.setAppController(nullptr); }
  ManualClock clock;
  GlobalState state;
  RecordingController controller;
};

}  // namespace veyra::app::controller::testing
