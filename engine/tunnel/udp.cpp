#include "engine/tunnel/udp.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "engine/common/lru/lru.h"
#include "engine/common/net/packet_batch.h"
#include "engine/common/net/signal.h"
#include "engine/common/runtime/runtime.h"
#include "engine/common/utils/hash.h"
#include "engine/component/resolver/resolver.h"
#include "engine/component/sniffer/dispatcher.h"
#include "engine/log/log.h"
#include "engine/tunnel/nat/table.h"
#include "engine/tunnel/statistic/tracker.h"
#include "engine/tunnel/tunnel.h"

namespace veyra::tunnel {

namespace asio = boost::asio;
namespace resolver = component::resolver;
using constant::Metadata;
using constant::PacketAdapter;
using PacketPtr = std::shared_ptr<PacketAdapter>;

namespace {

std::atomic<std::uint64_t> queueDrops{0};
std::atomic<std::int64_t> idleTimeoutNs{0};

std::chrono::nanoseconds IdleTimeout() {
  auto ns = idleTimeoutNs.load(std::memory_order_relaxed);
  return ns > 0 ? std::chrono::nanoseconds(ns) : std::chrono::nanoseconds(kUDPIdleTimeout);
}

// A flow's idle bound on its connection's reads. Moving a deadline costs a post on the
// connection's context, so it moves only when less than the idle time is left, and then an
// eighth further: a flow with traffic pushes it once per eighth of the idle time rather than
// once per datagram, and an idle flow ends between one and nine eighths of the idle time after
// its last datagram, never earlier. The send loop and the reply loop may touch it from two
// contexts.
class IdleBound {
 public:
  void Touch(constant::PacketConn& pc) {
    using Clock = constant::DeadlineClock;
    auto idle = std::chrono::duration_cast<Clock::duration>(IdleTimeout());
    auto now = Clock::now();
    auto set = constant::Deadline(Clock::duration(set_.load(std::memory_order_relaxed)));
    if (set - now >= idle) return;
    auto next = now + idle + idle / 8;
    set_.store(next.time_since_epoch().count(), std::memory_order_relaxed);
    pc.SetReadDeadline(next);
  }

 private:
  std::atomic<constant::Deadline::rep> set_{0};
};

// A datagram queued for a worker, with the flow table it belongs to.
struct Job {
  constant::PacketAdapterPtr packet;
  constant::NatTable* nat;
};

// A bounded hand-off queue with one consumer task; a full queue refuses at once. The consumer
// takes all queued jobs under one lock, and those it has not started yet still count as queued:
// the queue holds what it held handing them out one at a time. A put wakes the consumer only
// when it waits, so jobs put while it works cost the entry thread no wake-up.
class WorkerQueue {
 public:
  explicit WorkerQueue(const constant::Executor& ex) : wake_(ex) {}
  // Takes the job only when there is room.
  bool TryPut(Job& j) {
    bool wake;
    {
      std::lock_guard lock(mu_);
      if (jobs_.size() + held_.load(std::memory_order_relaxed) >= kUDPWorkerQueueSize)
        return false;
      jobs_.push_back(std::move(j));
      wake = std::exchange(waiting_, false);
    }
    if (wake) wake_.Notify();
    return true;
  }
  // Moves every queued job, in order, into `out` (empty), waiting while there is none.
  constant::Task<void> TakeAll(std::vector<Job>& out) {
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (!jobs_.empty()) {
          out.swap(jobs_);
          held_.store(out.size(), std::memory_order_relaxed);
          co_return;
        }
        waiting_ = true;
      }
      co_await wake_.Wait(constant::Deadline());
    }
  }
  // The consumer starts a job of its batch with `left` more after it.
  void Started(std::size_t left) { held_.store(left, std::memory_order_relaxed); }

 private:
  std::mutex mu_;
  std::vector<Job> jobs_;
  bool waiting_ = false;  // the consumer waits for a put; under mu_
  // Jobs the consumer took but has not started. Written by the consumer alone (under mu_ when it
  // takes a batch); a put may read a value a moment old, never one below the true count.
  std::atomic<std::size_t> held_{0};
  net::Signal wake_;
};

