// TLS 1.3 building blocks shared by the server here and a later client: byte reading and
// writing, the key schedule, record protection and the few primitives REALITY needs on top.
// Nothing here touches a socket.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "engine/common/errors/error.h"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;
typedef struct evp_md_st EVP_MD;

namespace veyra::tls13 {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline constexpr std::uint8_t kChangeCipherSpec = 20;
inline constexpr std::uint8_t kAlert = 21;
inline constexpr std::uint8_t kHandshake = 22;
inline constexpr std::uint8_t kApplicationData = 23;

inline constexpr std::uint8_t kClientHello = 1;
inline constexpr std::uint8_t kServerHello = 2;
inline constexpr std::uint8_t kNewSessionTicket = 4;
inline constexpr std::uint8_t kEndOfEarlyData = 5;
inline constexpr std::uint8_t kEncryptedExtensions = 8;
inline constexpr std::uint8_t kCertificate = 11;
inline constexpr std::uint8_t kCertificateVerify = 15;
inline constexpr std::uint8_t kFinished = 20;
inline constexpr std::uint8_t kKeyUpdate = 24;

inline constexpr std::size_t kMaxPlaintext = 16384;
inline constexpr std::size_t kMaxCiphertext = kMaxPlaintext + 256;
inline constexpr std::size_t kRecordHeader = 5;
inline constexpr std::size_t kTagSize = 16;
// Header, content type byte and tag around the content of one protected record.
inline constexpr std::size_t kRecordOverhead = kRecordHeader + 1 + kTagSize;
// The most any record cipher adds (TLS 1.2 AES-GCM: header, explicit nonce, tag).
inline constexpr std::size_t kMaxRecordOverhead = kRecordHeader + 8 + kTagSize;

inline constexpr std::uint16_t kAes128GcmSha256 = 0x1301;
inline constexpr std::uint16_t kAes256GcmSha384 = 0x1302;
inline constexpr std::uint16_t kChacha20Poly1305Sha256 = 0x1303;

// Bounds-checked reader of network-order fields; a short read sets `ok` false and yields zeros.
class Reader {
 public:
  explicit Reader(ByteView in) : in_(in) {}
  std::uint8_t U8();
  std::uint16_t U16();
  std::uint32_t U24();
  ByteView Take(std::size_t n);
  // A vector with a length prefix of `lenBytes` (1, 2 or 3) bytes.
  ByteView Prefixed(int lenBytes);
  bool Empty() const { return in_.empty(); }
  std::size_t Left() const { return in_.size(); }
  bool ok = true;

 private:
  ByteView in_;
};

void PutU8(Bytes& out, std::uint8_t v);
void PutU16(Bytes& out, std::uint16_t v);
void PutU24(Bytes& out, std::uint32_t v);
void PutBytes(Bytes& out, ByteView b);
// Appends a handshake message: type, 24-bit length, body.
void PutHandshake(Bytes& out, std::uint8_t type, ByteView body);

// A cipher suite's AEAD and hash.
struct Suite {
  std::uint16_t id = 0;
  std::size_t keyLen = 0;
  std::size_t hashLen = 0;
  const EVP_MD* md = nullptr;
  bool tls12 = false;
  bool chacha = false;
  bool ecdsa = false;  // TLS 1.2: the server signs with an ECDSA key (else RSA)
};
// The three TLS 1.3 suites; nullopt for any other id.
std::optional<Suite> SuiteByID(std::uint16_t id);
// The TLS 1.2 ECDHE suites with AES-GCM or ChaCha20-Poly1305; nullopt for any other id.
std::optional<Suite> Tls12SuiteByID(std::uint16_t id);
// The TLS 1.2 PRF (P_hash of `md`).
Bytes Prf12(const EVP_MD* md, ByteView secret, std::string_view label, ByteView seed,
            std::size_t len);

Bytes Hash(const Suite& s, ByteView data);
Bytes Hmac(const EVP_MD* md, ByteView key, ByteView data);
Bytes HkdfExtract(const EVP_MD* md, ByteView salt, ByteView ikm);
Bytes HkdfExpand(const EVP_MD* md, ByteView prk, ByteView info, std::size_t len);
// HKDF-Expand-Label and Derive-Secret of the TLS 1.3 key schedule.
Bytes ExpandLabel(const Suite& s, ByteView secret, std::string_view label, ByteView context,
                  std::size_t len);
Bytes DeriveSecret(const Suite& s, ByteView secret, std::string_view label,
                   ByteView transcriptHash);
// verify_data of a Finished message.
Bytes FinishedMAC(const Suite& s, ByteView baseKey, ByteView transcriptHash);

// The key schedule of one handshake: optionally a PSK first (Early), then the ECDHE secret
// with the transcript hash up to ServerHello, the hash up to the server's Finished and, for
// tickets, the hash up to the client's Finished.
struct KeySchedule {
  Suite suite;
  Bytes clientHandshake, serverHandshake, clientApp, serverApp, exporterMaster, resumptionMaster;
  KeySchedule() = default;
  KeySchedule(const KeySchedule&) = delete;
  KeySchedule& operator=(const KeySchedule&) = delete;
  KeySchedule(KeySchedule&&) = default;
  KeySchedule& operator=(KeySchedule&&) = default;
  ~KeySchedule();
  // The early secret of a resumption PSK; without this call the PSK is all zeros.
  void Early(ByteView psk);
  // The binder key of a resumption PSK and the client's 0-RTT secret.
  Bytes BinderKey() const;
  Bytes ClientEarly(ByteView helloHash) const;
  void Handshake(ByteView ecdhe, ByteView helloHash);
  void Application(ByteView finishedHash);
  void Resumption(ByteView clientFinishedHash);

