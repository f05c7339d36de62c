/*
 * Runs IP packets through lwIP and offers its TCP and UDP endpoints as coroutine connections.
 * Packets enter through Input or InputBatch, lwIP's callbacks put the results into a shared state
 * object and notify it, and the coroutines loop: check the state, then wait. What lwIP sends
 * leaves through Emit. A device has to be started before anything can be dialled or listened on.
 * The core lock is taken before a state's own mutex, never while one is held, and a pcb is touched
 * only under the core lock.
 */
#include "engine/component/netstack/netstack.h"

#include "engine/component/netstack/ack_thinning.h"

// lwipopts.h declares the port's lock functions without C linkage of its own.
extern "C" {
#include <lwip/init.h>
#include <lwip/ip.h>
#include <lwip/ip6_addr.h>
#include <lwip/netif.h>
#include <lwip/pbuf.h>
#include <lwip/tcp.h>
#include <lwip/tcpip.h>
#include <lwip/udp.h>
}

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>

#include "engine/common/net/signal.h"

namespace veyra::component::netstack {
namespace {

using constant::Deadline;
using constant::Executor;
using constant::Task;

// Holds lwIP's core lock for a scope; no co_await may happen inside one.
struct CoreLock {
  // A coroutine suspended inside the scope would keep the lock and stall the whole stack, and it
  // might resume on another thread. A co_return is fine, since the destructor runs before the
  // coroutine's final suspension.
  CoreLock() { LOCK_TCPIP_CORE(); }
  ~CoreLock() { UNLOCK_TCPIP_CORE(); }
  CoreLock(const CoreLock&) = delete;
  CoreLock& operator=(const CoreLock&) = delete;
};

// Starts the one lwIP thread the first time a device is made.
void StartLwip() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    struct Arg {
      std::mutex* mu;
      std::condition_variable* cv;
      bool* done;
    } arg{&mu, &cv, &done};
    // The callback runs on the new lwIP thread once the stack is initialised. Waiting for it below
    // also keeps the local variables that it points to alive.
    tcpip_init(
        [](void* a) {
          auto* x = static_cast<Arg*>(a);
          // Held across the notification, so the waiter cannot return and destroy the condition
          // variable while notify_all is still using it.
          std::lock_guard lk(*x->mu);
          *x->done = true;
          x->cv->notify_all();
        },
        &arg);
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return done; });
  });
}

// IPv6 words are copied as they lie, because lwIP keeps them in network order as well. An
// IPv4-mapped address would stay IPv6 here, so DialTCP and WriteTo unmap theirs first.
ip_addr_t ToLwip(const netip::Addr& a) {
  ip_addr_t out;
  if (a.Is4()) {
    const auto b = a.As4();
    IP_ADDR4(&out, b[0], b[1], b[2], b[3]);
  } else {
    const auto& b = a.As16();
    std::uint32_t w[4];
    std::memcpy(w, b.data(), 16);
    IP_ADDR6(&out, w[0], w[1], w[2], w[3]);
    ip6_addr_clear_zone(ip_2_ip6(&out));
  }
  return out;
}

// lwIP holds the IPv4 address as a word in network order, so copying its bytes gives them in the
// order they are written.
netip::Addr FromLwip(const ip_addr_t& a) {
  if (IP_IS_V4(&a)) {
    const std::uint32_t v = ip4_addr_get_u32(ip_2_ip4(&a));
    std::array<std::uint8_t, 4> b;
    std::memcpy(b.data(), &v, 4);
    return netip::Addr::From4(b);
  }
  std::array<std::uint8_t, 16> b;
  std::memcpy(b.data(), ip_2_ip6(&a)->addr, 16);
  return netip::Addr::From16(b);
}

Error Closed() { return ErrNetClosing(); }

// State shared by a TCP stream's coroutines and lwIP's callbacks, guarded by `mu`; the pcb
// itself only under the core lock.
struct TcpState {
  explicit TcpState(const Executor& ex) : readable(ex), writable(ex) {}
  std::mutex mu;
  tcp_pcb* pcb = nullptr;  // null once lwIP freed it (error) or we closed it
  // Bytes received but not yet read. The receive window bounds the queue, because Read reopens it
  // only for the bytes it takes out.
  std::deque<std::uint8_t> rx;
  // The peer has finished sending; rx may still hold bytes that Read delivers first.
  bool eof = false;
  bool connected = false;
  // The first failure is kept; later ones do not replace it.
  Error err;
  net::Signal readable, writable;
};

