/*
 * Runs a real TLS handshake with a site through a relaying server, then drops the TLS session and
 * reuses the same stream for framed data. A hook layer sits under the TLS client, passing up one
 * record at a time and recording what the data phase needs: a digest of the received bytes for
 * version 2, or HMAC chains seeded from the server random for version 3. Once the handshake is
 * over, the hook is detached before the TLS client is destroyed, so the raw stream stays open and
 * untouched. The data connection then takes over the stream together with the recorded state.
 */
#include "engine/transport/shadowtls/shadowtls.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>

#include "engine/common/errors/gofmt.h"
#include "engine/common/net/wrapper.h"
#include "engine/component/tls/fingerprint.h"
#include "engine/component/tls/uconn.h"
#include "engine/transport/shadowtls/frame.h"
#include "engine/transport/vmess/tls.h"

namespace veyra::transport::shadowtls {

namespace ctls = component::tls;
using constant::Executor;
using constant::Task;

namespace {

// What the handshake-time layer learns and keeps while the TLS client runs above it.
struct Shared {
  // Borrowed: NewShadowTLS holds the stream during the handshake, and `detached` stops its use
  // afterwards.
  constant::Stream* raw = nullptr;
  int version = 2;
  std::string password;
  std::optional<Hmac> challenge;  // v2: every byte received during the handshake
  // v3
  bool haveServerRandom = false;
  std::array<std::uint8_t, 32> key{};
  // All three start from the password and the server random. hSR checks handshake-phase records,
  // hSRC tags the frames sent and hSRS checks the frames received; the added 'C' and 'S' keep the
  // two directions apart.
  std::optional<Hmac> hSR, hSRC, hSRS;
  // Set once at least one record has verified under hSR.
  bool authenticated = false;
  bool hijacked = false;
  // Once the TLS client is done, it neither reads nor writes through the layer again.
  bool detached = false;
  Bytes pending;  // the record handed up, `off` bytes of it already taken
  std::size_t off = 0;
};

// Runs once per record, before any of it is handed up, because version 3 may replace the record in
// `pending`. Version 1 records pass through unchanged.
void Inspect(Shared& s) {
  auto& rec = s.pending;
  if (s.version == 2) {
    // The whole record is absorbed, header included.
    s.challenge->Update(rec);
    return;
  }
  if (s.version != 3) return;
  auto body = std::span(rec).subspan(kHeaderLen);
  // Picks the first ServerHello: message type 2, then a 3-byte length, a 2-byte version and the
  // 32-byte random. The random thus fills bytes 6 to 37, which is why 38 bytes are the minimum.
  if (rec[0] == kHandshake && !s.haveServerRandom && body.size() >= 38 && body[0] == 2) {
    auto sr = body.subspan(6, 32);
    s.haveServerRandom = true;
    s.key = XorKey(s.password, sr);
    Hmac base(s.password);
    base.Update(sr);
    s.hSR = base;
    s.hSRC = base;
    s.hSRS = base;
    static constexpr std::uint8_t kC = 'C', kS = 'S';
    s.hSRC->Update(ByteView(&kC, 1));
    s.hSRS->Update(ByteView(&kS, 1));
    return;
  }
  // Before the server random is known there is no key to check with, and after one failed check
  // the rest goes up unaltered.
  if (rec[0] != kApplicationData || !s.haveServerRandom || s.hijacked) return;
  // Success advances hSR, so these records must be checked in the order they arrive. V3Conn later
  // continues from the same chain.
  if (!OpenHandshake(*s.hSR, body)) {
    // Not our server's record: the real site answers; let its handshake finish untouched.
    s.hijacked = true;
    return;
  }
  s.authenticated = true;
  // The header is rebuilt because the tag is removed: a 100-byte body becomes 96 bytes, with
  // length bytes 0x00 0x60.
  std::size_t len = body.size() - kTagV3;
  Bytes out{rec[0], rec[1], rec[2], std::uint8_t(len >> 8), std::uint8_t(len)};
  out.insert(out.end(), body.begin() + kTagV3, body.end());
  // The tag was checked over the XORed bytes, so the XOR is undone only afterwards, and on the
  // body alone.
  XorWith(std::span(out).subspan(kHeaderLen), s.key);
  // `rec` refers to s.pending, so this is the record the TLS client will read. It comes last
  // because `body` points into the old buffer.
  rec = std::move(out);
}

// The layer below the TLS client during the handshake: whole records only, so nothing past the
// handshake is read, and the v2 and v3 bookkeeping. It does not own the stream.
class HookConn final : public constant::Stream {
 public:
  explicit HookConn(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  Executor GetExecutor() override { return s_->raw->GetExecutor(); }
  Task<Result<std::size_t>> Read(std::span<std::byte> buf) override {
    // Held in the coroutine itself, so the state outlives this object if the read is still
    // suspended when it is destroyed.
    auto s = s_;
    if (s->detached) co_return Unexpected(ErrNetClosing());
    // Another record is fetched only when the current one is used up. At the start both sides are
    // 0, which triggers the first fetch.
    if (s->off == s->pending.size()) {
      auto r = co_await ReadRecord(*s->raw);
      if (!r) co_return Unexpected(r.error());
      s->pending = std::move(*r);
      s->off = 0;
      Inspect(*s);
    }
    std::size_t n = std::min(buf.size(), s->pending.size() - s->off);
    std::memcpy(buf.data(), s->pending.data() + s->off, n);
    s->off += n;
    co_return n;
  }
  Task<Result<std::size_t>> Write(std::span<const std::byte> data) override {
    auto s = s_;
    // Reported as written but dropped, so whatever the TLS client sends while being torn down
    // cannot land among the data frames.
    if (s->detached) co_return data.size();
    co_return co_await s->raw->Write(data);
  }
  Result<void> CloseWrite() override { return {}; }
  // Deliberately empty, like CloseWrite: closing the TLS client must leave the raw stream open for
  // the data phase.
  void Close() override {}
  constant::Addr LocalAddr() const override { return s_->raw->LocalAddr(); }
  constant::Addr RemoteAddr() const override { return s_->raw->RemoteAddr(); }
  void SetReadDeadline(constant::Deadline t) override {
    // After detaching, the deadlines belong to the data connection's user and must not be changed
    // from here.
    if (!s_->detached) s_->raw->SetReadDeadline(t);
  }
  void SetWriteDeadline(constant::Deadline t) override {
    if (!s_->detached) s_->raw->SetWriteDeadline(t);
  }
  constant::Stream* Upstream() override { return s_->raw; }

 private:
  std::shared_ptr<Shared> s_;
};

// Bytes of whole records read from the stream and not yet handed out.
struct Inbox {
  Bytes rec;
  // Set past the header, and past the tag in version 3, when a record is stored, so Take yields
  // data alone.
  std::size_t off = 0;
  bool Empty() const { return off >= rec.size(); }
  // Call only when Empty() is false; the readers loop until that holds.
  std::size_t Take(std::span<std::byte> buf) {
    std::size_t n = std::min(buf.size(), rec.size() - off);
    std::memcpy(buf.data(), rec.data() + off, n);
    off += n;
    return n;
  }
};

// The length is written big-endian in two bytes, so it must stay below 65536; the callers stop at
// 16384.
Bytes Header(std::uint8_t type, std::size_t len) {
  return {type, 0x03, 0x03, std::uint8_t(len >> 8), std::uint8_t(len)};
}

// v2: ApplicationData records both ways, the first one sent starting with the challenge's tag.
class V2Conn final : public net::StreamWrapper {
 public:
  V2Conn(constant::StreamPtr up, Bytes tag) : WrapperOf(std::move(up)), tag_(std::move(tag)) {}
  Task<Result<std::size_t>> Read(std::span<std::byte> buf) override {
    // A loop, because a record with an empty body leaves the inbox empty, and returning 0 bytes
    // for it could be taken for the end of the stream.
    while (in_.Empty()) {
      auto r = co_await ReadRecord(*up_);
      if (!r) co_return Unexpected(r.error());
      if ((*r)[0] != kApplicationData)
        co_return Unexpected(Errorf("shadowtls: unexpected record type %d", int((*r)[0])));
      in_.rec = std::move(*r);
      in_.off = kHeaderLen;
    }
    co_return in_.Take(buf);
  }
  Task<Result<std::size_t>> Write(std::span<const std::byte> data) override {
    auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
    Bytes out;
    out.reserve(data.size() + kTagV2 + (data.size() / kMaxFrameData + 1) * kHeaderLen);
    // Runs at least once, so an empty write still sends a record, and with it the tag if that is
    // still due.
    do {
      // The tag counts towards the 16384-byte body. With an 8-byte tag, a first write of 20000
      // bytes is split into 16376 and 3624.
      std::size_t room = 16384 - tag_.size();
      auto chunk = bytes.first(std::min(room, bytes.size()));
      auto h = Header(kApplicationData, tag_.size() + chunk.size());
      out.insert(out.end(), h.begin(), h.end());
      out.insert(out.end(), tag_.begin(), tag_.end());
      out.insert(out.end(), chunk.begin(), chunk.end());
      // Cleared after its first use, so later records hold data only.
      tag_.clear();
      bytes = bytes.subspan(chunk.size());
    } while (!bytes.empty());
    auto w = co_await up_->Write(std::as_bytes(std::span(out)));
    if (!w) co_return Unexpected(w.error());
    co_return data.size();
  }
  constant::Stream* Upstream() override { return nullptr; }

