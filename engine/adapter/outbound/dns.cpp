/*
 * Answers DNS traffic inside the engine instead of forwarding it to a destination. A stream dial
 * returns one end of an in-memory pipe whose other end is served by a DNS relay task. For packets,
 * each write starts its own task, which relays the query and puts the answer into a small channel
 * that the read methods drain. Writers, readers and tasks meet only in a shared state object, and
 * closing the connection cancels its context and closes the channel.
 */
#include "engine/adapter/outbound/dns.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>

#include "engine/common/net/pipe.h"
#include "engine/common/runtime/runtime.h"
#include "engine/component/resolver/resolver.h"
#include "engine/log/log.h"

namespace veyra::adapter::outbound {

namespace asio = boost::asio;
namespace resolver = component::resolver;
using namespace asio::experimental::awaitable_operators;

namespace {

// Limits both the queries accepted by WriteTo and the answer size passed to the relay.
constexpr std::size_t kMaxPacket = 2048;
constexpr auto kQueryTimeout = std::chrono::seconds(5);

struct DnsPacket {
  std::vector<std::uint8_t> data;
  constant::Addr addr;
};
using PacketPtr = std::shared_ptr<DnsPacket>;
using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, PacketPtr)>;

// Shared with the query tasks, which may outlive the connection.
struct DnsState {
  explicit DnsState(constant::Executor ex) : ex(ex), response(ex, 1) {
    // Rooted in the background context, so queries end by their own timeout or by Close, not with
    // the context of the call that opened the connection.
    auto [c, cancel] = context::WithCancel(context::Context::Background());
    ctx = c;
    this->cancel = cancel;
  }
  constant::Executor ex;
  Channel response;
  context::Context ctx;
  context::CancelFunc cancel;
  std::atomic<bool> closed{false};
};

// The address the query was sent to travels with the answer and is returned as its source, so the
// reader sees a reply from the server it addressed.
Task<void> Answer(std::shared_ptr<DnsState> st, std::vector<std::uint8_t> query,
                  constant::Addr to) {
  auto [ctx, cancel] = context::WithTimeout(st->ctx, kQueryTimeout);
  auto answer = co_await resolver::RelayDnsPacket(ctx, std::move(query), kMaxPacket);
  // A failed query is dropped without an error to the reader, who simply gets no answer, as with a
  // lost datagram.
  if (!answer) {
    cancel();
    co_return;
  }
  auto p = std::make_shared<DnsPacket>(DnsPacket{std::move(*answer), std::move(to)});
  // The queue holds one answer: wait for a reader, at most until the query's time is up.
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // Lookup and delivery share one time budget: after a 3 second lookup, about 2 of the 5 seconds
  // remain to hand over the answer.
  if (auto dl = ctx.Deadline())
    timer.expires_at(*dl);
  else
    timer.expires_after(kQueryTimeout);
  // Whichever side finishes first cancels the other, so without a reader the task ends at the
  // deadline and its answer is discarded.
  co_await (st->response.async_send(boost::system::error_code(), p,
                                    asio::as_tuple(asio::use_awaitable_t<constant::Executor>())) ||
            timer.async_wait(asio::as_tuple(asio::use_awaitable_t<constant::Executor>())));
  cancel();
}

class DnsPacketConn final : public constant::PacketConn {
 public:
  DnsPacketConn() : st_(std::make_shared<DnsState>(runtime::DefaultExecutor())) {}
  ~DnsPacketConn() override { Close(); }

  void AppendToChains(const constant::ProxyAdapter&) override {}
  const constant::Chain& Chains() const override { return chain_; }
  std::string RemoteDestination() const override { return ""; }
  constant::Executor GetExecutor() override { return st_->ex; }

  Task<Result<std::pair<std::size_t, constant::Addr>>> ReadFrom(std::span<std::byte> buf) override {
    auto p = co_await Receive();
    if (!p) co_return Unexpected(p.error());
    // An answer longer than the buffer is cut, and the rest is lost because the packet has already
    // left the channel.
    std::size_t n = std::min(buf.size(), (*p)->data.size());
    std::memcpy(buf.data(), (*p)->data.data(), n);
    co_return std::make_pair(n, (*p)->addr);
  }