// Called by lwIP with data, or with a null pbuf when the peer closes its side. Returning ERR_OK
// takes over the pbuf, so it is freed here. The window is not reopened at this point, so a slow
// reader slows the sender down.
err_t OnRecv(void* arg, tcp_pcb*, pbuf* p, err_t) {
  auto* s = static_cast<TcpState*>(arg);
  {
    std::lock_guard lk(s->mu);
    if (!p) {
      s->eof = true;
    } else {
      // A segment may arrive as a chain of buffers, each with its own length.
      for (pbuf* q = p; q; q = q->next) {
        auto* d = static_cast<std::uint8_t*>(q->payload);
        s->rx.insert(s->rx.end(), d, d + q->len);
      }
    }
  }
  if (p) pbuf_free(p);
  s->readable.Notify();
  return ERR_OK;
}

// Acknowledged bytes have left the send buffer, so a Write waiting for room can try again.
err_t OnSent(void* arg, tcp_pcb*, u16_t) {
  static_cast<TcpState*>(arg)->writable.Notify();
  return ERR_OK;
}

// lwIP has freed the pcb before it makes this call. A reset therefore reads as "connection
// refused" while the handshake is still running and as "connection reset by peer" once connected
// is set.
void OnErr(void* arg, err_t e) {
  auto* s = static_cast<TcpState*>(arg);
  {
    std::lock_guard lk(s->mu);
    // Every later use goes through this pointer, so clearing it stops Read, Write and Close from
    // touching freed memory.
    s->pcb = nullptr;  // already freed by lwIP
    // A reset before the connection is up is the peer refusing it.
    if (s->err.IsNil())
      s->err = Error::New(e == ERR_RST && s->connected ? "connection reset by peer"
                          : e == ERR_ABRT && s->connected ? "connection aborted"
                                                          : "connection refused");
  }
  // Both signals fire, since a reader and a writer may be waiting, and DialTCP waits on writable.
  s->readable.Notify();
  s->writable.Notify();
}

err_t OnConnected(void* arg, tcp_pcb*, err_t) {
  auto* s = static_cast<TcpState*>(arg);
  {
    std::lock_guard lk(s->mu);
    s->connected = true;
  }
  // There is no signal for the handshake alone; DialTCP waits on this one.
  s->writable.Notify();
  return ERR_OK;
}

// Has to run before we close or abort a pcb ourselves. lwIP may keep a closed pcb for the rest of
// the TCP exchange, and an abort would call OnErr, while the state behind the argument may be
// gone.
void Detach(tcp_pcb* pcb) {
  tcp_arg(pcb, nullptr);
  tcp_recv(pcb, nullptr);
  tcp_sent(pcb, nullptr);
  tcp_err(pcb, nullptr);
}

// A stream over one pcb, used both for dialled and for accepted connections. It owns the pcb
// through the shared state until Close or OnErr clears the pointer.
class TcpConn final : public constant::Conn {
 public:
  TcpConn(Executor ex, std::shared_ptr<TcpState> s, netip::AddrPort local, netip::AddrPort remote)
      : ex_(std::move(ex)), s_(std::move(s)), local_(local), remote_(remote) {}
  ~TcpConn() override { Close(); }

  // Connection
  void AppendToChains(const constant::ProxyAdapter&) override {}
  const constant::Chain& Chains() const override { return chains_; }
  std::string RemoteDestination() const override { return remote_.String(); }

  // Stream
  Executor GetExecutor() override { return ex_; }
  // Buffered bytes come before any failure, so data that arrived ahead of a close or a reset is
  // still delivered. Only an empty buffer lets the local close, the end of the stream, the error
  // and the deadline show, in that order.
  Task<Result<std::size_t>> Read(std::span<std::byte> buf) override {
    for (;;) {
      std::size_t n = 0;
      bool eof = false;
      Error err;
      {
        std::lock_guard lk(s_->mu);
        n = std::min(buf.size(), s_->rx.size());
        std::copy_n(s_->rx.begin(), n, reinterpret_cast<std::uint8_t*>(buf.data()));
        s_->rx.erase(s_->rx.begin(), s_->rx.begin() + static_cast<std::ptrdiff_t>(n));
        eof = s_->eof;
        err = s_->err;
      }
      if (n > 0) {
        // The window opens again only for bytes the reader took.
        CoreLock core;
        if (tcp_pcb* pcb = Pcb())
          for (std::size_t left = n; left > 0;) {
            // tcp_recved takes a 16-bit count, so a read of 70000 bytes is reported as 65535 and
            // then 4465.
            const std::size_t step = std::min<std::size_t>(left, 0xffff);
            tcp_recved(pcb, static_cast<u16_t>(step));
            left -= step;
          }
        co_return n;
      }
      if (closed_) co_return Unexpected(Closed());
      if (eof) co_return Unexpected(ErrEOF());
      if (!err.IsNil()) co_return Unexpected(err);
      // A default deadline means none. The check repeats after each wake-up, as a wait can end for
      // other reasons than arriving data.
      if (readDl_ != Deadline() && constant::DeadlineClock::now() >= readDl_)
        co_return Unexpected(ErrTimeout());
      co_await s_->readable.Wait(readDl_);
    }
  }

