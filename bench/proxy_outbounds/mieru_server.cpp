// A bench-only mieru server on the engine's codec: user "bench", password "bench", SOCKS5
// CONNECT inside each session, relayed to the target. Prints its port, serves until killed.
//   veyra_mieru_bench_server
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>

#include "engine/common/net/async_mutex.h"
#include "engine/common/net/tcp_conn.h"
#include "engine/transport/mieru/codec.h"
#include "engine/transport/socks5/addr.h"

namespace {

using namespace veyra;
using namespace veyra::transport::mieru;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using constant::Task;

// Hands out `head` first, then reads `s`.
class Replay final : public constant::Stream {
 public:
  // Keeps a reference to `s`, which must outlive this object, but takes over the bytes of `head`.
  Replay(constant::Stream& s, std::vector<std::byte> head) : s_(s), head_(std::move(head)) {}
  constant::Executor GetExecutor() override { return s_.GetExecutor(); }
  Task<Result<std::size_t>> Read(std::span<std::byte> buf) override {
    // A read never joins the two sources: it returns what is left of `head`, even if that is less
    // than `buf` can take, and only a later read reaches the stream.
    if (off_ < head_.size()) {
      const std::size_t n = std::min(buf.size(), head_.size() - off_);
      std::memcpy(buf.data(), head_.data() + off_, n);
      off_ += n;
      co_return n;
    }
    co_return co_await s_.Read(buf);
  }
  Task<Result<std::size_t>> Write(std::span<const std::byte> d) override {
    co_return co_await s_.Write(d);
  }
  void Close() override { s_.Close(); }
  constant::Addr LocalAddr() const override { return s_.LocalAddr(); }
  constant::Addr RemoteAddr() const override { return s_.RemoteAddr(); }
  void SetReadDeadline(constant::Deadline t) override { s_.SetReadDeadline(t); }
  void SetWriteDeadline(constant::Deadline t) override { s_.SetWriteDeadline(t); }

 private:
  constant::Stream& s_;
  std::vector<std::byte> head_;
  std::size_t off_ = 0;
};

// One client connection, shared by Serve and the Pump of each session on it. Each holds a
// shared_ptr, so it lives until the last of them ends. `wmu` guards `w`, `seq` and `out`.
struct Conn {
  explicit Conn(tcp::socket s) : conn(std::move(s)), wmu(conn.GetExecutor()) {}
  net::TcpConn conn;
  net::AsyncMutex wmu;
  // Empty until Serve has found the key. Send uses it unchecked, so it must be set before the
  // first Send.
  std::optional<SegmentWriter> w;
  // The next sequence number for each session ID; a new ID starts at 0.
  std::map<std::uint32_t, std::uint32_t> seq;
  std::vector<std::byte> out;

