// A fake routing core that forwards: streams to `redirect` (FakeTunnel), datagrams to their
// record's destination IP and port, one answer per datagram written back through the packet
// with its source.
#pragma once

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "engine/context/context.h"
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

// A destination record for an outbound's dial or association in a server test.
inline constant::MetadataPtr Target(constant::NetWork net, const char* ip = "10.9.8.7",
                                    std::uint16_t port = 5353) {
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = net;
  m->DstIP = *netip::Addr::Parse(ip);
  m->DstPort = port;
  m->SrcIP = *netip::Addr::Parse("127.0.0.1");
  m->SrcPort = 41000;
  return m;
}

// Writes `msg` through outbound `p` to an echoing server and reads it back.
template <class P>
constant::Task<Result<std::string>> Echo(std::shared_ptr<P> p, std::string msg) {
  auto c =
      co_await p->DialContext(context::Context::Background(), Target(constant::NetWork::TCP), {});
  if (!c) co_return Unexpected(c.error());
  if (auto w = co_await (*c)->Write(std::as_bytes(std::span(msg))); !w)
    co_return Unexpected(w.error());
  std::string got;
  std::byte buf[4096];
  while (got.size() < msg.size()) {
    auto n = co_await (*c)->Read(buf);
    if (!n) co_return Unexpected(n.error());
    got.append(reinterpret_cast<const char*>(buf), *n);
  }
  (*c)->Close();
  co_return got;
}

// Two datagrams through outbound `p`'s association to an echoing server: "<answer> from
// <source>;" for each.
template <class P>
constant::Task<Result<std::string>> EchoUDP(std::shared_ptr<P> p) {
  auto m = Target(constant::NetWork::UDP);
  auto pc = co_await p->ListenPacketContext(context::Context::Background(), m, {});
  if (!pc) co_return Unexpected(pc.error());
  auto to = constant::MakeUDPAddr(m->AddrPort());
  std::string out;
  for (int i = 0; i < 2; ++i) {
    std::string msg = "datagram " + std::to_string(i);
    if (auto w = co_await (*pc)->WriteTo(std::as_bytes(std::span(msg)), to); !w)
      co_return Unexpected(w.error());
    std::byte buf[256];
    auto r = co_await (*pc)->ReadFrom(buf);
    if (!r) co_return Unexpected(r.error());
    out += std::string(reinterpret_cast<const char*>(buf), r->first) + " from " +
           r->second->String() + ";";
  }
  (*pc)->Close();
  co_return out;
}

}  // namespace veyra::listener::testing
