// A fake routing core that forwards: streams to `redirect` (FakeTunnel), datagrams to their
// record's destination IP and port, one answer per datagram written back through the packet
// with its source.
#pragma once

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "engine/listener/http/test_support.h"

namespace veyra::listener::testing {

class ForwardTunnel : public FakeTunnel {
 public:
  void HandleUDPPacket(constant::UDPPacketPtr p, constant::MetadataPtr m) override {
    asio::ip::udp::endpoint to(asio::ip::make_address(m->DstIP.String()), m->DstPort);
    {
      std::lock_guard lock(mu_);
      udp_.push_back(*m);
    }
    runtime::SpawnStrand(Relay(std::move(p), to), "forward udp");
  }
  std::vector<constant::Metadata> UDP() {
    std::lock_guard lock(mu_);
    return udp_;
  }

 private:
  static constant::Task<void> Relay(constant::UDPPacketPtr p, asio::ip::udp::endpoint to) {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    asio::ip::udp::socket s(ex, asio::ip::udp::endpoint(to.protocol(), 0));
    std::vector<std::byte> in(p->Data().begin(), p->Data().end());
    co_await s.async_send_to(asio::buffer(in), to, asio::as_tuple(asio::use_awaitable));
    std::array<std::byte, 4096> buf;
    asio::ip::udp::endpoint from;
    asio::steady_timer t(ex, std::chrono::seconds(5));
    auto r = co_await (
        s.async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable)) ||
        t.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (r.index() == 0) {
      auto [ec, n] = std::get<0>(r);
      if (!ec) {
        // The answer's source, as a routing core gives it (the port forward ignores it).
        auto src = constant::MakeUDPAddr(
            netip::AddrPort(*netip::Addr::Parse(from.address().to_string()), from.port()));
        (void)co_await p->WriteBack(std::span(buf.data(), n), src);
      }
    }
    p->Drop();
  }

  std::mutex mu_;
  std::vector<constant::Metadata> udp_;
};

// Streams are echoed (FakeTunnel); datagrams are echoed back from their destination.
class EchoTunnel : public FakeTunnel {
 public:
  void HandleUDPPacket(constant::UDPPacketPtr p, constant::MetadataPtr m) override {
    {
      std::lock_guard lock(mu_);
      udp_.push_back(*m);
    }
    runtime::Spawn(runtime::DefaultExecutor(), Answer(std::move(p), std::move(m)), "echo");
  }
  std::vector<constant::Metadata> UDP() {
    std::lock_guard lock(mu_);
    return udp_;
  }

 private:
  static constant::Task<void> Answer(constant::UDPPacketPtr p, constant::MetadataPtr m) {
    std::vector<std::byte> data(p->Data().begin(), p->Data().end());
    auto from = constant::MakeUDPAddr(m->AddrPort());
    (void)co_await p->WriteBack(data, from);
    p->Drop();
  }
  std::mutex mu_;
  std::vector<constant::Metadata> udp_;
};

}  // namespace veyra::listener::testing
