#include "engine/common/net/http3/client.h"

#include "engine/common/net/http3/conn.h"

namespace veyra::net::http3 {

Task<Result<void>> ClientStream::WaitHead() {
  auto c = c_;
  auto s = s_;
  return c->OnStrand([](std::shared_ptr<ConnState> c, std::shared_ptr<StreamState> s)
                         -> Task<Result<void>> {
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

Task<Result<std::shared_ptr<ClientStream>>> ClientConn::Open(Request req, bool body) {
  return c_->OnStrand([](std::shared_ptr<ConnState> c, Request req,
                         bool body) -> Task<Result<std::shared_ptr<ClientStream>>> {
    if (c->dead) co_return Unexpected(c->err);
    if (c->goaway) co_return Unexpected(Error::New("http3: connection is going away"));
    auto q = co_await c->session->TryOpenStream();
    if (!q) co_return Unexpected(q.error());
    if (c->dead) co_return Unexpected(c->err);
    const auto id = static_cast<std::int64_t>((*q)->StreamID());
    c->qs[id] = std::shared_ptr<quic::StreamConn>(std::move(*q));
    auto s = c->AddStream(id);
    std::vector<std::pair<std::string_view, std::string_view>> f = {
        {":method", req.Method}, {":scheme", req.Scheme}, {":authority", req.Authority},
        {":path", req.Path}};
    for (const auto& h : req.Headers) f.emplace_back(h.Name, h.Value);
    auto nv = MakeNv(f);
    if (!body) s->endBody = true;
    const int rv = nghttp3_conn_submit_request(c->h3, s->id, nv.data(), nv.size(),
                                               body ? &kBodyReader : nullptr, nullptr);
    if (rv != 0) {
      c->Cancel(s, static_cast<std::uint64_t>(Code::kInternalError));
      co_return Unexpected(Error::New(std::string("http3: ") + nghttp3_strerror(rv)));
    }
    c->StartReader(s->id);
    c->Wake();
    co_return std::make_shared<ClientStream>(c, s);
  }(c_, std::move(req), body));
}

Task<Result<std::shared_ptr<ClientStream>>> ClientConn::RoundTrip(Request req) {
  auto s = co_await Open(std::move(req), false);
  if (!s) co_return s;
  if (auto h = co_await (*s)->WaitHead(); !h) co_return Unexpected(h.error());
  co_return s;
}

bool ClientConn::CanTakeNewRequest() const { return !c_->closed && !c_->goaway; }
bool ClientConn::Closing() const { return c_->closed || c_->goaway; }

Task<void> ClientConn::Shutdown(constant::Deadline limit) {
  return c_->OnStrand(c_->Shutdown(limit));
}

void ClientConn::Close() {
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
