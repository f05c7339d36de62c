// A CoreService on a manual clock with the fake engine, its log lines and notices collected.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/controller/clock.h"
#include "app/controller/core_handler.h"
#include "app/controller/core_service.h"
#include "app/controller/global_state.h"
#include "app/controller/message_dispatcher.h"
#include "app/controller/testing/fake_engine_control.h"
#include "app/model/utils.h"

namespace veyra::app::controller {

class LinkTest : public ::testing::Test {
 protected:
  using Json = nlohmann::ordered_json;

  void SetUp() override {
    model::SetAppLogSink([this](const model::Log& l) { logs.push_back(l.payload.value_or("")); });
  }
  void TearDown() override {
    service.reset();
    // Coroutines woken by the teardown finish on the loop.
    testing::SpinUntil([] { return false; }, 30);
    model::SetAppLogSink(nullptr);
    for (const char* v : {"VEYRA_FAKE_ENGINE_EXIT", "VEYRA_FAKE_ENGINE_STUBBORN",
                          "VEYRA_FAKE_ENGINE_AUTO", "VEYRA_FAKE_ENGINE_ANSWERS"})
      qunsetenv(v);
  }

  // Starts the link; with `waitHello` until the first fake engine has connected.
  void Start(bool waitHello = true) {
    CoreServiceOptions o;
    o.clock = &clock;
    o.dispatcher = &dispatcher;
    o.enginePath = [this] {
      ++starts;
      return enginePath;
    };
    o.showNotice = [this](const std::string& t) { notices.push_back(t); };
    o.onGaveUp = [this] { ++gaveUp; };
    service = std::make_unique<CoreService>(std::move(o));
    if (waitHello) {
      auto hello = control.TakeEvent("hello");
      ASSERT_TRUE(hello) << "the fake engine did not connect";
      helloEvent = *hello;
    }
  }

  QCoro::Task<Json> Call(model::ActionMethod method, Millis timeout = Millis(1000)) {
    return service->sendAction(ResultKindOf(method), method, nullptr, timeout);
  }

  // Logs since `from` that contain `text`.
  int LogsWith(const std::string& text, std::size_t from = 0) const {
    int n = 0;
    for (std::size_t i = from; i < logs.size(); ++i) n += logs[i].find(text) != std::string::npos;
    return n;
  }

  ManualClock clock;
  MessageDispatcher dispatcher;
  testing::FakeEngineControl control;
  std::string enginePath = testing::FakeEnginePath();
  std::unique_ptr<CoreService> service;
  Json helloEvent;
  std::vector<std::string> logs;
  std::vector<std::string> notices;
  int starts = 0;
  int gaveUp = 0;
};

// The link with a CoreHandler over it and a GlobalState on the same clock, default settings and
// the App state of a window `width` wide on that system version.
class StateLinkTest : public LinkTest {
 protected:
  void StartState(double width, std::int64_t osMajorVersion) {
    Start();
    core = std::make_unique<CoreHandler>(*service);
    state = std::make_unique<GlobalState>(clock, [this] { return core->startListener(); });
    state->setConfig(model::Config{});
    state->setAppState(model::InitialAppState(width, osMajorVersion));
  }

  std::unique_ptr<CoreHandler> core;
  std::unique_ptr<GlobalState> state;
};

}  // namespace veyra::app::controller
