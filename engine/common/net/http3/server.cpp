/*
 * Serves the server half of an HTTP/3 connection as a thin layer over ConnState, which holds the
 * nghttp3 connection, the queues and the signals. Calls that touch this state hop to its strand
 * through OnStrand or a post, so they need no lock among themselves. Requests flow from the queue
 * in ConnState through Accept to a ServerStream, whose responses are submitted to nghttp3 and sent
 * on after Wake. In raw mode streams first leave through AcceptRawBidi and enter HTTP/3 through
 * Adopt.
 */
#include "engine/common/net/http3/server.h"

#include <fmt/format.h>

#include "engine/common/net/http3/conn.h"

namespace veyra::net::http3 {

const RequestHead& ServerStream::Request() const { return s_->req; }

namespace {

// With `whole`, the body is `whole` and ends there.
Task<Result<void>> RespondOnStrand(std::shared_ptr<ConnState> c, std::shared_ptr<StreamState> s,
                                   int status, std::vector<HeaderField> headers, bool body,
                                   bool whole, Bytes bytes) {
  // The stream's own error comes first, then the connection's; a stream that closed without either
  // reports ErrNetClosing.
  if (!s->err.IsNil()) co_return Unexpected(s->err);
  if (s->closed) co_return Unexpected(c->err.IsNil() ? ErrNetClosing() : c->err);
  const std::string st = std::to_string(status);
  std::vector<nghttp3_nv> nv;
  nv.reserve(1 + headers.size());
  // HTTP/3 requires pseudo-header fields before the regular ones, so the status goes in first.
  nv.push_back(Nv(":status", st));
  for (const auto& h : headers) nv.push_back(Nv(h.Name, h.Value));
  if (whole) {
    body = !bytes.empty();
    if (body) s->chunks.push_back(std::move(bytes));
  }
  // RespondWith with five bytes queues them and marks the end at once. With no bytes it falls back
  // to a head without a body, while Respond with a body leaves endBody unset for CloseWrite.
  if (!body || whole) s->endBody = true;
  const int rv = nghttp3_conn_submit_response(c->h3, s->id, nv.data(), nv.size(),
                                              body ? &kBodyReader : nullptr);
  if (rv != 0) co_return Unexpected(Error::New(std::string("http3: ") + nghttp3_strerror(rv)));
  // Submitting only queues the response inside nghttp3; this gets the output moving.
  c->Wake();
  co_return Result<void>{};
}

}  // namespace

Task<Result<void>> ServerStream::Respond(int status, std::vector<HeaderField> headers, bool body) {
  Bytes none;
  return c_->OnStrand(
      RespondOnStrand(c_, s_, status, std::move(headers), body, false, std::move(none)));
}

Task<Result<void>> ServerStream::RespondWith(int status, std::vector<HeaderField> headers,
                                             Bytes body) {
  // The first true is provisional, as RespondOnStrand sets it again from whether the bytes are
  // empty.
  return c_->OnStrand(
      RespondOnStrand(c_, s_, status, std::move(headers), true, true, std::move(body)));
}

Task<Result<std::shared_ptr<ServerConn>>> ServerConn::New(std::shared_ptr<quic::Session> session,
                                                          ServerOptions o) {
  if (auto hs = co_await session->Handshake(); !hs) co_return Unexpected(hs.error());
  // Read before the session is moved into ConnState in the next statement.
  const Executor ex = session->GetExecutor();
  auto c = std::make_shared<ConnState>(std::move(session), ex, o.settings, true);
  c->rawBidi = o.RawBidi;
  auto r = co_await c->OnStrand(c->Init());
  if (!r) {
    c->CloseWith(static_cast<std::uint64_t>(Code::kInternalError), "");
    co_return Unexpected(r.error());
  }
  // The constructor is private, so make_shared cannot reach it.
  co_return std::shared_ptr<ServerConn>(new ServerConn(std::move(c)));
}

ServerConn::~ServerConn() { Close(); }

Task<Result<std::shared_ptr<ServerStream>>> ServerConn::Accept() {
  // This function is no coroutine, so the lambda object is gone once it returns. The connection is
  // therefore a parameter, kept in the coroutine frame, and not a capture.
  return c_->OnStrand(
      [](std::shared_ptr<ConnState> c) -> Task<Result<std::shared_ptr<ServerStream>>> {
        for (;;) {
          // The queue is drained before dead is looked at, so requests that arrived before the
          // connection ended are still handed out, except those already closed.
          while (!c->requests.empty()) {
            auto s = c->requests.front();
            c->requests.pop_front();
            if (!s->closed) co_return std::make_shared<ServerStream>(c, s);
          }
          if (c->dead) co_return Unexpected(c->err);
          co_await c->acceptSig.Wait({});
        }
      }(c_));
}

Task<Result<quic::StreamConnPtr>> ServerConn::AcceptRawBidi() {
  return c_->OnStrand([](std::shared_ptr<ConnState> c) -> Task<Result<quic::StreamConnPtr>> {
    for (;;) {
      if (!c->raw.empty()) {
        quic::StreamConnPtr q = std::move(c->raw.front());
        c->raw.pop_front();
        co_return q;
      }
      if (c->dead) co_return Unexpected(c->err);
      co_await c->rawSig.Wait({});
    }
  }(c_));
}

Task<Result<void>> ServerConn::Adopt(quic::StreamConnPtr q, std::vector<std::uint8_t> read,
                                     bool fin) {
  return c_->OnStrand([](std::shared_ptr<ConnState> c, quic::StreamConnPtr q,
                         std::vector<std::uint8_t> read, bool fin) -> Task<Result<void>> {
    if (c->dead) co_return Unexpected(c->err);
    const std::uint64_t id = q->StreamID();
    // The low two bits give the kind of a QUIC stream, 0 being client bidi: 4 passes, while 5
    // (server bidi) and 6 (client unidirectional) are refused.
    if ((id & 3) != 0)
      co_return Unexpected(Error::New(fmt::format("http3: stream {} is not a client bidi stream", id)));
    const auto sid = static_cast<std::int64_t>(id);
    if (c->qs.count(sid))
      co_return Unexpected(Error::New(fmt::format("http3: stream {} is taken", id)));
    c->qs[sid] = std::shared_ptr<quic::StreamConn>(std::move(q));
    c->AddStream(sid);
    // The stream is registered before its bytes are fed, and the reader starts only afterwards, so
    // the bytes already read come ahead of later ones. With fin there is nothing left to read.
    if ((!read.empty() || fin) && !c->Feed(sid, read, fin)) co_return Unexpected(c->err);
    if (!fin) c->StartReader(sid);
    c->Wake();
    co_return Result<void>{};
  }(c_, std::move(q), std::move(read), fin));
}

Task<void> ServerConn::Shutdown(constant::Deadline limit) {
  return c_->OnStrand(c_->Shutdown(limit));
}

void ServerConn::Close(Code code) {
  // Returns before the close has happened. The posted handler holds its own reference, so the
  // destructor can call this too.
  asio::post(c_->ex, [c = c_, code] { c->CloseWith(static_cast<std::uint64_t>(code), ""); });
}

Error ServerConn::Err() const { return c_->err; }

Task<Result<std::int64_t>> ServerConn::WaitGoaway() {
  return c_->OnStrand([](std::shared_ptr<ConnState> c) -> Task<Result<std::int64_t>> {
    co_return co_await c->WaitGoaway();
  }(c_));
}

Task<void> ServerConn::WaitClosed() {
  return c_->OnStrand([](std::shared_ptr<ConnState> c) -> Task<void> {
    while (!c->dead) co_await c->closedSig.Wait({});
  }(c_));
}

const std::shared_ptr<quic::Session>& ServerConn::Session() const { return c_->session; }

}  // namespace veyra::net::http3
