/*
 * Decides whether a ClientHello proves knowledge of this server's key. Cheap checks on the hello
 * come first, then each X25519 share it carries is tried as the one that sealed the session id.
 * The first share that opens it settles the matter: time and short id are checked, and the derived
 * key, handshake share and suite are returned together. Every failure gives the same empty result,
 * with no reason.
 */
#include "engine/listener/reality/auth.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>

namespace veyra::listener::reality {

using tls13::Bytes;
using tls13::ByteView;

std::optional<Auth> Authenticate(const ServerConfig& cfg, const ClientHello& ch,
                                 std::chrono::system_clock::time_point now) {
  // 32 bytes is exactly the sealed form of the 16-byte proof plus its 16-byte authentication tag.
  if (ch.sessionID.size() != 32 || !cfg.serverNames.contains(ch.serverName)) return std::nullopt;
  if (std::find(ch.supportedVersions.begin(), ch.supportedVersions.end(), 0x0304) ==
      ch.supportedVersions.end()) {
    return std::nullopt;
  }
  std::optional<tls13::Suite> suite;
  for (auto id : ch.cipherSuites) {
    // Follows the client's order of preference, not the server's.
    if ((suite = tls13::SuiteByID(id))) break;
  }
  if (!suite) return std::nullopt;
  // The handshake needs a plain X25519 share (there is no HelloRetryRequest); the proof may also
  // sit in the X25519 half of a hybrid share when the client uses one key for both.
  ByteView x25519;
  std::vector<ByteView> candidates;
  for (const auto& [group, share] : ch.keyShares) {
    if (group == 0x001d && share.size() == 32) {
      // The first plain share is the one returned for the handshake, even when a hybrid share
      // opens the proof.
      if (x25519.empty()) x25519 = share;
      candidates.push_back(share);
    } else if (group == 0x11ec && share.size() == 1216) {  // X25519MLKEM768: key last
      candidates.push_back(share.last(32));
    } else if (group == 0x6399 && share.size() == 1216) {  // X25519Kyber768Draft00: key first
      candidates.push_back(share.first(32));
    }
  }
  if (x25519.empty()) return std::nullopt;
  // The client had to seal before the session id existed, so the authenticated data is the hello
  // with those 32 bytes zero. It is a copy; ch.raw must stay as received for the handshake
  // transcript.
  Bytes aad = ch.raw;
  std::fill_n(aad.begin() + static_cast<std::ptrdiff_t>(ch.sessionIDOffset), 32, 0);
  for (auto share : candidates) {
    auto shared = tls13::X25519(cfg.privateKey, share);
    if (!shared) continue;
    // The 32-byte random serves twice: its first 20 bytes are the salt here, its last 12 the nonce
    // below.
    auto prk = tls13::HkdfExtract(EVP_sha256(), ch.random.first(20), *shared);
    static constexpr std::uint8_t kInfo[] = {'R', 'E', 'A', 'L', 'I', 'T', 'Y'};
    auto key = tls13::HkdfExpand(EVP_sha256(), prk, kInfo, 32);
    OPENSSL_cleanse(shared->data(), shared->size());
    OPENSSL_cleanse(prk.data(), prk.size());
    // A client seals with ChaCha20-Poly1305 when its first known suite is not AES-GCM.
    auto nonce = ch.random.subspan(20, 12);
    auto plain = tls13::AesGcmOpen(key, nonce, ch.sessionID, aad);
    if (!plain) plain = tls13::Chacha20Poly1305Open(key, nonce, ch.sessionID, aad);
    if (!plain || plain->size() != 16) continue;
    auto& p = *plain;
    // Big-endian Unix seconds: bytes 0, 0, 1, 2 give 258.
    auto secs =
        std::uint32_t{p[4]} << 24 | std::uint32_t{p[5]} << 16 | std::uint32_t{p[6]} << 8 | p[7];
    auto clientTime = std::chrono::system_clock::time_point(std::chrono::seconds(secs));
    auto diff = now > clientTime ? now - clientTime : clientTime - now;
    // A limit of zero turns the clock check off. The proof has opened by now, so a failure ends
    // the search instead of trying the next share.
    if (cfg.maxTimeDiff.count() != 0 && diff > cfg.maxTimeDiff) return std::nullopt;
    std::array<std::uint8_t, 8> id;
    std::copy(p.begin() + 8, p.end(), id.begin());
    if (!cfg.shortIDs.contains(id)) return std::nullopt;
    return Auth{std::move(key), x25519, *suite};
  }
  return std::nullopt;
}

}  // namespace veyra::listener::reality
