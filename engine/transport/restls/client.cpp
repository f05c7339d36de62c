// The Restls client handshake on the engine's own TLS client: the session id bound to the key
// exchange, the server's proof tried on its first protected record, then the data stream.
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

#include "engine/common/errors/gofmt.h"
#include "engine/common/net/conns.h"
#include "engine/common/net/wrapper.h"
#include "engine/component/tls/uconn.h"
#include "engine/transport/restls/restls.h"

namespace veyra::transport::restls {

namespace ctls = component::tls;

namespace {

// Keeps the bytes of the last write: the client's Finished record once the handshake is done.
class Recorder final : public net::StreamWrapper {
 public:
  explicit Recorder(constant::StreamPtr up) : net::StreamWrapper(std::move(up)) {}
  Task<Result<std::size_t>> Write(std::span<const std::byte> data) override {
    const auto* p = reinterpret_cast<const std::uint8_t*>(data.data());
    // Each write replaces the kept bytes, so Last() holds the Finished record only while nothing
    // has been written after it. NewRestls reads it right after the handshake for this reason.
    last_.assign(p, p + data.size());
    return up_->Write(data);
  }
  int NativeHandle() override { return up_->NativeHandle(); }
  constant::StreamPtr Release() { return std::move(up_); }
  const Bytes& Last() const { return last_; }

