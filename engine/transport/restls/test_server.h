// A Restls server for tests (after the wire notes): it relays the handshake to an openssl
// s_server, checks the client's session id, puts its proof into the site's first protected
// record and then carries the data to a data server; one connection per Serve.
#pragma once

#include <openssl/crypto.h>

#include "engine/common/net/wrapper.h"
#include "engine/transport/restls/restls.h"
#include "engine/transport/shadowtls/test_server.h"

namespace veyra::transport::restls::testing {

namespace asio = boost::asio;
using shadowtls::ReadRecord;
using shadowtls::testing::Dial;
using shadowtls::testing::Pipe;
using shadowtls::testing::Write;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

struct ServerCfg {
  std::string password;
  std::uint16_t handshakePort, dataPort;
  std::string script = {};  // the server's own
  int dataDials = 0;
  bool authenticated = false;
  std::uint16_t version = 0;
  std::vector<std::size_t> clientRecords = {};  // lengths of the client's first data records
  int relayedData = 0;  // records after the client's Finished relayed to the site
  bool retried = false;   // the site sent a HelloRetryRequest
  bool retryBound = false;  // and the second hello's share matched its slot
};

// Notes the lengths of the first records read through it.
class LengthSpy final : public net::StreamWrapper {
 public:
  LengthSpy(constant::StreamPtr up, std::vector<std::size_t>& out)
      : net::StreamWrapper(std::move(up)), out_(out) {}
  Task<Result<std::size_t>> Read(std::span<std::byte> buf) override {
    auto n = co_await up_->Read(buf);
    if (!n) co_return n;
    for (std::size_t i = 0; i < *n; ++i) {
      if (skip_ > 0) {
        --skip_;
        continue;
      }
      head_[at_++] = std::uint8_t(buf[i]);
      if (at_ == 5) {
        at_ = 0;
        skip_ = std::size_t(head_[3]) << 8 | head_[4];
        if (out_.size() < 16) out_.push_back(skip_);
      }
    }
    co_return n;
  }

