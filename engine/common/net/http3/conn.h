// The state behind the HTTP/3 client and server: the nghttp3 connection, the QUIC streams it
// reads and writes, and the request streams. Touched only on the endpoint's strand.
#pragma once

#include <nghttp3/nghttp3.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <atomic>
#include <deque>
#include <map>
#include <optional>

#include "engine/common/net/http3/client.h"
#include "engine/common/net/http3/server.h"
#include "engine/common/net/signal.h"

namespace veyra::net::http3 {

namespace asio = boost::asio;
using constant::Executor;
using constant::Task;
using quic::Bytes;

// What nghttp3 produced for one QUIC stream and the QUIC stream has not taken yet.
struct Outgoing {
  Bytes buf;
  bool fin = false;       // nghttp3 ended the stream
  bool finSent = false;   // the FIN went to the QUIC stream
  bool flushing = false;  // a flush task runs
  bool blocked = false;   // nghttp3 was told the stream is blocked
};

// A wake-up flag for one waiter on the strand: the channel behind it is made by the first wait
// that has to sleep (for most streams most of the four never do).
class StrandSignal {
 public:
  void Notify() {
    if (sig_)
      sig_->Notify();
    else
      pending_ = true;
  }
  Task<void> Wait(constant::Deadline dl) {
    if (!sig_) {
      if (pending_) {
        pending_ = false;
        co_return;
      }
      sig_.emplace(co_await asio::this_coro::executor);
    }
    co_await sig_->Wait(dl);
  }

 private:
  bool pending_ = false;
  std::optional<net::Signal> sig_;
};

struct StreamState {
  std::int64_t id = -1;
  ResponseHead resp;  // client
  RequestHead req;    // server
  bool headDone = false;
  std::size_t headBytes = 0;
  // Received body bytes not yet read.
  std::vector<std::uint8_t> in;
  std::size_t inOff = 0;
  bool eof = false;
  // Body chunks the caller wrote: the first `handed` went to nghttp3, which still refers to
  // them until they are acknowledged (the first `frontAcked` bytes of the front one are).
  std::deque<Bytes> chunks;
  std::size_t handed = 0, frontAcked = 0;
  bool endBody = false;
  bool deferred = false;  // the data reader said WOULDBLOCK
  bool readDone = false;  // the QUIC receive side has ended (FIN read or reset)
  bool writeDone = false; // the QUIC send side has ended (FIN sent, reset or stopped)
  bool closed = false;
  std::atomic<bool> ended{false};  // `closed`, for a check off the strand
  Error err;       // the stream's end, both directions
  Error writeErr;  // the send side was stopped by the peer
  StrandSignal headSig, readSig, writeSig, roomSig;

  void WakeAll() {
    headSig.Notify();
    readSig.Notify();
    writeSig.Notify();
    roomSig.Notify();
  }
};

struct ConnState : std::enable_shared_from_this<ConnState> {
  ConnState(std::shared_ptr<quic::Session> s, Executor e, Settings st, bool srv);
  ~ConnState();

  std::shared_ptr<quic::Session> session;
  Executor ex;
  Settings settings;
  bool server;
  bool rawBidi = false;
  nghttp3_conn* h3 = nullptr;
  std::map<std::int64_t, std::shared_ptr<StreamState>> streams;  // request streams
  std::map<std::int64_t, std::shared_ptr<Outgoing>> out;
  // The QUIC streams in use, by ID (the reader and flush tasks hold them too).
  std::map<std::int64_t, std::shared_ptr<quic::StreamConn>> qs;
  std::deque<std::shared_ptr<StreamState>> requests;  // server: heads arrived, not accepted
  std::deque<quic::StreamConnPtr> raw;                // server: raw bidi streams
  // Our uni streams, and request streams that ended during a shutdown: the QUIC connection
  // closes only once what they sent is acknowledged (or the shutdown's limit passes).
  std::vector<std::int64_t> drain;
  net::Signal wake, acceptSig, rawSig, doneSig, closedSig, goawaySig;
  // The peer's newest GOAWAY: the first request stream (a server: push) it will not serve.
  std::optional<std::int64_t> goawayId;
  asio::steady_timer idle;
  Error err;  // the connection's end
  bool dead = false;
  std::atomic<bool> goaway{false}, closed{false};

  // Creates the nghttp3 connection, opens and binds the control and QPACK streams, starts
  // the tasks.
  Task<Result<void>> Init();
  // The steps of Init: the nghttp3 connection, then the binding of our three uni streams and
  // the tasks (none without a session: the fuzz target feeds and drains by hand).
  Result<void> Create();
  Result<void> Bind(std::uint64_t control, std::uint64_t qenc, std::uint64_t qdec);
  // Bytes read from a QUIC stream, into nghttp3; false once the connection has failed.
  bool Feed(std::int64_t id, std::span<const std::uint8_t> data, bool fin);
  // STOP_SENDING and RESET_STREAM on the QUIC stream.
  void StopReading(std::int64_t id, std::uint64_t code);
  void ResetWriting(std::int64_t id, std::uint64_t code);
  StreamState* Find(std::int64_t id);
  std::shared_ptr<StreamState> AddStream(std::int64_t id);
  void RemoveStream(std::int64_t id, Error e);
  void StartReader(std::int64_t id);
  void Wake() { wake.Notify(); }
  // Ends everything with `e` (the QUIC connection is closed elsewhere or already).
  void Fail(Error e);
  // Closes the QUIC connection with an HTTP/3 code, then fails everything.
  void CloseWith(std::uint64_t code, std::string reason);
  // A fatal nghttp3 result: the connection closes with the code it stands for.
  void FailH3(long rv);
  void OnReadError(std::int64_t id, const Error& e);
  void OnWriteError(std::int64_t id, const Error& e);
  void MaybeClose(StreamState& s);
  void Cancel(const std::shared_ptr<StreamState>& s, std::uint64_t code);
  void TouchIdle();
  Task<void> Shutdown(constant::Deadline limit);
  bool Drained() const;
  // Until the peer's GOAWAY arrived: its ID; the connection's end if it ended first.
  Task<Result<std::int64_t>> WaitGoaway();

  // Body operations of a stream (on the strand).
  Task<Result<std::size_t>> Read(std::shared_ptr<StreamState> s, std::span<std::byte> buf);
  Task<Result<void>> Write(std::shared_ptr<StreamState> s, std::span<const std::byte> data);
  Task<Result<void>> CloseWrite(std::shared_ptr<StreamState> s);

  // Runs `t` on the strand, the caller resuming on its own executor.
  template <class T>
  Task<T> OnStrand(Task<T> t) {
    const Executor caller = co_await asio::this_coro::executor;
    if (caller == ex) {
      T r = co_await std::move(t);
      co_return r;
    }
    T r = co_await asio::co_spawn(ex, std::move(t), asio::use_awaitable);
    co_return r;
  }
  Task<void> OnStrand(Task<void> t);
};

// The data reader of request and response bodies.
extern const nghttp3_data_reader kBodyReader;
// One name-value pair of a header section; the strings must outlive its use.
inline nghttp3_nv Nv(std::string_view n, std::string_view v) {
  return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(n.data())),
          reinterpret_cast<std::uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
          NGHTTP3_NV_FLAG_NONE};
}
// Builds the name-value array of a header section; the strings must outlive the call.
std::vector<nghttp3_nv> MakeNv(const std::vector<std::pair<std::string_view, std::string_view>>& f);

}  // namespace veyra::net::http3
