// Test helpers: a routing core that sends every stream through one outbound, and a local SOCKS
// listener in front of it, so curl can drive any outbound.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "engine/common/net/relay.h"
#include "engine/common/runtime/runtime.h"
#include "engine/constant/adapters.h"
#include "engine/listener/socks/socks.h"
#include "engine/log/log.h"

namespace veyra::testing {

// The local SOCKS listener takes loopback clients only when every address is allowed.
inline std::unique_ptr<listener::http::Listener> LocalSocks(constant::Tunnel* t) {
  adapter::inbound::SetAllowedIPs(
      {*netip::Prefix::Parse("0.0.0.0/0"), *netip::Prefix::Parse("::/0")});
  listener::auth::AuthServer cfg;
  cfg.Enable = true;
  cfg.Listen = "127.0.0.1:0";
  cfg.AuthStore = listener::auth::NewAuthStore(nullptr);
  auto l = listener::socks::NewWithConfig(cfg, t, {});
  EXPECT_TRUE(l) << l.error().Message();
  return l ? std::move(*l) : nullptr;
}

// A routing core that sends every stream through one outbound.
class OutboundTunnel : public constant::Tunnel {
 public:
  explicit OutboundTunnel(std::shared_ptr<constant::ProxyAdapter> o) : out_(std::move(o)) {}
  void HandleTCPConn(constant::StreamPtr c, constant::MetadataPtr m) override {
    auto ex = c->GetExecutor();
    runtime::Spawn(ex, Serve(out_, std::move(c), std::move(m)), "test outbound tunnel");
  }
  void HandleUDPPacket(constant::UDPPacketPtr p, constant::MetadataPtr) override { p->Drop(); }
  constant::NatTable& GetNatTable() override { std::abort(); }

 private:
  static constant::Task<void> Serve(std::shared_ptr<constant::ProxyAdapter> o,
                                    constant::StreamPtr c, constant::MetadataPtr m) {
    auto up = co_await o->DialContext(context::Context::Background(), m, {});
    if (!up) {
      log::Warnln("test tunnel: dial %s: %s", m->RemoteAddress(), up.error().String());
      c->Close();
      co_return;
    }
    co_await net::Relay(*c, **up);
  }
  std::shared_ptr<constant::ProxyAdapter> out_;
};

}  // namespace veyra::testing