  // Returns once all bytes are queued in lwIP, not once the peer has them. A failure midway
  // returns only the error, without the count queued so far.
  Task<Result<std::size_t>> Write(std::span<const std::byte> data) override {
    std::size_t done = 0;
    while (done < data.size()) {
      if (closed_) co_return Unexpected(Closed());
      Error err;
      std::size_t n = 0;
      {
        CoreLock core;
        tcp_pcb* pcb = Pcb();
        if (!pcb) {
          std::lock_guard lk(s_->mu);
          // The pcb is gone: the reason is the error from OnErr if there is one, otherwise our own
          // close.
          err = s_->err.IsNil() ? Closed() : s_->err;
        } else {
          // Limited by the free send buffer, by what is left and by the 16-bit length of
          // tcp_write.
          n = std::min<std::size_t>({tcp_sndbuf(pcb), data.size() - done, 0xffff});
          if (n > 0) {
            // The copy flag makes lwIP keep its own bytes, because the caller's buffer need not
            // outlive this call while retransmission may need them later.
            const err_t e = tcp_write(pcb, data.data() + done, static_cast<u16_t>(n),
                                      TCP_WRITE_FLAG_COPY);
            // Running out of segments is treated like a full buffer: nothing was queued, so the
            // loop waits for OnSent and tries the same bytes again.
            if (e == ERR_MEM) {
              n = 0;
            } else if (e != ERR_OK) {
              err = Error::New("write: lwip error " + std::to_string(e));
            }
          }
          // Also runs when nothing was added, which pushes out segments still queued from before.
          tcp_output(pcb);
        }
      }
      if (!err.IsNil()) co_return Unexpected(err);
      done += n;
      if (n == 0) {
        if (writeDl_ != Deadline() && constant::DeadlineClock::now() >= writeDl_)
          co_return Unexpected(ErrTimeout());
        co_await s_->writable.Wait(writeDl_);
      }
    }
    co_return done;
  }

  Result<void> CloseWrite() override {
    CoreLock core;
    // Shuts only the sending side, so the peer sees the end of the stream while Read goes on.
    if (tcp_pcb* pcb = Pcb()) tcp_shutdown(pcb, 0, 1);
    return {};
  }

  // Does its work once; the destructor calls it again without effect. The pcb is taken out of the
  // state first, so no other method can find it any more.
  void Close() override {
    if (closed_) return;
    closed_ = true;
    {
      CoreLock core;
      tcp_pcb* pcb = nullptr;
      {
        std::lock_guard lk(s_->mu);
        pcb = s_->pcb;
        s_->pcb = nullptr;
      }
      if (pcb) {
        Detach(pcb);
        // tcp_close can fail for lack of memory and then leaves the pcb with us; aborting frees it
        // in any case.
        if (tcp_close(pcb) != ERR_OK) tcp_abort(pcb);
      }
    }
    // Wakes a waiting Read or Write, which then finds closed_ set and returns.
    s_->readable.Notify();
    s_->writable.Notify();
  }

  constant::Addr LocalAddr() const override { return constant::MakeTCPAddr(local_); }
  constant::Addr RemoteAddr() const override { return constant::MakeTCPAddr(remote_); }
  void SetReadDeadline(Deadline t) override {
    readDl_ = t;
    // A Read that is already waiting wakes up, loops and waits again with the new deadline.
    s_->readable.Notify();
  }
  void SetWriteDeadline(Deadline t) override {
    writeDl_ = t;
    s_->writable.Notify();
  }

  // For DialTCP, which builds the stream before lwIP's local port is read.
  void SetLocal(netip::AddrPort a) { local_ = a; }

 private:
  // Call it with the core lock held; otherwise lwIP could free the pcb between the return and its
  // use.
  tcp_pcb* Pcb() {
    std::lock_guard lk(s_->mu);
    return s_->pcb;
  }

  Executor ex_;
  std::shared_ptr<TcpState> s_;
  netip::AddrPort local_, remote_;
  constant::Chain chains_;
  bool closed_ = false;
  Deadline readDl_{}, writeDl_{};
};

// Connections that lwIP has accepted and Accept has not yet taken. With 128 waiting, the next one
// is aborted.
constexpr std::size_t kAcceptQueue = 128;

// Shared by a listener and OnAccept. lwIP holds a plain pointer to it, which Listener::Close
// clears before the state can go away.
struct ListenState {
  explicit ListenState(const Executor& ex) : ex(ex), ready(ex) {}
  Executor ex;
  std::mutex mu;
  tcp_pcb* pcb = nullptr;
  std::deque<std::shared_ptr<TcpState>> accepted;
  net::Signal ready;
};

