/*
 * Carries many streams over one connection as frames. Run starts a session: a client queues its
 * settings and leaves the receive loop running in the background, while a server runs that loop
 * until it ends. Outgoing frames go from writeFrame through writeConn, which moves to the
 * connection's executor, to writeConnLocked, which buffers, pads and writes under connLock_.
 * Incoming frames are handed by recvLoop to the streams in streams_, guarded by streamLock_. A
 * failed write or the end of the loop leads to Close, which takes effect once.
 */
#include "engine/transport/anytls/session/session.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>

#include "engine/common/pool/allocator.h"
#include "engine/common/runtime/runtime.h"
#include "engine/common/utils/hash.h"
#include "engine/constant/types.h"
#include "engine/log/log.h"
#include "engine/transport/anytls/session/frame.h"
#include "engine/transport/anytls/session/stream.h"
#include "engine/transport/anytls/util/string_map.h"
#include "engine/transport/socks5/addr.h"

namespace veyra::transport::anytls::session {

namespace asio = boost::asio;
using constant::Task;

namespace {

std::span<const std::byte> AsBytes(std::string_view s) {
  return std::as_bytes(std::span(s.data(), s.size()));
}

// ep must not be null, since rethrowing a null exception_ptr is undefined; the callers test it
// first.
void LogBug(std::exception_ptr ep) {
  std::string what;
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown exception";
  }
  // No portable stack trace to add.
  log::Errorln("[BUG] %v %s", what, std::string());
}

// A background task that logs what escapes it instead of ending the process.
Task<void> Guarded(Task<void> t) {
  std::exception_ptr ep;
  try {
    co_await std::move(t);
  } catch (...) {
    ep = std::current_exception();
  }
  if (ep) LogBug(ep);
}

Task<void> CloseLater(std::shared_ptr<Session> s) {
  (void)s->Close();
  co_return;
}

}  // namespace

std::shared_ptr<Session> Session::NewClientSession(constant::StreamPtr conn,
                                                   std::shared_ptr<padding::Holder> padding,
                                                   std::uint64_t seq,
                                                   std::function<void()> dieHook) {
  auto s = std::make_shared<Session>(std::move(conn), std::move(padding), true);
  s->seq_ = seq;
  s->dieHook_ = std::move(dieHook);
  return s;
}

std::shared_ptr<Session> Session::NewServerSession(constant::StreamPtr conn,
                                                   NewStreamHandler onNewStream,
                                                   std::shared_ptr<padding::Holder> padding) {
  auto s = std::make_shared<Session>(std::move(conn), std::move(padding), false);
  s->onNewStream_ = std::move(onNewStream);
  return s;
}

Session::Session(constant::StreamPtr conn, std::shared_ptr<padding::Holder> padding, bool isClient)
    : conn_(std::move(conn)),
      ex_(conn_->GetExecutor()),
      connLock_(ex_),
      padding_(std::move(padding)),
      isClient_(isClient),
      sendPadding_(isClient) {}

Session::~Session() = default;

Task<void> Session::Run() {
  if (!isClient_) {
    co_await recvLoopTask(shared_from_this());
    co_return;
  }
  // Set before the settings are written, so that they stay in buffer_ and leave joined with the
  // first stream's SYN and the frame after it.
  buffering_.Store(true);
  util::StringMap settings{
      {"v", "1"},
      {"client", "ravlin/" + std::string(constant::EngineVersion)},
      {"padding-md5", padding_->Load()->Md5},
  };
  (void)co_await writeFrame(cmdSettings, 0, AsBytes(util::ToBytes(settings)));
  runtime::Spawn(ex_, recvLoopTask(shared_from_this()), "anytls session");
}

Task<Result<std::shared_ptr<Stream>>> Session::OpenStream(std::function<void()> dieHook) {
  if (IsClosed()) co_return Unexpected(ErrClosedPipe());
  std::uint32_t sid = streamId_.Add(1);
  auto s = std::make_shared<Stream>(sid, shared_from_this());
  if (dieHook) s->SetDieHook(std::move(dieHook));
  if (auto w = co_await writeFrame(cmdSYN, sid, {}); !w) co_return Unexpected(w.error());
  // The first SYN was only buffered; the next frame written takes the settings and the SYN along.
  // For later streams the flag is already false and their SYN is not held back.
  buffering_.Store(false);
  {
    std::unique_lock lock(streamLock_);
    // Close sets die_ before it takes streamLock_, so either this check sees it or Close finds the
    // stream in the map. Without the check a stream could be added after the map was emptied and
    // miss its sessionClose.
    if (IsClosed()) co_return Unexpected(ErrClosedPipe());
    streams_[sid] = s;
  }
  co_return s;
}