// The write-back of one datagram; keeps the datagram object (not its buffer) alive.
class PacketWriteBack final : public constant::WriteBacker {
 public:
  explicit PacketWriteBack(PacketPtr p) : p_(std::move(p)) {}
  constant::Task<Result<std::size_t>> WriteBack(std::span<const std::byte> b,
                                                const constant::Addr& from) override {
    return p_->WriteBack(b, from);
  }
  constant::Task<Result<void>> WriteBackBatch(
      std::span<const constant::WriteBackDatagram> batch) override {
    return p_->WriteBackBatch(batch);
  }

 private:
  PacketPtr p_;
};

class packetSender final : public constant::PacketSender {
 public:
  // The flow's waits run on `ex`, its worker's context.
  explicit packetSender(const constant::Executor& ex)
      : notEmpty_(ex), notFull_(ex), cache_(lru::WithSize(kUDPNameCacheSize)) {
    auto [ctx, cancel] = context::WithCancel(context::Context::Background());
    ctx_ = std::move(ctx);
    cancel_ = std::move(cancel);
  }
  ~packetSender() override { Close(); }

  // PacketSender
  void Close() override {
    cancel_();
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    notEmpty_.Notify();
    notFull_.Notify();
    DropAll();
  }

  // Takes what is queued, up to kUDPSendBatch datagrams, and sends it with one batch call where
  // the connection can (the dialer's UDP socket): a burst costs one system call. The datagrams
  // keep their order; one that fails (no address, a refused send) is dropped alone.
  constant::Task<void> Process(constant::PacketConn& pc,
                               std::shared_ptr<constant::WriteBackProxy> proxy) override {
    std::vector<PacketPtr> batch;
    std::vector<constant::Addr> dsts;
    std::vector<net::OutDatagram> out;
    batch.reserve(kUDPSendBatch);
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (closed_) co_return;
        while (!queue_.empty() && batch.size() < kUDPSendBatch) {
          batch.push_back(std::move(queue_.front()));
          queue_.pop_front();
        }
        inFlight_ = batch.size();
      }
      if (batch.empty()) {
        co_await notEmpty_.Wait(constant::Deadline());
        continue;
      }
      notFull_.Notify();
      // Replies go back through the latest datagram, as if each had been sent in turn.
      proxy->UpdateWriteBack(std::make_shared<PacketWriteBack>(batch.back()));
      for (auto& p : batch) {
        const constant::MetadataPtr& m = p->GetMetadata();
        if (auto r = co_await ResolveUDP(*m); !r) {
          log::Warnln("[UDP] Resolve Ip error: %s", r.error().String());
          continue;
        }
        if (auto d = Destination(*m)) {
          dsts.push_back(std::move(d));
          out.push_back({p->Data(), nullptr});
        }
      }
      // The addresses are in place now (the vector no longer grows).
      for (std::size_t i = 0; i < out.size(); ++i) out[i].to = &dsts[i];
      bool closed;
      {
        std::lock_guard lock(mu_);
        closed = closed_;  // closed while resolving: nothing more goes out
      }
      if (!closed && !out.empty()) {
        auto sent = co_await net::WriteBatch(pc, out);
        if (sent.datagrams > 0) idle.Touch(pc);
      }
      for (auto& p : batch) p->Drop();
      batch.clear();
      dsts.clear();
      out.clear();
      {
        std::lock_guard lock(mu_);
        inFlight_ = 0;
      }
      notFull_.Notify();
    }
  }

  constant::Task<Result<void>> ResolveUDP(Metadata& m) override {
    if (m.DstIP.IsValid()) co_return Result<void>();
    if (auto hit = cache_.Get(m.Host)) {
      m.DstIP = *hit;
      co_return Result<void>();
    }
    auto ip = co_await resolver::ResolveIP(ctx_, m.Host);
    if (!ip) co_return Unexpected(ip.error());
    cache_.Set(m.Host, *ip);
    m.DstIP = *ip;
    co_return Result<void>();
  }

  // The interface's Send cannot wait: a full queue drops the datagram.
  void Send(constant::PacketAdapterPtr packet) override {
    PacketPtr p(std::move(packet));
    if (!TryPush(p)) p->Drop();
  }

  // Waits for room while the flow lives; a closed flow drops the datagram.
  constant::Task<void> SendWait(PacketPtr p) {
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (closed_) break;
        if (HasRoom()) {
          Push(std::move(p));
          co_return;
        }
      }
      co_await notFull_.Wait(constant::Deadline());
    }
    p->Drop();
  }

  // The flow's destination of `m`; nil for an invalid one (the datagram is dropped).
  constant::Addr Destination(const Metadata& m) {
    auto dst = m.UDPAddr();
    if (!dst) return nullptr;
    // A flow mostly sends to one destination: its address value is made once.
    if (!lastDst_ || lastDstAp_ != *dst) {
      lastDstAp_ = *dst;
      lastDst_ = constant::MakeUDPAddr(*dst);
    }
    return lastDst_;
  }

  // Shared by the flow's send loop and its reply loop.
  IdleBound idle;

 private:
  netip::AddrPort lastDstAp_;
  constant::Addr lastDst_;

 public:
 private:
  bool TryPush(PacketPtr& p) {
    std::lock_guard lock(mu_);
    if (closed_ || !HasRoom()) return false;
    Push(std::move(p));
    return true;
  }

  // The send loop waits only for an empty queue, so only the first datagram of a run wakes it.
  // Under mu_.
  void Push(PacketPtr p) {
    queue_.push_back(std::move(p));
    if (queue_.size() == 1) notEmpty_.Notify();
  }

  // A flow holds kUDPSendQueueSize datagrams and the one it sends, as if it sent one at a time:
  // the batch being sent counts as queued but for one datagram. Under mu_.
  bool HasRoom() const {
    return queue_.size() + (inFlight_ > 0 ? inFlight_ - 1 : 0) < kUDPSendQueueSize;
  }

  void DropAll() {
    std::deque<PacketPtr> left;
    {
      std::lock_guard lock(mu_);
      left.swap(queue_);
    }
    for (auto& p : left) p->Drop();
  }

  context::Context ctx_;
  context::CancelFunc cancel_;
  std::mutex mu_;
  bool closed_ = false;
  std::deque<PacketPtr> queue_;
  std::size_t inFlight_ = 0;  // the datagrams of the batch being sent
  net::Signal notEmpty_, notFull_;
  lru::LruCache<std::string, netip::Addr> cache_;
};

}  // namespace