// Runs under the core lock for each finished handshake. The new state goes into the queue, which
// keeps it alive for the plain pointer given to the callbacks, until Accept hands it to a TcpConn.
err_t OnAccept(void* arg, tcp_pcb* pcb, err_t e) {
  auto* l = static_cast<ListenState*>(arg);
  if (e != ERR_OK || !pcb) return ERR_VAL;
  auto s = std::make_shared<TcpState>(l->ex);
  {
    std::lock_guard lk(l->mu);
    if (l->accepted.size() >= kAcceptQueue) {
      tcp_abort(pcb);
      // lwIP has to be told that the callback aborted the pcb, or it would go on using freed
      // memory.
      return ERR_ABRT;
    }
    s->pcb = pcb;
    s->connected = true;
    l->accepted.push_back(s);
  }
  tcp_arg(pcb, s.get());
  tcp_recv(pcb, OnRecv);
  tcp_sent(pcb, OnSent);
  tcp_err(pcb, OnErr);
  l->ready.Notify();
  return ERR_OK;
}

class Listener final : public TcpListener {
 public:
  explicit Listener(std::shared_ptr<ListenState> s) : s_(std::move(s)) {}
  ~Listener() override { Close(); }

  Task<Result<constant::ConnPtr>> Accept() override {
    for (;;) {
      std::shared_ptr<TcpState> s;
      {
        std::lock_guard lk(s_->mu);
        if (!s_->accepted.empty()) {
          s = std::move(s_->accepted.front());
          s_->accepted.pop_front();
        }
      }
      if (s) {
        netip::AddrPort local, remote;
        {
          // The pcb's fields may be read only under the core lock, which is taken before the
          // state's mutex.
          CoreLock core;
          std::lock_guard lk(s->mu);
          // The peer may have reset the connection while it was queued. It is still handed out,
          // with empty addresses, and its reads report the error.
          if (s->pcb) {
            local = netip::AddrPort(FromLwip(s->pcb->local_ip), s->pcb->local_port);
            remote = netip::AddrPort(FromLwip(s->pcb->remote_ip), s->pcb->remote_port);
          }
        }
        co_return constant::ConnPtr(std::make_unique<TcpConn>(s_->ex, std::move(s), local, remote));
      }
      if (closed_) co_return Unexpected(Closed());
      co_await s_->ready.Wait(Deadline());
    }
  }

  // Closes the listening pcb and aborts the connections that nobody accepted. Connections already
  // handed out are not affected.
  void Close() override {
    if (closed_) return;
    closed_ = true;
    {
      CoreLock core;
      std::deque<std::shared_ptr<TcpState>> left;
      tcp_pcb* pcb;
      {
        std::lock_guard lk(s_->mu);
        pcb = s_->pcb;
        s_->pcb = nullptr;
        // Emptied in the same step that clears the pcb, so Accept cannot take a connection that is
        // about to be aborted.
        left.swap(s_->accepted);
      }
      if (pcb) {
        tcp_arg(pcb, nullptr);
        tcp_accept(pcb, nullptr);
        tcp_close(pcb);
      }
      for (auto& a : left) {
        std::lock_guard lk(a->mu);
        if (a->pcb) {
          // Needed before the abort: OnErr would otherwise run inside it and lock the mutex that
          // this loop already holds.
          Detach(a->pcb);
          tcp_abort(a->pcb);
          a->pcb = nullptr;
        }
      }
    }
    s_->ready.Notify();
  }

 private:
  std::shared_ptr<ListenState> s_;
  bool closed_ = false;
};

// Datagrams kept for a slow reader. With 512 waiting, the oldest makes room for the newest.
constexpr std::size_t kUdpQueue = 512;

struct UdpState {
  explicit UdpState(const Executor& ex) : readable(ex) {}
  std::mutex mu;
  udp_pcb* pcb = nullptr;
  struct Datagram {
    std::vector<std::uint8_t> data;
    netip::AddrPort from;
  };
  std::deque<Datagram> rx;
  net::Signal readable;
};

// Copies the datagram out of a possibly chained pbuf before taking the mutex. The callback owns
// the pbuf and frees it on its only path.
void OnUdpRecv(void* arg, udp_pcb*, pbuf* p, const ip_addr_t* addr, u16_t port) {
  auto* s = static_cast<UdpState*>(arg);
  UdpState::Datagram d;
  d.data.resize(p->tot_len);
  pbuf_copy_partial(p, d.data.data(), p->tot_len, 0);
  d.from = netip::AddrPort(FromLwip(*addr), port);
  pbuf_free(p);
  {
    std::lock_guard lk(s->mu);
    if (s->rx.size() >= kUdpQueue) s->rx.pop_front();
    s->rx.push_back(std::move(d));
  }
  s->readable.Notify();
}

