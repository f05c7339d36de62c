/*
 * Turns single datagrams into connections: Input finds the flow for a source and destination pair,
 * queues the payload on it and, for a new pair, hands a FlowConn to the callback. The connection's
 * reader drains that queue, and its answers leave through the write callback, addressed to the
 * flow's source. Table and connection share the Flow, so either side can end it and the other
 * learns of it from the closed flag. Locks nest one way, the table's mutex before a flow's.
 */
#include "engine/listener/tun/udp_flows.h"

#include <cstring>
#include <deque>

#include "engine/common/net/signal.h"
#include "engine/common/runtime/runtime.h"

namespace veyra::listener::tun {

namespace {
using constant::Deadline;
using constant::Task;
constexpr std::size_t kQueue = 256;
}  // namespace

// Held by the table and by its FlowConn, so it survives eviction while the connection is in use.
// mu guards tag, rx, closed and seen.
struct UdpFlows::Flow {
  // readable is built from the member ex because e has been moved from by then, so ex must stay
  // declared before readable.
  Flow(constant::Executor e, netip::AddrPort s, netip::AddrPort d)
      : ex(std::move(e)), src(s), dst(d), readable(ex) {}
  constant::Executor ex;
  netip::AddrPort src, dst;
  std::uint16_t tag = 0;
  std::mutex mu;
  std::deque<std::vector<std::uint8_t>> rx;
  bool closed = false;
  constant::DeadlineClock::time_point seen = constant::DeadlineClock::now();
  net::Signal readable;

  // May run more than once. closed is set before the notify, so a woken reader finds the flow
  // ended; datagrams still queued are discarded.
  void Close() {
    {
      std::lock_guard lk(mu);
      closed = true;
      rx.clear();
    }
    readable.Notify();
  }
  bool Ended() {
    std::lock_guard lk(mu);
    return closed;
  }
};

namespace {

class FlowConn final : public constant::PacketConn {
 public:
  FlowConn(std::shared_ptr<UdpFlows::Flow> f, UdpFlows::Write write, std::chrono::seconds idle)
      : f_(std::move(f)), write_(std::move(write)), idle_(idle) {}
  ~FlowConn() override { Close(); }

  // Connection
  void AppendToChains(const constant::ProxyAdapter&) override {}
  const constant::Chain& Chains() const override { return chains_; }
  std::string RemoteDestination() const override { return f_->dst.String(); }

  // PacketConn
  constant::Executor GetExecutor() override { return f_->ex; }
  // Each pass checks for an ended flow, a queued datagram, the read deadline and the idle
  // time-out, in that order. A queued datagram is therefore returned even after the deadline has
  // passed.
  Task<Result<std::pair<std::size_t, constant::Addr>>> ReadFrom(std::span<std::byte> buf) override {
    for (;;) {
      std::optional<std::vector<std::uint8_t>> d;
      Deadline idleAt;
      {
        std::lock_guard lk(f_->mu);
        if (f_->closed) co_return Unexpected(ErrNetClosing());
        if (!f_->rx.empty()) {
          d = std::move(f_->rx.front());
          f_->rx.pop_front();
        }
        // Computed anew on each pass because Input and WriteTo move seen. With a time-out of 300 s
        // and seen at 0 s the wait lasts until 300 s; if an answer went out at 200 s, the next
        // pass gets 500 s and waits on.
        idleAt = f_->seen + idle_;
      }
      if (d) {
        // The datagram has already left the queue, so what does not fit is lost: 20 bytes read
        // into a 16-byte buffer return 16.
        std::size_t n = std::min(buf.size(), d->size());
        std::memcpy(buf.data(), d->data(), n);
        co_return std::pair<std::size_t, constant::Addr>(n, constant::MakeUDPAddr(f_->dst));
      }
      auto now = constant::DeadlineClock::now();
      // A default Deadline means none is set. Unlike the idle time-out, a passed read deadline
      // leaves the flow open.
      if (readDl_ != Deadline() && now >= readDl_) co_return Unexpected(ErrTimeout());
      if (now >= idleAt) {
        // Idle for the time-out: the flow ends, and its next datagram opens a new one.
        f_->Close();
        co_return Unexpected(ErrTimeout());
      }
      Deadline wait = readDl_ != Deadline() ? std::min(readDl_, idleAt) : idleAt;
      co_await f_->readable.Wait(wait);
    }
  }
  Task<Result<constant::WaitReadResult>> WaitReadFrom() override {
    auto buf = std::make_shared<std::vector<std::byte>>(65535);
    auto r = co_await ReadFrom(*buf);
    if (!r) co_return Unexpected(r.error());
    constant::WaitReadResult out;
    out.data = std::span<const std::byte>(buf->data(), r->first);
    // The closure shares ownership of the buffer, which keeps out.data valid until release is
    // destroyed.
    out.release = [buf] {};
    out.from = r->second;
    co_return out;
  }
  Task<Result<std::size_t>> WriteTo(std::span<const std::byte> data,
                                    const constant::Addr& to) override {
    auto from = constant::EndpointOf(to);
    if (!from) co_return Unexpected("udp: source is not an IP endpoint");
    netip::Addr a = from->addr().Unmap();
    // An answer from the other family cannot be carried on this flow's packets.
    if (a.Is4() != f_->src.addr().Is4()) co_return Unexpected("udp: address family mismatch");
    std::uint16_t tag;
    {
      std::lock_guard lk(f_->mu);
      if (f_->closed) co_return Unexpected(ErrNetClosing());
      // Answers count as activity and put off the idle time-out. The tag is copied out so that the
      // mutex is not held across the co_await.
      f_->seen = constant::DeadlineClock::now();
      tag = f_->tag;
    }
    auto r = co_await write_(netip::AddrPort(a, from->port()), f_->src, tag,
                             {reinterpret_cast<const std::uint8_t*>(data.data()), data.size()});
    if (!r) co_return Unexpected(r.error());
    co_return data.size();
  }
  void Close() override { f_->Close(); }
  constant::Addr LocalAddr() const override { return constant::MakeUDPAddr(f_->dst); }
  void SetReadDeadline(Deadline t) override {
    readDl_ = t;
    // Wakes a pending read so that it works out its wait again with the new deadline.
    f_->readable.Notify();
  }
  void SetWriteDeadline(Deadline) override {}

