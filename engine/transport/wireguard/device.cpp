/*
 * Implements the WireGuard protocol as a state machine without I/O: callers pass in datagrams, IP
 * packets and the time, and get datagrams to send and packets to deliver in an Output. An outgoing
 * packet is routed to a peer and encrypted, or queued while a handshake runs; an incoming message
 * finds its peer through the `indices` table. A finished handshake installs a Keypair, and
 * deadlines kept in each Peer are acted on by Tick, which must therefore be called regularly. One
 * mutex guards the state, but ReceiveBatch decrypts outside it.
 */
#include "engine/transport/wireguard/device.h"

#include <algorithm>
#include <bitset>
#include <charconv>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "engine/transport/wireguard/crypto_workers.h"

namespace veyra::transport::wireguard {
namespace {

// Both ends hash these labels byte for byte, so changing one character makes handshakes with
// standard peers fail.
constexpr std::string_view kConstruction = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
constexpr std::string_view kIdentifier = "WireGuard v1 zx2c4 Jason@zx2c4.com";
constexpr std::string_view kLabelMac1 = "mac1----";
constexpr std::string_view kLabelCookie = "cookie--";
constexpr auto kCookieLife = std::chrono::seconds(120);
constexpr auto kInitiationMinGap = std::chrono::milliseconds(50);
// The number of timeouts after which TickPeer gives up on a handshake.
constexpr int kMaxHandshakeAttempts = static_cast<int>(kRekeyAttemptTime / kRekeyTimeout);
constexpr std::size_t kReplayWindow = 2048;

using Clock = std::chrono::steady_clock;

void PutLe32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint32_t Le32(const std::uint8_t* p) {
  // The top byte is widened to unsigned before the shift; as a plain int, a value of 128 or more
  // would be shifted into the sign bit.
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
void PutLe64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint64_t Le64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// The sliding window of received counters (2048 back from the highest seen).
class ReplayFilter {
 public:
  // True (and the counter recorded) when the counter was not seen and is not too old.
  bool Accept(std::uint64_t c) {
    if (c >= kRejectAfterMessages) return false;
    if (!any_ || c > last_) {
      // If the highest counter is 10 and 13 arrives, the window moves by 3: bit 0 now stands for
      // 13 and bit 3 for 10. A jump of 2048 or more leaves nothing of the old window, so it is
      // reset instead.
      const std::uint64_t shift = any_ ? c - last_ : kReplayWindow;
      if (shift >= kReplayWindow) {
        seen_.reset();
      } else {
        seen_ <<= shift;
      }
      seen_.set(0);
      last_ = c;
      any_ = true;
      return true;
    }
    const std::uint64_t back = last_ - c;
    // With 13 as the highest, counter 11 is bit 2: accepted once, refused the second time. A
    // counter 2048 or more behind is refused because the window can no longer tell whether it was
    // seen.
    if (back >= kReplayWindow || seen_.test(back)) return false;
    seen_.set(back);
    return true;
  }

 private:
  std::bitset<kReplayWindow> seen_;  // bit i: counter last_ - i
  std::uint64_t last_ = 0;
  bool any_ = false;
};

struct Keypair {
  Keypair(const Key& send, const Key& recv)
      : cipher(std::make_shared<TransportCipher>(send, recv)) {}
  // Shared with decryptions that run outside the device's lock.
  std::shared_ptr<TransportCipher> cipher;
  // The next nonce. It must not repeat under the same key, so Encrypt takes and advances it under
  // the device's lock.
  std::uint64_t sendCounter = 0;
  ReplayFilter replay;
  std::uint32_t localIndex = 0;
  std::uint32_t remoteIndex = 0;
  // Only the side that began the handshake renews a session because of its age or message count,
  // which keeps both ends from starting at once.
  bool initiator = false;
  TimePoint created;
};

enum class HsState { None, InitiationSent, ResponseSent };

// What has to survive between sending an initiation and receiving its response: the running hash,
// the chaining key and the ephemeral private key.
struct Handshake {
  HsState state = HsState::None;
  Key hash{}, chainKey{}, ephemeralPriv{}, remoteEphemeral{};
  std::uint32_t localIndex = 0;
  std::uint32_t remoteIndex = 0;
};

struct Peer {
  Key publicKey{};
  Key psk{};
  Key staticShared{};  // DH(our static, their static)
  // False until there is a private key and the shared secret could be computed; handshakes with
  // the peer are refused in both directions until then.
  bool staticOk = false;
  Key mac1Key{};    // HASH(LABEL_MAC1 || their key): the mac1 of what we send them
  Key cookieKey{};  // HASH(LABEL_COOKIE || their key): opens their cookie replies
  netip::AddrPort endpoint;
  std::vector<netip::Prefix> allowed;
  std::chrono::seconds keepalive{0};

  Handshake hs;
  // `current` encrypts. `previous` still opens messages that were under way when the session
  // changed. `next` is a session made as responder, not used for sending until the initiator's
  // first message proves that it has the keys.
  std::unique_ptr<Keypair> current, previous, next;
  std::array<std::uint8_t, 12> lastTimestamp{};
  std::optional<TimePoint> lastInitiationConsumed;

  std::array<std::uint8_t, 16> cookie{};
  std::optional<TimePoint> cookieTime;
  // A cookie reply is bound to the mac1 of the message it answers, so this value is needed to open
  // it.
  Mac16 lastMac1Sent{};

  std::optional<TimePoint> lastHandshakeSent;
  std::optional<TimePoint> handshakeDone;
  int attempts = 0;
  // Timer deadlines (unset: not armed).
  std::optional<TimePoint> retransmitAt, keepaliveAt, newHandshakeAt, persistentAt, zeroKeysAt;

  std::deque<std::vector<std::uint8_t>> queue;
};

std::optional<Key> ParseHexKey(std::string_view hex) {
  if (hex.size() != 64) return std::nullopt;
  Key k;
  for (std::size_t i = 0; i < 32; ++i) {
    unsigned v = 0;
    auto r = std::from_chars(hex.data() + 2 * i, hex.data() + 2 * i + 2, v, 16);
    // The end pointer is checked as well because from_chars stops quietly at a bad digit: "1g"
    // would otherwise be read as 1.
    if (r.ec != std::errc() || r.ptr != hex.data() + 2 * i + 2) return std::nullopt;
    k[i] = static_cast<std::uint8_t>(v);
  }
  return k;
}

template <class T>
std::optional<T> ParseNumber(std::string_view s) {
  T v{};
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be a number: "51820x" is refused, and so are an empty value and one too
  // large for T.
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// Destination (for routing) or source (for the allowed-IP check) of an IP packet.
std::optional<netip::Addr> PacketAddr(Bytes ip, bool source) {
  if (ip.size() >= 20 && (ip[0] >> 4) == 4) {
    std::array<std::uint8_t, 4> a;
    // The IPv4 header has the source at byte 12 and the destination at byte 16; in IPv6 they are
    // at 8 and 24.
    std::memcpy(a.data(), ip.data() + (source ? 12 : 16), 4);
    return netip::Addr::From4(a);
  }
  if (ip.size() >= 40 && (ip[0] >> 4) == 6) {
    std::array<std::uint8_t, 16> a;
    std::memcpy(a.data(), ip.data() + (source ? 8 : 24), 16);
    return netip::Addr::From16(a);
  }
  return std::nullopt;
}

// The IP packet's own length (padding stripped), or 0 when the header is not whole.
std::size_t PacketLength(Bytes ip) {
  if (ip.size() >= 20 && (ip[0] >> 4) == 4) {
    // The IPv4 length covers header and data. A 60-byte packet padded to 64 gives 60 here; a
    // length below 20 or beyond the buffer gives 0.
    const std::size_t n = (ip[2] << 8) | ip[3];
    return n >= 20 && n <= ip.size() ? n : 0;
  }
  if (ip.size() >= 40 && (ip[0] >> 4) == 6) {
    // The IPv6 field counts only what follows the 40-byte header, so a field of 20 means 60 bytes
    // in all.
    const std::size_t n = 40 + ((ip[4] << 8) | ip[5]);
    return n <= ip.size() ? n : 0;
  }
  return 0;
}

TimePoint Jittered(TimePoint t) {
  std::uint8_t r[2];
  RandomBytes(r);
  // Adds 0 to 333 ms so that two peers do not keep retrying in step. Random bytes 0x02, 0x00 make
  // 512, which gives 178 ms.
  return t + std::chrono::milliseconds(((r[0] << 8) | r[1]) % 334);
}

}  // namespace

struct Device::Impl {
  explicit Impl(Options o) : opt(std::move(o)), workers(std::max<std::size_t>(opt.workers, 1)) {
    // The timestamp in an initiation has to grow from one handshake to the next, even across
    // restarts. That is why the default is the wall clock and not the steady clock used for
    // timers.
    if (!opt.wallNanos)
      opt.wallNanos = [] {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
      };
  }

  Options opt;
  CryptoWorkers workers;
  // The Impl methods expect this lock to be held by their caller, and OpenTransport is the one
  // meant to run without it.
  mutable std::mutex mu;
  Key priv{}, pub{};
  bool hasKey = false;
  Key mac1Self{}, cookieSelf{};
  std::uint16_t listenPort = 0;
  AmneziaParams awg;
  std::vector<std::unique_ptr<Peer>> peers;
  // Handshakes and sessions share one index space. The peer pointer is not owning, so a peer's
  // entries have to leave the table before the peer is destroyed.
  struct IndexEntry {
    Peer* peer;
    bool handshake;  // else a keypair index
  };
  std::unordered_map<std::uint32_t, IndexEntry> indices;
  std::uint64_t initiationsSent = 0;
  Key cookieSecret{};
  std::optional<TimePoint> cookieSecretAt, loadWindowStart;
  int loadCount = 0;

  // Counts initiations in windows of one second. With a limit of 20, the 21st call within a window
  // is the first to return true.
  bool UnderLoad(TimePoint now) {
    if (!loadWindowStart || now - *loadWindowStart >= std::chrono::seconds(1)) {
      loadWindowStart = now;
      loadCount = 0;
    }
    return ++loadCount > opt.handshakesUnderLoad;
  }

  // The cookie of a source address: a MAC of it under a secret that changes every 2 minutes.
  Mac16 CookieFor(const netip::AddrPort& from, TimePoint now) {
    // The secret is made on first use and replaced once it is too old, so no timer is needed.
    // Cookies given out under the old secret stop matching then.
    if (!cookieSecretAt || now - *cookieSecretAt >= kCookieLife) {
      RandomBytes(cookieSecret);
      cookieSecretAt = now;
    }
    std::array<std::uint8_t, 18> src;
    std::memcpy(src.data(), from.addr().As16().data(), 16);
    // The port is part of the input, so a cookie is good only for the exact address and port it
    // was sent to.
    src[16] = static_cast<std::uint8_t>(from.port() >> 8);
    src[17] = static_cast<std::uint8_t>(from.port());
    return Mac(cookieSecret, src);
  }

  void SendCookieReply(Bytes init, const netip::AddrPort& from, TimePoint now, Output& out) {
    const Mac16 cookie = CookieFor(from, now);
    std::vector<std::uint8_t> msg(kCookieReplySize, 0);
    PutLe32(msg.data(), H(3));
    std::memcpy(msg.data() + 4, init.data() + 4, 4);  // to the initiator's index
    RandomBytes(std::span(msg.data() + 8, 24));
    // The initiation's mac1 is the associated data, so the reply opens only for a sender that
    // remembers this mac1. The message is 4 bytes of type, 4 of index, 24 of nonce and 32 of
    // sealed cookie.
    XSeal(cookieSelf, Bytes(msg.data() + 8, 24), cookie, init.subspan(116, 16),
          std::span(msg.data() + 32, 32));
    out.send.push_back({from, std::move(msg)});
  }

  // Gives the type value on the wire. In amnezia mode the configured header replaces it, while a
  // header left at 0 keeps the standard number.
  std::uint32_t H(int type) const {
    if (!opt.amnezia) return static_cast<std::uint32_t>(type);
    const std::uint32_t v[] = {0, awg.h1, awg.h2, awg.h3, awg.h4};
    return v[type] ? v[type] : static_cast<std::uint32_t>(type);
  }

  void Log(const std::string& s) const {
    if (opt.logDebug) opt.logDebug(s);
  }

  std::uint32_t NewIndex(Peer* p, bool handshake) {
    for (;;) {
      std::uint32_t i;
      RandomBytes(std::span(reinterpret_cast<std::uint8_t*>(&i), 4));
      // The insert fails if the index is taken, and another random one is tried, so a live entry
      // is not overwritten.
      if (indices.emplace(i, IndexEntry{p, handshake}).second) return i;
    }
  }
  void DropIndex(std::uint32_t i) { indices.erase(i); }
  void DropKeypair(std::unique_ptr<Keypair>& k) {
    if (k) DropIndex(k->localIndex);
    k.reset();
  }
  void ClearHandshake(Peer& p) {
    if (p.hs.state != HsState::None) DropIndex(p.hs.localIndex);
    p.hs = Handshake{};
  }
  void ClearKeys(Peer& p) {
    ClearHandshake(p);
    DropKeypair(p.previous);
    DropKeypair(p.current);
    DropKeypair(p.next);
  }

  // Caches what depends on the peer's public key and our private key. It has to run again when the
  // private key changes, or the static secret would belong to the old key.
  void Precompute(Peer& p) {
    p.mac1Key = Hash({AsBytes(kLabelMac1), p.publicKey});
    p.cookieKey = Hash({AsBytes(kLabelCookie), p.publicKey});
    p.staticOk = false;
    if (!hasKey) return;
    auto ss = SharedSecret(priv, p.publicKey);
    p.staticOk = ss.has_value();
    if (ss) p.staticShared = *ss;
  }

  Peer* FindPeer(const Key& k) {
    for (auto& p : peers)
      if (p->publicKey == k) return p.get();
    return nullptr;
  }

  void RemovePeer(Peer* p) {
    // Has to come first: it takes the peer's entries out of `indices`, which would otherwise point
    // to freed memory.
    ClearKeys(*p);
    std::erase_if(peers, [p](const auto& q) { return q.get() == p; });
  }

  // The longest matching prefix wins: an address inside both a /8 and a /16 goes to the peer with
  // the /16. On equal length the first one found stays, and starting at -1 lets a /0 match.
  Peer* Route(const netip::Addr& dst) {
    Peer* best = nullptr;
    int bits = -1;
    for (auto& p : peers)
      for (const auto& pre : p->allowed)
        if (pre.bits() > bits && pre.Contains(dst)) {
          best = p.get();
          bits = pre.bits();
        }
    return best;
  }

  // Sends `msg` (header already holding the type value) with AmneziaWG junk in front when set.
  void Emit(Peer& p, std::vector<std::uint8_t> msg, int prefix, Output& out) {
    // Without a known endpoint the message is dropped silently; the caller is not told.
    if (!p.endpoint.IsValid()) return;
    if (prefix > 0) {
      std::vector<std::uint8_t> junk(static_cast<std::size_t>(prefix));
      RandomBytes(junk);
      msg.insert(msg.begin(), junk.begin(), junk.end());
    }
    out.send.push_back({p.endpoint, std::move(msg)});
  }

  // The last 32 bytes of `msg` are reserved for the two MACs. mac1 must be written first because
  // mac2 covers it: in a 148-byte initiation mac1 covers the first 116 bytes and mac2 the first
  // 132.
  void AddMacs(Peer& p, std::vector<std::uint8_t>& msg, TimePoint now) {
    const std::size_t n = msg.size();
    const Mac16 mac1 = Mac(p.mac1Key, Bytes(msg.data(), n - 32));
    std::memcpy(msg.data() + n - 32, mac1.data(), 16);
    p.lastMac1Sent = mac1;
    if (p.cookieTime && now - *p.cookieTime < kCookieLife) {
      const Mac16 mac2 = Mac(p.cookie, Bytes(msg.data(), n - 16));
      std::memcpy(msg.data() + n - 16, mac2.data(), 16);
    } else {
      // Without a fresh cookie mac2 stays zero; a responder under load then answers with a cookie
      // reply.
      std::memset(msg.data() + n - 16, 0, 16);
    }
  }

  // Starts a handshake, replacing one in progress. Ordinary calls within kRekeyTimeout of the last
  // handshake message are ignored, so callers may ask freely. With `retry`, used by the retransmit
  // timer, this limit is skipped and the attempt count kept.
  void SendInitiation(Peer& p, TimePoint now, bool retry, Output& out) {
    if (!hasKey || !p.staticOk || !p.endpoint.IsValid()) return;
    if (!retry) {
      if (p.lastHandshakeSent && now - *p.lastHandshakeSent < kRekeyTimeout) return;
      p.attempts = 0;
    }
    ClearHandshake(p);
    Handshake& hs = p.hs;
    hs.ephemeralPriv = NewPrivateKey();
    const Key ephPub = PublicKey(hs.ephemeralPriv);
    Key ck = Hash({AsBytes(kConstruction)});
    Key h = Hash({ck, AsBytes(kIdentifier)});
    h = Hash({h, p.publicKey});
    Kdf(ck, ephPub, &ck);
    h = Hash({h, ephPub});
    auto es = SharedSecret(hs.ephemeralPriv, p.publicKey);
    if (!es) return;
    Key k;
    Kdf(ck, *es, &ck, &k);

    std::vector<std::uint8_t> msg(kInitiationSize, 0);
    PutLe32(msg.data(), H(1));
    hs.localIndex = NewIndex(&p, true);
    PutLe32(msg.data() + 4, hs.localIndex);
    std::memcpy(msg.data() + 8, ephPub.data(), 32);
    // Our public key is sealed with the running hash as associated data, and the ciphertext is
    // hashed in next. Both ends must do these steps in the same order, or the hashes part and
    // later opens fail.
    Seal(k, 0, pub, h, std::span(msg.data() + 40, 48));
    h = Hash({h, Bytes(msg.data() + 40, 48)});
    Kdf(ck, p.staticShared, &ck, &k);
    const auto ts = Tai64n(opt.wallNanos());
    Seal(k, 0, ts, h, std::span(msg.data() + 88, 28));
    h = Hash({h, Bytes(msg.data() + 88, 28)});
    // Saved before the MACs are added, since these are not part of the transcript; ConsumeResponse
    // continues from here.
    hs.hash = h;
    hs.chainKey = ck;
    hs.state = HsState::InitiationSent;
    AddMacs(p, msg, now);

    if (opt.amnezia && awg.jc > 0) {
      const int lo = std::max(awg.jmin, 0), hi = std::max(awg.jmax, lo);
      for (int i = 0; i < awg.jc; ++i) {
        std::uint8_t r[2];
        RandomBytes(r);
        // With jmin 40 and jmax 70 the remainder of 31 is 0 to 30, giving sizes from 40 to 70.
        // `hi` is never below `lo`, so the divisor is at least 1.
        const std::size_t size = lo + ((r[0] << 8) | r[1]) % (hi - lo + 1);
        std::vector<std::uint8_t> junk(size);
        RandomBytes(junk);
        out.send.push_back({p.endpoint, std::move(junk)});
      }
    }
    // The prefix goes on after the MACs were computed, so they cover the bare message. The
    // receiver strips s1 bytes before checking them.
    Emit(p, std::move(msg), opt.amnezia ? awg.s1 : 0, out);
    ++initiationsSent;
    p.lastHandshakeSent = now;
    p.retransmitAt = Jittered(now + kRekeyTimeout);
    Log("sending handshake initiation");
  }

  void ConsumeInitiation(Bytes m, const netip::AddrPort& from, TimePoint now, Output& out) {
    if (!hasKey) return;
    // The cheap keyed check comes before the key exchanges, so datagrams from senders that do not
    // know our public key cost little.
    if (!Equal(Mac(mac1Self, m.first(116)), m.subspan(116, 16))) return;
    // The load counter goes up for each initiation with a valid mac1. Above the limit, work goes
    // on only for a sender that returns the cookie for its address; others get a cookie reply and
    // no state is kept.
    if (UnderLoad(now) && !Equal(Mac(CookieFor(from, now), m.first(132)), m.subspan(132, 16))) {
      SendCookieReply(m, from, now, out);
      return;
    }
    Key ck = Hash({AsBytes(kConstruction)});
    Key h = Hash({ck, AsBytes(kIdentifier)});
    h = Hash({h, pub});
    Key ephI;
    std::memcpy(ephI.data(), m.data() + 8, 32);
    Kdf(ck, ephI, &ck);
    h = Hash({h, ephI});
    auto es = SharedSecret(priv, ephI);
    if (!es) return;
    Key k;
    Kdf(ck, *es, &ck, &k);
    Key peerKey;
    if (!Open(k, 0, m.subspan(40, 48), h, peerKey)) return;
    h = Hash({h, m.subspan(40, 48)});
    Peer* p = FindPeer(peerKey);
    if (!p || !p->staticOk) return;
    Kdf(ck, p->staticShared, &ck, &k);
    std::array<std::uint8_t, 12> ts;
    if (!Open(k, 0, m.subspan(88, 28), h, ts)) return;
    h = Hash({h, m.subspan(88, 28)});
    // Replayed or too frequent initiations are dropped.
    if (std::memcmp(ts.data(), p->lastTimestamp.data(), 12) <= 0) return;
    if (p->lastInitiationConsumed && now - *p->lastInitiationConsumed < kInitiationMinGap) return;
    // Changed only after both sealed fields have opened, so a forged initiation can neither
    // advance the timestamp nor move the endpoint.
    p->lastTimestamp = ts;
    p->lastInitiationConsumed = now;
    p->endpoint = from;

    // The response.
    ClearHandshake(*p);
    Handshake& hs = p->hs;
    hs.remoteIndex = Le32(m.data() + 4);
    hs.remoteEphemeral = ephI;
    hs.ephemeralPriv = NewPrivateKey();
    const Key ephR = PublicKey(hs.ephemeralPriv);
    std::vector<std::uint8_t> msg(kResponseSize, 0);
    PutLe32(msg.data(), H(2));
    hs.localIndex = NewIndex(p, true);
    PutLe32(msg.data() + 4, hs.localIndex);
    PutLe32(msg.data() + 8, hs.remoteIndex);
    std::memcpy(msg.data() + 12, ephR.data(), 32);
    Kdf(ck, ephR, &ck);
    h = Hash({h, ephR});
    auto ee = SharedSecret(hs.ephemeralPriv, ephI);
    auto se = SharedSecret(hs.ephemeralPriv, p->publicKey);
    if (!ee || !se) {
      ClearHandshake(*p);
      return;
    }
    Kdf(ck, *ee, &ck);
    Kdf(ck, *se, &ck);
    Key tau;
    Kdf(ck, p->psk, &ck, &tau, &k);
    h = Hash({h, tau});
    Seal(k, 0, {}, h, std::span(msg.data() + 44, 16));
    h = Hash({h, Bytes(msg.data() + 44, 16)});
    AddMacs(*p, msg, now);

    Key recv, send;  // the responder receives with the first key
    Kdf(ck, {}, &recv, &send);
    auto kp = std::make_unique<Keypair>(send, recv);
    kp->localIndex = hs.localIndex;
    kp->remoteIndex = hs.remoteIndex;
    kp->initiator = false;
    kp->created = now;
    // The handshake's index now names the unconfirmed keypair.
    indices[hs.localIndex] = IndexEntry{p, false};
    // Reset without removing the index, which now belongs to the keypair made above.
    hs = Handshake{};
    DropKeypair(p->next);
    // Held back from sending until CommitTransport sees a message from the initiator under these
    // keys.
    p->next = std::move(kp);
    // A response counts as handshake traffic too, so we do not begin a handshake of our own within
    // kRekeyTimeout.
    p->lastHandshakeSent = now;
    p->zeroKeysAt = now + 3 * kRejectAfterTime;
    Emit(*p, std::move(msg), opt.amnezia ? awg.s2 : 0, out);
    AfterSent(*p, now);
    Log("received handshake initiation, sent response");
  }

  void ConsumeResponse(Bytes m, const netip::AddrPort& from, TimePoint now, Output& out) {
    if (!hasKey) return;
    if (!Equal(Mac(mac1Self, m.first(60)), m.subspan(60, 16))) return;
    auto it = indices.find(Le32(m.data() + 8));
    if (it == indices.end() || !it->second.handshake) return;
    Peer& p = *it->second.peer;
    Handshake& hs = p.hs;
    // A second copy of a response fails here or at the index check, because the handshake is reset
    // once it has completed.
    if (hs.state != HsState::InitiationSent) return;
    // Works on copies, so a response that fails to open leaves the pending handshake intact and
    // the genuine one can still complete it.
    Key ck = hs.chainKey, h = hs.hash;
    Key ephR;
    std::memcpy(ephR.data(), m.data() + 12, 32);
    Kdf(ck, ephR, &ck);
    h = Hash({h, ephR});
    auto ee = SharedSecret(hs.ephemeralPriv, ephR);
    auto se = SharedSecret(priv, ephR);
    if (!ee || !se) return;
    Kdf(ck, *ee, &ck);
    Kdf(ck, *se, &ck);
    Key tau, k;
    Kdf(ck, p.psk, &ck, &tau, &k);
    h = Hash({h, tau});
    std::uint8_t empty[1];
    // The sealed field has no content, only a 16-byte tag; opening it proves that the responder
    // derived the same keys, the preshared key included.
    if (!Open(k, 0, m.subspan(44, 16), h, std::span(empty, 0))) return;

    Key send, recv;
    Kdf(ck, {}, &send, &recv);
    auto kp = std::make_unique<Keypair>(send, recv);
    kp->localIndex = hs.localIndex;
    kp->remoteIndex = Le32(m.data() + 4);
    kp->initiator = true;
    kp->created = now;
    // The same index now leads to the session, so transport messages addressed to it are found by
    // KeypairOf.
    it->second.handshake = false;
    hs = Handshake{};
    DropKeypair(p.next);
    DropKeypair(p.previous);
    // The old session moves to `previous`, so messages the peer sent under it before the switch
    // can still be opened.
    p.previous = std::move(p.current);
    p.current = std::move(kp);
    p.endpoint = from;
    p.handshakeDone = now;
    p.retransmitAt.reset();
    p.attempts = 0;
    p.zeroKeysAt = now + 3 * kRejectAfterTime;
    AfterAuthenticatedReceive(p, now);
    Log("received handshake response, session ready");
    // Queued packets go now; with none, a keep-alive confirms the session to the responder.
    if (p.queue.empty()) {
      SendKeepalive(p, now, out);
    } else {
      Flush(p, now, out);
    }
  }

  void ConsumeCookie(Bytes m, TimePoint now) {
    auto it = indices.find(Le32(m.data() + 4));
    if (it == indices.end()) return;
    Peer& p = *it->second.peer;
    std::array<std::uint8_t, 16> cookie;
    // Opens only against the mac1 we sent last. Nothing is sent again at once: AddMacs uses the
    // cookie in the next handshake message.
    if (!XOpen(p.cookieKey, m.subspan(8, 24), m.subspan(32, 32), p.lastMac1Sent, cookie)) return;
    p.cookie = cookie;
    p.cookieTime = now;
  }

  // A transport message between its lookup and its commit; the decryption between the two
  // runs without the device's lock.
  struct Pending {
    // A view of the caller's receive buffer, which must stay unchanged until the message has been
    // opened.
    Bytes m;
    netip::AddrPort from;
    std::uint32_t index = 0;
    std::uint64_t counter = 0;
    // Shared ownership keeps the keys alive if the session is dropped while a worker is
    // decrypting.
    std::shared_ptr<const TransportCipher> cipher;
    std::vector<std::uint8_t> plain;
    bool opened = false;
  };

  Keypair* KeypairOf(std::uint32_t idx, Peer** peer) {
    auto it = indices.find(idx);
    if (it == indices.end() || it->second.handshake) return nullptr;
    Peer& p = *it->second.peer;
    *peer = &p;
    return p.current && p.current->localIndex == idx     ? p.current.get()
           : p.previous && p.previous->localIndex == idx ? p.previous.get()
           : p.next && p.next->localIndex == idx         ? p.next.get()
                                                         : nullptr;
  }

  // False when no live session has the message's index.
  bool LookupTransport(Pending& t, TimePoint now) {
    t.index = Le32(t.m.data() + 4);
    Peer* p = nullptr;
    Keypair* kp = KeypairOf(t.index, &p);
    // An expired session no longer receives, even though its keys stay in memory until they are
    // replaced or cleared.
    if (!kp || now - kp->created >= kRejectAfterTime) return false;
    t.counter = Le64(t.m.data() + 8);
    t.cipher = kp->cipher;
    return true;
  }

  static void OpenTransport(Pending& t) {
    // IsTransport has checked that header and 16-byte tag are present, so the subtraction cannot
    // wrap. A keep-alive is exactly that long and gives an empty result.
    t.plain.resize(t.m.size() - kTransportHeaderSize - 16);
    t.opened = t.cipher->Open(t.counter, t.m.subspan(kTransportHeaderSize), t.plain);
  }

  // The session may have changed while the message was opened: it counts only if the index
  // still names the session that opened it.
  void CommitTransport(Pending& t, TimePoint now, Output& out) {
    if (!t.opened) return;
    Peer* pp = nullptr;
    Keypair* kp = KeypairOf(t.index, &pp);
    // Comparing the cipher catches an index that was freed and given to another session in the
    // meantime.
    if (!kp || kp->cipher != t.cipher) return;
    Peer& p = *pp;
    // The counter is recorded only after a successful open, so a forged message cannot push the
    // window forward.
    if (!kp->replay.Accept(t.counter)) return;
    if (kp == p.next.get()) {
      // The initiator's first packet confirms the responder's new session.
      DropKeypair(p.previous);
      p.previous = std::move(p.current);
      p.current = std::move(p.next);
      p.handshakeDone = now;
      Flush(p, now, out);
    }
    p.endpoint = t.from;
    AfterAuthenticatedReceive(p, now);
    // Renews a session that is mostly used for receiving before it expires, leaving time for a
    // keep-alive interval and one handshake timeout. Encrypt handles the sending side.
    if (p.current && p.current->initiator && kp == p.current.get() &&
        now - kp->created >= kRejectAfterTime - kKeepaliveTimeout - kRekeyTimeout)
      SendInitiation(p, now, false, out);
    std::vector<std::uint8_t> plain = std::move(t.plain);
    if (plain.empty()) return;  // keep-alive
    // Data must be answered within this time. A packet sent earlier clears the deadline; otherwise
    // Tick sends a keep-alive.
    if (!p.keepaliveAt) p.keepaliveAt = now + kKeepaliveTimeout;
    const std::size_t n = PacketLength(plain);
    if (n == 0) return;
    plain.resize(n);
    auto src = PacketAddr(plain, true);
    if (!src) return;
    if (Route(*src) != &p) return;  // the source must be one of this peer's allowed IPs
    out.deliver.push_back(std::move(plain));
  }

  void ConsumeTransport(Bytes m, const netip::AddrPort& from, TimePoint now, Output& out) {
    Pending t{m, from};
    if (!LookupTransport(t, now)) return;
    OpenTransport(t);
    CommitTransport(t, now, out);
  }

  void AfterAuthenticatedReceive(Peer& p, TimePoint now) {
    // Any authenticated message shows that the peer is alive, so the new handshake armed by
    // Encrypt is called off.
    p.newHandshakeAt.reset();
    if (p.keepalive.count() > 0) p.persistentAt = now + p.keepalive;
  }
  void AfterSent(Peer& p, TimePoint now) {
    p.keepaliveAt.reset();
    if (p.keepalive.count() > 0) p.persistentAt = now + p.keepalive;
  }

  // Encrypts one packet (empty: keep-alive) with the current session; false when none may.
  bool Encrypt(Peer& p, Bytes ip, TimePoint now, Output& out) {
    Keypair* kp = p.current.get();
    if (!kp || now - kp->created >= kRejectAfterTime || kp->sendCounter >= kRejectAfterMessages)
      return false;
    // Lengths round up to a multiple of 16 to hide the exact size: 100 becomes 112. Padding stops
    // at the MTU: with 1420, a packet of 1418 is padded to 1420, not 1424, and one already larger
    // is sent unpadded.
    std::size_t padded = (ip.size() + 15) & ~std::size_t{15};
    if (padded > opt.mtu) padded = std::max(ip.size(), opt.mtu);
    std::vector<std::uint8_t> plain(padded, 0);
    if (!ip.empty()) std::memcpy(plain.data(), ip.data(), ip.size());
    std::vector<std::uint8_t> msg(kTransportHeaderSize + padded + 16);
    PutLe32(msg.data(), H(4));
    PutLe32(msg.data() + 4, kp->remoteIndex);
    const std::uint64_t counter = kp->sendCounter++;
    PutLe64(msg.data() + 8, counter);
    kp->cipher->Seal(counter, plain, std::span(msg.data() + kTransportHeaderSize, padded + 16));
    Emit(p, std::move(msg), 0, out);
    AfterSent(p, now);
    // Armed by the first data packet that has had no answer yet; later packets do not push it
    // back. A keep-alive does not arm it, since it expects no reply.
    if (!ip.empty() && !p.newHandshakeAt) p.newHandshakeAt = now + kKeepaliveTimeout + kRekeyTimeout;
    if (kp->initiator &&
        (now - kp->created >= kRekeyAfterTime || kp->sendCounter >= kRekeyAfterMessages))
      SendInitiation(p, now, false, out);
    return true;
  }

  void SendKeepalive(Peer& p, TimePoint now, Output& out) {
    if (!Encrypt(p, {}, now, out)) SendInitiation(p, now, false, out);
  }

  void Flush(Peer& p, TimePoint now, Output& out) {
    while (!p.queue.empty()) {
      // A packet leaves the queue only after it was encrypted. On failure it stays at the front,
      // and the handshake started here leads to another flush.
      if (!Encrypt(p, p.queue.front(), now, out)) {
        SendInitiation(p, now, false, out);
        return;
      }
      p.queue.pop_front();
    }
  }

  void Queue(Peer& p, Bytes ip) {
    // The queue is bounded, and the oldest packet makes room for the newest.
    if (p.queue.size() >= kMaxQueuedPackets) p.queue.pop_front();
    p.queue.emplace_back(ip.begin(), ip.end());
  }

  void TickPeer(Peer& p, TimePoint now, Output& out) {
    if (p.retransmitAt && now >= *p.retransmitAt) {
      // Each deadline is cleared before its action because the action may arm it again, as
      // SendInitiation does with this one.
      p.retransmitAt.reset();
      if (p.hs.state == HsState::InitiationSent) {
        if (++p.attempts >= kMaxHandshakeAttempts) {
          Log("handshake did not complete, giving up");
          ClearHandshake(p);
          // Packets that waited for this handshake are given up with it; a later SendPacket starts
          // afresh.
          p.queue.clear();
          p.attempts = 0;
        } else {
          SendInitiation(p, now, true, out);
        }
      }
    }
    if (p.keepaliveAt && now >= *p.keepaliveAt) {
      p.keepaliveAt.reset();
      SendKeepalive(p, now, out);
    }
    if (p.newHandshakeAt && now >= *p.newHandshakeAt) {
      p.newHandshakeAt.reset();
      SendInitiation(p, now, false, out);
    }
    if (p.persistentAt && now >= *p.persistentAt) {
      p.persistentAt.reset();
      SendKeepalive(p, now, out);
    }
    if (p.zeroKeysAt && now >= *p.zeroKeysAt) {
      p.zeroKeysAt.reset();
      // Armed when a handshake completes or is answered, and moved forward by the next one, so
      // keys are forgotten once no new session has been made for three times kRejectAfterTime.
      ClearKeys(p);
    }
  }

  Result<void> Set(std::string_view text);
  bool IsTransport(Bytes d) const;
  void ConsumeOther(Bytes d, const netip::AddrPort& src, TimePoint now, Output& out);
};

Device::Device(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}
Device::~Device() = default;

std::uint16_t Device::ListenPort() const {
  std::lock_guard lk(impl_->mu);
  return impl_->listenPort;
}

Key Device::LocalPublicKey() const {
  std::lock_guard lk(impl_->mu);
  return impl_->pub;
}

std::uint64_t Device::InitiationsSent() const {
  std::lock_guard lk(impl_->mu);
  return impl_->initiationsSent;
}

Result<void> Device::IpcSet(std::string_view text) {
  std::lock_guard lk(impl_->mu);
  return impl_->Set(text);
}

// Applies `key=value` lines one at a time, device keys first, then a block of peer keys after each
// public_key. Lines take effect as they are read, so when one is invalid the changes before it
// remain.
Result<void> Device::Impl::Set(std::string_view text) {
  Peer* peer = nullptr;
  bool inPeer = false;    // past the first public_key: the lines are peer keys
  bool skipPeer = false;  // a removed peer, or update_only for a peer that does not exist
  bool newPeer = false;
  auto bad = [](std::string_view key) {
    return Unexpected(Error::New("invalid value for UAPI key " + std::string(key)));
  };
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.empty()) continue;
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) return Unexpected("invalid UAPI line: missing '='");
    const std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);