class UdpConn final : public constant::PacketConn {
 public:
  UdpConn(Executor ex, std::shared_ptr<UdpState> s, netip::AddrPort local)
      : ex_(std::move(ex)), s_(std::move(s)), local_(local) {}
  ~UdpConn() override { Close(); }

  void AppendToChains(const constant::ProxyAdapter&) override {}
  const constant::Chain& Chains() const override { return chains_; }
  std::string RemoteDestination() const override { return {}; }

  Executor GetExecutor() override { return ex_; }
  // Returns one datagram per call. If it is longer than the buffer, the rest is lost. Datagrams
  // already queued are still returned after a close.
  Task<Result<std::pair<std::size_t, constant::Addr>>> ReadFrom(std::span<std::byte> buf) override {
    for (;;) {
      std::optional<UdpState::Datagram> d;
      {
        std::lock_guard lk(s_->mu);
        if (!s_->rx.empty()) {
          d = std::move(s_->rx.front());
          s_->rx.pop_front();
        }
      }
      if (d) {
        const std::size_t n = std::min(buf.size(), d->data.size());
        std::memcpy(buf.data(), d->data.data(), n);
        co_return std::pair<std::size_t, constant::Addr>(n, constant::MakeUDPAddr(d->from));
      }
      if (closed_) co_return Unexpected(Closed());
      if (readDl_ != Deadline() && constant::DeadlineClock::now() >= readDl_)
        co_return Unexpected(ErrTimeout());
      co_await s_->readable.Wait(readDl_);
    }
  }

  Task<Result<constant::WaitReadResult>> WaitReadFrom() override {
    // No UDP datagram exceeds this size, so ReadFrom cuts nothing off here.
    auto buf = std::make_shared<std::vector<std::byte>>(65535);
    auto r = co_await ReadFrom(*buf);
    if (!r) co_return Unexpected(r.error());
    constant::WaitReadResult out;
    out.data = std::span<const std::byte>(buf->data(), r->first);
    // The body is empty on purpose: the capture keeps the buffer alive, so the data span is valid
    // as long as this function object exists.
    out.release = [buf] {};
    out.from = r->second;
    co_return out;
  }

  Task<Result<std::size_t>> WriteTo(std::span<const std::byte> data,
                                    const constant::Addr& to) override {
    auto ep = constant::EndpointOf(to);
    if (!ep) co_return Unexpected("udp: destination is not an IP endpoint");
    if (closed_) co_return Unexpected(Closed());
    err_t e = ERR_OK;
    {
      CoreLock core;
      udp_pcb* pcb;
      {
        std::lock_guard lk(s_->mu);
        pcb = s_->pcb;
      }
      // The early return releases the core lock on its way out.
      if (!pcb) co_return Unexpected(Closed());
      pbuf* p = pbuf_alloc(PBUF_TRANSPORT, static_cast<u16_t>(data.size()), PBUF_RAM);
      if (!p) co_return Unexpected("udp: out of memory");
      pbuf_take(p, data.data(), static_cast<u16_t>(data.size()));
      // An IPv4-mapped destination goes out as plain IPv4, matching the pcb that ListenUDP makes
      // for that family.
      const ip_addr_t dst = ToLwip(ep->addr().Unmap());
      e = udp_sendto(pcb, p, &dst, ep->port());
      // udp_sendto leaves the pbuf with the caller whether or not it succeeds.
      pbuf_free(p);
    }
    if (e != ERR_OK) co_return Unexpected("udp: send failed, lwip error " + std::to_string(e));
    co_return data.size();
  }

  void Close() override {
    if (closed_) return;
    closed_ = true;
    {
      CoreLock core;
      udp_pcb* pcb;
      {
        std::lock_guard lk(s_->mu);
        pcb = s_->pcb;
        s_->pcb = nullptr;
      }
      // Removed under the core lock, so OnUdpRecv is not running and will not be called again with
      // this state.
      if (pcb) udp_remove(pcb);
    }
    s_->readable.Notify();
  }
  constant::Addr LocalAddr() const override { return constant::MakeUDPAddr(local_); }
  void SetReadDeadline(Deadline t) override {
    readDl_ = t;
    s_->readable.Notify();
  }
  // WriteTo never waits, so there is nothing for a deadline to end.
  void SetWriteDeadline(Deadline) override {}

 private:
  Executor ex_;
  std::shared_ptr<UdpState> s_;
  netip::AddrPort local_;
  constant::Chain chains_;
  bool closed_ = false;
  Deadline readDl_{};
};