 private:
  std::shared_ptr<UdpFlows::Flow> f_;
  UdpFlows::Write write_;
  std::chrono::seconds idle_;
  constant::Chain chains_;
  Deadline readDl_{};
};

}  // namespace

// A bound of 0 is raised to 1, since Input would otherwise look for a flow to evict in an empty
// map.
UdpFlows::UdpFlows(Write write, OnNew onNew, std::chrono::seconds idle, std::size_t maxFlows)
    : write_(std::move(write)),
      onNew_(std::move(onNew)),
      idle_(idle),
      max_(std::max<std::size_t>(maxFlows, 1)) {}

UdpFlows::~UdpFlows() { Close(); }

void UdpFlows::Input(const netip::AddrPort& src, const netip::AddrPort& dst, std::uint16_t tag,
                     std::span<const std::uint8_t> payload) {
  std::shared_ptr<Flow> f, fresh;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    auto key = std::make_pair(src, dst);
    auto it = flows_.find(key);
    // A flow ended by its connection stays in the table until Input meets it. Removing it here
    // lets the same pair start again with a new connection.
    if (it != flows_.end() && it->second->Ended()) {
      flows_.erase(it);
      it = flows_.end();
    }
    if (it == flows_.end()) {
      if (flows_.size() >= max_) {
        // Ended flows go first, then the one seen least recently.
        std::erase_if(flows_, [](auto& kv) { return kv.second->Ended(); });
        if (flows_.size() >= max_) {
          auto seenOf = [](Flow& fl) {
            std::lock_guard lk(fl.mu);
            return fl.seen;
          };
          auto oldest = flows_.begin();
          auto oldestSeen = seenOf(*oldest->second);
          for (auto i = std::next(flows_.begin()); i != flows_.end(); ++i)
            if (auto s = seenOf(*i->second); s < oldestSeen) oldest = i, oldestSeen = s;
          // Closing makes the evicted connection's reads and writes fail; erasing alone would only
          // drop the table's reference.
          oldest->second->Close();
          flows_.erase(oldest);
        }
      }
      fresh = std::make_shared<Flow>(runtime::ConnectionExecutor(), src, dst);
      it = flows_.emplace(key, fresh).first;
    }
    f = it->second;
  }
  {
    std::lock_guard lk(f->mu);
    // A full queue gives up its oldest datagram: with 256 waiting, the next one pushes out the
    // first.
    if (f->rx.size() >= kQueue) f->rx.pop_front();
    f->rx.emplace_back(payload.begin(), payload.end());
    f->tag = tag;
    f->seen = constant::DeadlineClock::now();
  }
  f->readable.Notify();
  // Runs with no mutex held, so the callback may call into this table, and after the first
  // datagram is queued, so the first read finds it. If the callback drops the connection, its
  // destructor ends the flow.
  if (fresh) onNew_(std::make_shared<FlowConn>(fresh, write_, idle_), src, dst);
}

// closed_ stays set, so later Input calls do nothing. A second call finds an empty map.
void UdpFlows::Close() {
  std::map<std::pair<netip::AddrPort, netip::AddrPort>, std::shared_ptr<Flow>> flows;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    flows.swap(flows_);
  }
  for (auto& [k, f] : flows) f->Close();
}

// Ended flows that Input has not yet removed are counted too.
std::size_t UdpFlows::Size() const {
  std::lock_guard lock(mu_);
  return flows_.size();
}

}  // namespace veyra::listener::tun
