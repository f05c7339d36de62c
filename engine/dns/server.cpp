/*
 * Answers DNS queries over UDP and TCP on one listen address. UDPLoop and AcceptLoop take in
 * traffic and hand it to AnswerUDP or ServeConn, and both lead to ServeDNS, which decodes the
 * query, runs the current handler chain and packs the reply. These tasks share ServeState and hold
 * it by shared pointer, so they may end after the Server that started them. ReCreateServer manages
 * the one process-wide server under a mutex and either swaps its chain or shuts it down and binds
 * anew.
 */
#include "engine/dns/server.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>
#include <mutex>
#include <unordered_map>

#include "engine/adapter/inbound/listen.h"
#include "engine/common/net/udp_conn.h"
#include "engine/common/runtime/runtime.h"
#include "engine/component/sockopt/sockopt.h"
#include "engine/log/log.h"

namespace veyra::dns {

namespace asio = boost::asio;
using asio::ip::udp;
using dnsmsg::Msg;

namespace {

// The most a two-byte length prefix can announce.
constexpr std::size_t kMaxTCPMsg = 65535;
// Caps each wait for another thread during shutdown; when it runs out, closing goes on without
// that thread.
constexpr auto kShutdownWait = std::chrono::seconds(2);
std::atomic<std::int64_t> tcpReadTimeoutNs{0};

std::chrono::nanoseconds TCPReadTimeout() {
  // Zero or less selects the default. Read when a connection starts being served, so a change does
  // not reach connections already open.
  auto ns = tcpReadTimeoutNs.load();
  return ns > 0 ? std::chrono::nanoseconds(ns) : std::chrono::nanoseconds(kTCPReadTimeout);
}

// Gives back one count on leaving the scope. It does not take the count itself: UDPLoop does that
// before it spawns the task, so there must be exactly one guard for each admitted query.
struct InFlight {
  ServeState& s;
  ~InFlight() { s.InFlight.fetch_sub(1); }
};

// Recognises plain io_context executors. One of another type, such as a strand, counts as a
// different thread.
bool OnThisThread(const asio::any_io_executor& ex) {
  if (auto* io = ex.target<asio::io_context::executor_type>()) return io->running_in_this_thread();
  return false;
}

// Runs `fn` on `ex` and waits for it, unless the caller is that thread already.
template <class F>
void RunOn(const asio::any_io_executor& ex, F fn) {
  if (OnThisThread(ex)) {
    fn();
    return;
  }
  // Shared with the posted task because the wait below may give up first; the task then still
  // finds a live promise to fulfil.
  auto done = std::make_shared<std::promise<void>>();
  auto fut = done->get_future();
  asio::post(ex, [fn = std::move(fn), done]() mutable {
    fn();
    done->set_value();
  });
  // Bounded, since a context that has stopped running would not get to the task and would block
  // the caller for good.
  fut.wait_for(kShutdownWait);
}

}  // namespace

Task<std::optional<std::vector<std::uint8_t>>> ServeDNS(std::shared_ptr<ServeState> state,
                                                        std::vector<std::uint8_t> wire) {
  auto q = Msg::Unpack(wire);
  // A response is never answered: two servers would bounce it between them.
  if (!q || q->Response()) co_return std::nullopt;
  // Loaded once and held across the co_await: a query finishes on the chain it started with, even
  // if SetHandler swaps the chain meanwhile.
  auto h = state->Handler.load();
  Result<Msg> ans = Unexpected("dns server: no handler");
  if (h) ans = co_await handlerWithContext(context::Context::Background(), *h, *q, std::move(wire));
  // An answer that cannot be packed falls through to the same SERVFAIL as a failed chain, so the
  // client is not left to time out.
  if (ans) {
    if (auto packed = ans->Pack(true)) co_return std::move(*packed);
  }
  Msg fail;
  fail.SetReplyTo(*q);
  fail.SetRcode(dnsmsg::kRcodeServerFailure);
  auto packed = fail.Pack(true);
  if (!packed) co_return std::nullopt;
  co_return std::move(*packed);
}

// UDP: one socket per pool thread on the one address, each read by a loop on a
// single-threaded context of its own, so a query is read, answered and sent on one thread.
struct Server::UDP {
  struct Reader {
    // Kept beside the socket because Close has to run on the thread that reads it.
    asio::any_io_executor ex;
    std::shared_ptr<udp::socket> sock;
  };
  std::vector<Reader> readers;