  // Cuts `p` into segments of at most kMaxPayload and sends them in one write. The lock is held
  // from numbering to the end of the write, so segments of different sessions leave in the order
  // the writer made them. The loop tests at its end, so an empty payload still sends one segment,
  // as the open and close messages need.
  Task<bool> Send(std::uint8_t type, std::uint32_t sid, std::span<const std::byte> p) {
    co_await wmu.Lock();
    out.clear();
    do {
      const std::size_t n = std::min(p.size(), kMaxPayload);
      Metadata m;
      m.type = type;
      m.sessionID = sid;
      m.seq = seq[sid]++;
      w->Append(m, p.first(n), out);
      p = p.subspan(n);
    } while (!p.empty());
    auto r = co_await conn.Write(out);
    wmu.Unlock();
    co_return bool(r);
  }
};

// Carries bytes from the target to the client. The buffer holds kMaxPayload, so each read fits one
// segment. A failed read or send ends the loop, and the client is then told that the session
// closes.
Task<void> Pump(std::shared_ptr<Conn> c, std::shared_ptr<net::TcpConn> target, std::uint32_t sid) {
  std::vector<std::byte> buf(kMaxPayload);
  for (;;) {
    auto n = co_await target->Read(buf);
    if (!n) break;
    if (!co_await c->Send(dataServerToClient, sid, std::span(buf).first(*n))) break;
  }
  co_await c->Send(closeSessionRequest, sid, {});
}

Task<void> Serve(tcp::socket sock, std::shared_ptr<KeyCache> keys) {
  auto c = std::make_shared<Conn>(std::move(sock));
  // The nonce, the metadata and its tag are the least that shows whether a key fits.
  std::vector<std::byte> head(kNonceSize + kMetadataSize + kTagSize);
  if (!co_await transport::socks5::ReadFull(c->conn, head)) co_return;
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  std::optional<Key> key;
  // The key depends on the time, so the keys for a minute ago, now and a minute ahead are tried,
  // which allows for clocks that differ a little.
  for (auto t : {now - 60, now, now + 60}) {
    Key k = keys->For(t);
    // Each try works on a copy, because `head` must stay as received: Replay hands it to the
    // segment reader, which starts again from the first byte.
    auto copy = head;
    if (NewAead(k)->Open(std::span(copy).first(kNonceSize),
                         std::span(copy).subspan(kNonceSize))) {
      key = k;
      break;
    }
  }
  if (!key) co_return;
  c->w.emplace(NewAead(*key));
  SegmentReader r(NewAead(*key));
  Replay in(c->conn, std::move(head));
  struct Session {
    // Handshake bytes not yet used; once `target` is set, payloads go straight to it.
    std::vector<std::byte> buf;
    bool greeted = false;
    std::shared_ptr<net::TcpConn> target;
  };
  std::map<std::uint32_t, Session> sessions;
  auto ex = c->conn.GetExecutor();
  for (;;) {
    auto seg = co_await r.Read(in);
    if (!seg) break;
    const auto sid = seg->md.sessionID;
    if (seg->md.type == openSessionRequest) {
      // Creates the entry. There is no `continue` after the reply, so a payload carried by the
      // opening segment is handled below like any other.
      sessions[sid];
      co_await c->Send(openSessionResponse, sid, {});
    }
    auto it = sessions.find(sid);
    if (it == sessions.end()) continue;
    auto& s = it->second;
    if (seg->md.type == closeSessionRequest) {
      // Pump holds its own reference to the target, so erasing the session alone would not stop
      // it.
      if (s.target) s.target->Close();
      sessions.erase(it);
      co_await c->Send(closeSessionResponse, sid, {});
      continue;
    }
    if (s.target) {
      if (!co_await s.target->Write(seg->payload)) s.target->Close();
      continue;
    }
    // A request may arrive split over several segments, so the bytes are gathered before they are
    // parsed.
    s.buf.insert(s.buf.end(), seg->payload.begin(), seg->payload.end());
    // Greeting (5, 1, 0), then CONNECT to an IPv4 or a name.
    auto& b = s.buf;
    if (!s.greeted && b.size() >= 3 && b[0] == std::byte{5} && b[1] == std::byte{1}) {
      s.greeted = true;
      static const std::byte ok[2] = {std::byte{5}, std::byte{0}};
      co_await c->Send(dataServerToClient, sid, ok);
      b.erase(b.begin(), b.begin() + 3);
    }
    // The fifth byte is the length of a name, so nothing can be measured before it is there.
    if (!s.greeted || b.size() < 5) continue;
    std::string host;
    std::size_t n = 0;
    // Four bytes of header, four of address and two of port.
    if (b[3] == std::byte{1} && b.size() >= 10) {
      n = 10;
      host = std::to_string(int(b[4])) + "." + std::to_string(int(b[5])) + "." +
             std::to_string(int(b[6])) + "." + std::to_string(int(b[7]));
    } else if (b[3] == std::byte{3} && b.size() >= 7 + std::size_t(b[4])) {
      // Four bytes of header, one of length, the name and two of port: "localhost" has 9 letters,
      // so n is 16.
      n = 7 + std::size_t(b[4]);
      host.assign(reinterpret_cast<const char*>(&b[5]), std::size_t(b[4]));
    } else {
      // Nothing has been taken from the buffer, so the next segment adds to it and the request is
      // parsed again from its start.
      continue;
    }
    // The port is in network order: bytes 1 and 187 give 256 + 187 = 443.
    const int port = int(b[n - 2]) << 8 | int(b[n - 1]);
    if (host == "localhost") host = "127.0.0.1";
    tcp::socket t(ex);
    boost::system::error_code ec;
    t.connect(tcp::endpoint(asio::ip::make_address(host, ec), std::uint16_t(port)), ec);
    static const std::byte reply[10] = {std::byte{5}, {}, {}, std::byte{1}};
    co_await c->Send(dataServerToClient, sid, reply);
    if (ec) continue;
    s.target = std::make_shared<net::TcpConn>(std::move(t));
    // Bytes after the request already belong to the target, so only the request is removed and the
    // rest is passed on.
    b.erase(b.begin(), b.begin() + std::ptrdiff_t(n));
    if (!b.empty()) (void)co_await s.target->Write(b);
    // Started after the reply has been sent, so no data from the target can reach the client ahead
    // of it.
    asio::co_spawn(ex, Pump(c, s.target, sid), asio::detached);
  }
  for (auto& [id, s] : sessions)
    if (s.target) s.target->Close();
  c->conn.Close();
}

Task<void> Accept(tcp::acceptor& acc, std::shared_ptr<KeyCache> keys) {
  for (;;) {
    auto s = co_await acc.async_accept(asio::use_awaitable);
    // Taken first, because the order in which arguments are evaluated is not fixed and the socket
    // is moved in the same call.
    auto ex = s.get_executor();
    asio::co_spawn(ex, Serve(std::move(s), keys), asio::detached);
  }
}

}  // namespace

int main() {
  asio::io_context io(1);
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::printf("%d\n", int(acc.local_endpoint().port()));
  // Output to a pipe is buffered, so without the flush a waiting parent would not see the port.
  std::fflush(stdout);
  auto keys = std::make_shared<KeyCache>(HashPassword("bench", "bench"));
  asio::co_spawn(io, Accept(acc, keys), asio::detached);
  io.run();
}
