/*
 * Carries many streams over few connections. A dial goes through OpenStream: Pick takes a place on
 * an existing connection or has Connect open one, then a session stream is opened and the request
 * written. The dial returns without waiting for the server's answer, which the first Read of the
 * stream consumes. The connection list is guarded by mu_, while dialLock_ lets one Pick run at a
 * time; each connection's load counts the places taken and drops when a stream is destroyed.
 */
#include "engine/transport/multiplex/client.h"

#include <algorithm>
#include <atomic>

#include "engine/common/net/packet_conn.h"
#include "engine/common/runtime/runtime.h"
#include "engine/log/log.h"
#include "engine/transport/multiplex/brutal.h"
#include "engine/transport/multiplex/padding.h"
#include "engine/transport/uot/uot.h"

namespace veyra::transport::multiplex {

using constant::Deadline;
using constant::StreamPtr;

// Shared by the client's list and the streams on it, so a connection already removed from the list
// lives on until its last stream is gone.
struct Client::Conn {
  std::unique_ptr<ClientSession> session;
  // Atomic because streams lower it from their destructor without holding mu_.
  std::atomic<int> load{0};  // streams opened and not yet closed, plus those being opened
};

namespace {

constexpr auto kDialTimeout = std::chrono::seconds(5);

// A client stream: the server's answer is read before the first byte of data. It keeps its
// connection (and so its session) alive and counts itself off the connection's load.
class MuxStream final : public constant::Stream {
 public:
  MuxStream(StreamPtr s, std::shared_ptr<Client::Conn> c) : s_(std::move(s)), c_(std::move(c)) {}
  ~MuxStream() override {
    s_->Close();
    // The place is given back on destruction, not on Close(), so a closed stream that is still
    // held counts toward the load.
    c_->load.fetch_sub(1);
  }
  constant::Executor GetExecutor() override { return s_->GetExecutor(); }
  Task<Result<std::size_t>> Read(std::span<std::byte> buf) override {
    if (!answered_) {
      auto a = co_await ReadAnswer(*s_);
      if (!a) {
        // A time-out loses nothing: the answer is read again on the next call.
        if (a.error().Is(ErrTimeout())) co_return Unexpected(a.error());
        // Kept for good: later reads return the same error instead of taking further bytes for an
        // answer.
        refused_ = a.error();
      }
      answered_ = true;
    }
    if (!refused_.IsNil()) co_return Unexpected(refused_);
    co_return co_await s_->Read(buf);
  }
  Task<Result<std::size_t>> Write(std::span<const std::byte> data) override {
    return s_->Write(data);
  }
  Result<void> CloseWrite() override { return s_->CloseWrite(); }
  void Close() override { s_->Close(); }
  constant::Addr LocalAddr() const override { return s_->LocalAddr(); }
  constant::Addr RemoteAddr() const override { return s_->RemoteAddr(); }
  void SetReadDeadline(Deadline t) override { s_->SetReadDeadline(t); }
  void SetWriteDeadline(Deadline t) override { s_->SetWriteDeadline(t); }

