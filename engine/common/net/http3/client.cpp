/*
 * Opens HTTP/3 requests on a QUIC session and waits for their responses. The calls that wait build
 * a coroutine and give it to ConnState::OnStrand, so the nghttp3 connection is used on one
 * executor. Opening a request takes a QUIC stream, registers it, submits the head to nghttp3, and
 * then starts the stream's reader and wakes the writer. The ClientStream handed back shares its
 * StreamState with the nghttp3 callbacks, which fill in the response head and signal WaitHead.
 */
#include "engine/common/net/http3/client.h"

#include "engine/common/net/http3/conn.h"

#include <array>

namespace veyra::net::http3 {

Task<Result<void>> ClientStream::WaitHead() {
  auto c = c_;
  auto s = s_;
  // The pointers are passed as arguments, not captured: arguments are kept in the coroutine's
  // frame, while captures would go with the temporary lambda before the coroutine resumes.
  return c->OnStrand([](std::shared_ptr<ConnState> c, std::shared_ptr<StreamState> s)
                         -> Task<Result<void>> {
    // The head is tested before the errors, so a head that arrived is still reported when the
    // stream has failed since.
    while (!s->headDone) {
      if (!s->err.IsNil()) co_return Unexpected(s->err);
      if (s->closed || s->eof)
        co_return Unexpected(c->err.IsNil() ? Error::New("http3: stream ended without a response")
                                            : c->err);
      co_await s->headSig.Wait({});
    }
    co_return Result<void>{};
  }(c, s));
}

const ResponseHead& ClientStream::Head() const { return s_->resp; }

Task<Result<std::shared_ptr<ClientConn>>> ClientConn::New(std::shared_ptr<quic::Session> session,
                                                          Settings st) {
  // No wait for the handshake: opening the streams waits for it, or, on an early session,
  // they and the first requests go in 0-RTT.
  const Executor ex = session->GetExecutor();
  auto c = std::make_shared<ConnState>(std::move(session), ex, st, false);
  auto r = co_await c->OnStrand(c->Init());
  if (!r) {
    c->CloseWith(static_cast<std::uint64_t>(Code::kInternalError), "");
    co_return Unexpected(r.error());
  }
  co_return std::shared_ptr<ClientConn>(new ClientConn(std::move(c)));
}

ClientConn::~ClientConn() { Close(); }

namespace {

Task<Result<std::shared_ptr<ClientStream>>> OpenOnStrand(std::shared_ptr<ConnState> c, Request req,
                                                         bool body, bool wait,
                                                         constant::Deadline dl) {
  if (c->dead) co_return Unexpected(c->err);
  if (c->goaway) co_return Unexpected(Error::New("http3: connection is going away"));
  Result<quic::StreamConnPtr> q = Unexpected(ErrNetClosing());
  if (wait)
    q = co_await c->session->OpenStream(dl);
  else
    q = co_await c->session->TryOpenStream();
  if (!q) co_return Unexpected(q.error());
  // The connection may have failed or received a GOAWAY while this coroutine waited for the
  // stream, so both are tested again.
  if (c->dead) co_return Unexpected(c->err);
  if (c->goaway) co_return Unexpected(Error::New("http3: connection is going away"));
  const auto id = static_cast<std::int64_t>((*q)->StreamID());
  c->qs[id] = std::shared_ptr<quic::StreamConn>(std::move(*q));
  auto s = c->AddStream(id);
  std::array<nghttp3_nv, 16> fixed;
  std::vector<nghttp3_nv> more;
  nghttp3_nv* nv = fixed.data();
  // Four pseudo-header fields come first, as HTTP/3 requires them before the others. Up to 12
  // request headers fit the array (4 + 12 = 16); a 13th moves the list to the vector.
  const std::size_t count = 4 + req.Headers.size();
  if (count > fixed.size()) {
    more.resize(count);
    nv = more.data();
  }
  nv[0] = Nv(":method", req.Method);
  nv[1] = Nv(":scheme", req.Scheme);
  nv[2] = Nv(":authority", req.Authority);
  nv[3] = Nv(":path", req.Path);
  for (std::size_t i = 0; i < req.Headers.size(); ++i)
    nv[4 + i] = Nv(req.Headers[i].Name, req.Headers[i].Value);
  // Marks the request body as ended, so a later Write on this stream fails instead of queueing
  // bytes nghttp3 would not ask for.
  if (!body) s->endBody = true;
  const int rv = nghttp3_conn_submit_request(c->h3, s->id, nv, count,
                                             body ? &kBodyReader : nullptr, nullptr);
  if (rv != 0) {
    // The stream is already registered, so the failure has to go through Cancel, which removes it
    // and ends its QUIC stream.
    c->Cancel(s, static_cast<std::uint64_t>(Code::kInternalError));
    co_return Unexpected(Error::New(std::string("http3: ") + nghttp3_strerror(rv)));
  }
  c->StartReader(s->id);
  c->Wake();
  co_return std::make_shared<ClientStream>(c, s);
}

}  // namespace

Task<Result<std::shared_ptr<ClientStream>>> ClientConn::Open(Request req, bool body) {
  const constant::Deadline none{};
  return c_->OnStrand(OpenOnStrand(c_, std::move(req), body, false, none));
}

Task<Result<std::shared_ptr<ClientStream>>> ClientConn::OpenWaiting(Request req,
                                                                    constant::Deadline dl) {
  return c_->OnStrand(OpenOnStrand(c_, std::move(req), false, true, dl));
}

Task<Result<std::shared_ptr<ClientStream>>> ClientConn::RoundTrip(Request req) {
  auto s = co_await Open(std::move(req), false);
  if (!s) co_return s;
  if (auto h = co_await (*s)->WaitHead(); !h) co_return Unexpected(h.error());
  co_return s;
}

// A true answer can be stale by the time a request is opened, which is why OpenOnStrand tests the
// state again.
bool ClientConn::CanTakeNewRequest() const { return !c_->closed && !c_->goaway; }
bool ClientConn::Closing() const { return c_->closed || c_->goaway; }

Task<void> ClientConn::Shutdown(constant::Deadline limit) {
  return c_->OnStrand(c_->Shutdown(limit));
}

void ClientConn::Close() {
  // Posted without waiting. The lambda holds the state, so this also works from the destructor.
  asio::post(c_->ex, [c = c_] { c->CloseWith(static_cast<std::uint64_t>(Code::kNoError), ""); });
}

Error ClientConn::Err() const { return c_->err; }

Task<Result<std::int64_t>> ClientConn::WaitGoaway() {
  return c_->OnStrand([](std::shared_ptr<ConnState> c) -> Task<Result<std::int64_t>> {
    co_return co_await c->WaitGoaway();
  }(c_));
}

Task<void> ClientConn::WaitClosed() {
  return c_->OnStrand([](std::shared_ptr<ConnState> c) -> Task<void> {
    while (!c->dead) co_await c->closedSig.Wait({});
  }(c_));
}

const std::shared_ptr<quic::Session>& ClientConn::Session() const { return c_->session; }

}  // namespace veyra::net::http3
