#include "engine/common/net/relay.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/container/small_vector.hpp>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

#include "engine/common/net/pipe.h"
#include "engine/common/net/tcp_conn.h"
#include "engine/common/net/wrapper.h"
#include "engine/common/pool/allocator.h"
#include "engine/constant/adapters.h"

namespace veyra::net {

namespace {

constexpr std::size_t kCopyBuffer = 32768;
constexpr std::size_t kIdleBuffer = 2048;
constexpr int kPipeSize = 1 << 20;
constexpr ssize_t kDefaultPipe = 65536;
constexpr std::size_t kSpliceAfter = 16384;

Error Errno() { return Error::FromCode(std::error_code(errno, std::system_category())); }

// Splice pipes are shared by all relays: a direction holds one only while bytes flow and gives
// it back when its source runs dry, so idle tunnels hold none and bulk ones do not double the
// descriptors they need. At most `limit` pairs exist at once; each thread keeps a few spare
// ones, so taking and giving back needs no lock.
struct PipePair {
  int fd[2] = {-1, -1};
  bool grown = false;
  void Close() {
    if (fd[0] >= 0) ::close(fd[0]);
    if (fd[1] >= 0) ::close(fd[1]);
    fd[0] = fd[1] = -1;
  }
};

constexpr std::size_t kSparePerThread = 4;

std::size_t DefaultPipeLimit() {
  rlimit rl{};
  std::size_t byLimit = ::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY
                            ? static_cast<std::size_t>(rl.rlim_cur) / 16
                            : 64;
  return std::clamp<std::size_t>(byLimit, 4, 64);
}

struct PipePool {
  std::atomic<std::size_t> live{0};
  std::atomic<std::size_t> limit{DefaultPipeLimit()};
};

PipePool& Pipes() {
  static auto* p = new PipePool;  // outlives the threads' spare lists
  return *p;
}

struct SparePipes {
  std::vector<PipePair> pipes;
  ~SparePipes() {
    for (auto& p : pipes) {
      p.Close();
      Pipes().live.fetch_sub(1, std::memory_order_relaxed);
    }
  }
};

SparePipes& Spares() {
  thread_local SparePipes s;
  return s;
}

std::optional<PipePair> TakePipe() {
  auto& pool = Pipes();
  auto& spare = Spares().pipes;
  while (!spare.empty()) {
    PipePair p = spare.back();
    spare.pop_back();
    if (pool.live.load(std::memory_order_relaxed) <= pool.limit.load(std::memory_order_relaxed))
      return p;
    p.Close();  // the limit was lowered
    pool.live.fetch_sub(1, std::memory_order_relaxed);
  }
  std::size_t cur = pool.live.load(std::memory_order_relaxed);
  do {
    if (cur >= pool.limit.load(std::memory_order_relaxed)) return std::nullopt;
  } while (!pool.live.compare_exchange_weak(cur, cur + 1, std::memory_order_relaxed));
  PipePair p;
  if (::pipe2(p.fd, O_NONBLOCK | O_CLOEXEC) != 0) {
    pool.live.fetch_sub(1, std::memory_order_relaxed);
    return std::nullopt;
  }
  return p;
}

// An empty pipe goes back to the spare list; one holding bytes (a copy that failed halfway) or
// one over the limit (lowered meanwhile) is closed.
void GivePipe(PipePair p, bool empty) {
  auto& pool = Pipes();
  auto& spare = Spares().pipes;
  if (empty && spare.size() < kSparePerThread &&
      pool.live.load(std::memory_order_relaxed) <= pool.limit.load(std::memory_order_relaxed)) {
    spare.push_back(p);
    return;
  }
  p.Close();
  pool.live.fetch_sub(1, std::memory_order_relaxed);
}

// The pipe a splicing direction holds for now; `inPipe` counts the bytes it holds.
class PipeLease {
 public:
  PipeLease() = default;
  PipeLease(const PipeLease&) = delete;
  PipeLease& operator=(const PipeLease&) = delete;
  ~PipeLease() { Release(); }
  bool Held() const { return p_.has_value(); }
  bool Take() {
    p_ = TakePipe();
    return Held();
  }
  void Release() {
    if (auto p = std::exchange(p_, std::nullopt)) GivePipe(*p, inPipe == 0);
    inPipe = 0;
  }
  PipePair& operator*() { return *p_; }
  std::size_t inPipe = 0;

