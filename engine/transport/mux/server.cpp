/*
 * Serves one multiplexed connection. A single loop reads frames, looks up the sub-connection by
 * session id and starts a TCP or UDP handler on its own task for each new one it accepts. Client
 * data reaches the handler through a pipe or a bounded datagram channel. Answers return through
 * WriteFrame, which the loop, the pumps and the packet connections share under one lock. The table
 * of sub-connections is local to the loop and needs no lock, while the stream and its write state
 * are reference-counted because those tasks can outlast the loop.
 */
#include "engine/transport/mux/server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>

#include "engine/common/net/async_mutex.h"
#include "engine/common/net/packet_conn.h"
#include "engine/common/net/pipe.h"
#include "engine/transport/mux/frame.h"
#include "engine/transport/uot/uot.h"

namespace veyra::transport::mux {

namespace {

namespace asio = boost::asio;
using constant::Task;

// The write side of the connection; out and broken are touched under lock only.
struct Shared {
  // The parameter hides the member and has been moved from by the time lock is built, hence
  // this->s. It relies on s being declared before lock.
  Shared(std::shared_ptr<constant::Stream> s) : s(std::move(s)), lock(this->s->GetExecutor()) {}
  std::shared_ptr<constant::Stream> s;
  net::AsyncMutex lock;
  std::vector<std::byte> out;
  bool broken = false;
};

// Writes one frame (metadata, then the data when `hasData`) under the lock.
Task<Result<void>> WriteFrame(std::shared_ptr<Shared> sh, Metadata m,
                              std::span<const std::byte> data, bool hasData) {
  // data is a view, so its owner must keep the bytes alive until this task completes.
  if (!co_await sh->lock.Lock()) co_return Unexpected(ErrCanceled());
  struct Unlock {
    net::AsyncMutex& m;
    ~Unlock() { m.Unlock(); }
  } unlock{sh->lock};
  // After a failed write part of a frame may have gone out, and anything sent later would be read
  // out of step. So one failure stops further frames for good.
  if (sh->broken) co_return Unexpected(ErrClosedPipe());
  sh->out.clear();
  // m is this call's own copy, so the bit does not show up in the caller's Metadata; PumpBack
  // depends on that when it reuses its m for End.
  if (hasData) m.Option |= kOptionData;
  AppendMetadata(sh->out, m);
  if (hasData) {
    // The length has 16 bits, so callers must keep data within 65,535 bytes: WriteTo checks this,
    // and PumpBack reads 16,384 at most. 300 bytes are written as 01 2c.
    sh->out.push_back(std::byte(data.size() >> 8));
    sh->out.push_back(std::byte(data.size() & 0xff));
    sh->out.insert(sh->out.end(), data.begin(), data.end());
  }
  auto w = co_await sh->s->Write(sh->out);
  if (!w) {
    sh->broken = true;
    co_return Unexpected(w.error());
  }
  co_return Result<void>{};
}

struct Datagram {
  std::vector<std::byte> data;
  socks5::Addr from;
};
using DatagramChannel =
    asio::experimental::concurrent_channel<void(boost::system::error_code, Datagram)>;

// A UDP sub-connection: datagrams the client sent come out of ReadFrom, answers go back as Keep
// frames naming their source.
class SubPacketConn final : public constant::PacketConn {
 public:
  SubPacketConn(std::shared_ptr<Shared> sh, std::uint16_t id, socks5::Addr dest,
                std::shared_ptr<DatagramChannel> ch)
      : sh_(std::move(sh)), id_(id), dest_(dest), ch_(std::move(ch)) {}
  ~SubPacketConn() override { Close(); }