 private:
  std::vector<std::size_t>& out_;
  std::array<std::uint8_t, 5> head_{};
  std::size_t at_ = 0, skip_ = 0;
};

// The selected version of a ServerHello record: supported_versions, else 0x0303.
inline std::uint16_t ServerVersion(ByteView rec) {
  tls13::Reader r(rec.subspan(std::min<std::size_t>(rec.size(), 9)));
  r.U16();
  r.Take(32);
  r.Prefixed(1);
  r.U16();
  r.U8();
  tls13::Reader e(r.Prefixed(2));
  while (r.ok && e.ok && !e.Empty()) {
    auto t = e.U16();
    tls13::Reader x(e.Prefixed(2));
    if (t == 43) return x.U16();
  }
  return 0x0303;
}

// A ServerHello record that is a HelloRetryRequest (its random is the fixed one).
inline bool IsRetry(ByteView rec) {
  static constexpr std::uint8_t kRetryRandom[32] = {
      0xcf, 0x21, 0xad, 0x74, 0xe5, 0x9a, 0x61, 0x11, 0xbe, 0x1d, 0x8c, 0x02, 0x1e, 0x65, 0xb8, 0x91,
      0xc2, 0xa2, 0x11, 0x16, 0x7a, 0xbb, 0x8c, 0x5e, 0x07, 0x9e, 0x09, 0xe2, 0xc8, 0xa8, 0x33, 0x9c};
  return rec.size() >= 43 && std::equal(rec.begin() + 11, rec.begin() + 43, kRetryRandom);
}

// Whether the one share of the second hello (a record) matches its group's slot in the session
// id the first hello (a record) set.
inline bool RetryBound(const std::array<std::uint8_t, 32>& secret, ByteView first, ByteView second) {
  auto groups = RetryGroups(first.subspan(5));
  if (!groups || second.size() < 76 || second[43] != 32) return false;
  tls13::Reader r(second.subspan(9));
  r.U16();
  r.Take(32);
  r.Prefixed(1);
  r.Prefixed(2);
  r.Prefixed(1);
  tls13::Reader e(r.Prefixed(2));
  while (r.ok && e.ok && !e.Empty()) {
    auto type = e.U16();
    tls13::Reader x(e.Prefixed(2));
    if (type != 51) continue;
    tls13::Reader list(x.Prefixed(2));
    auto group = list.U16();
    auto key = list.Prefixed(2);
    if (!list.ok || !list.Empty()) return false;
    for (std::size_t i = 0; i < groups->size(); ++i) {
      if ((*groups)[i] != group) continue;
      auto tag = RetryTag(secret, group, key);
      return CRYPTO_memcmp(tag.data(), second.data() + 44 + 16 + i * tag.size(), tag.size()) == 0;
    }
    return false;
  }
  return false;
}

inline Task<void> Serve(tcp::acceptor& acc, ServerCfg& cfg) {
  auto [ec, s] = co_await acc.async_accept(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  constant::StreamPtr c = std::make_unique<net::TcpConn>(std::move(s));
  auto hd = co_await Dial(cfg.handshakePort);
  if (!hd) co_return;
  constant::StreamPtr h = std::move(*hd);
  const auto secret = Secret(cfg.password);
  auto hello = co_await ReadRecord(*c);
  if (!hello || hello->size() < 76 || (*hello)[43] != 32) co_return;
  const Bytes sid(hello->begin() + 44, hello->begin() + 76);
  auto binding = HelloBinding(secret, ByteView(*hello).subspan(5));
  co_await Write(*h, *hello);
  auto sh = co_await ReadRecord(*h);
  if (!sh || sh->size() < 43) co_return;
  bool retryOk = true;
  if (IsRetry(*sh)) {
    // The second hello (after any ChangeCipherSpec) must carry the share its slot binds; the
    // site's ChangeCipherSpec records before its real ServerHello pass through.
    cfg.retried = true;
    co_await Write(*c, *sh);
    auto second = co_await ReadRecord(*c);
    while (second && (*second)[0] == 0x14) {
      co_await Write(*h, *second);
      second = co_await ReadRecord(*c);
    }
    if (!second) co_return;
    retryOk = cfg.retryBound = RetryBound(secret, *hello, *second);
    co_await Write(*h, *second);
    sh = co_await ReadRecord(*h);
    while (sh && (*sh)[0] == 0x14) {
      co_await Write(*c, *sh);
      sh = co_await ReadRecord(*h);
    }
    if (!sh || sh->size() < 43) co_return;
  }
  const Bytes serverRandom(sh->begin() + 11, sh->begin() + 43);
  cfg.version = ServerVersion(*sh);
  const bool tls13 = cfg.version == 0x0304;
  bool auth =
      tls13 && retryOk && binding && CRYPTO_memcmp(binding->data(), sid.data(), 16) == 0;
  co_await Write(*c, *sh);
  bool switched = false;
  Bytes clientFinished;
  const auto mask = Mac(secret, {serverRandom});
  // The site's records to the client; its first protected one carries the proof.
  auto hToC = [](constant::Stream& h, constant::Stream& c, bool tls13, const bool& auth,
                 const bool& switched, const std::array<std::uint8_t, 32>& mask) -> Task<void> {
    bool ccs = false, proved = false;
    for (;;) {
      auto r = co_await ReadRecord(h);
      if (!r || (tls13 && switched)) co_return;
      const std::uint8_t type = (*r)[0];
      const bool protectedRecord = tls13 ? type == 0x17 : ccs;
      if (type == 0x14) ccs = true;
      const bool finished12 = !tls13 && protectedRecord && type == 0x16;
      if (auth && protectedRecord && !std::exchange(proved, true))
        for (std::size_t i = 0; i < 16 && 5 + i < r->size(); ++i) (*r)[5 + i] ^= mask[i];
      co_await Write(c, *r);
      if (auth && finished12) co_return;  // TLS 1.2: the handshake ends with the site's Finished
    }
  };
  // The client's records to the site, up to its Finished when it proved the password.
  auto cToH = [](constant::Stream& c, constant::Stream& h, bool tls13, bool& auth, bool& switched,
                 Bytes& fin, const std::array<std::uint8_t, 32>& secret, const Bytes& sid,
                 int& relayed) -> Task<void> {
    bool ccs = false;
    int protectedRecords = 0;
    for (;;) {
      auto r = co_await ReadRecord(c);
      if (!r) break;
      const std::uint8_t type = (*r)[0];
      // After the Finished: the first record that TLS 1.3 protects, TLS 1.2's after its CCS.
      if (ccs && ++protectedRecords > 1) ++relayed;
      if (!tls13 && !ccs && type == 0x16 && r->size() > 10 && (*r)[5] == 16) {
        // ClientKeyExchange: the point after its length byte.
        auto point = ByteView(*r).subspan(10, std::min<std::size_t>((*r)[9], r->size() - 10));
        auto m = Mac(secret, {point});
        auth = CRYPTO_memcmp(m.data(), sid.data(), 16) == 0;
      }
      const bool finished = auth && (tls13 ? type == 0x17 : ccs && type == 0x16);
      if (type == 0x14) ccs = true;
      if (finished) {
        switched = true;
        fin = *r;
      }
      co_await Write(h, *r);
      if (finished) break;
    }
    // TLS 1.3: the site's flight is through once the client finished. TLS 1.2: its Finished
    // is still to come.
    if (!switched || tls13) h.Close();
  };
  co_await (hToC(*h, *c, tls13, auth, switched, mask) &&
            cToH(*c, *h, tls13, auth, switched, clientFinished, secret, sid, cfg.relayedData));
  h->Close();
  cfg.authenticated = auth;
  if (!switched) {
    c->Close();
    co_return;
  }
  auto script = Script::Parse(cfg.script);
  Conn::Params p;
  p.secret = secret;
  p.serverRandom = serverRandom;
  p.client = false;
  if (tls13) p.clientFinished = clientFinished;
  if (script) p.script = script->Draw();
  Conn conn(std::make_unique<LengthSpy>(std::move(c), cfg.clientRecords), std::move(p));
  auto d = co_await Dial(cfg.dataPort);
  if (!d) co_return;
  ++cfg.dataDials;
  co_await (Pipe(conn, **d) && Pipe(**d, conn));
}

}  // namespace veyra::transport::restls::testing
