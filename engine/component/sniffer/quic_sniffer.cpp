/*
 * Finds the server name in a QUIC client's first packet by undoing its Initial encryption. A
 * bounds-checked cursor walks the clear header and yields the connection ID that the keys come
 * from and the packet number's offset. The packet is copied to a per-thread buffer, where header
 * protection must come off before decryption, since it hides the packet number. A second cursor
 * walks the decrypted frames, CRYPTO data is placed by offset behind the packet, and the result
 * goes to ReadClientHello.
 */
#include "engine/component/sniffer/quic_sniffer.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "engine/common/quic/protection.h"
#include "engine/component/sniffer/tls_sniffer.h"

namespace veyra::component::sniffer {

namespace {

using Bytes = std::span<const std::uint8_t>;

constexpr std::size_t kSampleLen = quic::kHpSampleLen;
constexpr std::size_t kTagLen = quic::kAeadTagLen;

const Error& ErrAuth() {
  static const Error e = Error::New("cipher: message authentication failed");
  return e;
}

// A bounds-checked cursor over untrusted bytes.
class Reader {
 public:
  explicit Reader(Bytes b) : b_(b) {}
  std::size_t Offset() const { return off_; }
  std::size_t Left() const { return b_.size() - off_; }
  std::optional<std::uint8_t> Byte() {
    if (Left() < 1) return std::nullopt;
    return b_[off_++];
  }
  // A failed read leaves the cursor where it was. The view points into the source bytes, and a
  // count of 0 gives an empty view, not nullopt.
  std::optional<Bytes> Take(std::size_t n) {
    if (Left() < n) return std::nullopt;
    Bytes r = b_.subspan(off_, n);
    off_ += n;
    return r;
  }
  std::optional<std::uint32_t> U32() {
    auto r = Take(4);
    if (!r) return std::nullopt;
    return std::uint32_t{(*r)[0]} << 24 | std::uint32_t{(*r)[1]} << 16 |
           std::uint32_t{(*r)[2]} << 8 | (*r)[3];
  }
  // RFC 9000 variable-length integer.
  std::optional<std::uint64_t> Varint() {
    if (Left() < 1) return std::nullopt;
    // The top two bits of the first byte give the size: 1, 2, 4 or 8 bytes. For 0x44 0x9e they are
    // 01, so two bytes are read and the value is 4 << 8 | 0x9e = 1182.
    std::size_t len = std::size_t{1} << (b_[off_] >> 6);
    if (Left() < len) return std::nullopt;
    std::uint64_t v = b_[off_] & 0x3f;
    for (std::size_t i = 1; i < len; ++i) v = v << 8 | b_[off_ + i];
    off_ += len;
    return v;
  }

