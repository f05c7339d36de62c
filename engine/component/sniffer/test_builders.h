// Test builders: ClientHello messages and sealed QUIC client Initials.
#pragma once

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace veyra::component::sniffer::testutil {

using Buf = std::vector<std::uint8_t>;

// Reads two digits per byte, so "8394" gives 0x83 0x94; an odd last digit is dropped.
inline Buf Hex(std::string_view h) {
  Buf b;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2)
    b.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return b;
}

inline Buf Hmac(const Buf& key, const Buf& data) {
  Buf out(32);
  unsigned len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(),
       &len);
  return out;
}

// One-block HKDF-Expand-Label, written independently of the code under test.
inline Buf ExpandLabel(const Buf& secret, std::string_view label, std::size_t n) {
  std::string full = "tls13 " + std::string(label);
  // The info block is a two-byte output length, the label with its length, an empty context and
  // the block counter 1. For "client in" and 32 it starts 00 20 0f, as the prefixed label has 15
  // characters.
  Buf info = {0, static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(full.size())};
  info.insert(info.end(), full.begin(), full.end());
  info.push_back(0);
  info.push_back(1);
  Buf t = Hmac(secret, info);
  // One HMAC block is 32 bytes, so n must not exceed that: a larger n would add zeros, not key
  // material.
  t.resize(n);
  return t;
}

// Writes the 1, 2 or 4-byte form, so v must be below 2^30; beyond that its bits run into the size
// prefix. 1182 becomes 0x44 0x9e.
inline void PutVarint(Buf& b, std::uint64_t v) {
  if (v < 64) {
    b.push_back(static_cast<std::uint8_t>(v));
  } else if (v < 16384) {
    b.push_back(static_cast<std::uint8_t>(0x40 | v >> 8));
    b.push_back(static_cast<std::uint8_t>(v));
  } else {
    for (int i = 3; i >= 0; --i)
      b.push_back(static_cast<std::uint8_t>((i == 3 ? 0x80 : 0) | (v >> (8 * i) & 0xff)));
  }
}

// A client Initial with a 4-byte packet number, sealed as a client would.
inline Buf SealInitial(std::uint32_t version, const Buf& dcid, std::uint32_t pn,
                       const Buf& payload) {
  Buf salt = version == 1 ? Hex("38762cf7f55934b34d179ae6a4c80cadccbb7f0a")
                          : Hex("afbfec289993d24c9e9786f19c6111e04390a899");
  Buf secret = ExpandLabel(Hmac(salt, dcid), "client in", 32);
  Buf key = ExpandLabel(secret, "quic key", 16), iv = ExpandLabel(secret, "quic iv", 12),
      hp = ExpandLabel(secret, "quic hp", 16);
  // Long header, fixed bit, type Initial, and low bits 3 for a packet number of 3 + 1 = 4 bytes.
  Buf pkt = {0xc3};
  for (int i = 3; i >= 0; --i) pkt.push_back(static_cast<std::uint8_t>(version >> (8 * i)));
  pkt.push_back(static_cast<std::uint8_t>(dcid.size()));
  pkt.insert(pkt.end(), dcid.begin(), dcid.end());
  pkt.push_back(0);  // no source connection ID
  pkt.push_back(0);  // no token
  Buf lenField;
  // Length covers the packet number, the payload and the 16-byte tag: 1162 bytes of payload give
  // 1182.
  PutVarint(lenField, payload.size() + 4 + 16);
  // Keeps the field at two bytes for small payloads: 3 bytes of payload give 23, written as 0x40
  // 0x17.
  if (lenField.size() == 1) lenField = {0x40, lenField[0]};
  pkt.insert(pkt.end(), lenField.begin(), lenField.end());
  std::size_t pnOff = pkt.size();
  for (int i = 3; i >= 0; --i) pkt.push_back(static_cast<std::uint8_t>(pn >> (8 * i)));
  Buf nonce = iv;
  // The packet number, padded on the left to 12 bytes, is XORed into the IV, so just the last four
  // bytes can change.
  for (int i = 0; i < 4; ++i) nonce[8 + i] ^= pkt[pnOff + i];

  Buf ct(payload.size() + 16);
  int n = 0;
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(c, EVP_aes_128_gcm(), nullptr, key.data(), nonce.data());
  // A null output feeds the header in as associated data. This has to happen before the masking
  // below, because the receiver authenticates the unmasked header.
  EVP_EncryptUpdate(c, nullptr, &n, pkt.data(), static_cast<int>(pkt.size()));
  EVP_EncryptUpdate(c, ct.data(), &n, payload.data(), static_cast<int>(payload.size()));
  EVP_EncryptFinal_ex(c, ct.data() + n, &n);
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, ct.data() + payload.size());
  pkt.insert(pkt.end(), ct.begin(), ct.end());

  Buf mask(32);
  EVP_EncryptInit_ex(c, EVP_aes_128_ecb(), nullptr, hp.data(), nullptr);
  // The sample is ciphertext, so masking can only follow encryption. It starts 4 bytes past the
  // packet number's offset, here right after the number.
  EVP_EncryptUpdate(c, mask.data(), &n, pkt.data() + pnOff + 4, 16);
  EVP_CIPHER_CTX_free(c);
  pkt[0] ^= mask[0] & 0x0f;
  for (int i = 0; i < 4; ++i) pkt[pnOff + i] ^= mask[1 + i];
  return pkt;
}