 private:
  std::optional<PipePair> p_;
};

// The layers a copy looked through on either side; each hears of the bytes that passed beneath
// it, so counting layers (trackers) stay exact while the copy bypasses them.
struct Bypassed {
  // Rarely more than a layer or two: kept in place, no allocation per direction.
  boost::container::small_vector<constant::Stream*, 2> readers, writers;
  void Count(std::size_t n) const {
    for (auto* s : readers) s->BypassedRead(n);
    for (auto* s : writers) s->BypassedWrite(n);
  }
};

// A direction waiting for data holds only a small buffer; a read that fills it switches to a
// large one for the bulk that follows, and a short read goes back to the small one. Returns
// true when a layer above `src` or `dst` (of `top`'s chains) has since let the copy pass
// beneath it (a flow that switched to the raw stream), so the caller looks again.
Task<Result<bool>> BufferCopy(constant::Stream& src, constant::Stream& dst, const Bypassed& by,
                              constant::Stream& srcTop, constant::Stream& dstTop) {
  pool::Bytes buf = pool::Get(kIdleBuffer);
  for (;;) {
    auto n = co_await src.Read(buf.Span());
    if (!n) {
      if (n.error().Is(ErrEOF())) co_return false;
      co_return Unexpected(n.error());
    }
    auto w = co_await dst.Write(std::span<const std::byte>(buf.data(), *n));
    if (!w) co_return Unexpected(w.error());
    by.Count(*n);
    if (&UnwrapReader(srcTop) != &src || &UnwrapWriter(dstTop) != &dst) co_return true;
    if (*n == buf.size() && buf.size() < kCopyBuffer)
      buf = pool::Get(kCopyBuffer);
    else if (*n < kIdleBuffer && buf.size() > kIdleBuffer)
      buf = pool::Get(kIdleBuffer);
  }
}

// Socket to pipe to socket inside the kernel; the pipe is emptied after every fill, so an
// EAGAIN when filling always means the source has nothing to read, and the empty pipe goes back
// to the pool for the wait. A pipe starts at the kernel's default size and grows once a fill
// comes back full: short exchanges do not pay for a large pipe, bulk transfers make fewer
// system calls. Without a pipe to spare the bytes go through a buffer. Moves at most `left`
// bytes (counted down; it ends when they are all moved) and never reads beyond them;
// `dstFailed` tells an error of `dst` from one of `src`.
Task<Result<void>> SpliceCopy(TcpConn& src, TcpConn& dst, const Bypassed& by, std::size_t& left,
                              bool& dstFailed) {
  PipeLease pipe;
  while (left > 0) {
    int in = src.NativeHandle();
    if (in < 0) co_return Unexpected(ErrNetClosing());
    if (!pipe.Held() && !pipe.Take()) {
      pool::Bytes buf = pool::Get(kCopyBuffer);
      auto n = src.TryRead(buf.Span().first(std::min(buf.size(), left)));
      if (!n) {
        if (n.error().Is(ErrEOF())) co_return Result<void>();
        co_return Unexpected(n.error());
      }
      if (*n == 0) {
        buf = pool::Bytes();
        auto w = co_await src.WaitReadable();
        if (!w) co_return Unexpected(w.error());
        continue;
      }
      auto w = co_await dst.Write(std::span<const std::byte>(buf.data(), *n));
      if (!w) {
        dstFailed = true;
        co_return Unexpected(w.error());
      }
      by.Count(*n);
      left -= *n;
      continue;
    }
    auto& p = *pipe;
    ssize_t n = ::splice(in, nullptr, p.fd[1], nullptr, std::min<std::size_t>(kPipeSize, left),
                         SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n == 0) co_return Result<void>();
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN) co_return Unexpected(src.Closed() ? ErrNetClosing() : Errno());
      pipe.Release();
      auto w = co_await src.WaitReadable();
      if (!w) co_return Unexpected(w.error());
      continue;
    }
    if (!p.grown && n >= kDefaultPipe) {
      ::fcntl(p.fd[1], F_SETPIPE_SZ, kPipeSize);  // failing only costs throughput
      p.grown = true;
    }
    pipe.inPipe = static_cast<std::size_t>(n);
    while (pipe.inPipe > 0) {
      int out = dst.NativeHandle();
      if (out < 0) {
        dstFailed = true;
        co_return Unexpected(ErrNetClosing());
      }
      ssize_t m = ::splice(p.fd[0], nullptr, out, nullptr, pipe.inPipe,
                           SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (m > 0) {
        pipe.inPipe -= static_cast<std::size_t>(m);
        left -= static_cast<std::size_t>(m);
        by.Count(static_cast<std::size_t>(m));
        continue;
      }
      if (m < 0 && errno == EINTR) continue;
      if (m < 0 && errno != EAGAIN) {
        dstFailed = true;
        co_return Unexpected(dst.Closed() ? ErrNetClosing() : Errno());
      }
      auto w = co_await dst.WaitWritable();
      if (!w) {
        dstFailed = true;
        co_return Unexpected(w.error());
      }
    }
  }
  co_return Result<void>();
}

// Moves what `sink` wants: first from `data` (bytes read already; what it does not want stays
// there), then spliced from `src`, and finishes it. True when `src` ended; the error is that of
// `src` (a failed write into the sink ends only the sink, and the reader hears of it).
Task<Result<bool>> FillSink(TcpConn& src, PipeSink& sink, const Bypassed& by,
                            std::span<const std::byte>& data) {
  struct Finisher {
    PipeSink& s;
    ~Finisher() { s.Finish(); }
  } finisher{sink};
  if (!data.empty()) {
    auto k = std::min(data.size(), sink.left);
    auto w = co_await sink.conn->Write(data.first(k));
    data = data.subspan(k);
    if (!w) {
      sink.err = w.error();
      co_return false;
    }
    sink.moved += k;
    sink.left -= k;
    by.Count(k);
  }
  if (sink.left == 0) co_return false;
  std::size_t before = sink.left;
  bool dstFailed = false;
  auto r = co_await SpliceCopy(src, *sink.conn, by, sink.left, dstFailed);
  sink.moved += before - sink.left;
  if (!r) {
    sink.err = r.error();
    if (dstFailed) co_return false;
    co_return Unexpected(r.error());
  }
  if (sink.left > 0) {
    sink.ended = true;
    co_return true;
  }
  co_return false;
}

// A plain socket into a pipe end: as BufferCopy, except that the bytes a reader at the pipe's
// other end wants straight in a socket of its own (PipeEnd::OfferSink) go socket to socket.
Task<Result<bool>> FeedPipe(TcpConn& src, PipeEnd& dst, const Bypassed& by,
                            constant::Stream& srcTop, constant::Stream& dstTop) {
  PipeEnd::SinkCopier copier(dst, co_await asio::this_coro::executor);
  pool::Bytes buf = pool::Get(kIdleBuffer);
  for (;;) {
    auto sink = copier.Take();
    if (!sink && copier.Wanted()) sink = co_await copier.Next();
    std::span<const std::byte> data;
    std::size_t got = 0;
    if (!sink) {
      auto n = co_await src.Read(buf.Span());
      if (!n) {
        if (n.error().Is(ErrEOF())) co_return false;
        co_return Unexpected(n.error());
      }
      got = *n;
      data = std::span<const std::byte>(buf.data(), got);
      sink = copier.Take();  // offered while the read waited
    }
    if (sink) {
      auto ended = co_await FillSink(src, *sink, by, data);
      if (!ended) co_return Unexpected(ended.error());
      if (*ended) co_return false;
    }
    if (!data.empty()) {
      auto w = co_await dst.Write(data);
      if (!w) co_return Unexpected(w.error());
      by.Count(data.size());
    }
    if (&UnwrapReader(srcTop) != &src || &UnwrapWriter(dstTop) != &dst) co_return true;
    if (got == buf.size() && buf.size() < kCopyBuffer)
      buf = pool::Get(kCopyBuffer);
    else if (got > 0 && got < kIdleBuffer && buf.size() > kIdleBuffer)
      buf = pool::Get(kIdleBuffer);
  }
}

// The relay's second direction reports here when it has ended. The timer the first one waits
// on is made only when it has to wait.
struct Join {
  std::optional<asio::steady_timer> timer;
  bool done = false;
  std::exception_ptr failure;
};

// How a direction ends: a clean end half-closes the destination, an error closes it.
void EndDirection(const Result<void>& r, constant::Stream& dst) {
  if (r) {
    if (!dst.CloseWrite()) dst.Close();
  } else {
    dst.Close();
  }
}

}  // namespace