// One lwIP interface with at most one address per IP version. All devices share the single lwIP
// thread and its core lock, so sockets are bound to their own device's interface to keep traffic
// apart.
class LwipDevice final : public Device {
 public:
  LwipDevice(std::vector<netip::Prefix> local, int mtu) : local_(std::move(local)), mtu_(mtu) {
    // Only the address is used by the stack; the prefix lengths remain in local_ for
    // LocalPrefixes.
    for (const auto& p : local_) (p.addr().Is4() ? v4_ : v6_) = p.addr();
  }
  ~LwipDevice() override { Close(); }

  void SetOutput(Output out) override {
    // Emit and InputBatch hold the same mutex while they call the output, so an output must not
    // replace itself from inside its own call.
    std::lock_guard lk(outMu_);
    out_ = std::move(out);
  }
  void SetBatchOutput(BatchOutput out) override {
    std::lock_guard lk(outMu_);
    batchOut_ = std::move(out);
  }

  Result<void> Start() override {
    StartLwip();
    // Set only after lwIP is up, because the core lock does not exist before. The other methods
    // check this flag before they take that lock.
    lwipReady_.store(true);
    CoreLock core;
    // A second Start changes nothing; after a Close the interface is added again.
    if (up_) return {};
    ip4_addr_t addr, mask, gw;
    ip4_addr_set_zero(&addr);
    ip4_addr_set_zero(&mask);
    ip4_addr_set_zero(&gw);
    if (v4_.IsValid()) {
      const ip_addr_t a = ToLwip(v4_);
      addr = *ip_2_ip4(&a);
      // A full mask makes the network just this one address.
      IP4_ADDR(&mask, 255, 255, 255, 255);
    }
    // With ip_input a packet is processed on the calling thread, which already holds the core
    // lock, and is not queued for lwIP's own thread.
    if (!netif_add(&netif_, &addr, &mask, &gw, this, &LwipDevice::Init, ip_input))
      return Unexpected("netstack: netif_add failed");
    if (v6_.IsValid()) {
      const ip_addr_t a = ToLwip(v6_);
      netif_ip6_addr_set(&netif_, 0, ip_2_ip6(&a));
      // Marks the address usable at once, without the tentative state in which lwIP would first
      // look for duplicates.
      netif_ip6_addr_set_state(&netif_, 0, IP6_ADDR_PREFERRED);
    }
    netif_.ip6_autoconfig_enabled = 0;
    netif_set_up(&netif_);
    netif_set_link_up(&netif_);
    up_ = true;
    return {};
  }

  // Any answer to the packet may reach the output before this call returns, on the same thread and
  // under the core lock.
  void Input(std::span<const std::uint8_t> ip) override {
    if (!lwipReady_.load()) return;
    CoreLock core;
    InputLocked(ip);
  }

  void InputBatch(std::span<const std::vector<std::uint8_t>> ips) override {
    if (!lwipReady_.load()) return;
    // Under the core lock from the first packet to the last answer sent, so nothing the stack
    // sends from another thread comes between.
    CoreLock core;
    // From here Emit collects packets into held_ instead of sending them, so that thinning sees
    // all answers to the batch together.
    holding_ = true;
    for (const auto& ip : ips) InputLocked(ip);
    holding_ = false;
    if (held_.empty()) return;
    ThinPureAcks(held_);
    {
      std::lock_guard lk(outMu_);
      // The batch output is preferred; without one, the packets go out singly in the same order.
      if (batchOut_) {
        batchOut_(held_);
      } else if (out_) {
        for (const auto& p : held_) out_(p);
      }
    }
    held_.clear();
  }