Result<void> Session::Close() {
  // The exchange lets one caller through; later ones get ErrClosedPipe() and change nothing, so
  // connWrite and recvLoopTask may both call this.
  if (die_.exchange(true)) return Unexpected(ErrClosedPipe());
  auto self = shared_from_this();
  if (auto hook = std::move(dieHook_)) {
    dieHook_ = nullptr;
    hook();
  }
  std::map<std::uint32_t, std::shared_ptr<Stream>> gone;
  {
    std::unique_lock lock(streamLock_);
    // Runs with streamLock_ held, so sessionClose must not take that lock, as streamClosed does.
    for (auto& [id, s] : streams_) s->sessionClose();
    // The streams hold the session: letting go of them breaks the cycle.
    gone.swap(streams_);
  }
  // The connection is closed where it runs.
  asio::dispatch(ex_, [self] { self->conn_->Close(); });
  return {};
}

Task<Result<std::size_t>> Session::writeFrame(std::uint8_t cmd, std::uint32_t sid,
                                              std::span<const std::byte> data) {
  // A longer scheme or message would wrap the 16-bit length and break the framing.
  if (data.size() > kMaxFrameData)
    co_return Unexpected("anytls: frame data longer than 65535 bytes");
  // Header and data share one buffer, so a frame reaches writeConnLocked whole and frames of
  // different tasks cannot mix.
  auto buf = pool::Get(static_cast<std::int64_t>(kHeaderOverHeadSize + data.size()));
  PutHeader(buf.data(), cmd, sid, static_cast<std::uint16_t>(data.size()));
  if (!data.empty()) std::memcpy(buf.data() + kHeaderOverHeadSize, data.data(), data.size());
  auto w = co_await writeConn(buf.Span());
  if (!w) co_return Unexpected(w.error());
  co_return data.size();
}

Task<Result<std::size_t>> Session::writeConn(std::span<const std::byte> b) {
  // The connection is written on its own executor, whoever writes the frame.
  auto here = co_await asio::this_coro::executor;
  Result<std::size_t> r;
  if (here == ex_)
    r = co_await writeConnLocked(b);
  else
    r = co_await asio::co_spawn(ex_, writeConnLocked(b), asio::use_awaitable);
  co_return r;
}

Task<Result<void>> Session::connWrite(std::span<const std::byte> b) {
  auto w = co_await conn_->Write(b);
  if (w) co_return Result<void>{};
  // A connection write that failed may have left part of a frame: nothing after it would
  // frame right.
  (void)Close();
  co_return Unexpected(w.error());
}