void SetSplicePipeLimit(std::size_t pairs) {
  Pipes().limit.store(pairs, std::memory_order_relaxed);
}

std::size_t SplicePipes() { return Pipes().live.load(std::memory_order_relaxed); }

void StreamConn::AppendToChains(const constant::ProxyAdapter& a) { chain_.push_back(a.Name()); }

constant::Stream& UnwrapReader(constant::Stream& s) {
  constant::Stream* cur = &s;
  while (cur->ReaderReplaceable() && cur->Upstream()) cur = cur->Upstream();
  return *cur;
}

constant::Stream& UnwrapWriter(constant::Stream& s) {
  constant::Stream* cur = &s;
  while (cur->WriterReplaceable() && cur->Upstream()) cur = cur->Upstream();
  return *cur;
}

namespace {

// The layers a copy reads from and writes to now, beneath those that let it pass.
// `rt` and `wt` are set when that end is a plain socket.
struct Ends {
  constant::Stream* reader;
  constant::Stream* writer;
  TcpConn* rt;
  TcpConn* wt;
};

// Hands over what each layer read ahead (at most `left` bytes, counted down), going down while
// the layers let readers pass, and notes the writers passed; returns the ends the copy uses now.
// A limit of SIZE_MAX is no limit.
Task<Result<Ends>> HandOverCached(constant::Stream& src, constant::Stream& dst, Bypassed& by,
                                  std::size_t& left) {
  constant::Stream* reader = &src;
  for (;;) {
    for (auto cached = reader->PeekCached(); !cached.empty() && left > 0;
         cached = reader->PeekCached()) {
      cached = cached.first(std::min(cached.size(), left));
      auto w = co_await dst.Write(cached);
      if (!w) co_return Unexpected(w.error());
      for (auto* s : by.readers) s->BypassedRead(cached.size());
      reader->DiscardCached(cached.size());
      if (left != SIZE_MAX) left -= cached.size();
    }
    if (left == 0 || !reader->ReaderReplaceable() || !reader->Upstream()) break;
    by.readers.push_back(reader);
    reader = reader->Upstream();
  }
  constant::Stream& writer = UnwrapWriter(dst);
  for (constant::Stream* s = &dst; s != &writer; s = s->Upstream()) by.writers.push_back(s);
  co_return Ends{reader, &writer, dynamic_cast<TcpConn*>(reader),
                 dynamic_cast<TcpConn*>(&writer)};
}

// Copy in one coroutine frame: each pass runs over the layers that let it pass now, and looks
// again when a layer has since stepped aside. A relay holds this frame per direction for as
// long as it lasts, so the passes are a loop here rather than a coroutine each.
Task<Result<void>> CopyLoop(constant::Stream& src, constant::Stream& dst) {
  for (;;) {
    // Hand over what each layer read ahead, going down while the layers let readers pass.
    Bypassed by;
    std::size_t unlimited = SIZE_MAX;
    auto ends = co_await HandOverCached(src, dst, by, unlimited);
    if (!ends) co_return Unexpected(ends.error());
    auto [reader, writerPtr, rt, wt] = *ends;
    constant::Stream& writer = *writerPtr;
    if (rt && wt) {
      // Short exchanges go through one small buffer, taken only while the socket has bytes to
      // give and returned before waiting, so an idle direction holds none. A pipe is made only
      // once a read fills the buffer: the many connections that carry little never pay for one.
      // A short read leaves the socket empty, so the next step is the wait, not another read
      // that would only say EAGAIN; the wait reports bytes that arrived in between at once.
      // A wait right after a read that found nothing (EAGAIN) needs no re-arming of the
      // descriptor. After a short read it does: an end of stream or error may be pending, which
      // a later edge would not announce; unless the socket said the read emptied it, and the
      // write went out at once, so no reactor ran in between to take a new edge.
      for (bool full = false; !full;) {
        bool emptied = false;
        {
          pool::Bytes small = pool::Get(kSpliceAfter);
          auto n = rt->TryRead(small.Span(), &emptied);
          if (!n) {
            if (n.error().Is(ErrEOF())) co_return Result<void>();
            co_return Unexpected(n.error());
          }
          if (*n > 0) {
            auto data = std::span<const std::byte>(small.data(), *n);
            auto now = wt->TryWrite(data);
            if (!now) co_return Unexpected(now.error());
            if (*now < data.size()) {
              emptied = false;
              auto w = co_await wt->Write(data.subspan(*now));
              if (!w) co_return Unexpected(w.error());
            }
            by.Count(*n);
            full = *n == small.size();
          } else {
            emptied = true;
          }
        }
        if (!full) {
          // Idle connections wait here for long: the wait is held in this frame.
          TcpConn::ReadWait wait(*rt, co_await asio::this_coro::cancellation_state, emptied);
          for (;;) {
            if (auto b = wait.Begin(); !b) co_return Unexpected(b.error());
            auto [ec] = co_await wait.Ready();
            auto e = wait.End(ec);
            if (!e) co_return Unexpected(e.error());
            if (*e) break;
          }
        }
      }
      bool dstFailed = false;
      co_return co_await SpliceCopy(*rt, *wt, by, unlimited, dstFailed);
    }
    auto* pipeEnd = rt ? dynamic_cast<PipeEnd*>(&writer) : nullptr;
    // Not one conditional expression: g++ 12 destroys the temporary result of a co_await
    // inside one twice, which drops a shared error (a sentinel) once too often.
    Result<bool> again;
    if (pipeEnd)
      again = co_await FeedPipe(*rt, *pipeEnd, by, src, dst);
    else
      again = co_await BufferCopy(*reader, writer, by, src, dst);
    if (!again) co_return Unexpected(again.error());
    if (!*again) co_return Result<void>();
  }
}

}  // namespace