  // Starts the handshake under the core lock and then waits outside it until OnConnected or OnErr
  // changes the state, or the deadline passes.
  Task<Result<constant::ConnPtr>> DialTCP(Executor ex, netip::AddrPort to,
                                          Deadline deadline) override {
    const netip::Addr dst = to.addr().Unmap();
    if (!(dst.Is4() ? v4_ : v6_).IsValid())
      co_return Unexpected("netstack: no local address for " + to.String());
    if (!lwipReady_.load()) co_return Unexpected("netstack: device is not started");
    auto s = std::make_shared<TcpState>(ex);
    {
      CoreLock core;
      // The ready flag alone is not enough: Close leaves it set and clears only up_.
      if (!up_) co_return Unexpected("netstack: device is not started");
      tcp_pcb* pcb = tcp_new_ip_type(dst.Is4() ? IPADDR_TYPE_V4 : IPADDR_TYPE_V6);
      if (!pcb) co_return Unexpected("netstack: out of memory");
      tcp_bind_netif(pcb, &netif_);
      tcp_arg(pcb, s.get());
      tcp_recv(pcb, OnRecv);
      tcp_sent(pcb, OnSent);
      tcp_err(pcb, OnErr);
      const ip_addr_t a = ToLwip(dst);
      s->pcb = pcb;
      const err_t e = tcp_connect(pcb, &a, to.port(), OnConnected);
      if (e != ERR_OK) {
        // Detached first, so the abort does not call OnErr for a failure that is already being
        // returned here.
        Detach(pcb);
        tcp_abort(pcb);
        s->pcb = nullptr;
        co_return Unexpected("netstack: connect: lwip error " + std::to_string(e));
      }
    }
    // The stream owns the pcb from here, so leaving early (deadline) closes it.
    auto conn = std::make_unique<TcpConn>(ex, s, netip::AddrPort(), netip::AddrPort(dst, to.port()));
    for (;;) {
      Error err;
      bool ok = false;
      {
        std::lock_guard lk(s->mu);
        ok = s->connected;
        err = s->err;
      }
      // Checked before the error, so a connection that came up and then failed at once is still
      // returned, and its first use reports the failure.
      if (ok) break;
      if (!err.IsNil()) co_return Unexpected(err);
      if (deadline != Deadline() && constant::DeadlineClock::now() >= deadline)
        co_return Unexpected(ErrTimeout());
      co_await s->writable.Wait(deadline);
    }
    std::uint16_t localPort = 0;
    {
      CoreLock core;
      std::lock_guard lk(s->mu);
      // If the pcb is already gone, the local port stays 0.
      if (s->pcb) localPort = s->pcb->local_port;
    }
    conn->SetLocal(netip::AddrPort(dst.Is4() ? v4_ : v6_, localPort));
    co_return constant::ConnPtr(std::move(conn));
  }

  Result<constant::PacketConnPtr> ListenUDP(Executor ex, bool ipv6) override {
    if (!(ipv6 ? v6_ : v4_).IsValid()) return Unexpected("netstack: no local address for udp");
    if (!lwipReady_.load()) return Unexpected("netstack: device is not started");
    auto s = std::make_shared<UdpState>(ex);
    std::uint16_t port = 0;
    {
      CoreLock core;
      if (!up_) return Unexpected("netstack: device is not started");
      udp_pcb* pcb = udp_new_ip_type(ipv6 ? IPADDR_TYPE_V6 : IPADDR_TYPE_V4);
      if (!pcb) return Unexpected("netstack: out of memory");
      udp_bind_netif(pcb, &netif_);
      const ip_addr_t any = ToLwip(ipv6 ? v6_ : v4_);
      // Port 0 lets lwIP choose a free port, which is read back below for the local address.
      if (udp_bind(pcb, &any, 0) != ERR_OK) {
        udp_remove(pcb);
        return Unexpected("netstack: udp bind failed");
      }
      // Registered before the core lock is released, so no datagram for the new port can slip past
      // the callback.
      udp_recv(pcb, OnUdpRecv, s.get());
      port = pcb->local_port;
      s->pcb = pcb;
    }
    return constant::PacketConnPtr(
        std::make_unique<UdpConn>(ex, std::move(s), netip::AddrPort(ipv6 ? v6_ : v4_, port)));
  }

  Result<std::unique_ptr<TcpListener>> ListenTCP(Executor ex, std::uint16_t port,
                                                 bool ipv6) override {
    if (!lwipReady_.load()) return Unexpected("netstack: device is not started");
    const netip::Addr& local = ipv6 ? v6_ : v4_;
    if (!local.IsValid()) return Unexpected("netstack: no local address for tcp");
    auto s = std::make_shared<ListenState>(ex);
    CoreLock core;
    if (!up_) return Unexpected("netstack: device is not started");
    tcp_pcb* pcb = tcp_new_ip_type(ipv6 ? IPADDR_TYPE_V6 : IPADDR_TYPE_V4);
    if (!pcb) return Unexpected("netstack: out of memory");
    tcp_bind_netif(pcb, &netif_);
    const ip_addr_t a = ToLwip(local);
    if (tcp_bind(pcb, &a, port) != ERR_OK) {
      tcp_abort(pcb);
      return Unexpected("netstack: tcp bind failed");
    }
    // On success lwIP frees the given pcb and returns a new one for listening, so only the result
    // may be used. On failure the old one is still ours to abort.
    tcp_pcb* lpcb = tcp_listen_with_backlog(pcb, 255);
    if (!lpcb) {
      tcp_abort(pcb);
      return Unexpected("netstack: listen failed");
    }
    s->pcb = lpcb;
    tcp_arg(lpcb, s.get());
    tcp_accept(lpcb, OnAccept);
    return std::unique_ptr<TcpListener>(std::make_unique<Listener>(std::move(s)));
  }