 private:
  Bytes b_;
  std::size_t off_ = 0;
};

// Skips the frames whose fields are all varints; false when one is cut short.
bool SkipVarints(Reader& r, int n) {
  for (int i = 0; i < n; ++i)
    if (!r.Varint()) return false;
  return true;
}

// Scratch space per thread: sniffing is synchronous, so a buffer is never shared mid-use.
std::vector<std::uint8_t>& Scratch() {
  thread_local std::vector<std::uint8_t> buf;
  return buf;
}

}  // namespace

Result<std::string> SniffQUIC(std::span<const std::byte> datagram) {
  Bytes b(reinterpret_cast<const std::uint8_t*>(datagram.data()), datagram.size());
  Reader r(b);

  auto first = r.Byte();
  if (!first) return Unexpected(ErrNotQuic());
  if ((*first & 0x80) == 0 || (*first & 0x40) == 0) return Unexpected(ErrNotQuicInitial());
  auto version = r.U32();
  if (!version) return Unexpected(ErrNotQuic());
  if (*version != 1 && *version != 0xff00001d) return Unexpected(ErrNotQuic());
  // The type bits are tested after the version because their meaning depends on it; in both
  // accepted versions 00 is Initial.
  if ((*first & 0x30) != 0) return Unexpected(ErrNotQuicInitial());

  // Connection IDs may be up to 255 bytes here: other versions' limits are not assumed.
  auto dcidLen = r.Byte();
  if (!dcidLen) return Unexpected(ErrNotQuic());
  auto dcid = r.Take(*dcidLen);
  if (!dcid) return Unexpected(ErrNotQuic());
  auto scidLen = r.Byte();
  if (!scidLen || !r.Take(*scidLen)) return Unexpected(ErrNotQuic());
  auto tokenLen = r.Varint();
  if (!tokenLen || *tokenLen > b.size() || !r.Take(*tokenLen)) return Unexpected(ErrNotQuic());
  auto length = r.Varint();
  if (!length) return Unexpected(ErrNotQuic());

  const std::size_t pnOffset = r.Offset();
  // The sample starts 4 bytes past the packet number's offset whatever its real length.
  if (b.size() < pnOffset + 4 + kSampleLen) return Unexpected(ErrNotQuic());
  // The check above keeps this subtraction from wrapping. Length may be shorter than the datagram,
  // and what follows it is left alone.
  if (*length > b.size() - pnOffset) return Unexpected(ErrNotQuic());

  const auto secrets = quic::DeriveInitialSecrets(*dcid, *version);
  if (!secrets) return Unexpected(ErrNotQuic());
  auto keys = quic::DirectionKeys::New(quic::InitialSuite(), secrets->client);
  if (!keys) return Unexpected(keys.error());

  // One scratch area: the packet (unprotected in place), then the CRYPTO reassembly.
  const std::size_t packetLen = pnOffset + *length;
  auto& scratch = Scratch();
  // Plaintext is shorter than Length, so a second area of that size holds any CRYPTO data accepted
  // below. With a packet number at offset 18 and Length 1182, the packet takes 1200 bytes and the
  // buffer 2382. The pointers taken below rely on there being no later resize.
  scratch.resize(packetLen + *length);
  std::uint8_t* packet = scratch.data();
  std::memcpy(packet, b.data(), packetLen);
  auto h = quic::RemoveHeaderProtection(keys->hp, packet, packetLen, pnOffset);
  if (!h) return Unexpected(ErrNotQuic());
  const std::size_t pnLen = static_cast<std::size_t>(h->pnLen);
  if (*length < pnLen) return Unexpected(ErrNotQuic());
  const std::size_t headerLen = pnOffset + pnLen;
  const std::size_t cipherLen = *length - pnLen;
  if (cipherLen < kTagLen) return Unexpected(ErrNotQuic());
  if (packet[pnOffset] != 0 && packet[pnOffset] != 1) return Unexpected(ErrNotQuicInitial());
  auto opened = keys->cipher.Open(h->truncatedPn, packet, headerLen, cipherLen);
  if (!opened) return Unexpected(ErrAuth());
  const std::size_t plainLen = *opened;
  const std::uint8_t* plain = packet + headerLen;
  std::uint8_t* crypto = packet + packetLen;

  // Gaps between CRYPTO frames read as zeros, so the area must start clean.
  std::memset(crypto, 0, plainLen);
  std::size_t cryptoLen = 0;
  Reader f(Bytes(plain, plainLen));
  while (f.Left() > 0) {
    std::uint8_t type = 0;
    while (f.Left() > 0 && (type = *f.Byte()) == 0) {
    }
    if (type == 0) break;  // only PADDING was left
    switch (type) {
      case 0x01:  // PING
        break;
      case 0x02:
      case 0x03: {  // ACK
        // Declarators run left to right, so the fields are read in wire order.
        auto largest = f.Varint(), delay = f.Varint(), count = f.Varint(), firstRange = f.Varint();
        if (!largest || !delay || !count || !firstRange) return Unexpected(ErrUnexpectedEOF());
        // Each range reads at least two bytes, so a huge count ends at the data's end.
        for (std::uint64_t i = 0; i < *count; ++i)
          if (!SkipVarints(f, 2)) return Unexpected(ErrUnexpectedEOF());
        if (type == 0x03 && !SkipVarints(f, 3)) return Unexpected(ErrUnexpectedEOF());
        break;
      }
      case 0x06: {  // CRYPTO
        auto offset = f.Varint();
        auto len = f.Varint();
        if (!offset || !len || f.Left() < *len) return Unexpected(ErrUnexpectedEOF());
        // Testing the offset first keeps the subtraction from wrapping. An offset of 2000 in 1100
        // bytes of plaintext is refused here, so the copy stays inside the reassembly area.
        if (*offset > plainLen || *len > plainLen - *offset) return Unexpected(ErrNotQuic());
        auto data = f.Take(*len);
        std::memcpy(crypto + *offset, data->data(), data->size());
        // Frames may come in any order: one covering 100 to 241 and then one covering 0 to 100
        // leave 241.
        cryptoLen = std::max<std::size_t>(cryptoLen, *offset + *len);
        break;
      }
      case 0x1c: {  // CONNECTION_CLOSE
        auto reasonLen = (SkipVarints(f, 2) ? f.Varint() : std::nullopt);
        if (!reasonLen || !f.Take(*reasonLen)) return Unexpected(ErrUnexpectedEOF());
        break;
      }
      default:
        return Unexpected(ErrNotQuicInitial());
    }
  }
  // With no CRYPTO data the length is 0 and ReadClientHello answers ErrNoClue. The name comes back
  // as its own string, so nothing refers to the scratch buffer after the return.
  return ReadClientHello(std::as_bytes(std::span<const std::uint8_t>(crypto, cryptoLen)));
}

}  // namespace veyra::component::sniffer