  void AppendToChains(const constant::ProxyAdapter&) override {}
  const constant::Chain& Chains() const override { return chain_; }
  std::string RemoteDestination() const override { return {}; }
  constant::Executor GetExecutor() override { return sh_->s->GetExecutor(); }
  Task<Result<std::pair<std::size_t, constant::Addr>>> ReadFrom(std::span<std::byte> buf) override {
    auto r = co_await ch_->async_receive(asio::as_tuple(asio::use_awaitable));
    // Any channel error, such as the one after a close, is reported as end of input.
    if (std::get<0>(r)) co_return Unexpected(ErrEOF());
    auto& d = std::get<1>(r);
    // A datagram larger than buf is cut to fit and the remainder is lost.
    const std::size_t n = std::min(buf.size(), d.data.size());
    std::copy_n(d.data.begin(), n, buf.begin());
    co_return std::pair<std::size_t, constant::Addr>{n, uot::ToNetAddr(d.from)};
  }
  Task<Result<constant::WaitReadResult>> WaitReadFrom() override {
    co_return co_await net::WaitReadFromByReadFrom(*this);
  }
  Task<Result<std::size_t>> WriteTo(std::span<const std::byte> data,
                                    const constant::Addr& to) override {
    if (data.size() > kMaxFrameData) co_return Unexpected(Error::New("mux: packet too large"));
    Metadata m;
    m.SessionID = id_;
    m.Status = SessionStatus::Keep;
    m.Network = kNetworkUDP;
    // Without a usable source address the answer carries the original destination, which is what a
    // handler with a single peer wants.
    m.Target = to ? socks5::ParseAddrToSocksAddr(to) : dest_;
    if (m.Target.empty()) m.Target = dest_;
    auto w = co_await WriteFrame(sh_, m, data, true);
    if (!w) co_return Unexpected(w.error());
    co_return data.size();
  }
  void Close() override {
    // The exchange lets just the first call through, so an explicit Close followed by the
    // destructor sends one End frame.
    if (closed_.exchange(true)) return;
    ch_->close();
    Metadata m;
    m.SessionID = id_;
    m.Status = SessionStatus::End;
    // Close cannot wait, so the frame is sent by a task. That task holds its own references and
    // copies, and does not need this object to live on.
    asio::co_spawn(sh_->s->GetExecutor(), WriteFrame(sh_, m, {}, false), asio::detached);
  }
  constant::Addr LocalAddr() const override { return sh_->s->LocalAddr(); }
  void SetReadDeadline(constant::Deadline) override {}
  void SetWriteDeadline(constant::Deadline) override {}