    if (key == "public_key") {
      auto k = ParseHexKey(value);
      if (!k) return bad(key);
      inPeer = true;
      skipPeer = false;
      newPeer = false;
      peer = FindPeer(*k);
      if (!peer) {
        // The peer is added at once because its later lines need an object to fill; update_only
        // takes it out again if it did not exist before. For that, update_only should directly
        // follow public_key.
        auto p = std::make_unique<Peer>();
        p->publicKey = *k;
        Precompute(*p);
        peer = p.get();
        peers.push_back(std::move(p));
        newPeer = true;
      }
      continue;
    }
    if (!inPeer) {
      if (key == "private_key") {
        auto k = ParseHexKey(value);
        if (!k) return bad(key);
        priv = *k;
        pub = PublicKey(priv);
        hasKey = true;
        mac1Self = Hash({AsBytes(kLabelMac1), pub});
        cookieSelf = Hash({AsBytes(kLabelCookie), pub});
        // Sessions and cached secrets were made with the old private key, so they are dropped and
        // the secrets computed again.
        for (auto& p : peers) {
          ClearKeys(*p);
          Precompute(*p);
        }
      } else if (key == "listen_port") {
        auto v = ParseNumber<std::uint16_t>(value);
        if (!v) return bad(key);
        listenPort = *v;
      } else if (key == "fwmark") {
        // The value is checked to be a number but not stored.
        if (!ParseNumber<std::uint32_t>(value)) return bad(key);
      } else if (key == "replace_peers") {
        if (value != "true") return bad(key);
        while (!peers.empty()) RemovePeer(peers.back().get());
      } else if (opt.amnezia && (key == "jc" || key == "jmin" || key == "jmax" || key == "s1" ||
                                 key == "s2")) {
        auto v = ParseNumber<int>(value);
        if (!v || *v < 0) return bad(key);
        (key == "jc"     ? awg.jc
         : key == "jmin" ? awg.jmin
         : key == "jmax" ? awg.jmax
         : key == "s1"   ? awg.s1
                         : awg.s2) = *v;
      } else if (opt.amnezia && key.size() == 2 && key[0] == 'h' && key[1] >= '1' && key[1] <= '4') {
        auto v = ParseNumber<std::uint32_t>(value);
        if (!v) return bad(key);
        std::uint32_t* h[] = {&awg.h1, &awg.h2, &awg.h3, &awg.h4};
        *h[key[1] - '1'] = *v;
      } else {
        return Unexpected(Error::New("invalid UAPI device key: " + std::string(key)));
      }
      continue;
    }
    // `peer` is null here, so the remaining lines of the block must be passed over until the next
    // public_key.
    if (skipPeer) continue;
    if (key == "update_only") {
      if (value != "true") return bad(key);
      if (newPeer) {
        RemovePeer(peer);
        peer = nullptr;
        skipPeer = true;
      }
      continue;
    }
    if (key == "remove") {
      if (value != "true") return bad(key);
      RemovePeer(peer);
      peer = nullptr;
      skipPeer = true;
      continue;
    }
    if (key == "preshared_key") {
      auto k = ParseHexKey(value);
      if (!k) return bad(key);
      peer->psk = *k;
    } else if (key == "endpoint") {
      auto ap = netip::AddrPort::Parse(value);
      if (!ap) return bad(key);
      // Unmapped like the source addresses in Receive, so that an IPv4 endpoint has one form
      // throughout.
      peer->endpoint = netip::AddrPort(ap->addr().Unmap(), ap->port());
    } else if (key == "persistent_keepalive_interval") {
      auto v = ParseNumber<std::uint16_t>(value);
      if (!v) return bad(key);
      peer->keepalive = std::chrono::seconds(*v);
      // Turns off a deadline that is already armed; without this one more keep-alive would go out.
      if (*v == 0) peer->persistentAt.reset();
    } else if (key == "replace_allowed_ips") {
      if (value != "true") return bad(key);
      peer->allowed.clear();
    } else if (key == "allowed_ip") {
      auto pre = netip::Prefix::Parse(value);
      if (!pre) return bad(key);
      peer->allowed.push_back(pre->Masked());
    } else if (key == "protocol_version") {
      if (value != "1") return bad(key);
    } else {
      return Unexpected(Error::New("invalid UAPI peer key: " + std::string(key)));
    }
  }
  return {};
}

