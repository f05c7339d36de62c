// For the "ss" outbound behind a TLS-shaped plug-in: Debian's ss-server on a free port, and one
// client run that dials the in-test plug-in server, opens the outbound's stream over it to a TCP
// echo and checks that `data` comes back byte-exact ("" when it does).
#pragma once

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <array>
#include <memory>
#include <string>
#include <vector>

#include "engine/adapter/outbound/shadowsocks.h"
#include "engine/common/net/wrapper.h"
#include "engine/transport/shadowtls/test_server.h"

namespace veyra::adapter::outbound::testing {

inline constexpr const char* kMethod = "aes-256-gcm";
inline constexpr const char* kPassword = "interop-password";

struct SsServer {
  std::uint16_t port = veyra::testing::FreePort();
  std::unique_ptr<veyra::testing::Peer> peer;
  SsServer() {
    peer = std::make_unique<veyra::testing::Peer>(
        std::vector<std::string>{"ss-server", "-s", "127.0.0.1", "-p", std::to_string(port), "-k",
                                 kPassword, "-m", kMethod},
        transport::shadowtls::testing::TestPki().Path("ss-server.log"));
  }
  bool Up() { return peer->WaitListening(port); }
};

inline constant::Task<bool> WriteChunks(constant::Conn& c, const std::string& d) {
  for (std::size_t off = 0; off < d.size(); off += 100000) {
    auto w = co_await c.Write(
        std::as_bytes(std::span(d).subspan(off, std::min<std::size_t>(100000, d.size() - off))));
    if (!w) co_return false;
  }
  co_return true;
}

inline constant::Task<std::string> ReadUpTo(constant::Conn& c, std::size_t want) {
  std::string out;
  std::array<std::byte, 32768> buf;
  while (out.size() < want) {
    auto n = co_await c.Read(buf);
    if (!n) break;
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  co_return out;
}

// `what` names the plug-in in the error of a failed stream.
inline constant::Task<std::string> EchoThrough(std::shared_ptr<ShadowSocks> ss, std::uint16_t port,
                                               std::uint16_t echoPort, std::string data,
                                               const char* what) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto raw = co_await transport::shadowtls::testing::Dial(port);
  if (!raw) co_return "dial: " + raw.error().Message();
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = constant::NetWork::TCP;
  m->DstIP = *netip::Addr::Parse("127.0.0.1");
  m->DstPort = echoPort;
  auto c = co_await ss->StreamConnContext(context::Context::Background(),
                                          std::make_unique<net::StreamConn>(std::move(*raw)), m);
  if (!c) co_return std::string(what) + ": " + c.error().Message();
  auto [w, got] = co_await (WriteChunks(**c, data) && ReadUpTo(**c, data.size()));
  (*c)->Close();
  if (!w) co_return "write failed";
  co_return got == data ? "" : "echo differs (" + std::to_string(got.size()) + " bytes)";
}

}  // namespace veyra::adapter::outbound::testing