constant::Addr ReplySource(const constant::Addr& from, const netip::AddrPort& flowDst,
                           const std::optional<netip::Addr>& fakeSrc) {
  std::optional<netip::AddrPort> ap;
  if (from && from->Network() == "udp") ap = from->AddrPort();
  if (!ap) {
    log::Warnln(
        "[UDP] server returned an address of type %s (%s), replaced by the flow destination %s; "
        "the server may be wrongly implemented",
        from ? from->Network() : std::string("none"), from ? from->String() : std::string(),
        flowDst.String());
    return constant::MakeUDPAddr(flowDst);
  }
  if (!ap->addr().IsValid()) {
    log::Warnln(
        "[UDP] server returned an empty address, replaced by the flow destination %s; the "
        "server may be wrongly implemented",
        flowDst.String());
    return constant::MakeUDPAddr(flowDst);
  }
  netip::Addr addr = ap->addr().Unmap();
  if (fakeSrc && addr == flowDst.addr()) addr = fakeSrc->Unmap();
  if (addr.Is4()) addr = addr.WithZone("");
  return constant::MakeUDPAddr(netip::AddrPort(addr, ap->port()));
}

namespace {

// A flow's replies read but not yet written back, copied out of the connection's buffers (a
// datagram of WaitReadFrom may be valid only until the next read). The reply loop adds them as
// they come; the flusher, on the same context, runs once the loop waits for the socket and
// writes back all added meanwhile with one batch call: replies that arrive together leave
// together, in the order read.
struct ReplyQueue {
  explicit ReplyQueue(const constant::Executor& ex) : toFlusher(ex), toLoop(ex) {}
  struct Entry {
    std::size_t offset, size;
    constant::Addr from;
  };
  void Add(std::span<const std::byte> data, const constant::Addr& from) {
    entries.push_back({bytes.size(), data.size(), from});
    bytes.insert(bytes.end(), data.begin(), data.end());
  }
  std::vector<std::byte> bytes;
  std::vector<Entry> entries;
  bool done = false;      // the reply loop ended: the flusher writes what is left and ends
  bool failed = false;    // a write-back failed: the flow ends
  bool finished = false;  // the flusher ended
  net::Signal toFlusher, toLoop;
};

constant::Task<void> FlushReplies(std::shared_ptr<ReplyQueue> q,
                                  std::shared_ptr<constant::WriteBackProxy> wb,
                                  std::shared_ptr<constant::PacketConn> pc) {
  std::vector<std::byte> bytes;
  std::vector<ReplyQueue::Entry> entries;
  std::vector<constant::WriteBackDatagram> out;
  while (!q->failed) {
    if (q->entries.empty()) {
      if (q->done) break;
      co_await q->toFlusher.Wait(constant::Deadline());
      continue;
    }
    bytes.swap(q->bytes);
    entries.swap(q->entries);
    q->toLoop.Notify();  // room for the next batch
    for (const auto& e : entries)
      out.push_back({std::span<const std::byte>(bytes.data() + e.offset, e.size), &e.from});
    auto r = co_await wb->WriteBackBatch(out);
    out.clear();
    entries.clear();
    bytes.clear();
    if (!r) {
      // The client is gone: the flow ends, and the reply loop's read with it.
      q->failed = true;
      pc->Close();
    }
  }
  q->finished = true;
  q->toLoop.Notify();
}

constant::Task<void> HandleUDPToLocal(std::shared_ptr<constant::WriteBackProxy> wb,
                                      std::shared_ptr<constant::PacketConn> pc,
                                      std::shared_ptr<packetSender> sender, constant::NatTable& nat,
                                      std::string key, netip::AddrPort flowDst,
                                      std::optional<netip::Addr> fakeSrc,
                                      std::optional<constant::Executor> senderEx) {
  auto here = co_await asio::this_coro::executor;
  auto q = std::make_shared<ReplyQueue>(here);
  runtime::Spawn(here, FlushReplies(q, wb, pc), "tunnel udp replies");
  std::optional<netip::AddrPort> lastFrom;
  constant::Addr source;
  while (!q->failed) {
    sender->idle.Touch(*pc);
    auto r = co_await pc->WaitReadFrom();
    if (!r) break;
    // Replies mostly come from one peer: its source value is made once.
    auto ap = r->from ? r->from->AddrPort() : std::nullopt;
    if (!source || !ap || ap != lastFrom || !ap->addr().IsValid() || r->from->Network() != "udp") {
      source = ReplySource(r->from, flowDst, fakeSrc);
      lastFrom = ap;
    }
    q->Add(r->data, source);
    if (r->release) r->release();
    if (q->entries.size() == 1) q->toFlusher.Notify();
    while (q->entries.size() >= kUDPReplyBatch && !q->failed)
      co_await q->toLoop.Wait(constant::Deadline());
  }
  // What was read still goes back before the flow ends.
  q->done = true;
  q->toFlusher.Notify();
  while (!q->finished) co_await q->toLoop.Wait(constant::Deadline());
  // The flow ends on its worker's context, so that no datagram the worker takes meanwhile finds
  // the closed sender still in the table (it then makes a new flow).
  auto end = [sender, pc, &nat, key = std::move(key)] {
    sender->Close();
    pc->Close();
    nat.RangeForLocalConn(
        key, [&key](const std::string& rAddr, const std::shared_ptr<constant::PacketConn>& c) {
          c->Close();
          log::Debugln("Closing TProxy local conn... lAddr=%s rAddr=%s", key, rAddr);
          return true;
        });
    nat.Delete(key);
  };
  if (senderEx)
    asio::post(*senderEx, std::move(end));
  else
    end();
}

// One attempt of the flow's dial; owns what the outbound borrows while it works.
constant::Task<Result<constant::PacketConnPtr>> ListenOnce(constant::ProxyPtr proxy,
                                                           constant::MetadataPtr m,
                                                           context::Context ctx) {
  const constant::DialOptions none;
  co_return co_await proxy->ListenPacketContext(ctx, m, none);
}

struct Flow {
  std::shared_ptr<statistic::UDPTracker> out;
  std::shared_ptr<nat::WriteBackProxy> wb;
};

// Dials the flow's outbound and starts its reply task.
constant::Task<Result<Flow>> SetUpFlow(constant::NatTable& nat,
                                       std::shared_ptr<packetSender> sender, PacketPtr first,
                                       std::string key, std::optional<netip::Addr> fakeSrc,
                                       const constant::Executor& replies) {
  const constant::MetadataPtr& m = first->GetMetadata();
  if (auto r = co_await sender->ResolveUDP(*m); !r) {
    log::Warnln("[UDP] Resolve Ip error: %s", r.error().String());
    co_return Unexpected(r.error());
  }
  auto choice = co_await ResolveMetadata(*m);
  if (!choice) {
    log::Warnln("[UDP] Parse metadata failed: %s", choice.error().String());
    co_return Unexpected(choice.error());
  }
  constant::ProxyPtr proxy = choice->Proxy;
  rules::common::RulePtr rule = choice->Rule;

  auto [dialCtx, cancelDial] = context::WithTimeout(context::Context::Background(), kDialTimeout);
  auto pure = std::make_shared<Metadata>(m->Pure());
  // A DIRECT flow's socket and reply loop live on a second context, so that the flow's two
  // directions use two processors; neither crosses a thread per datagram (the socket's
  // readiness wakes the reply loop where it runs). Other outbounds keep both loops on the
  // worker's context: their packet connections are not made for use from two threads.
  const bool split = proxy->Type() == constant::AdapterType::Direct;
  auto here = co_await asio::this_coro::executor;
  const constant::Executor& replyEx = split ? replies : here;
  auto out = co_await Retry<constant::PacketConnPtr>(
      dialCtx,
      [&](context::Context ctx) -> constant::Task<Result<constant::PacketConnPtr>> {
        if (!split) return ListenOnce(proxy, pure, std::move(ctx));
        return asio::co_spawn(replyEx, ListenOnce(proxy, pure, std::move(ctx)),
                              asio::use_awaitable);
      },
      [&](const Error& err) { LogMetadataErr(*m, rule.get(), *proxy, err); },
      CurrentRetrySleeper());
  cancelDial();
  if (!out) co_return Unexpected(out.error());

  LogMetadata(*m, rule.get(), **out);
  auto tracker = statistic::NewUDPTracker(std::move(*out), statistic::DefaultManager(), m,
                                          rule.get(), 0, 0, true);
  if (tracker->Chains().Last() == "REJECT-DROP") {
    tracker->Close();
    co_return Unexpected(Error::New("rejected drop packet"));
  }
  netip::AddrPort ap = m->AddrPort();
  netip::AddrPort flowDst(ap.addr().Unmap(), ap.port());
  auto wb = nat::NewWriteBackProxy(std::make_shared<PacketWriteBack>(first));
  std::optional<constant::Executor> senderEx;
  if (split) senderEx = here;
  asio::co_spawn(replyEx,
                 HandleUDPToLocal(wb, tracker, sender, nat, key, flowDst, fakeSrc, senderEx),
                 [](std::exception_ptr e) {
                   if (e) log::Errorln("[UDP] reply task failed");
                 });
  co_return Flow{tracker, wb};
}

constant::Task<void> FlowTask(constant::NatTable& nat, std::shared_ptr<packetSender> sender,
                              PacketPtr first, std::string key, std::optional<netip::Addr> fakeSrc,
                              constant::Executor replies) {
  auto flow = co_await SetUpFlow(nat, sender, std::move(first), key, fakeSrc, replies);
  if (!flow) {
    sender->Close();
    nat.Delete(key);
    co_return;
  }
  co_await sender->Process(*flow->out, flow->wb);
}

// The per-datagram work of a worker.
constant::Task<void> HandleUDPConn(constant::NatTable& nat, constant::PacketAdapterPtr packet,
                                   const constant::Executor& replies) {
  PacketPtr p(std::move(packet));
  const constant::MetadataPtr& mp = p->GetMetadata();
  if (!mp || !IsHandle(mp->Type)) {
    p->Drop();
    co_return;
  }
  Metadata& m = *mp;
  if (!m.Valid()) {
    p->Drop();
    log::Warnln("[Metadata] not valid: %s", m.MarshalJSON());
    co_return;
  }
  std::optional<netip::Addr> fakeSrc;
  if (auto e = resolver::DefaultEnhancer(); e && e->IsExistFakeIP(m.DstIP)) fakeSrc = m.DstIP;
  if (auto r = PreHandleMetadata(m); !r) {
    p->Drop();
    log::Debugln("[Metadata PreHandle] error: %s", r.error().String());
    co_return;
  }
  if (auto d = Sniffer(); d && IsSniffing() && d->Enable()) (void)d->UDPSniff(*p);

  const std::string& key = p->Key();  // the adapter outlives its use here
  // The flow, its sender and its reply task stay on this worker's context: a datagram crosses
  // no thread after the hand-off to the worker.
  auto ex = co_await asio::this_coro::executor;
  auto [s, existed] = nat.GetOrCreate(key, [&ex] { return std::make_shared<packetSender>(ex); });
  auto sender = std::dynamic_pointer_cast<packetSender>(s);
  if (!sender) {  // every flow of this road has our sender; anything else cannot take it
    p->Drop();
    co_return;
  }
  if (!existed)
    runtime::Spawn(ex, FlowTask(nat, sender, p, key, fakeSrc, replies), "tunnel udp flow");
  co_await sender->SendWait(std::move(p));
}

struct Workers {
  std::vector<std::unique_ptr<WorkerQueue>> queues;
  // Each connection context with the workers that live on it.
  std::vector<std::pair<const asio::execution_context*, std::vector<std::size_t>>> byContext;
};

// `replies`: the context of the reply loops of the worker's DIRECT flows.
constant::Task<void> ProcessUDP(WorkerQueue& q, constant::Executor replies) {
  std::vector<Job> jobs;  // swapped with the queue's: neither reallocates once grown
  for (;;) {
    co_await q.TakeAll(jobs);
    for (std::size_t i = 0; i < jobs.size(); ++i) {
      q.Started(jobs.size() - i - 1);
      co_await HandleUDPConn(*jobs[i].nat, std::move(jobs[i].packet), replies);
    }
    jobs.clear();
  }
}

Workers& InitUDP() {
  static Workers* w = [] {
    auto* ws = new Workers;  // lives as long as the process, like its tasks
    // The threads the engine runs on are the processors it may use.
    std::size_t n = UDPWorkerCount(static_cast<unsigned>(runtime::Runtime::Default().Threads()));
    // Each worker (and the send loops of the flows it makes) lives on one single-threaded
    // context; the reply loops of its DIRECT flows on the next one.
    auto contexts = runtime::ConnectionExecutors();
    for (const auto& ex : contexts)
      ws->byContext.emplace_back(&asio::query(ex, asio::execution::context),
                                 std::vector<std::size_t>{});
    for (std::size_t i = 0; i < n; ++i) {
      const auto& ex = contexts[i % contexts.size()];
      ws->queues.push_back(std::make_unique<WorkerQueue>(ex));
      ws->byContext[i % contexts.size()].second.push_back(i);
      runtime::Spawn(ex, ProcessUDP(*ws->queues.back(), contexts[(i + 1) % contexts.size()]),
                     "tunnel udp worker");
    }
    return ws;
  }();
  return *w;
}

// The workers on the calling thread's connection context; none on any other thread.
const std::vector<std::size_t>& LocalWorkers(const Workers& w) {
  static const std::vector<std::size_t> none;
  thread_local const std::vector<std::size_t>* mine = nullptr;
  thread_local bool looked = false;
  if (!looked) {
    looked = true;
    for (const auto& [ctx, ids] : w.byContext)
      if (runtime::IsCurrentThreadOf(*ctx)) mine = &ids;
  }
  return mine ? *mine : none;
}

}  // namespace

