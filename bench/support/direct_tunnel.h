// A routing core for server benchmarks: every stream is relayed to its destination, dialled
// directly; datagrams are dropped.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>

#include "engine/common/net/relay.h"
#include "engine/common/net/tcp_conn.h"
#include "engine/common/runtime/runtime.h"
#include "engine/constant/tunnel.h"

namespace veyra::bench {

// Gives each TCP stream its own coroutine, which connects to the destination in the metadata and
// relays both ends. A bad address or failed connect just closes the client stream.
class DirectTunnel : public constant::Tunnel {
 public:
  void HandleTCPConn(constant::StreamPtr c, constant::MetadataPtr m) override {
    // Fetched first because c is moved into the coroutine's arguments.
    auto ex = c->GetExecutor();
    runtime::Spawn(ex, Serve(std::move(c), std::move(m)), "direct relay");
  }
  void HandleUDPPacket(constant::UDPPacketPtr p, constant::MetadataPtr) override { p->Drop(); }
  constant::NatTable& GetNatTable() override { std::abort(); }

 private:
  static constant::Task<void> Serve(constant::StreamPtr c, constant::MetadataPtr m) {
    namespace asio = boost::asio;
    boost::system::error_code ec;
    auto ip = asio::ip::make_address(m->DstIP.IsValid() ? m->DstIP.String() : m->Host, ec);
    if (ec) co_return c->Close();
    asio::ip::tcp::socket sock(c->GetExecutor());
    auto [err] = co_await sock.async_connect({ip, m->DstPort}, asio::as_tuple(asio::use_awaitable));
    if (err) co_return c->Close();
    net::TcpConn out(std::move(sock));
    co_await net::Relay(*c, out);
  }
};

}  // namespace veyra::bench