 private:
  Bytes early_, handshakeSecret_, master_;
};

// The PSK a NewSessionTicket with `nonce` stands for.
Bytes TicketPSK(const Suite& s, ByteView resumptionMaster, ByteView nonce);
// Keying material exported from an exporter master secret; `label` may hold any bytes.
Bytes ExportKeyingMaterial(const Suite& s, ByteView exporterMaster, ByteView label,
                           ByteView context, std::size_t len);

// AEAD protection of one direction's records, keyed from a traffic secret.
class RecordCipher {
 public:
  RecordCipher();
  ~RecordCipher();
  RecordCipher(const RecordCipher&) = delete;
  RecordCipher& operator=(const RecordCipher&) = delete;

  void SetSecret(const Suite& s, ByteView secret);
  // TLS 1.2: the write key and IV of one direction from the key block (a 4-byte salt for
  // AES-GCM, 12 bytes for ChaCha20-Poly1305). Records then carry their type in the header.
  void SetKeys12(const Suite& s, ByteView key, ByteView iv);
  bool Active() const { return active_; }
  bool Tls12() const { return suite_.tls12; }
  // Bytes a sealed record adds to its content.
  std::size_t Overhead() const {
    return !suite_.tls12   ? kRecordOverhead
           : suite_.chacha ? kRecordHeader + kTagSize
                           : kMaxRecordOverhead;
  }
  // The next traffic secret (KeyUpdate).
  void Update();

  // Writes header, encrypted `content` + `type` and tag to `out` (content.size() +
  // Overhead() bytes; content at most kMaxPlaintext). Returns the bytes written.
  std::size_t Seal(std::uint8_t type, ByteView content, std::uint8_t* out);
  // Decrypts a record body in place (`header` is its 5 header bytes). On success the inner
  // content type and the length of the content at the start of `body`.
  Result<std::pair<std::uint8_t, std::size_t>> Open(ByteView header, std::span<std::uint8_t> body);
  // TLS 1.3 only: decrypts into `out` (body.size() - kTagSize bytes, apart from the body or the
  // body itself); the inner type and content length as Open gives them, the content at `out`.
  Result<std::pair<std::uint8_t, std::size_t>> OpenTo(ByteView header, std::span<std::uint8_t> body,
                                                      std::uint8_t* out);

 private:
  void Nonce(std::uint8_t out[12]) const;
  std::size_t Seal12(std::uint8_t type, ByteView content, std::uint8_t* out);
  Result<std::pair<std::uint8_t, std::size_t>> Open12(ByteView header,
                                                      std::span<std::uint8_t> body);

  Suite suite_;
  Bytes secret_;
  std::array<std::uint8_t, 12> iv_{};
  std::uint64_t seq_ = 0;
  EVP_CIPHER_CTX* ctx_ = nullptr;
  bool active_ = false;
};

// X25519: a fresh key pair (private, public) and the shared secret (nullopt for a bad point or
// an all-zero result).
std::pair<std::array<std::uint8_t, 32>, std::array<std::uint8_t, 32>> X25519KeyPair();
std::optional<std::array<std::uint8_t, 32>> X25519(ByteView priv, ByteView peerPub);
std::optional<std::array<std::uint8_t, 32>> X25519Public(ByteView priv);

// AES-256-GCM with a 12-byte nonce; Open gives nullopt when the tag does not match.
Bytes AesGcmSeal(ByteView key, ByteView nonce, ByteView plain, ByteView aad);
std::optional<Bytes> AesGcmOpen(ByteView key, ByteView nonce, ByteView sealed, ByteView aad);
// ChaCha20-Poly1305, the same way.
Bytes Chacha20Poly1305Seal(ByteView key, ByteView nonce, ByteView plain, ByteView aad);
std::optional<Bytes> Chacha20Poly1305Open(ByteView key, ByteView nonce, ByteView sealed,
                                          ByteView aad);

}  // namespace veyra::tls13