 private:
  Bytes tag_;
  Inbox in_;
};

// v3: HMAC-chained frames; leftovers of the handshake site are dropped until the first frame.
class V3Conn final : public net::StreamWrapper {
 public:
  V3Conn(constant::StreamPtr up, Hmac hSR, Hmac hSRC, Hmac hSRS)
      : WrapperOf(std::move(up)),
        hSR_(std::move(hSR)),
        hSRC_(std::move(hSRC)),
        hSRS_(std::move(hSRS)) {}
  Task<Result<std::size_t>> Read(std::span<std::byte> buf) override {
    while (in_.Empty()) {
      auto r = co_await ReadRecord(*up_);
      if (!r) co_return Unexpected(r.error());
      auto body = ByteView(*r).subspan(kHeaderLen);
      if ((*r)[0] == kApplicationData) {
        // Tried first. A failure leaves hSRS_ unchanged, so the record can still be tested against
        // the handshake chain.
        if (OpenFrame(hSRS_, body)) {
          sawData_ = true;
          in_.rec = std::move(*r);
          in_.off = kHeaderLen + kTagV3;
          // Goes back to the loop condition instead of returning, so a frame holding only a tag is
          // passed over and the next one read.
          continue;
        }
        // Late handshake-phase records verify under hSR_ and are discarded. Once a data frame has
        // been seen they are no longer accepted.
        if (!sawData_ && OpenHandshake(hSR_, body)) continue;
      }
      // Reached by a failed tag or by any other record type. The alert's own result is ignored
      // because the stream is closed next either way.
      co_await up_->Write(std::as_bytes(std::span(kBadRecordMacAlert)));
      up_->Close();
      co_return Unexpected(Error::New("shadowtls: frame fails its tag"));
    }
    co_return in_.Take(buf);
  }
  Task<Result<std::size_t>> Write(std::span<const std::byte> data) override {
    auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
    Bytes out;
    out.reserve(data.size() + (data.size() / kMaxFrameData + 1) * (kHeaderLen + kTagV3));
    do {
      auto chunk = bytes.first(std::min(kMaxFrameData, bytes.size()));
      // Sealing advances hSRC_, so chunks are sealed in sending order. A write of 20000 bytes
      // gives frames with 16380 and 3620 data bytes, and an empty write gives one frame with just
      // a tag.
      auto f = SealFrame(hSRC_, chunk);
      out.insert(out.end(), f.begin(), f.end());
      bytes = bytes.subspan(chunk.size());
    } while (!bytes.empty());
    // All frames leave in one write; the returned count below leaves out headers and tags.
    auto w = co_await up_->Write(std::as_bytes(std::span(out)));
    if (!w) co_return Unexpected(w.error());
    co_return data.size();
  }
  constant::Stream* Upstream() override { return nullptr; }