  void Close() {
    // An asio socket must not be closed while another thread uses it, so each close runs on its
    // reader's context. It makes the pending receive end with operation_aborted, which is what
    // stops UDPLoop.
    for (auto& r : readers)
      RunOn(r.ex, [s = r.sock] {
        boost::system::error_code ec;
        s->close(ec);
      });
    readers.clear();
  }
};

namespace {

Task<void> AnswerUDP(std::shared_ptr<ServeState> state, std::shared_ptr<udp::socket> sock,
                     std::vector<std::uint8_t> wire, udp::endpoint from) {
  std::optional<std::vector<std::uint8_t>> reply;
  {
    // The scope ends before the send, so the count covers the time a query is being answered and
    // not the time its reply is on the way out.
    InFlight guard{*state};
    reply = co_await ServeDNS(state, std::move(wire));
  }
  if (!reply) co_return;
  // A send error comes back as a value and is dropped: to the client it looks like a lost
  // datagram.
  co_await sock->async_send_to(asio::buffer(*reply), from, asio::as_tuple(asio::use_awaitable));
}

Task<void> UDPLoop(std::shared_ptr<ServeState> state, std::shared_ptr<udp::socket> sock) {
  // Large enough for the biggest UDP datagram, so none is cut. Each query is copied out of it,
  // which leaves the buffer free for the next receive while earlier queries are still being
  // answered.
  std::vector<std::uint8_t> buf(65535);
  udp::endpoint from;
  // No `continue` or `co_return` inside the loop: g++ 12 has destroyed coroutine locals twice
  // on such paths.
  while (sock->is_open()) {
    auto r = co_await sock->async_receive_from(asio::buffer(buf), from,
                                               asio::as_tuple(asio::use_awaitable));
    boost::system::error_code ec = std::get<0>(r);
    std::size_t n = std::get<1>(r);
    // Just the abort from Close ends the loop here. On other errors neither branch below runs, and
    // the loop reads again.
    if (ec == asio::error::operation_aborted) break;
    // Counted here, released by AnswerUDP when it has its reply.
    if (!ec && state->InFlight.fetch_add(1) < kMaxQueriesInFlight) {
      runtime::Spawn(
          sock->get_executor(),
          AnswerUDP(state, sock, std::vector<std::uint8_t>(buf.data(), buf.data() + n), from),
          "dns server udp");
    } else if (!ec) {
      state->InFlight.fetch_sub(1);
    }
  }
}

}  // namespace

// TCP: one accept loop; each connection served on its own strand, one query at a time.
namespace {

// The open connections, shared with the tasks that serve them (they may end after the server).
struct TCPConns {
  std::mutex mu;
  // Weak pointers, so the map does not keep a finished connection alive; its serving task owns it.
  std::unordered_map<constant::Stream*, std::weak_ptr<constant::Stream>> open;
  // Set under mu before the listener closes. It tells AcceptLoop that a failed accept means
  // shutdown and not a passing error.
  bool closed = false;
};

}  // namespace

struct Server::TCP {
  std::shared_ptr<adapter::inbound::TcpListener> listener;
  std::future<void> acceptDone;
  std::shared_ptr<TCPConns> conns = std::make_shared<TCPConns>();