  std::vector<netip::Prefix> LocalPrefixes() const override { return local_; }

  void Close() override {
    if (!lwipReady_.load()) return;  // never started: lwIP may not even run
    CoreLock core;
    if (!up_) return;
    up_ = false;
    netif_set_down(&netif_);
    // lwIP links to the netif_ member itself, so it has to be taken out before the device's memory
    // goes; the destructor relies on this.
    netif_remove(&netif_);
  }

 private:
  // Called by netif_add, after lwIP has stored the device pointer in state.
  static err_t Init(netif* n) {
    auto* self = static_cast<LwipDevice*>(n->state);
    n->name[0] = 'w';
    n->name[1] = 'g';
    n->mtu = static_cast<u16_t>(self->mtu_);
    // The next-hop address is ignored, because the output takes whole IP packets and there is no
    // link layer to resolve it for. lwIP keeps the pbuf, so Emit copies it.
    n->output = [](netif* nf, pbuf* p, const ip4_addr_t*) -> err_t {
      static_cast<LwipDevice*>(nf->state)->Emit(p);
      return ERR_OK;
    };
    n->output_ip6 = [](netif* nf, pbuf* p, const ip6_addr_t*) -> err_t {
      static_cast<LwipDevice*>(nf->state)->Emit(p);
      return ERR_OK;
    };
    n->flags = 0;
    return ERR_OK;
  }

  // Called with the core lock held.
  void InputLocked(std::span<const std::uint8_t> ip) {
    // The empty check has to come first, since Mine reads the first byte. Packets for other
    // addresses are dropped without an answer.
    if (ip.empty() || !Mine(ip) || !up_) return;
    pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(ip.size()), PBUF_RAM);
    // Without memory the packet is dropped as if lost on the way, and TCP peers send it again.
    if (!p) return;
    pbuf_take(p, ip.data(), static_cast<u16_t>(ip.size()));
    // A successful input takes over the pbuf; after a refusal it is still ours to free.
    if (netif_.input(p, &netif_) != ERR_OK) pbuf_free(p);
  }

  // Every packet the stack sends comes through here with the core lock held, also those from
  // lwIP's own timers.
  void Emit(pbuf* p) {
    std::vector<std::uint8_t> buf(p->tot_len);
    pbuf_copy_partial(p, buf.data(), p->tot_len, 0);
    if (holding_) {  // inside InputBatch, on its thread
      held_.push_back(std::move(buf));
      return;
    }
    std::lock_guard lk(outMu_);
    // Packets sent outside a batch use only this output, so setting the batch output alone does
    // not cover them.
    if (out_) out_(buf);
  }

  // Compares the destination address, at byte 16 of an IPv4 header and byte 24 of an IPv6 one. The
  // size checks keep the comparison inside the packet, and a family without a local address never
  // matches.
  bool Mine(std::span<const std::uint8_t> ip) const {
    if ((ip[0] >> 4) == 4 && ip.size() >= 20 && v4_.IsValid()) {
      const auto b = v4_.As4();
      return std::memcmp(ip.data() + 16, b.data(), 4) == 0;
    }
    if ((ip[0] >> 4) == 6 && ip.size() >= 40 && v6_.IsValid())
      return std::memcmp(ip.data() + 24, v6_.As16().data(), 16) == 0;
    return false;
  }

  std::vector<netip::Prefix> local_;
  netip::Addr v4_, v6_;
  int mtu_;
  netif netif_{};
  bool up_ = false;  // under the core lock
  // Atomic, because it is read before the core lock is taken.
  std::atomic<bool> lwipReady_{false};
  std::mutex outMu_;
  Output out_;
  BatchOutput batchOut_;
  // InputBatch's answers while it runs; both under the core lock.
  bool holding_ = false;
  std::vector<std::vector<std::uint8_t>> held_;
};

}  // namespace

// Allows one address per IP version, since the device has room for only one of each and a second
// would silently replace the first.
Result<std::shared_ptr<Device>> Device::New(std::vector<netip::Prefix> local, int mtu) {
  int v4 = 0, v6 = 0;
  for (const auto& p : local) {
    if (!p.IsValid()) return Unexpected("invalid local address");
    (p.addr().Is4() ? v4 : v6)++;
  }
  if (local.empty() || v4 > 1 || v6 > 1) return Unexpected("invalid local address");
  // The upper bound is what fits the 16-bit mtu field that Init fills.
  if (mtu < 576 || mtu > 65535) return Unexpected("invalid mtu " + std::to_string(mtu));
  return std::shared_ptr<Device>(std::make_shared<LwipDevice>(std::move(local), mtu));
}

}  // namespace veyra::component::netstack