 private:
  std::shared_ptr<Shared> sh_;
  std::uint16_t id_;
  socks5::Addr dest_;
  std::shared_ptr<DatagramChannel> ch_;
  std::atomic<bool> closed_{false};
  constant::Chain chain_;
};

// Exactly one of pipe and ch is set, chosen by udp. Both are shared with the task at the other
// side of the sub-connection.
struct Sub {
  bool udp = false;
  socks5::Addr dest;
  std::shared_ptr<constant::Stream> pipe;  // TCP: our end of the sub-connection's pipe
  std::shared_ptr<DatagramChannel> ch;     // UDP
};

// Copies what the handler writes on its end of the pipe into Keep frames, then sends End.
Task<void> PumpBack(std::shared_ptr<Shared> sh, std::shared_ptr<constant::Stream> pipe,
                    std::uint16_t id) {
  std::vector<std::byte> buf(16384);
  Metadata m;
  m.SessionID = id;
  m.Status = SessionStatus::Keep;
  for (;;) {
    auto n = co_await pipe->Read(buf);
    if (!n) break;
    auto w = co_await WriteFrame(sh, m, std::span(buf).first(*n), true);
    if (!w) break;
  }
  // Reached after a read or a write failure alike. On a broken connection WriteFrame just returns
  // an error, which is ignored.
  m.Status = SessionStatus::End;
  (void)co_await WriteFrame(sh, m, {}, false);
  pipe->Close();
}

// Closes whichever end exists but leaves the table entry to the caller.
void EndSub(Sub& sub) {
  if (sub.pipe) sub.pipe->Close();
  if (sub.ch) sub.ch->close();
}

}  // namespace

Task<Result<void>> Serve(constant::StreamPtr stream, ServerHandler handler) {
  auto sh = std::make_shared<Shared>(std::shared_ptr<constant::Stream>(std::move(stream)));
  auto ex = sh->s->GetExecutor();
  std::map<std::uint16_t, Sub> subs;
  // Holds the largest length 16 bits can express, so any announced payload fits. It is reused for
  // each frame: a payload must be copied or fully written before the next read.
  std::vector<std::byte> data(kMaxFrameData);
  std::array<std::byte, kMaxMetadata> meta;
  Result<void> result;
  for (;;) {
    std::array<std::byte, 2> len;
    if (auto r = co_await socks5::ReadFull(*sh->s, len); !r) {
      // A connection that ends while a new frame's length is awaited is a normal finish. Once that
      // length has been read, a failed read is returned as an error.
      if (!IsClosedOrEOF(r.error())) result = Unexpected(r.error());
      break;
    }
    const std::size_t n =
        (std::to_integer<std::size_t>(len[0]) << 8) | std::to_integer<std::size_t>(len[1]);
    if (n < kMinMetadata || n > kMaxMetadata) {
      result = Unexpected(Error::New("invalid metalen"));
      break;
    }
    if (auto r = co_await socks5::ReadFull(*sh->s, std::span(meta).first(n)); !r) {
      result = Unexpected(r.error());
      break;
    }
    auto m = ParseMetadata(std::span(meta).first(n));
    if (!m) {
      result = Unexpected(m.error());
      break;
    }
    std::span<std::byte> payload;
    // The payload is read before the status is examined, so frames that are ignored below still
    // leave the stream at the start of the next one.
    if ((m->Option & kOptionData) != 0) {
      if (auto r = co_await socks5::ReadFull(*sh->s, len); !r) {
        result = Unexpected(r.error());
        break;
      }
      const std::size_t dn =
          (std::to_integer<std::size_t>(len[0]) << 8) | std::to_integer<std::size_t>(len[1]);
      payload = std::span(data).first(dn);
      if (auto r = co_await socks5::ReadFull(*sh->s, payload); !r) {
        result = Unexpected(r.error());
        break;
      }
    }
    const std::uint16_t id = m->SessionID;
    if (m->Status == SessionStatus::KeepAlive) continue;
    if (m->Status == SessionStatus::New) {
      // A New frame for an id in use, or one without a destination, is dropped along with its
      // payload; the existing sub-connection carries on.
      if (subs.count(id) != 0 || m->Network == 0) continue;
      // At the limit the client gets an End for this id and no handler is started.
      if (subs.size() >= kMaxSubConnections) {
        Metadata end;
        end.SessionID = id;
        end.Status = SessionStatus::End;
        (void)co_await WriteFrame(sh, end, {}, false);
        continue;
      }
      Sub sub;
      sub.dest = m->Target;
      sub.udp = m->Network == kNetworkUDP;
      if (sub.udp) {
        // The loop puts datagrams in and SubPacketConn takes them out; up to 64 may wait.
        sub.ch = std::make_shared<DatagramChannel>(ex, 64);
        auto pc = std::make_shared<SubPacketConn>(sh, id, sub.dest, sub.ch);
        asio::co_spawn(ex, handler.UDP(pc, sub.dest), asio::detached);
      } else {
        // The handler gets one end of the pipe. Ours is used by two tasks: this loop writes client
        // data into it, and PumpBack reads the answers from it.
        auto [ours, theirs] = net::Pipe(ex);
        sub.pipe = std::shared_ptr<constant::Stream>(std::move(ours));
        asio::co_spawn(ex, PumpBack(sh, sub.pipe, id), asio::detached);
        asio::co_spawn(ex, handler.TCP(std::move(theirs), sub.dest), asio::detached);
      }
      subs.emplace(id, std::move(sub));
    }
    // A New frame comes through here as well, so data it carries is delivered at once. Frames for
    // unknown ids, such as late ones after an End, are skipped.
    auto it = subs.find(id);
    if (it == subs.end()) continue;
    Sub& sub = it->second;
    if (!payload.empty()) {
      if (sub.udp) {
        Datagram d;
        d.data.assign(payload.begin(), payload.end());
        // A Keep frame may name its own address; otherwise the sub-connection's destination is
        // used.
        d.from = m->Network != 0 && !m->Target.empty() ? m->Target : sub.dest;
        // A full queue drops the datagram, as a socket would.
        sub.ch->try_send(boost::system::error_code(), std::move(d));
      } else {
        // One slow sub-connection holds up the stream: the pipe keeps nothing.
        auto w = co_await sub.pipe->Write(payload);
        // The handler's side no longer takes data, so the id is freed. The continue matters: the
        // End check below would use the erased entry.
        if (!w) {
          EndSub(sub);
          subs.erase(it);
          continue;
        }
      }
    }
    // Handled after the payload, so data in an End frame still arrives. For TCP just the client's
    // direction is closed: PumpBack holds the pipe too and can go on sending the answer.
    if (m->Status == SessionStatus::End) {
      if (sub.pipe) (void)sub.pipe->CloseWrite();
      if (sub.ch) sub.ch->close();
      subs.erase(it);
    }
  }
  // Every way out of the loop leads here, so the remaining sub-connections are closed before the
  // connection itself.
  for (auto& [id, sub] : subs) EndSub(sub);
  sh->s->Close();
  co_return result;
}

}  // namespace veyra::transport::mux