void Device::SendPacket(Bytes ip, TimePoint now, Output& out) {
  std::lock_guard lk(impl_->mu);
  auto dst = PacketAddr(ip, false);
  if (!dst) return;
  Peer* p = impl_->Route(*dst);
  if (!p) return;
  // While older packets wait, a new one joins the queue even if a session exists, which keeps the
  // order. Otherwise it is queued only when Encrypt has no usable session.
  if (!p->queue.empty() || !impl_->Encrypt(*p, ip, now, out)) {
    impl_->Queue(*p, ip);
    impl_->SendInitiation(*p, now, false, out);
  }
}

bool Device::Impl::IsTransport(Bytes d) const {
  return d.size() >= kTransportHeaderSize + 16 && Le32(d.data()) == H(4);
}

void Device::Impl::ConsumeOther(Bytes d, const netip::AddrPort& src, TimePoint now, Output& out) {
  // The prefix lengths shift where a handshake message begins: with s1 = 15, a 148-byte initiation
  // arrives as 163 bytes with its type at offset 15. Cookie replies and transport messages have no
  // prefix.
  const std::size_t s1 = opt.amnezia ? static_cast<std::size_t>(awg.s1) : 0;
  const std::size_t s2 = opt.amnezia ? static_cast<std::size_t>(awg.s2) : 0;
  // Told apart by size first, then by the type value; anything else (junk) is dropped.
  if (d.size() == s1 + kInitiationSize && Le32(d.data() + s1) == H(1)) {
    ConsumeInitiation(d.subspan(s1), src, now, out);
  } else if (d.size() == s2 + kResponseSize && Le32(d.data() + s2) == H(2)) {
    ConsumeResponse(d.subspan(s2), src, now, out);
  } else if (d.size() == kCookieReplySize && Le32(d.data()) == H(3)) {
    ConsumeCookie(d, now);
  } else if (IsTransport(d)) {
    ConsumeTransport(d, src, now, out);
  }
}