std::size_t UDPWorkerCount(unsigned processors) { return std::max(4u, processors); }

constant::PacketSenderPtr NewPacketSender() {
  return std::make_shared<packetSender>(runtime::DefaultExecutor());
}

std::uint64_t UDPQueueDrops() { return queueDrops.load(); }

void SetUDPIdleTimeout(std::chrono::nanoseconds d) { idleTimeoutNs.store(d.count()); }

void HandleUDPPacket(constant::NatTable& nat, constant::UDPPacketPtr packet,
                     constant::MetadataPtr m) {
  if (!packet) return;
  Workers& w = InitUDP();
  auto adapter = constant::NewPacketAdapter(std::move(packet), std::move(m));
  // An inbound that reads on a connection context hands its datagrams to a worker there: the
  // hand-off wakes no other thread, and the flow's sends leave from the thread that read them.
  // Elsewhere the flow key spreads flows over all workers. Either way one entry thread hands a
  // flow's datagrams to one worker, in order.
  const std::size_t h = utils::MapHash(adapter->Key());
  const auto& local = LocalWorkers(w);
  auto& q = *w.queues[local.empty() ? h % w.queues.size() : local[h % local.size()]];
  Job j{std::move(adapter), &nat};
  if (!q.TryPut(j)) {
    queueDrops.fetch_add(1, std::memory_order_relaxed);
    j.packet->Drop();
  }
}

}  // namespace veyra::tunnel