 private:
  Bytes last_;
};

// The group whose ECDHE key a TLS 1.2 site is expected to pick: the hello's first of those the
// client completes in TLS 1.2.
std::optional<std::uint16_t> Tls12Group(const ctls::HelloTemplate& t) {
  // The template's order decides, not the order of the cases here: a list of P-384, X25519 yields
  // P-384. GREASE and groups outside these three are passed over.
  for (auto g : t.groups)
    if (g == ctls::kX25519 || g == ctls::kP256 || g == ctls::kP384) return g;
  return std::nullopt;
}

}  // namespace

namespace {

// The views point into the hello given to SplitHello and own nothing, so they must not outlive
// that buffer or a change to it.
struct HelloParts {
  std::vector<std::pair<std::uint16_t, ByteView>> shares;
  std::vector<ByteView> identities;
  std::vector<std::uint16_t> groups;
};

// Walks the ClientHello once and collects what the session id is bound to. The hello's own session
// id is skipped, so the result does not depend on it and can be computed before the id is set.
Result<HelloParts> SplitHello(ByteView hello) {
  auto bad = [] { return Unexpected(Error::New("restls: malformed client hello")); };
  // The first four bytes are the handshake type, 1 for a ClientHello, and a three-byte length that
  // is not compared with the buffer here.
  if (hello.size() < 4 || hello[0] != 1) return bad();
  tls13::Reader r(hello.subspan(4));
  // The fields before the extensions are read just to move past them: version, 32-byte random,
  // session id, cipher suites, compression methods. Their order and length-prefix widths must
  // match the TLS layout, or the extensions are read from the wrong offset.
  r.U16();
  r.Take(32);
  r.Prefixed(1);
  r.Prefixed(2);
  r.Prefixed(1);
  tls13::Reader e(r.Prefixed(2));
  if (!r.ok) return bad();
  HelloParts out;
  while (!e.Empty()) {
    auto type = e.U16();
    tls13::Reader x(e.Prefixed(2));
    if (!e.ok) return bad();
    if (type == ctls::kExtKeyShare) {
      tls13::Reader list(x.Prefixed(2));
      while (!list.Empty()) {
        auto group = list.U16();
        auto key = list.Prefixed(2);
        // Checked before the entry is stored, so a truncated share ends the parse instead of
        // entering the binding.
        if (!list.ok) return bad();
        out.shares.emplace_back(group, key);
      }
    } else if (type == ctls::kExtPreSharedKey) {
      tls13::Reader ids(x.Prefixed(2));
      while (!ids.Empty()) {
        auto id = ids.Prefixed(2);
        ids.Take(4);
        if (!ids.ok) return bad();
        out.identities.push_back(id);
      }
    } else if (type == ctls::kExtSupportedGroups) {
      tls13::Reader list(x.Prefixed(2));
      while (!list.Empty() && list.ok) out.groups.push_back(list.U16());
      if (!list.ok) return bad();
    }
    if (!x.ok) return bad();
  }
  return out;
}

}  // namespace

// Concatenates the shares, then the identities, and keeps the first 16 bytes of the MAC. An X25519
// share adds 34 bytes: 00 1d and the 32-byte key, without the key's length. The order is that of
// the hello, so a peer must walk the extensions' entries the same way.
Result<std::array<std::uint8_t, 16>> HelloBinding(const std::array<std::uint8_t, 32>& secret,
                                                  ByteView hello) {
  auto parts = SplitHello(hello);
  if (!parts) return Unexpected(parts.error());
  Bytes shares, identities;
  for (const auto& [group, key] : parts->shares) {
    tls13::PutU16(shares, group);
    tls13::PutBytes(shares, key);
  }
  for (auto id : parts->identities) tls13::PutBytes(identities, id);
  auto m = Mac(secret, {shares, identities});
  std::array<std::uint8_t, 16> out;
  std::copy_n(m.begin(), 16, out.begin());
  return out;
}

Result<std::vector<std::uint16_t>> RetryGroups(ByteView hello) {
  auto parts = SplitHello(hello);
  if (!parts) return Unexpected(parts.error());
  std::vector<std::uint16_t> out;
  // With groups X25519, P-256, P-384, P-521 and a share for X25519 alone, the result is P-256,
  // P-384: X25519 already has a share and P-521 finds both slots taken. The position in the result
  // is the slot number, so the order matters.
  for (auto g : parts->groups) {
    const bool known = g == ctls::kX25519 || g == ctls::kP256 || g == ctls::kP384 ||
                       g == ctls::kP521 || g == ctls::kX25519Kyber768;
    const bool shared = std::any_of(parts->shares.begin(), parts->shares.end(),
                                    [g](const auto& s) { return s.first == g; });
    const bool twice = std::find(out.begin(), out.end(), g) != out.end();
    if (known && !shared && !twice && out.size() < Constants::kRetrySlots) out.push_back(g);
  }
  return out;
}

std::array<std::uint8_t, Constants::kRetryTag> RetryTag(const std::array<std::uint8_t, 32>& secret,
                                                        std::uint16_t group, ByteView key) {
  // The group goes in big-endian, as on the wire. Label, group and key are hashed without
  // separators, so their order is part of the format.
  const std::uint8_t g[2] = {std::uint8_t(group >> 8), std::uint8_t(group & 0xff)};
  auto m = Mac(secret, {ByteView(reinterpret_cast<const std::uint8_t*>(Constants::kRetryLabel.data()),
                                 Constants::kRetryLabel.size()),
                        g, key});
  std::array<std::uint8_t, Constants::kRetryTag> out;
  std::copy_n(m.begin(), out.size(), out.begin());
  return out;
}

Result<ClientConfig> NewClientConfig(std::string host, std::string_view password,
                                     std::string_view versionHint, std::string_view script,
                                     std::string_view clientFingerprint) {
  ClientConfig c;
  c.host = std::move(host);
  c.secret = Secret(password);
  // The hint must match exactly; an empty one is an error as well. "tls13" needs no action because
  // tls12 is false by default.
  if (versionHint == "tls12") {
    c.tls12 = true;
  } else if (versionHint != "tls13") {
    return Unexpected(Errorf("restls: unknown version hint %q", std::string(versionHint)));
  }
  auto s = Script::Parse(script);
  if (!s) return Unexpected(s.error());
  c.script = std::move(*s);
  if (!clientFingerprint.empty()) c.identity = ctls::GetFingerprint(clientFingerprint);
  return c;
}

// The session id has to be computed from key material that is already drawn, so the hello is built
// first, then bound, then sent. Both ctx and cfg are held by reference across suspensions, so the
// caller keeps them alive until the task ends.
Task<Result<constant::StreamPtr>> NewRestls(const context::Context& ctx, constant::StreamPtr conn,
                                            const ClientConfig& cfg) {
  ctls::Profile profile;
  if (cfg.identity) {
    profile = *cfg.identity;
  } else {
    profile.client = "Chrome";
    profile.version = "106";
  }
  ctls::ClientConfig uc;
  uc.roots = cfg.roots;
  uc.serverName = cfg.host;
  auto tmpl = ctls::TemplateOf(profile);
  // Taken before the template is moved into the UConn below.
  const auto group12 = Tls12Group(tmpl);
  auto recorder = std::make_unique<Recorder>(std::move(conn));
  // Ownership goes to the UConn on the next line; this plain pointer is valid until the stream is
  // taken back out and released.
  auto* rec = recorder.get();
  auto u = std::make_unique<ctls::UConn>(std::move(recorder), std::move(uc), std::move(tmpl));
  // Holds u by reference, so it may be used only while u still exists and owns the stream.
  auto fail = [&u](Error e) {
    u->NetConn().Close();
    return Unexpected(std::move(e));
  };
  // Draws the keys and lays out the hello without sending it; the branches below need both.
  if (auto b = u->BuildHandshakeState(); !b) co_return fail(b.error());
  auto& hs = u->State();
  std::array<std::uint8_t, 32> sid{};
  std::vector<std::uint16_t> retryGroups;
  if (cfg.tls12) {
    if (!group12) co_return fail(Error::New("restls: the hello offers no TLS 1.2 curve"));
    auto point = hs.Tls12PublicKey(*group12);
    if (!point) co_return fail(point.error());
    auto h2 = Mac(cfg.secret, {*point});
    // The MAC of an empty message still depends on the secret, so this half is fixed for a given
    // password.
    auto h3 = Mac(cfg.secret, {});  // no ticket offered
    std::copy_n(h2.begin(), 16, sid.begin());
    std::copy_n(h3.begin(), 16, sid.begin() + 16);
  } else {
    auto h1 = HelloBinding(cfg.secret, hs.Hello().raw);
    if (!h1) co_return fail(h1.error());
    std::copy(h1->begin(), h1->end(), sid.begin());
    // The second half binds the share a HelloRetryRequest would get, one slot per group it
    // may ask for; an unused slot is random.
    RAND_bytes(sid.data() + 16, 16);
    auto retry = RetryGroups(hs.Hello().raw);
    if (!retry) co_return fail(retry.error());
    retryGroups = std::move(*retry);
    // Slot 0 fills bytes 16 to 23 and slot 1 bytes 24 to 31. With one retry group, bytes 24 to 31
    // keep the random fill from above.
    for (std::size_t i = 0; i < retryGroups.size(); ++i) {
      auto key = hs.RetryPublicKey(retryGroups[i]);
      if (!key) co_return fail(key.error());
      auto tag = RetryTag(cfg.secret, retryGroups[i], *key);
      std::copy(tag.begin(), tag.end(), sid.begin() + 16 + i * tag.size());
    }
  }
  // Comes after all 32 bytes are final and before the handshake sends the hello.
  if (auto s = hs.SetSessionID(sid); !s) co_return fail(s.error());
  // The server random is not known yet, so the mask is given as a function to be called once it
  // is. The secret is captured by value, leaving the callback independent of cfg.
  u->SetTrialMask([secret = cfg.secret](ByteView serverRandom) {
    auto m = Mac(secret, {serverRandom});
    return Bytes(m.begin(), m.begin() + 16);
  });
  if (auto h = co_await u->Handshake(ctx); !h) co_return fail(h.error());
  // An absent result counts as no proof, so a handshake that never reached the trial fails here
  // too.
  if (!u->TrialMatched().value_or(false)) {
    // After a retry the current hello is the second one, and its first share shows the group the
    // site asked for. This test only picks a more precise error; the connection fails either way.
    if (hs.SawRetry() && !hs.Hello().shares.empty() &&
        std::find(retryGroups.begin(), retryGroups.end(), hs.Hello().shares[0].group) ==
            retryGroups.end())
      co_return fail(Errorf("restls: the site asked to retry with group %#06x, which the session "
                            "id does not bind",
                            int{hs.Hello().shares[0].group}));
    co_return fail(Error::New("restls: the server did not prove the password"));
  }
  // From here on the bytes must be Restls records, and plaintext already decrypted by the TLS
  // client has no place in that stream.
  if (!u->UndeliveredPlaintext().empty())
    co_return fail(Error::New("restls: data inside the handshake"));
  Conn::Params p;
  p.secret = cfg.secret;
  p.serverRandom = hs.ServerRandom();
  p.client = true;
  // 0x0304 is TLS 1.3. For TLS 1.2 the field stays empty and the first record's tag covers no
  // Finished.
  if (u->Version() == 0x0304) p.clientFinished = rec->Last();
  p.script = cfg.script.Draw();
  // This is a view into the UConn, so it is copied before u is reset.
  auto ahead = u->UnreadRecordBytes();
  std::vector<std::byte> readAhead(reinterpret_cast<const std::byte*>(ahead.data()),
                                   reinterpret_cast<const std::byte*>(ahead.data()) + ahead.size());
  auto below = u->TakeStream();
  u.reset();
  // The cast relies on TakeStream returning the Recorder passed in above. Unwrapping it spares the
  // data stream a copy of each write.
  auto raw = static_cast<Recorder*>(below.get())->Release();
  // Bytes read past the handshake can already belong to the first data records, so they must be
  // read before anything from the raw stream.
  if (!readAhead.empty()) raw = net::NewCachedConn(std::move(raw), std::move(readAhead));
  co_return constant::StreamPtr(std::make_unique<Conn>(std::move(raw), std::move(p)));
}

}  // namespace veyra::transport::restls