// Frame type, offset, length, then data: 241 bytes at offset 0 start with 06 00 40 f1.
inline Buf Crypto(std::uint64_t offset, std::span<const std::uint8_t> data) {
  Buf f = {0x06};
  PutVarint(f, offset);
  PutVarint(f, data.size());
  f.insert(f.end(), data.begin(), data.end());
  return f;
}

// The ClientHello of RFC 9001 appendix A.2, as its CRYPTO data.
inline Buf RfcClientHello() {
  return Hex(
      "010000ed0303ebf8fa56f12939b9584a3896472ec40bb863cfd3e86804fe3a47f06a2b69484c000004130113"
      "02010000c000000010000e00000b6578616d706c652e636f6dff01000100000a00080006001d00170018001000"
      "0700050461"
      "6c706e000500050100000000003300260024001d00209370b2c9caa47fbabaf4559fedba753de171fa71f50f1c"
      "e15d43e994ec74d748002b0003020304000d0010000e0403050306030203080408050806002d00020101001c00"
      "024001003900320408ffffffffffffffff05048000ffff07048000ffff0801100104800075300901100f088394"
      "c8f03e51570806048000ffff");
}

inline void Put16(Buf& b, std::size_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}

// A minimal ClientHello handshake message with the given extensions block.
inline Buf Hello(const Buf& extensions) {
  Buf body = {0x03, 0x03};
  body.insert(body.end(), 32, 0xab);  // random
  body.push_back(0);                  // session id
  Put16(body, 2);                     // one cipher suite
  body.insert(body.end(), {0x13, 0x01});
  body.insert(body.end(), {0x01, 0x00});  // compression: null
  Put16(body, extensions.size());
  body.insert(body.end(), extensions.begin(), extensions.end());
  // The top byte of the length is fixed at 0, so the body must stay under 65536 bytes.
  Buf msg = {0x01, 0, static_cast<std::uint8_t>(body.size() >> 8),
             static_cast<std::uint8_t>(body.size())};
  msg.insert(msg.end(), body.begin(), body.end());
  return msg;
}

inline Buf ServerName(std::string_view name, std::uint8_t type = 0) {
  Buf ext = {0x00, 0x00};
  // The extension holds the list length (2), entry type (1) and name length (2) before the name;
  // the list length leaves itself out. "a.example" has 9 characters, giving 14, 12 and 9.
  Put16(ext, name.size() + 5);
  Put16(ext, name.size() + 3);
  ext.push_back(type);
  Put16(ext, name.size());
  ext.insert(ext.end(), name.begin(), name.end());
  return ext;
}

inline Buf Record(const Buf& msg) {
  Buf r = {0x16, 0x03, 0x01};
  Put16(r, msg.size());
  r.insert(r.end(), msg.begin(), msg.end());
  return r;
}

}  // namespace veyra::component::sniffer::testutil