Task<Result<void>> Copy(constant::Stream& src, constant::Stream& dst) { return CopyLoop(src, dst); }

Task<Result<std::size_t>> CopyUpTo(constant::Stream& src, constant::Stream& dst,
                                   std::size_t limit) {
  std::size_t left = limit;
  Bypassed by;
  auto ends = co_await HandOverCached(src, dst, by, left);
  if (!ends) co_return Unexpected(ends.error());
  auto [reader, writerPtr, rt, wt] = *ends;
  constant::Stream& writer = *writerPtr;
  if (rt && wt) {
    bool dstFailed = false;
    auto r = co_await SpliceCopy(*rt, *wt, by, left, dstFailed);
    if (!r) co_return Unexpected(r.error());
    co_return limit - left;
  }
  // A pipe end fed by a relay from a plain socket: that relay splices into the socket here.
  auto* pipeEnd = wt ? dynamic_cast<PipeEnd*>(reader) : nullptr;
  auto ex = co_await asio::this_coro::executor;
  pool::Bytes buf;
  while (left > 0) {
    if (pipeEnd) {
      auto sink = std::make_shared<PipeSink>(*wt, left, ex);
      auto o = co_await pipeEnd->OfferSink(sink);
      if (o == PipeEnd::SinkOutcome::Filled) {
        left -= sink->moved;
        by.Count(sink->moved);
        if (!sink->err.IsNil()) co_return Unexpected(sink->err);
        if (sink->ended) break;
        continue;
      }
      if (o == PipeEnd::SinkOutcome::NoCopier) pipeEnd = nullptr;
    }
    if (buf.empty()) buf = pool::Get(kCopyBuffer);
    auto n = co_await reader->Read(buf.Span().first(std::min(buf.size(), left)));
    if (!n) {
      if (n.error().Is(ErrEOF())) break;
      co_return Unexpected(n.error());
    }
    auto w = co_await writer.Write(std::span<const std::byte>(buf.data(), *n));
    if (!w) co_return Unexpected(w.error());
    by.Count(*n);
    left -= *n;
  }
  co_return limit - left;
}