Task<Result<std::size_t>> Session::writeConnLocked(std::span<const std::byte> b) {
  // Held for the whole write, padding included: buffer_ and sendPadding_ change under it, and
  // another frame sent between two pieces would land inside this one.
  if (!co_await connLock_.Lock()) co_return Unexpected(ErrCanceled());
  struct Unlock {
    net::AsyncMutex& m;
    ~Unlock() { m.Unlock(); }
  } unlock{connLock_};

  if (buffering_.Load()) {
    buffer_.insert(buffer_.end(), b.begin(), b.end());
    co_return b.size();
  }
  pool::Bytes joined;
  // Buffered frames go first, to keep their order. With 60 bytes buffered and a 7-byte frame, 67
  // bytes go on as one block.
  if (!buffer_.empty()) {
    joined = pool::Get(static_cast<std::int64_t>(buffer_.size() + b.size()));
    std::memcpy(joined.data(), buffer_.data(), buffer_.size());
    if (!b.empty()) std::memcpy(joined.data() + buffer_.size(), b.data(), b.size());
    buffer_ = {};
    b = joined.Span();
  }

  if (sendPadding_) {
    std::uint32_t pkt = pktCounter_.Add(1);
    // Loaded once, so Stop and the sizes come from one scheme even if recvLoop installs another
    // meanwhile.
    auto pad = padding_->Load();
    if (pkt < pad->Stop) {
      std::size_t n = 0;
      // Each size shapes one write. With sizes 100 and 100 and 150 bytes of data, the first write
      // takes 100 bytes; the second holds the other 50, a 7-byte waste header and 43 zero bytes.
      for (std::int64_t size : pad->GenerateRecordPayloadSizes(pkt, rand_)) {
        const std::size_t r = b.size();
        // A check mark writes nothing: it ends the padding when the data is used up, otherwise the
        // next size applies.
        if (size == padding::kCheckMark) {
          if (r == 0) break;
          continue;
        }
        // A scheme may ask for any size; a record (and a waste frame's length) holds 65,535.
        const std::size_t l = static_cast<std::size_t>(
            std::clamp<std::int64_t>(size, 1, static_cast<std::int64_t>(kMaxFrameData)));
        if (r > l) {
          if (auto w = co_await connWrite(b.first(l)); !w) co_return Unexpected(w.error());
          n += l;
          b = b.subspan(l);
        } else if (r > 0) {
          // A waste frame here needs its 7-byte header and at least 1 byte. With l = 100, 92 bytes
          // left get a 1-byte waste frame, while 93 to 100 go out as they are.
          if (l > r + kHeaderOverHeadSize) {
            // The rest of the data and a waste frame fill the record exactly.
            std::size_t p = l - r - kHeaderOverHeadSize;
            auto rec = pool::Get(static_cast<std::int64_t>(l));
            std::memcpy(rec.data(), b.data(), r);
            PutHeader(rec.data() + r, cmdWaste, 0, static_cast<std::uint16_t>(p));
            std::memset(rec.data() + r + kHeaderOverHeadSize, 0, p);
            if (auto w = co_await connWrite(rec.Span()); !w) co_return Unexpected(w.error());
          } else if (auto w = co_await connWrite(b); !w) {
            co_return Unexpected(w.error());
          }
          n += r;
          b = {};
        } else {
          // No data is left: the size counts only the waste frame's data, so the write is 7 bytes
          // longer than l.
          auto rec = pool::Get(static_cast<std::int64_t>(l + kHeaderOverHeadSize));
          PutHeader(rec.data(), cmdWaste, 0, static_cast<std::uint16_t>(l));
          std::memset(rec.data() + kHeaderOverHeadSize, 0, l);
          if (auto w = co_await connWrite(rec.Span()); !w) co_return Unexpected(w.error());
        }
      }
      if (!b.empty()) {
        if (auto w = co_await connWrite(b); !w) co_return Unexpected(w.error());
        n += b.size();
      }
      co_return n;
    }
    // A scheme with a larger Stop that arrives after this point does not bring the padding back.
    sendPadding_ = false;
  }
  if (auto w = co_await connWrite(b); !w) co_return Unexpected(w.error());
  co_return b.size();
}

Task<Result<void>> Session::streamClosed(std::uint32_t sid) {
  auto w = co_await writeFrame(cmdFIN, sid, {});
  {
    // Erased even when the FIN could not be written, so the map does not keep a stream that has
    // closed.
    std::unique_lock lock(streamLock_);
    streams_.erase(sid);
  }
  if (!w) co_return Unexpected(w.error());
  co_return Result<void>{};
}

Task<void> Session::recvLoopTask(std::shared_ptr<Session> self) {
  std::exception_ptr ep;
  try {
    (void)co_await self->recvLoop();
  } catch (...) {
    ep = std::current_exception();
  }
  // The session does not outlast its receive loop: an error, an alert and an exception all end in
  // Close.
  if (ep) LogBug(ep);
  (void)self->Close();
}