 private:
  StreamPtr s_;
  std::shared_ptr<Client::Conn> c_;
  bool answered_ = false;
  Error refused_;
};

socks5::Addr MuxDestination() { return socks5::ParseAddr(std::string(kMuxFqdn) + ":0"); }

}  // namespace

Result<std::shared_ptr<Client>> Client::New(ClientOptions o) {
  auto p = ParseProtocol(o.Protocol);
  if (!p) return Unexpected(p.error());
  // With no limit given, a connection is filled to 8 streams before another is opened.
  if (o.MaxConnections == 0 && o.MaxStreams == 0) o.MinStreams = 8;
  // With a fixed rate all streams share one connection; it overrides a larger configured number.
  if (o.Brutal.Enabled) o.MaxConnections = 1;
  return std::shared_ptr<Client>(new Client(std::move(o), *p));
}

Client::Client(ClientOptions o, Protocol p)
    : o_(std::move(o)), proto_(p), dialLock_(runtime::DefaultExecutor()) {}

Client::~Client() { Reset(); }

void Client::Reset() {
  std::vector<std::shared_ptr<Conn>> all;
  {
    std::lock_guard lock(mu_);
    // Swapped out under the lock and closed after it, so mu_ is not held during Close(). The
    // client stays usable: the next dial finds an empty list and connects anew.
    all.swap(conns_);
  }
  for (auto& c : all) c->session->Close();
}

std::size_t Client::NumConnections() {
  std::lock_guard lock(mu_);
  std::erase_if(conns_, [](const auto& c) { return c->session->IsClosed(); });
  return conns_.size();
}

Task<Result<std::shared_ptr<Client::Conn>>> Client::Pick(context::Context ctx) {
  // Opening is serialised, so parallel dials share the connection the first of them opens.
  if (!co_await dialLock_.Lock()) co_return Unexpected(ErrCanceled());
  // Releases the dial lock on every way out, including the errors after a failed Connect.
  struct Unlock {
    net::AsyncMutex& m;
    ~Unlock() { m.Unlock(); }
  } unlock{dialLock_};
  std::shared_ptr<Conn> best;
  std::size_t count = 0;
  {
    std::lock_guard lock(mu_);
    std::erase_if(conns_, [](const auto& c) { return c->session->IsClosed(); });
    count = conns_.size();
    for (auto& c : conns_) {
      const int load = c->load.load();
      // Connections at the stream limit are passed over; if that leaves none and the connection
      // limit is reached too, the dial fails below.
      if (o_.MaxStreams > 0 && load >= o_.MaxStreams) continue;
      if (!best || load < best->load.load()) best = c;
    }
    // Below the threshold the least loaded connection is reused, at or above it a new one is
    // opened unless the limit is reached. With MinStreams 4 and MaxConnections 2, loads of 4 and 5
    // give the one with 4. With just MaxConnections set the threshold is 0, so connections are
    // opened up to the limit before any is shared.
    const int threshold = o_.MinStreams > 0 ? o_.MinStreams : o_.MaxStreams;
    const bool full = o_.MaxConnections > 0 && count >= std::size_t(o_.MaxConnections);
    if (best && (best->load.load() < threshold || full)) {
      best->load.fetch_add(1);
      co_return best;
    }
    if (full) co_return Unexpected(Error::New("mux: too many streams"));
  }
  auto c = co_await Connect(ctx);
  if (!c) co_return Unexpected(c.error());
  (*c)->load.fetch_add(1);
  // Taken anew because mu_, a thread mutex, must not be held across the co_await of Connect.
  std::lock_guard lock(mu_);
  conns_.push_back(*c);
  co_return *c;
}

Task<Result<std::shared_ptr<Client::Conn>>> Client::Connect(context::Context ctx) {
  auto [dctx, cancel] = context::WithTimeout(ctx, kDialTimeout);
  auto raw = co_await o_.Dial(dctx);
  cancel();
  if (!raw) co_return Unexpected(raw.error());
  StreamPtr conn = std::move(*raw);
  // Looked up before the stream is wrapped and moved into the session, after which `conn` no
  // longer leads to it.
  const int fd = o_.Brutal.Enabled ? SocketUnder(*conn) : -1;
  // Written before the padding layer is put on, so the preface itself goes out unpadded and can
  // tell the server whether padding follows.
  auto preface = EncodePreface({o_.Padding, proto_});
  if (auto w = co_await conn->Write(preface); !w) {
    conn->Close();
    co_return Unexpected(w.error());
  }
  if (o_.Padding) conn = std::make_unique<PaddingConn>(std::move(conn));
  auto c = std::make_shared<Conn>();
  c->session = NewClientSession(proto_, std::move(conn));
  if (!o_.Brutal.Enabled) co_return c;

  // The rate exchange: our receive rate out, the server's back.
  auto s = co_await c->session->Open();
  if (!s) co_return Unexpected(s.error());
  auto req = EncodeRequest({kFlagRateExchange, MuxDestination()});
  auto rate = EncodeRate(o_.Brutal.ReceiveBPS);
  req.insert(req.end(), rate.begin(), rate.end());
  if (auto w = co_await (*s)->Write(req); !w) co_return Unexpected(w.error());
  auto a = co_await ReadAnswer(**s);
  if (!a) {
    // A refusal on a live connection costs just the fixed rate, and the connection is still used;
    // a closed one is reported as a failed dial.
    if (!IsClosedOrEOF(a.error()))
      log::Warnln("mux: brutal rate exchange refused: %s", a.error().String());
    else
      co_return Unexpected(a.error());
  } else {
    auto peer = co_await ReadRate(**s);
    if (!peer) co_return Unexpected(peer.error());
    // The lower of the two rates wins, and 0 means none was given: own 100 and peer 40 give 40,
    // own 0 and peer 40 give 40, own 100 and peer 0 give 100. With both 0 the controller is left
    // alone.
    std::uint64_t send = o_.Brutal.SendBPS;
    if (*peer > 0 && (send == 0 || *peer < send)) send = *peer;
    if (fd >= 0 && send > 0) SetBrutal(fd, send);
  }
  (*s)->Close();
  co_return c;
}

Task<Result<StreamPtr>> Client::OpenStream(context::Context ctx, std::uint8_t flags,
                                           socks5::Addr dest) {
  auto c = co_await Pick(ctx);
  if (!c) co_return Unexpected(c.error());
  auto s = co_await (*c)->session->Open();
  if (!s) {
    (*c)->load.fetch_sub(1);
    co_return Unexpected(s.error());
  }
  // From here the MuxStream owns the place Pick took, so a failed write below needs no fetch_sub:
  // destroying the stream closes it and lowers the load. Before this point the place must be
  // returned by hand.
  auto stream = std::make_unique<MuxStream>(std::move(*s), *c);
  if (auto w = co_await stream->Write(EncodeRequest({flags, dest})); !w)
    co_return Unexpected(w.error());
  co_return StreamPtr(std::move(stream));
}

Task<Result<StreamPtr>> Client::DialTCP(context::Context ctx, socks5::Addr dest) {
  return OpenStream(std::move(ctx), 0, dest);
}

Task<Result<constant::PacketConnPtr>> Client::ListenPacket(context::Context ctx,
                                                           socks5::Addr dest) {
  auto s = co_await OpenStream(std::move(ctx), kFlagUDP, dest);
  if (!s) co_return Unexpected(s.error());
  co_return constant::PacketConnPtr(std::make_unique<uot::Conn>(std::move(*s), false));
}

}  // namespace veyra::transport::multiplex