Task<void> Relay(constant::Stream& left, constant::Stream& right) {
  // The second direction is a coroutine of its own joined through a timer: `a && b` costs
  // about 1.8 KiB more per connection for the group it builds, and relays are held by the
  // thousand. The join is awaited whatever happens, since the other direction uses both streams.
  // Each direction is the copy's frame alone, ended by its caller (the second one's in the
  // completion handler): no frame of a wrapper waits above it.
  // The coroutine copies from `right`, the direction that most often ends last (a client that
  // has its answer ends first, then the server its side), so it seldom has to wait.
  auto ex = co_await asio::this_coro::executor;
  auto join = std::make_shared<Join>();
  asio::co_spawn(ex, CopyLoop(left, right), [join, &right](std::exception_ptr e, Result<void> r) {
    if (!e) EndDirection(r, right);
    join->failure = e;
    join->done = true;
    if (join->timer) join->timer->cancel();
  });
  std::exception_ptr failure;
  try {
    auto r = co_await CopyLoop(right, left);
    EndDirection(r, left);
  } catch (...) {
    failure = std::current_exception();
  }
  auto cs = co_await asio::this_coro::cancellation_state;
  if (!join->done && (failure || cs.cancelled() != asio::cancellation_type::none)) {
    // Cancelled from above or failed: end the other direction as well.
    left.Close();
    right.Close();
  }
  bool threw = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  while (!join->done) {
    if (!join->timer) join->timer.emplace(ex, asio::steady_timer::time_point::max());
    co_await join->timer->async_wait(asio::bind_cancellation_slot(
        asio::cancellation_slot(), asio::as_tuple(asio::use_awaitable)));
  }
  co_await asio::this_coro::throw_if_cancelled(threw);
  left.Close();
  right.Close();
  if (!failure) failure = join->failure;
  if (failure) std::rethrow_exception(failure);
}

}  // namespace veyra::net