Task<Result<void>> Session::recvLoop() {
  bool receivedSettings = false;
  rawHeader hdr;
  auto self = shared_from_this();
  for (;;) {
    if (IsClosed()) co_return Unexpected(ErrClosedPipe());
    if (auto r = co_await socks5::ReadFull(*conn_, hdr.b); !r) co_return Unexpected(r.error());
    const std::uint32_t sid = hdr.StreamID();
    const std::size_t len = hdr.Length();
    switch (hdr.Cmd()) {
      case cmdWaste:
        if (len) {
          auto buf = pool::Get(static_cast<std::int64_t>(len));
          if (auto r = co_await socks5::ReadFull(*conn_, buf.Span()); !r)
            co_return Unexpected(r.error());
        }
        break;
      case cmdSYN: {
        if (!isClient_ && !receivedSettings) {
          (void)co_await writeFrame(cmdAlert, 0, AsBytes("client did not send its settings"));
          co_return Result<void>{};
        }
        std::shared_ptr<Stream> fresh;
        {
          std::unique_lock lock(streamLock_);
          // A SYN for an id already in the map is ignored, so the running stream stays in place.
          if (!streams_.contains(sid)) {
            fresh = std::make_shared<Stream>(sid, self);
            streams_[sid] = fresh;
          }
        }
        if (fresh) {
          // The handler runs as its own task: the loop must go on reading, since the stream's data
          // arrives through it.
          if (onNewStream_)
            runtime::Spawn(ex_, Guarded(onNewStream_(fresh)), "anytls stream handler");
          else  // a client never gets streams from its server
            runtime::Spawn(ex_, CloseLater(self), "anytls session close");
        }
        break;
      }
      case cmdPSH:
        if (len) {
          auto buf = pool::Get(static_cast<std::int64_t>(len));
          if (auto r = co_await socks5::ReadFull(*conn_, buf.Span()); !r)
            co_return Unexpected(r.error());
          // The pointer is copied out and the lock released before the write, which can last as
          // long as the reader is slow; holding streamLock_ would block streamClosed. Until the
          // write returns, the loop reads no frame for any stream. Data for an unknown id is
          // dropped.
          std::shared_ptr<Stream> s;
          {
            std::shared_lock lock(streamLock_);
            if (auto it = streams_.find(sid); it != streams_.end()) s = it->second;
          }
          // Returns when the reader took it all or the stream closed.
          if (s) (void)co_await s->pipeW_.Write(buf.Span());
        }
        break;
      case cmdFIN: {
        std::shared_ptr<Stream> s;
        {
          std::shared_lock lock(streamLock_);
          if (auto it = streams_.find(sid); it != streams_.end()) s = it->second;
        }
        if (s) (void)co_await s->CloseStream();
        break;
      }
      case cmdSettings: {
        std::string data(len, '\0');
        if (len) {
          if (auto r = co_await socks5::ReadFull(*conn_, std::as_writable_bytes(std::span(data)));
              !r)
            co_return Unexpected(r.error());
        }
        if (!isClient_) {
          auto m = util::StringMapFromBytes(data);
          auto pad = padding_->Load();
          auto it = m.find("padding-md5");
          // A missing entry compares as an empty string. On a mismatch the server sends its own
          // scheme, which the client tries to install under cmdUpdatePaddingScheme.
          if ((it == m.end() ? std::string() : it->second) != pad->Md5) {
            if (auto w = co_await writeFrame(cmdUpdatePaddingScheme, 0, AsBytes(pad->RawScheme));
                !w)
              co_return Unexpected(w.error());
          }
        }
        receivedSettings = true;
        break;
      }
      case cmdAlert: {
        // An empty alert is ignored; one with a message ends the loop, and with it the session, on
        // either side.
        if (!len) break;
        std::string msg(len, '\0');
        if (auto r = co_await socks5::ReadFull(*conn_, std::as_writable_bytes(std::span(msg))); !r)
          co_return Unexpected(r.error());
        if (isClient_) log::Errorln("[Alert from server] %s", msg);
        co_return Result<void>{};
      }
      case cmdUpdatePaddingScheme: {
        if (!len) break;
        std::string raw(len, '\0');
        if (auto r = co_await socks5::ReadFull(*conn_, std::as_writable_bytes(std::span(raw))); !r)
          co_return Unexpected(r.error());
        // A server reads the scheme too, to stay in step with the frames, but does not apply it.
        if (isClient_) {
          std::string md5 = utils::MD5Hex(raw);
          if (padding::UpdatePaddingScheme(raw, *padding_))
            log::Infoln("[Update padding succeed] %s\n", md5);
          else
            log::Warnln("[Update padding failed] %s\n", md5);
        }
        break;
      }
      default:  // later versions' commands carry nothing here
        break;
    }
  }
}

}  // namespace veyra::transport::anytls::session
