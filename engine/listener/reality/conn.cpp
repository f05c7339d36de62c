/*
 * Runs the server half of a TLS 1.3 handshake on a connection whose client has already been
 * authenticated. It sends the ServerHello in the clear and the rest of the server's messages in
 * one sealed record, then waits for the client's Finished. A running transcript ties the steps
 * together: keys, signature and both Finished values are computed from its hash at fixed points,
 * so messages must be appended exactly in the order they are sent. Each direction changes from
 * handshake to application keys on its own, and the connection counts as established only after
 * both have.
 */
#include "engine/listener/reality/conn.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>

#include "engine/common/errors/gofmt.h"

namespace veyra::listener::reality {

using tls13::Bytes;
using tls13::ByteView;

constant::Task<Result<void>> RealityConn::ServerHandshake(const ClientHello& ch,
                                                          const HandshakeParams& p) {
  suite_ = p.suite;
  serverName_ = ch.serverName;
  auto [ephPriv, ephPub] = tls13::X25519KeyPair();
  auto ecdhe = tls13::X25519(ephPriv, p.clientShare);
  // The ephemeral private key has no further use once the shared secret exists, so it is wiped
  // before the result is even checked.
  OPENSSL_cleanse(ephPriv.data(), ephPriv.size());
  if (!ecdhe) co_return Unexpected(Error::New("tls: bad client key share"));

  Bytes serverHello;
  {
    Bytes body, ext;
    // The legacy version field stays at TLS 1.2; the real version, 0x0304, is in the
    // supported_versions extension below.
    tls13::PutU16(body, 0x0303);
    std::uint8_t random[32];
    RAND_bytes(random, sizeof random);
    tls13::PutBytes(body, random);
    tls13::PutU8(body, static_cast<std::uint8_t>(ch.sessionID.size()));
    // TLS 1.3 clients require their session id back unchanged.
    tls13::PutBytes(body, ch.sessionID);
    tls13::PutU16(body, suite_.id);
    tls13::PutU8(body, 0);
    tls13::PutU16(ext, 43);  // supported_versions
    tls13::PutU16(ext, 2);
    tls13::PutU16(ext, 0x0304);
    tls13::PutU16(ext, 51);  // key_share
    // 36 is 2 bytes of group, 2 of length and 32 of key. With its 4-byte header this extension
    // takes 40 bytes, and with the 6 of supported_versions the whole block is 46.
    tls13::PutU16(ext, 36);
    tls13::PutU16(ext, 0x001d);
    tls13::PutU16(ext, 32);
    tls13::PutBytes(ext, ephPub);
    tls13::PutU16(body, static_cast<std::uint16_t>(ext.size()));
    tls13::PutBytes(body, ext);
    tls13::PutHandshake(serverHello, tls13::kServerHello, body);
  }
  // Holds handshake messages without record headers, starting with the hello exactly as received.
  Bytes transcript(ch.raw.begin(), ch.raw.end());
  tls13::PutBytes(transcript, serverHello);
  tls13::KeySchedule ks;
  ks.suite = suite_;
  ks.Handshake(*ecdhe, tls13::Hash(suite_, transcript));
  OPENSSL_cleanse(ecdhe->data(), ecdhe->size());
  writeCipher_.SetSecret(suite_, ks.serverHandshake);
  readCipher_.SetSecret(suite_, ks.clientHandshake);

  Bytes flight;
  // Appends a message to the flight and the same bytes to the transcript, so the next hash covers
  // everything before it.
  auto add = [&](std::uint8_t type, ByteView body) {
    auto at = flight.size();
    tls13::PutHandshake(flight, type, body);
    transcript.insert(transcript.end(), flight.begin() + static_cast<std::ptrdiff_t>(at),
                      flight.end());
  };
  // The two zero bytes are the length of an empty extension list.
  add(tls13::kEncryptedExtensions, Bytes{0, 0});
  {
    // The client trusts this certificate by its signature field: HMAC of the public key.
    Bytes der(p.certTemplate.begin(), p.certTemplate.end());
    auto mac = tls13::Hmac(EVP_sha512(), p.authKey, p.certPublicKey);
    // HMAC-SHA512 and an Ed25519 signature are both 64 bytes, so the overwrite leaves every DER
    // length valid. The template must be at least that long.
    std::memcpy(der.data() + der.size() - mac.size(), mac.data(), mac.size());
    Bytes body;
    tls13::PutU8(body, 0);  // request context
    // The list holds one entry: a 3-byte length, the certificate and a 2-byte extension length. A
    // 200-byte certificate gives 205.
    tls13::PutU24(body, static_cast<std::uint32_t>(3 + der.size() + 2));
    tls13::PutU24(body, static_cast<std::uint32_t>(der.size()));
    tls13::PutBytes(body, der);
    tls13::PutU16(body, 0);  // entry extensions
    add(tls13::kCertificate, body);
  }
  {
    // The signed text is 64 spaces, the context string, a zero byte and the transcript hash up to
    // and including Certificate.
    Bytes signedContent(64, 0x20);
    static constexpr std::string_view kContext = "TLS 1.3, server CertificateVerify";
    signedContent.insert(signedContent.end(), kContext.begin(), kContext.end());
    signedContent.push_back(0);
    tls13::PutBytes(signedContent, tls13::Hash(suite_, transcript));
    std::uint8_t sig[64];
    std::size_t sigLen = sizeof sig;
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    // Ed25519 hashes internally, so no digest is named and the signature is made in one call.
    bool ok = md && EVP_DigestSignInit(md, nullptr, nullptr, nullptr, p.signingKey) == 1 &&
              EVP_DigestSign(md, sig, &sigLen, signedContent.data(), signedContent.size()) == 1;
    EVP_MD_CTX_free(md);
    if (!ok) co_return Unexpected(Error::New("tls: signing failed"));
    Bytes body;
    tls13::PutU16(body, 0x0807);  // ed25519
    tls13::PutU16(body, static_cast<std::uint16_t>(sigLen));
    tls13::PutBytes(body, ByteView(sig, sigLen));
    add(tls13::kCertificateVerify, body);
  }
  // The hash is taken before add runs, so it ends at CertificateVerify, as the server's Finished
  // requires.
  add(tls13::kFinished,
      tls13::FinishedMAC(suite_, ks.serverHandshake, tls13::Hash(suite_, transcript)));
  // Now includes the server's Finished. Both the MAC expected from the client and the application
  // secrets depend on this point, so nothing may be added to the transcript in between.
  auto finishedHash = tls13::Hash(suite_, transcript);
  auto clientFinished = tls13::FinishedMAC(suite_, ks.clientHandshake, finishedHash);
  ks.Application(finishedHash);

  Bytes out;
  out.reserve(serverHello.size() + 6 + flight.size() + tls13::kRecordOverhead + 5);
  tls13::PutU8(out, tls13::kHandshake);
  tls13::PutU16(out, 0x0303);
  tls13::PutU16(out, static_cast<std::uint16_t>(serverHello.size()));
  tls13::PutBytes(out, serverHello);
  const std::uint8_t ccs[] = {tls13::kChangeCipherSpec, 3, 3, 0, 1, 1};
  tls13::PutBytes(out, ccs);
  // The flight is sealed as a single record, so it must fit the plaintext limit of one.
  if (flight.size() > tls13::kMaxPlaintext) co_return Unexpected(Error::New("tls: flight too big"));
  auto at = out.size();
  out.resize(at + flight.size() + tls13::kRecordOverhead);
  writeCipher_.Seal(tls13::kHandshake, flight, out.data() + at);
  if (auto w = co_await WriteRaw(out); !w) co_return Unexpected(w.error());
  // Only after the flight is sealed with the handshake key. The read side keeps its handshake key,
  // since the client's Finished still arrives under it.
  writeCipher_.SetSecret(suite_, ks.serverApp);

  for (;;) {
    auto rec = co_await ReadRecord();
    if (!rec) co_return Unexpected(rec.error());
    // Middlebox-compatibility ChangeCipherSpec: ignored before the client's Finished.
    if (rec->type == (tls13::kChangeCipherSpec | 0x80) && rec->body.size() == 1 &&
        rec->body[0] == 1) {
      continue;
    }
    // The mask accepts an alert with or without the 0x80 bit. The handshake check below has no
    // mask, so a record carrying that bit is refused there.
    if ((rec->type & 0x7f) == tls13::kAlert && rec->body.size() == 2) {
      co_return Unexpected(Errorf("tls: remote error: alert %d", int{rec->body[1]}));
    }
    if (rec->type != tls13::kHandshake) {
      co_return Unexpected(Error::New("tls: unexpected message during handshake"));
    }
    tls13::Reader r(rec->body);
    bool isFinished = r.U8() == tls13::kFinished;
    auto mac = r.Prefixed(3);
    // Finished must fill its record, with nothing after it. The length is compared first because
    // CRYPTO_memcmp reads the same number of bytes from both sides; it takes constant time, so
    // timing does not show how much of the MAC matched.
    if (!isFinished || !r.ok || !r.Empty() || mac.size() != clientFinished.size() ||
        CRYPTO_memcmp(mac.data(), clientFinished.data(), mac.size()) != 0) {
      co_return Unexpected(Error::New("tls: bad client finished"));
    }
    break;
  }
  // The client uses its application key from the first record after Finished, so the change must
  // come before another read.
  readCipher_.SetSecret(suite_, ks.clientApp);
  OPENSSL_cleanse(ks.clientApp.data(), ks.clientApp.size());
  OPENSSL_cleanse(ks.serverApp.data(), ks.serverApp.size());
  MaybeRelease();
  // Set last, when both directions already use application keys.
  established_.store(true);
  co_return Result<void>{};
}

}  // namespace veyra::listener::reality
