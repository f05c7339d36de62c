// What the sign-in pages' tests share: a client without a sign-in over the fake panel, a
// start-up whose home hand-over is recorded, and the pages' ports pointed at them.
#pragma once

#include "app/account/qml/sign_in_ports.h"
#include "app/account/test_fixture.h"

namespace veyra::app::account::testing {

class SignInPagesOverFake : public SignedInOverFake {
 protected:
  void SetUp() override {
    SignedInOverFake::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    client->setSignIn(std::nullopt, std::nullopt);
    LoginBootstrapOptions o;
    o.client = client.get();
    o.ports.replaceWithHome = [this] { events.push_back("home"); };
    bootstrap = std::make_unique<LoginBootstrap>(std::move(o));
    SignInPagePorts& p = signInPagePorts();
    p.client = client.get();
    p.bootstrap = bootstrap.get();
    p.clock = &clock;
    p.toast = [this](QString t) { toasts.push_back(t.toStdString()); };
  }
  void TearDown() override { signInPagePorts() = {}; }

  std::unique_ptr<LoginBootstrap> bootstrap;
  std::vector<std::string> toasts, events;
};

}  // namespace veyra::app::account::testing
