// Browser ClientHello templates as data and their encoding. A template lists the suites,
// the extensions in order and what their bodies hold; building one draws GREASE values, the
// shuffle, key shares and randoms from an injectable source, so a fixed source gives the same
// bytes every time.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/common/errors/error.h"
#include "engine/common/tls13/tls13.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace veyra::component::tls {

using tls13::Bytes;
using tls13::ByteView;

// Marks a GREASE position in suites, groups, shares, versions and extensions.
inline constexpr std::uint16_t kGrease = 0x0a0a;

inline constexpr std::uint16_t kX25519 = 0x001d;
inline constexpr std::uint16_t kP256 = 0x0017;
inline constexpr std::uint16_t kP384 = 0x0018;
inline constexpr std::uint16_t kP521 = 0x0019;
inline constexpr std::uint16_t kX25519Kyber768 = 0x6399;

// Extension types the builder fills from the template's fields.
enum Ext : std::uint16_t {
  kExtServerName = 0,
  kExtStatusRequest = 5,
  kExtSupportedGroups = 10,
  kExtPointFormats = 11,
  kExtSignatureAlgorithms = 13,
  kExtALPN = 16,
  kExtSCT = 18,
  kExtPadding = 21,
  kExtExtendedMasterSecret = 23,
  kExtCompressCertificate = 27,
  kExtRecordSizeLimit = 28,
  kExtDelegatedCredentials = 34,
  kExtSessionTicket = 35,
  kExtPreSharedKey = 41,
  kExtSupportedVersions = 43,
  kExtPSKModes = 45,
  kExtKeyShare = 51,
  kExtApplicationSettings = 17513,
  kExtEncryptedClientHello = 65037,
  kExtRenegotiationInfo = 65281,
};

enum class EchGrease { kNone, kChrome, kFirefox };

struct HelloTemplate {
  std::vector<std::uint16_t> suites;
  std::vector<std::uint16_t> extensions;  // in wire order (before any shuffle)
  std::vector<std::uint16_t> groups;
  std::vector<std::uint16_t> shares;  // groups that get a key share
  std::vector<std::uint16_t> sigAlgs;
  std::vector<std::uint16_t> versions;  // supported_versions; empty: TLS 1.2 only
  std::vector<std::string> alpn;
  std::vector<std::string> alps;  // application_settings protocols
  std::vector<std::uint16_t> certCompression;
  std::vector<std::uint16_t> delegatedCredentials;
  std::vector<std::uint8_t> pointFormats{0};
  std::uint16_t recordSizeLimit = 0;
  bool shuffleExtensions = false;  // every extension but GREASE, padding and pre_shared_key
  EchGrease echGrease = EchGrease::kNone;
  std::map<std::uint16_t, Bytes> rawBodies;  // bodies of any other listed extension
};

// Fills the span with random bytes.
using RandomSource = std::function<void(std::span<std::uint8_t>)>;
RandomSource SystemRandom();

// One key share's private half.
struct KeyShare {
  std::uint16_t group = 0;
  EVP_PKEY* key = nullptr;  // owned; the X25519 half of a hybrid share
  Bytes publicKey;
  Bytes kemSecret;  // X25519Kyber768Draft00: the Kyber768 secret key
  KeyShare() = default;
  KeyShare(KeyShare&& o) noexcept;
  KeyShare& operator=(KeyShare&& o) noexcept;
  ~KeyShare();
};

// A key pair of a named group from the random source; nullopt for a group this build lacks.
Result<KeyShare> GenerateShare(std::uint16_t group, const RandomSource& rnd);
// The ECDHE secret of our share with the peer's public key; for X25519Kyber768Draft00 the
// X25519 secret followed by the Kyber768 one decapsulated from the server's ciphertext.
Result<Bytes> SharedSecret(const KeyShare& mine, ByteView peer);

struct BuiltHello {
  Bytes raw;  // the handshake message with its 4-byte header
  std::size_t randomOffset = 6;
  std::size_t sessionIDOffset = 39;
  std::vector<KeyShare> shares;
  std::vector<std::uint16_t> suites;      // GREASE resolved
  std::vector<std::uint16_t> extensions;  // GREASE resolved, after the shuffle
  ByteView Random() const { return ByteView(raw).subspan(randomOffset, 32); }
};

struct HelloParams {
  std::string serverName;       // sent as SNI unless empty or an IP literal
  Bytes sessionID;              // empty: 32 random bytes (the middlebox-compatible form)
  bool emptySessionID = false;  // no session id at all (QUIC)
  // For a second hello after HelloRetryRequest: the group asked for and the cookie.
  std::optional<std::uint16_t> retryGroup;
  Bytes cookie;
};

// Encodes the template. GREASE values, the order of a shuffled template, randoms and keys all come
// from `rnd`, drawn in a fixed order.
Result<BuiltHello> BuildHello(const HelloTemplate& tmpl, const HelloParams& p,
                              const RandomSource& rnd);

// A second hello after HelloRetryRequest: the first one with its key shares replaced by one
// share of `group` (`share` when given, else a fresh one), a cookie when given, and no padding
// change (same extension order).
Result<BuiltHello> RebuildForRetry(const BuiltHello& first, std::uint16_t group, ByteView cookie,
                                   const RandomSource& rnd,
                                   std::optional<KeyShare> share = std::nullopt);

}  // namespace veyra::component::tls