  void Close() {
    {
      std::lock_guard lock(conns->mu);
      conns->closed = true;
    }
    listener->Close();
    // Waits for the accept loop to leave, so that the list taken below is not added to afterwards.
    if (acceptDone.valid()) acceptDone.wait_for(kShutdownWait);
    // Collected under the lock but closed outside it: ServeConn takes the same lock when its
    // connection ends.
    std::vector<std::shared_ptr<constant::Stream>> open;
    {
      std::lock_guard lock(conns->mu);
      for (auto& [_, w] : conns->open)
        if (auto c = w.lock()) open.push_back(std::move(c));
    }
    for (auto& c : open) c->Close();  // safe from any thread
  }
};

namespace {

Task<Result<std::vector<std::uint8_t>>> AnswerStream(std::shared_ptr<ServeState> state,
                                                     std::span<const std::uint8_t> q) {
  auto reply = co_await ServeDNS(state, std::vector<std::uint8_t>(q.begin(), q.end()));
  // No reply becomes an error, which ends the connection; over UDP the same message is just
  // ignored.
  if (!reply) co_return Unexpected("dns server: bad message");
  co_return std::move(*reply);
}

Task<void> ServeConn(std::shared_ptr<ServeState> state, std::shared_ptr<TCPConns> tcp,
                     std::shared_ptr<constant::Stream> conn) {
  // A named function, not a temporary in the co_await: g++ 12 destroys such temporaries twice.
  component::resolver::DnsStreamAnswer answer = [state](std::span<const std::uint8_t> q) {
    // Plain function, not a coroutine: state is copied into the AnswerStream task and does not
    // hang on this lambda's lifetime.
    return AnswerStream(state, q);
  };
  co_await component::resolver::ServeDnsStream(*conn, TCPReadTimeout(), kMaxTCPMsg,
                                               std::move(answer));
  {
    std::lock_guard lock(tcp->mu);
    // Done while conn is still held, so the address used as the key cannot yet belong to a newer
    // connection.
    tcp->open.erase(conn.get());
  }
  state->TCPConns.fetch_sub(1);
}

Task<void> AcceptLoop(std::shared_ptr<ServeState> state, std::shared_ptr<TCPConns> tcp,
                      std::shared_ptr<adapter::inbound::TcpListener> l,
                      std::shared_ptr<std::promise<void>> done) {
  // Fulfils the promise on each way out of the loop, so that Close can wait for it.
  struct Done {
    std::shared_ptr<std::promise<void>> p;
    ~Done() { p->set_value(); }
  } signal{std::move(done)};
  while (true) {
    auto c = co_await l->Accept();
    if (!c) {
      {
        std::lock_guard lock(tcp->mu);
        if (tcp->closed) co_return;
      }
      // Out of descriptors, say: back off instead of spinning.
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    std::shared_ptr<constant::Stream> conn = std::move(*c);
    // The old value decides: 511 admits the 512th connection, 512 closes the next one and takes
    // its count back.
    if (state->TCPConns.fetch_add(1) >= kMaxTCPConns) {
      state->TCPConns.fetch_sub(1);
      conn->Close();
      continue;
    }
    {
      std::lock_guard lock(tcp->mu);
      // Checked again because an accept can complete just as Close sets the flag; without this the
      // connection could be added after Close took its list, and stay open.
      if (tcp->closed) {
        state->TCPConns.fetch_sub(1);
        conn->Close();
        co_return;
      }
      // Added before the task is spawned, so the erase in ServeConn cannot run first and leave a
      // dead entry.
      tcp->open.emplace(conn.get(), conn);
    }
    // Fetched in a statement of its own, because conn is moved from in the next one.
    auto ex = conn->GetExecutor();
    runtime::Spawn(ex, ServeConn(state, tcp, std::move(conn)), "dns server tcp");
  }
}

}  // namespace

Server::Server(handler h) : state_(std::make_shared<ServeState>()) { SetHandler(std::move(h)); }

Server::~Server() { Shutdown(); }

void Server::SetHandler(handler h) {
  state_->Handler.store(std::make_shared<const handler>(std::move(h)));
}

void Server::ServeUDP(std::unique_ptr<net::UdpConn> conn) {
  udpServer_ = std::make_unique<UDP>();
  int first = ::dup(conn->NativeHandle());
  conn.reset();  // the first reader holds its own descriptor of the socket
  if (first < 0) return;
  auto add = [&](int fd) {
    auto ex = runtime::ConnectionExecutor();
    auto sock = std::make_shared<udp::socket>(ex);
    // The address family is read from the socket itself, since assign needs the matching protocol.
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    boost::system::error_code ec;
    sock->assign(ss.ss_family == AF_INET6 ? udp::v6() : udp::v4(), fd, ec);
    // After a failed assign the descriptor still belongs to this function.
    if (ec) {
      ::close(fd);
      return false;
    }
    sock->non_blocking(true, ec);
    udpServer_->readers.push_back({ex, sock});
    runtime::Spawn(ex, UDPLoop(state_, sock), "dns server udp loop");
    return true;
  };
  // Without the first reader there is no readers[0] to take the address from.
  if (!add(first)) return;
  // One more socket per pool thread in the bound one's port-reuse group: the kernel spreads
  // the clients over them, and each datagram wakes one reader only.
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int fd0 = udpServer_->readers[0].sock->native_handle();
  if (::getsockname(fd0, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return;
  // Copied from the first socket so that the others accept the same address families.
  int v6only = 0;
  socklen_t optLen = sizeof v6only;
  if (ss.ss_family == AF_INET6) ::getsockopt(fd0, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, &optLen);
  int threads = std::max(1, runtime::Runtime::Default().Threads());
  // Starts at 1 because the first socket is already serving: four threads mean three more sockets.
  for (int i = 1; i < threads; ++i) {
    int fd = ::socket(ss.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    if (ss.ss_family == AF_INET6)
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
    if (!component::sockopt::RawConnReuseaddr(fd) ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
      ::close(fd);
      break;  // the first socket refused sharing its port: it serves alone
    }
    if (!add(fd)) break;
  }
}

void Server::ServeTCP(std::shared_ptr<adapter::inbound::TcpListener> l) {
  tcpServer_ = std::make_unique<TCP>();
  tcpServer_->listener = l;
  auto done = std::make_shared<std::promise<void>>();
  // The future is taken before the promise moves into the task. The loop gets conns and not the
  // TCP object, which may be gone before it ends.
  tcpServer_->acceptDone = done->get_future();
  runtime::Spawn(l->GetExecutor(), AcceptLoop(state_, tcpServer_->conns, l, std::move(done)),
                 "dns server accept");
}

// May be called again: both halves are reset, so a second call, such as the one from the
// destructor, finds nothing to close.
void Server::Shutdown() {
  if (tcpServer_) {
    tcpServer_->Close();
    tcpServer_.reset();
  }
  if (udpServer_) {
    udpServer_->Close();
    udpServer_.reset();
  }
}

namespace {

// Guards both server and address, and is held through the binds, so two re-applies run one after
// the other.
std::mutex serverMu;
std::unique_ptr<Server> server;
std::string address;

}  // namespace

void ReCreateServer(const std::string& addr, std::shared_ptr<Resolver> resolver,
                    std::shared_ptr<ResolverEnhancer> enhancer) {
  std::lock_guard lock(serverMu);
  // Nothing is closed here: open connections live on and get their next answers from the new
  // chain.
  if (server && addr == address && resolver) {
    server->SetHandler(NewHandler(std::move(resolver), std::move(enhancer)));
    return;
  }
  if (server) {
    server->Shutdown();
    server.reset();
  }
  // Cleared up front, so the early returns below leave the server recorded as stopped.
  address.clear();
  if (addr.empty()) return;
  auto hp = netip::SplitHostPort(addr);
  if (!hp) {
    log::Errorln("Start DNS server error: %s", hp.error().Message());
    return;
  }
  if (hp->second.empty() || hp->second == "0") return;
  address = addr;
  server = std::make_unique<Server>(NewHandler(std::move(resolver), std::move(enhancer)));
  auto ctx = context::Context::Background();

  // The two transports start independently: when one fails to bind, that is logged and the other
  // still serves.
  if (auto pc = adapter::inbound::ListenPacketContext(ctx, "udp", addr); !pc) {
    log::Errorln("Start DNS server(UDP) error: %s", pc.error().Message());
  } else {
    if (auto r = component::sockopt::RawConnReuseaddr((*pc)->NativeHandle()); !r)
      log::Warnln("Failed to Reuse UDP Address: %s", r.error().Message());
    log::Infoln("DNS server(UDP) listening at: %s", (*pc)->LocalAddr()->String());
    server->ServeUDP(std::move(*pc));
  }

  if (auto l = adapter::inbound::ListenContext(ctx, "tcp", addr); !l) {
    log::Errorln("Start DNS server(TCP) error: %s", l.error().Message());
  } else {
    log::Infoln("DNS server(TCP) listening at: %s", (*l)->Addr()->String());
    server->ServeTCP(std::move(*l));
  }
}

void SetTCPReadTimeout(std::chrono::nanoseconds t) { tcpReadTimeoutNs.store(t.count()); }

std::string ServerAddress() {
  std::lock_guard lock(serverMu);
  return address;
}

}  // namespace veyra::dns