 private:
  Hmac hSR_, hSRC_, hSRS_;
  bool sawData_ = false;
  Inbox in_;
};

const std::vector<std::string>& Alpn() {
  static const std::vector<std::string> a = {"h2", "http/1.1"};
  return a;
}

// Sets the hello's session id to 28 random bytes and the password's tag.
using SessionIDGenerator = std::function<Result<void>(ctls::BuiltHello&)>;

SessionIDGenerator V3SessionID(std::string password) {
  return [password = std::move(password)](ctls::BuiltHello& h) -> Result<void> {
    // A zero offset is refused before the byte in front of it is read. That byte is the session
    // id's length and must be 32.
    if (h.sessionIDOffset == 0 || h.sessionIDOffset + 32 > h.raw.size() ||
        h.raw[h.sessionIDOffset - 1] != 32)
      return Unexpected(Error::New("shadowtls: the hello has no 32-byte session id"));
    auto sid = std::span(h.raw).subspan(h.sessionIDOffset, 32);
    RAND_bytes(sid.data(), 28);
    // The tag covers the hello with these four bytes at zero, so they are cleared before it is
    // computed and filled in afterwards. Changing the hello after this point would invalidate the
    // tag.
    std::fill(sid.begin() + 28, sid.end(), 0);
    auto tag = SessionIDTag(password, h.raw);
    std::copy(tag.begin(), tag.end(), sid.begin() + 28);
    return {};
  };
}

// A plain TLS 1.3 hello: the three suites, X25519 and P-256, the usual schemes, the ALPN list.
ctls::HelloTemplate PlainTemplate() {
  auto t = ctls::QuicTemplate(Alpn());
  // That extension belongs to QUIC and has no place in a hello sent over a plain stream.
  std::erase(t.extensions, ctls::kExtQuicTransportParameters);
  return t;
}

// The profile's whole hello with the ALPN list in place of its own.
ctls::HelloTemplate ProfileTemplate(const ctls::Profile& p) {
  auto t = ctls::TemplateOf(p, true);
  t.alpn = Alpn();
  if (std::find(t.extensions.begin(), t.extensions.end(), ctls::kExtALPN) == t.extensions.end()) {
    // ALPN goes in just before the padding. Without a padding extension the search returns the
    // end, and ALPN is appended.
    auto at = std::find(t.extensions.begin(), t.extensions.end(), ctls::kExtPadding);
    t.extensions.insert(at, ctls::kExtALPN);
  }
  return t;
}

Task<Result<constant::StreamPtr>> BrowserHandshake(const context::Context& ctx,
                                                   constant::StreamPtr hook,
                                                   ctls::ClientConfig cfg,
                                                   ctls::HelloTemplate tmpl,
                                                   SessionIDGenerator gen) {
  auto u = std::make_unique<ctls::UConn>(std::move(hook), std::move(cfg), std::move(tmpl));
  // The hello is built first so that `gen` can edit it, and Handshake follows with the edited
  // state. Versions 1 and 2 pass an empty `gen`.
  if (auto b = u->BuildHandshakeState(); !b) co_return Unexpected(b.error());
  if (gen) {
    if (auto g = gen(u->State().Hello()); !g) co_return Unexpected(g.error());
  }
  if (auto h = co_await u->Handshake(ctx); !h) co_return Unexpected(h.error());
  co_return constant::StreamPtr(std::move(u));
}

Task<Result<constant::StreamPtr>> DefaultHandshake(const context::Context& ctx,
                                                   constant::StreamPtr hook,
                                                   component::ca::TLSConfig settings,
                                                   std::string host) {
  auto t = co_await vmess::TLSClientHandshake(ctx, std::move(hook), settings, host, Alpn());
  if (!t) co_return Unexpected(t.error());
  co_return constant::StreamPtr(std::move(*t));
}

// A connection the real site answered: an ordinary request of random length, its answer read,
// then closed. No proxy byte is sent.
Task<void> Muddle(constant::Stream& tls, const std::string& host) {
  std::uint8_t n = 0;
  RAND_bytes(&n, 1);
  // Gives 8 to 55 characters: for n = 100, 100 % 48 is 4, so the path has 12.
  std::string path(8 + n % 48, 'a');
  for (auto& c : path) {
    std::uint8_t r = 0;
    RAND_bytes(&r, 1);
    c = "abcdefghijklmnopqrstuvwxyz0123456789"[r % 36];
  }
  std::string req = "GET /" + path + " HTTP/1.1\r\nHost: " + host +
                    "\r\nAccept: */*\r\nConnection: close\r\n\r\n";
  if (!co_await tls.Write(std::as_bytes(std::span(req)))) co_return;
  // Bounds the wait for an answer to five seconds. It reaches the raw stream through the hook,
  // which must therefore still be attached.
  tls.SetReadDeadline(constant::DeadlineClock::now() + std::chrono::seconds(5));
  std::array<std::byte, 4096> buf;
  // One read, its content and result ignored; the caller closes the connection afterwards.
  co_await tls.Read(buf);
}

}  // namespace

// Builds the data phase from known values instead of a handshake run here. Version 1 returns the
// stream as it is, 2 uses the given tag, and any other value is treated as 3.
constant::StreamPtr NewDataConn(constant::StreamPtr up, int version, std::string_view password,
                                ByteView serverRandom, ByteView v2Tag) {
  if (version == 1) return up;
  if (version == 2) return std::make_unique<V2Conn>(std::move(up), Bytes(v2Tag.begin(), v2Tag.end()));
  Hmac base(password);
  base.Update(serverRandom);
  // Both copies are made before `base` is moved below, and before either direction's letter is
  // added.
  Hmac c = base, s = base;
  static constexpr std::uint8_t kC = 'C', kS = 'S';
  c.Update(ByteView(&kC, 1));
  s.Update(ByteView(&kS, 1));
  return std::make_unique<V3Conn>(std::move(up), std::move(base), std::move(c), std::move(s));
}

Task<Result<constant::StreamPtr>> NewShadowTLS(const context::Context& ctx,
                                               constant::StreamPtr conn,
                                               const ShadowTLSOption& option) {
  // Holds `conn` by reference, so it may be used only while this function still owns the stream,
  // that is, before the moves in the final switch.
  auto fail = [&conn](Error e) {
    conn->Close();
    return Unexpected(std::move(e));
  };
  if (option.Version < 1 || option.Version > 3)
    co_return fail(Errorf("shadowtls: unknown version %d", option.Version));
  auto settings = vmess::ClientTLSSettings(option.SkipCertVerify, option.Fingerprint, true);
  if (!settings) co_return fail(settings.error());
  std::optional<ctls::Profile> profile;
  if (!option.ClientFingerprint.empty())
    profile = ctls::GetFingerprint(option.ClientFingerprint);

  auto sh = std::make_shared<Shared>();
  sh->raw = conn.get();
  sh->version = option.Version;
  sh->password = option.Password;
  // Must exist before the first record arrives, since Inspect dereferences it for version 2.
  if (option.Version == 2) sh->challenge.emplace(option.Password);
  SessionIDGenerator gen;
  if (option.Version == 3) gen = V3SessionID(option.Password);
  ctls::ClientConfig uc;
  uc.serverName = option.Host;
  uc.insecureSkipVerify = option.SkipCertVerify;
  uc.pin = option.Fingerprint;

  auto hook = std::make_unique<HookConn>(sh);
  Result<constant::StreamPtr> tls = Unexpected(Error::New("shadowtls: no handshake"));
  // A chosen profile is used with any version. Without one, version 3 still needs the handshake
  // that lets its hello be edited, while 1 and 2 take the default client.
  if (profile) {
    tls = co_await BrowserHandshake(ctx, std::move(hook), uc, ProfileTemplate(*profile), gen);
  } else if (option.Version == 3) {
    tls = co_await BrowserHandshake(ctx, std::move(hook), uc, PlainTemplate(), gen);
  } else {
    tls = co_await DefaultHandshake(ctx, std::move(hook), *settings, option.Host);
  }
  if (!tls) {
    sh->detached = true;
    co_return fail(tls.error());
  }
  // `hijacked` means a record failed its tag; a missing `authenticated` also covers a handshake in
  // which no record was ever checked. Either way a completed TLS handshake alone is not enough.
  if (option.Version == 3 && (sh->hijacked || !sh->authenticated)) {
    // Must run before detaching, as the request travels through the hook.
    co_await Muddle(**tls, option.Host);
    sh->detached = true;
    tls->reset();
    co_return fail(Error::New("shadowtls: the server did not prove the password"));
  }
  // Set before the TLS client is destroyed, so nothing it does while closing reaches the raw
  // stream.
  sh->detached = true;
  tls->reset();
  // The data connections read from the raw stream and never see `pending`, so bytes left there
  // would be lost; the connection is refused instead.
  if (sh->off != sh->pending.size())
    co_return fail(Error::New("shadowtls: handshake ended inside a record"));
  switch (option.Version) {
    case 1:
      co_return std::move(conn);
    case 2: {
      // Covers all records received during the handshake. The first 8 of its 20 bytes become the
      // tag in front of the first data sent.
      auto d = sh->challenge->Digest();
      co_return constant::StreamPtr(
          std::make_unique<V2Conn>(std::move(conn), Bytes(d.begin(), d.begin() + kTagV2)));
    }
    default:
      // The three chains are set here, because `authenticated` can become true only after the
      // server random was found. hSR has already absorbed the verified handshake records and
      // continues from there.
      co_return constant::StreamPtr(std::make_unique<V3Conn>(std::move(conn), std::move(*sh->hSR),
                                                             std::move(*sh->hSRC),
                                                             std::move(*sh->hSRS)));
  }
}

}  // namespace veyra::transport::shadowtls