  Task<Result<constant::WaitReadResult>> WaitReadFrom() override {
    auto p = co_await Receive();
    if (!p) co_return Unexpected(p.error());
    PacketPtr pkt = *p;
    constant::WaitReadResult r;
    r.data = std::as_bytes(std::span(pkt->data));
    r.from = pkt->addr;
    // r.data points into the packet, so the callback holds a reference to it; the bytes must not
    // be used after release has run.
    r.release = [pkt]() mutable { pkt.reset(); };
    co_return r;
  }

  Task<Result<std::size_t>> WriteTo(std::span<const std::byte> data,
                                    const constant::Addr& to) override {
    if (st_->closed.load()) co_return Unexpected(ErrNetClosing());
    // Reports success although the packet is dropped, so one oversized datagram does not look like
    // a broken connection to the writer.
    if (data.size() > kMaxPacket) co_return data.size();  // not a DNS query we answer
    const auto* b = reinterpret_cast<const std::uint8_t*>(data.data());
    // The bytes are copied because the task may run after this call has returned and the caller
    // has reused its buffer.
    runtime::Spawn(st_->ex, Answer(st_, std::vector<std::uint8_t>(b, b + data.size()), to),
                   "dns packet answer");
    co_return data.size();
  }

  void Close() override {
    // The exchange lets only the first call through, so an explicit Close followed by the
    // destructor is harmless. Cancelling stops running queries, and closing the channel wakes
    // waiting readers with an error.
    if (st_->closed.exchange(true)) return;
    st_->cancel();
    st_->response.close();
  }

  constant::Addr LocalAddr() const override {
    static const constant::Addr local =
        constant::MakeUDPAddr(*netip::AddrPort::Parse("127.0.0.1:53"));
    return local;
  }
  // Deadlines are ignored: a waiting read ends with an answer or with Close.
  void SetReadDeadline(constant::Deadline) override {}
  void SetWriteDeadline(constant::Deadline) override {}

 private:
  Task<Result<PacketPtr>> Receive() {
    // A local reference keeps the channel alive while the coroutine is suspended, even if the
    // connection object is destroyed meanwhile.
    auto st = st_;
    if (st->closed.load()) co_return Unexpected(ErrNetClosing());
    auto [ec, p] = co_await st->response.async_receive(
        asio::as_tuple(asio::use_awaitable_t<constant::Executor>()));
    if (ec || !p) co_return Unexpected(ErrNetClosing());
    co_return p;
  }

  std::shared_ptr<DnsState> st_;
  constant::Chain chain_;
};

}  // namespace

PacketConnPtr NewDnsPacketConn() { return std::make_unique<DnsPacketConn>(); }

Task<Result<ConnPtr>> Dns::DialContext(const context::Context&, const MetadataPtr&,
                                       const DialOptions&) {
  auto [near, far] = net::Pipe(runtime::DefaultExecutor());
  // The stream is passed as a parameter rather than captured, because the lambda object is gone
  // after this statement while the coroutine's parameters live in its own frame. The background
  // context lets the relay outlast the dial call.
  runtime::Spawn(
      runtime::DefaultExecutor(),
      [](constant::StreamPtr c) -> Task<void> {
        (void)co_await resolver::RelayDnsConn(context::Context::Background(), std::move(c),
                                              std::chrono::nanoseconds(0));
      }(std::move(far)),
      "dns stream relay");
  co_return NewConn(std::move(near), *this);
}

Task<Result<PacketConnPtr>> Dns::ListenPacketContext(const context::Context&, const MetadataPtr& m,
                                                     const DialOptions&) {
  log::Debugln("[DNS] hijack udp:%s from %s", m->RemoteAddress(), m->SourceAddress());
  co_return NewPacketConn(NewDnsPacketConn(), *this);
}

std::shared_ptr<Dns> NewDnsWithOption(const DnsOption& option) {
  BaseParams p;
  p.Name = option.Name;
  p.Type = constant::AdapterType::Dns;
  // Set regardless of the options, since packet queries are handled here without a UDP socket of
  // their own.
  p.UDP = true;
  p.TFO = option.TFO;
  p.MPTCP = option.MPTCP;
  p.Interface = option.Interface;
  p.RoutingMark = option.RoutingMark;
  p.Prefer = constant::NewDNSPrefer(option.IPVersion);
  return std::make_shared<Dns>(std::move(p));
}

}  // namespace veyra::adapter::outbound