void Device::Receive(Bytes d, const netip::AddrPort& from, TimePoint now, Output& out) {
  // Held during the decryption as well, unlike in ReceiveBatch.
  std::lock_guard lk(impl_->mu);
  impl_->ConsumeOther(d, netip::AddrPort(from.addr().Unmap(), from.port()), now, out);
}

// Splits the batch into runs of transport messages. For transport, transport, handshake,
// transport, the first two are looked up, decrypted in parallel and committed; then the handshake
// is handled, and the last message is looked up after it and can use a session it created.
void Device::ReceiveBatch(std::span<const Incoming> batch, TimePoint now, Output& out) {
  Impl& m = *impl_;
  std::vector<Impl::Pending> run;
  std::size_t i = 0;
  while (i < batch.size()) {
    {
      std::lock_guard lk(m.mu);
      // Handshake messages in place, in order; then the run of transport messages after them.
      for (; i < batch.size(); ++i) {
        const auto& in = batch[i];
        const netip::AddrPort src(in.from.addr().Unmap(), in.from.port());
        if (!m.IsTransport(in.data)) {
          // `i` stays on the handshake message, so the next round handles it after the run has
          // been committed.
          if (!run.empty()) break;
          m.ConsumeOther(in.data, src, now, out);
          continue;
        }
        Impl::Pending t{in.data, src};
        if (m.LookupTransport(t, now)) run.push_back(std::move(t));
      }
    }
    if (run.empty()) continue;
    // Each task touches its own element and the lock is not held, so other threads can send
    // meanwhile; CommitTransport checks the session again.
    m.workers.Run(run.size(), [&run](std::size_t k) { Impl::OpenTransport(run[k]); });
    std::lock_guard lk(m.mu);
    // Committed in arrival order whatever order the workers finished in, so packets are delivered
    // in the order received.
    for (auto& t : run) m.CommitTransport(t, now, out);
    run.clear();
  }
}

void Device::Tick(TimePoint now, Output& out) {
  std::lock_guard lk(impl_->mu);
  for (auto& p : impl_->peers) impl_->TickPeer(*p, now, out);
}

void Device::Close() {
  std::lock_guard lk(impl_->mu);
  for (auto& p : impl_->peers) {
    // Drops sessions, pending handshakes and queued packets but keeps the peers and their
    // configuration.
    impl_->ClearKeys(*p);
    p->queue.clear();
  }
}

}  // namespace veyra::transport::wireguard
