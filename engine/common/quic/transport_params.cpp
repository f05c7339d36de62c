/*
 * Turns transport parameters into the id, length, value sequence carried in the TLS handshake, and
 * back. The encoder writes in a fixed order and leaves out values that equal their default or are
 * zero. The decoder takes parameters in any order, starts from the defaults, skips ids it does not
 * know and stops at the first malformed, repeated or out-of-range one. Each of its failures is a
 * transport parameter error, so a caller gets a complete set or none.
 */
#include "engine/common/quic/transport_params.h"

#include <algorithm>

#include "engine/common/quic/errors.h"

namespace veyra::quic {

namespace {

// Wire values. The decoder uses them as bit positions in a 64-bit mask, so a new id of 64 or more
// would need another way to spot duplicates.
enum Id : std::uint64_t {
  kOriginalDcid = 0x00,
  kMaxIdleTimeout = 0x01,
  kStatelessResetToken = 0x02,
  kMaxUdpPayloadSize = 0x03,
  kInitialMaxData = 0x04,
  kInitialMaxStreamDataBidiLocal = 0x05,
  kInitialMaxStreamDataBidiRemote = 0x06,
  kInitialMaxStreamDataUni = 0x07,
  kInitialMaxStreamsBidi = 0x08,
  kInitialMaxStreamsUni = 0x09,
  kAckDelayExponent = 0x0a,
  kMaxAckDelay = 0x0b,
  kDisableActiveMigration = 0x0c,
  kPreferredAddress = 0x0d,
  kActiveConnectionIdLimit = 0x0e,
  kInitialScid = 0x0f,
  kRetryScid = 0x10,
  kMaxDatagramFrameSize = 0x20,
};

// The length field counts the bytes of the encoded value: 1200 takes a two-byte varint, so the id
// is followed by 2 and then those two bytes.
void PutInt(Bytes& out, std::uint64_t id, std::uint64_t v) {
  AppendVarint(out, id);
  AppendVarint(out, VarintLen(v));
  AppendVarint(out, v);
}

void PutRaw(Bytes& out, std::uint64_t id, ByteView v) {
  AppendVarint(out, id);
  AppendVarint(out, v.size());
  AppendBytes(out, v);
}

Error Bad(const char* what) { return TransportError(Code::kTransportParameterError, what); }

}  // namespace

Bytes EncodeTransportParameters(const TransportParameters& p) {
  Bytes out;
  // Holds the defaults to compare with. The decoder begins from the same ones, so a value left out
  // here comes back unchanged.
  const TransportParameters d;
  if (p.originalDcid) PutRaw(out, kOriginalDcid, p.originalDcid->View());
  if (p.maxIdleTimeoutMs) PutInt(out, kMaxIdleTimeout, p.maxIdleTimeoutMs);
  if (p.statelessResetToken) PutRaw(out, kStatelessResetToken, *p.statelessResetToken);
  if (p.maxUdpPayloadSize != d.maxUdpPayloadSize)
    PutInt(out, kMaxUdpPayloadSize, p.maxUdpPayloadSize);
  const std::pair<Id, std::uint64_t> ints[] = {
      {kInitialMaxData, p.initialMaxData},
      {kInitialMaxStreamDataBidiLocal, p.initialMaxStreamDataBidiLocal},
      {kInitialMaxStreamDataBidiRemote, p.initialMaxStreamDataBidiRemote},
      {kInitialMaxStreamDataUni, p.initialMaxStreamDataUni},
      {kInitialMaxStreamsBidi, p.initialMaxStreamsBidi},
      {kInitialMaxStreamsUni, p.initialMaxStreamsUni},
  };
  for (const auto& [id, v] : ints)
    if (v) PutInt(out, id, v);
  if (p.ackDelayExponent != d.ackDelayExponent) PutInt(out, kAckDelayExponent, p.ackDelayExponent);
  if (p.maxAckDelayMs != d.maxAckDelayMs) PutInt(out, kMaxAckDelay, p.maxAckDelayMs);
  // A flag: its presence with an empty value is the whole message.
  if (p.disableActiveMigration) PutRaw(out, kDisableActiveMigration, {});
  // Fixed layout, ports high byte first: 4 + 2 bytes for IPv4, 16 + 2 for IPv6, one length byte,
  // the connection ID, then the reset token. The decoder reads the fields in this same order.
  if (p.preferredAddress) {
    const auto& a = *p.preferredAddress;
    Bytes v;
    AppendBytes(v, a.ipv4);
    v.push_back(static_cast<std::uint8_t>(a.ipv4Port >> 8));
    v.push_back(static_cast<std::uint8_t>(a.ipv4Port));
    AppendBytes(v, a.ipv6);
    v.push_back(static_cast<std::uint8_t>(a.ipv6Port >> 8));
    v.push_back(static_cast<std::uint8_t>(a.ipv6Port));
    v.push_back(static_cast<std::uint8_t>(a.cid.Size()));
    AppendBytes(v, a.cid.View());
    AppendBytes(v, a.resetToken);
    PutRaw(out, kPreferredAddress, v);
  }
  if (p.activeConnectionIdLimit != d.activeConnectionIdLimit)
    PutInt(out, kActiveConnectionIdLimit, p.activeConnectionIdLimit);
  if (p.initialScid) PutRaw(out, kInitialScid, p.initialScid->View());
  if (p.retryScid) PutRaw(out, kRetryScid, p.retryScid->View());
  if (p.maxDatagramFrameSize) PutInt(out, kMaxDatagramFrameSize, p.maxDatagramFrameSize);
  return out;
}

Result<TransportParameters> DecodeTransportParameters(ByteView in, bool fromServer) {
  TransportParameters p;
  std::uint64_t seen = 0;  // bit per known id below 64
  Reader r(in);
  while (!r.Empty()) {
    const std::uint64_t id = r.Varint();
    const std::uint64_t len = r.Varint();
    // Checked before the value is taken, so a length reaching past the input ends the decoding.
    if (!r.ok || len > r.Left()) return Unexpected(Bad("truncated transport parameter"));
    const ByteView v = r.Take(len);
    const bool known = id <= kRetryScid || id == kMaxDatagramFrameSize;
    // The value was already consumed, so the loop goes on with the next parameter. This must stay
    // ahead of the shift below, which is undefined for ids of 64 and up.
    if (!known) continue;
    if (seen & (std::uint64_t{1} << id)) return Unexpected(Bad("duplicate transport parameter"));
    seen |= std::uint64_t{1} << id;
    // Such a parameter from a client is refused however well formed it is.
    const bool serverOnly = id == kOriginalDcid || id == kStatelessResetToken ||
                            id == kPreferredAddress || id == kRetryScid;
    if (serverOnly && !fromServer) return Unexpected(Bad("server-only transport parameter"));

    // The varint must fill the value exactly: a two-byte varint in a three-byte value fails. The
    // field may be written even then, which does no harm because the whole result is dropped on
    // failure.
    auto integer = [&](std::uint64_t& field) -> bool {
      Reader vr(v);
      field = vr.Varint();
      return vr.ok && vr.Empty();
    };
    // An empty ID is accepted here, unlike in the preferred address.
    auto cid = [&](std::optional<ConnectionId>& field) -> bool {
      if (v.size() > kMaxConnectionIdLen) return false;
      field = ConnectionId(v);
      return true;
    };
    bool ok = true;
    switch (id) {
      case kOriginalDcid:
        ok = cid(p.originalDcid);
        break;
      case kMaxIdleTimeout:
        ok = integer(p.maxIdleTimeoutMs);
        break;
      case kStatelessResetToken:
        ok = v.size() == 16;
        if (ok) {
          p.statelessResetToken.emplace();
          std::copy(v.begin(), v.end(), p.statelessResetToken->begin());
        }
        break;
      case kMaxUdpPayloadSize:
        // QUIC requires every endpoint to handle 1200-byte datagrams, so smaller values are
        // invalid.
        ok = integer(p.maxUdpPayloadSize) && p.maxUdpPayloadSize >= 1200;
        break;
      case kInitialMaxData:
        ok = integer(p.initialMaxData);
        break;
      case kInitialMaxStreamDataBidiLocal:
        ok = integer(p.initialMaxStreamDataBidiLocal);
        break;
      case kInitialMaxStreamDataBidiRemote:
        ok = integer(p.initialMaxStreamDataBidiRemote);
        break;
      case kInitialMaxStreamDataUni:
        ok = integer(p.initialMaxStreamDataUni);
        break;
      case kInitialMaxStreamsBidi:
        // Stream IDs are 62-bit and their two low bits give the type, which leaves room for at
        // most 2^60 streams of each type.
        ok =
            integer(p.initialMaxStreamsBidi) && p.initialMaxStreamsBidi <= (std::uint64_t{1} << 60);
        break;
      case kInitialMaxStreamsUni:
        ok = integer(p.initialMaxStreamsUni) && p.initialMaxStreamsUni <= (std::uint64_t{1} << 60);
        break;
      case kAckDelayExponent:
        ok = integer(p.ackDelayExponent) && p.ackDelayExponent <= 20;
        break;
      case kMaxAckDelay:
        // In milliseconds: 16383 is the largest value accepted, 16384 fails.
        ok = integer(p.maxAckDelayMs) && p.maxAckDelayMs < (1u << 14);
        break;
      case kDisableActiveMigration:
        ok = v.empty();
        p.disableActiveMigration = true;
        break;
      // All fields are read first and judged by one test, so nothing is copied from a short value.
      // Leftover bytes also fail, as does a connection ID that is empty or too long.
      case kPreferredAddress: {
        Reader a(v);
        PreferredAddress pa;
        auto v4 = a.Take(4);
        pa.ipv4Port = a.U16();
        auto v6 = a.Take(16);
        pa.ipv6Port = a.U16();
        const std::size_t cidLen = a.U8();
        auto c = a.Take(cidLen);
        auto token = a.Take(16);
        ok = a.ok && a.Empty() && cidLen >= 1 && cidLen <= kMaxConnectionIdLen;
        if (ok) {
          std::copy(v4.begin(), v4.end(), pa.ipv4.begin());
          std::copy(v6.begin(), v6.end(), pa.ipv6.begin());
          pa.cid = ConnectionId(c);
          std::copy(token.begin(), token.end(), pa.resetToken.begin());
          p.preferredAddress = pa;
        }
        break;
      }
      case kActiveConnectionIdLimit:
        // QUIC's minimum is two.
        ok = integer(p.activeConnectionIdLimit) && p.activeConnectionIdLimit >= 2;
        break;
      case kInitialScid:
        ok = cid(p.initialScid);
        break;
      case kRetryScid:
        ok = cid(p.retryScid);
        break;
      case kMaxDatagramFrameSize:
        ok = integer(p.maxDatagramFrameSize);
        break;
      default:
        break;
    }
    // The one exit for every bad value above; a case only has to clear `ok`.
    if (!ok) return Unexpected(Bad("invalid transport parameter"));
  }
  return p;
}

}  // namespace veyra::quic
