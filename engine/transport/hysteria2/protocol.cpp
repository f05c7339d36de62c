/*
 * Encodes and decodes the heads that open a proxied TCP stream and its reply, plus whole UDP
 * messages. Writers check the text length first, then append varint-prefixed fields; the TCP ones
 * end in random padding. The TCP parsers return an error for malformed input, an empty optional
 * while bytes are still lacking, and otherwise the value with the count of bytes consumed. They
 * keep no state between calls, so a caller retries from the stream's first byte with a longer
 * prefix. A UDP message must arrive whole, so a short one is an error.
 */
#include "engine/transport/hysteria2/protocol.h"

#include "engine/common/errors/gofmt.h"
#include "engine/common/quic/varint.h"
#include "engine/common/utils/uuid.h"

namespace veyra::transport::hysteria2 {

namespace {

// Both ends are included, and hi must not be below lo. With lo 2 and hi 5, r % 4 gives 0 to 3, so
// the result is 2 to 5.
std::size_t RandomIn(std::size_t lo, std::size_t hi) {
  std::uint32_t r;
  utils::FastRandom(reinterpret_cast<std::uint8_t*>(&r), sizeof r);
  return lo + r % (hi - lo + 1);
}

// No value means a random length; an explicit 0 writes just the length varint. An explicit length
// is used as given, so it must stay within kMaxPaddingLength for the parsers here to accept it.
void AppendPadding(Bytes& out, std::optional<std::size_t> padding) {
  const std::size_t n = padding ? *padding : RandomIn(kMinTCPPadding, kMaxTCPPadding);
  quic::AppendVarint(out, n);
  const std::size_t at = out.size();
  out.resize(at + n);
  if (n > 0) utils::FastRandom(out.data() + at, n);
}

void AppendText(Bytes& out, const std::string& s) {
  quic::AppendVarint(out, s.size());
  out.insert(out.end(), s.begin(), s.end());
}

// One field of a stream head being read: the varint, then that many bytes, not above `limit`.
// Sets `more` when the input ends first.
struct HeadReader {
  ByteView in;
  std::size_t pos = 0;
  bool more = false;

  std::optional<std::uint64_t> Varint() {
    if (pos >= in.size()) return More<std::uint64_t>();
    // The top two bits of the first byte give the varint's size: 0x44 >> 6 is 1, so it takes 2
    // bytes.
    const std::size_t len = std::size_t{1} << (in[pos] >> 6);
    if (in.size() - pos < len) return More<std::uint64_t>();
    quic::Reader r(in.subspan(pos, len));
    pos += len;
    return r.Varint();
  }
  // The field's bytes; an error when the length is above `limit`.
  Result<std::optional<ByteView>> Field(std::size_t limit, const char* what) {
    auto n = Varint();
    if (!n) return std::optional<ByteView>{};
    // Checked before waiting for the body, so an oversized length fails at once instead of asking
    // for more input.
    if (*n > limit) return Unexpected(Errorf("%s length %d over %d", std::string(what), *n, limit));
    if (in.size() - pos < *n) return More<ByteView>();
    // A view into the input, not a copy; Text makes the copy that outlives it.
    ByteView b = in.subspan(pos, *n);
    pos += *n;
    return std::optional<ByteView>{b};
  }
  template <class T>
  std::optional<T> More() {
    more = true;
    return std::nullopt;
  }
};

std::string Text(ByteView b) { return std::string(b.begin(), b.end()); }

}  // namespace

Result<Bytes> WriteTCPRequest(const TCPRequest& r, std::optional<std::size_t> padding) {
  if (r.Addr.size() > kMaxAddressLength) return Unexpected(Error::New("address too long"));
  Bytes out;
  out.reserve(2 + 2 + r.Addr.size() + 2 + kMaxTCPPadding);
  quic::AppendVarint(out, kFrameTypeTCPRequest);
  AppendText(out, r.Addr);
  AppendPadding(out, padding);
  return out;
}

Result<Bytes> WriteTCPResponse(const TCPResponse& r, std::optional<std::size_t> padding) {
  if (r.Message.size() > kMaxMessageLength) return Unexpected(Error::New("message too long"));
  Bytes out;
  out.reserve(1 + 2 + r.Message.size() + 2 + kMaxTCPPadding);
  out.push_back(r.OK ? 0x00 : 0x01);
  AppendText(out, r.Message);
  AppendPadding(out, padding);
  return out;
}

Result<std::optional<Parsed<TCPRequest>>> ParseTCPRequest(ByteView in) {
  using R = std::optional<Parsed<TCPRequest>>;
  // Only the two-byte form: the stream peek knows proxy streams by exactly these bytes.
  if (in.size() < 2) {
    // One wrong byte is enough to refuse, while a lone 0x44 may still become a request.
    if (!in.empty() && in[0] != 0x44) return Unexpected(Error::New("not a proxy stream"));
    return R{};
  }
  // These bytes are the varint 0x401: prefix 01, then 14 bits of value.
  if (in[0] != 0x44 || in[1] != 0x01) return Unexpected(Error::New("not a proxy stream"));
  HeadReader h{in, 2};
  auto addr = h.Field(kMaxAddressLength, "address");
  if (!addr) return Unexpected(addr.error());
  if (!*addr) return R{};
  auto pad = h.Field(kMaxPaddingLength, "padding");
  if (!pad) return Unexpected(pad.error());
  if (!*pad) return R{};
  // h.pos counts from the start of `in`, type bytes and padding included, so stream data begins
  // there.
  return R{Parsed<TCPRequest>{TCPRequest{Text(**addr)}, h.pos}};
}

Result<std::optional<Parsed<TCPResponse>>> ParseTCPResponse(ByteView in) {
  using R = std::optional<Parsed<TCPResponse>>;
  if (in.empty()) return R{};
  if (in[0] > 0x01) return Unexpected(Errorf("unknown response status %d", in[0]));
  HeadReader h{in, 1};
  auto msg = h.Field(kMaxMessageLength, "message");
  if (!msg) return Unexpected(msg.error());
  if (!*msg) return R{};
  auto pad = h.Field(kMaxPaddingLength, "padding");
  if (!pad) return Unexpected(pad.error());
  if (!*pad) return R{};
  return R{Parsed<TCPResponse>{TCPResponse{in[0] == 0x00, Text(**msg)}, h.pos}};
}

// Must agree with the bytes ParseTCPRequest accepts. Only a leading 0x44 needs a second byte to
// decide.
StreamKind PeekStream(ByteView first) {
  if (first.empty()) return StreamKind::NeedMore;
  if (first[0] != 0x44) return StreamKind::HTTP3;
  if (first.size() < 2) return StreamKind::NeedMore;
  return first[1] == 0x01 ? StreamKind::Proxy : StreamKind::HTTP3;
}

std::size_t UDPMessage::HeaderSize() const {
  // The fixed 8 are session 4, packet 2 and one each for the fragment fields. An 11-byte address
  // gives 8 + 1 + 11 = 20.
  return 8 + quic::VarintLen(Addr.size()) + Addr.size();
}

Result<Bytes> WriteUDPMessage(const UDPMessage& m) {
  if (m.Addr.size() > kMaxAddressLength) return Unexpected(Error::New("address too long"));
  Bytes out;
  out.reserve(m.Size());
  quic::AppendU32(out, m.SessionID);
  // High byte first: 0x1234 goes out as 0x12, 0x34.
  out.push_back(static_cast<std::uint8_t>(m.PacketID >> 8));
  out.push_back(static_cast<std::uint8_t>(m.PacketID));
  out.push_back(m.FragID);
  out.push_back(m.FragCount);
  AppendText(out, m.Addr);
  out.insert(out.end(), m.Data.begin(), m.Data.end());
  return out;
}

Result<UDPMessage> ParseUDPMessage(ByteView in) {
  quic::Reader r(in);
  UDPMessage m;
  m.SessionID = r.U32();
  m.PacketID = r.U16();
  m.FragID = r.U8();
  m.FragCount = r.U8();
  const std::uint64_t n = r.Varint();
  // One check covers the five reads above and must come before n is used.
  if (!r.ok) return Unexpected(Error::New("short UDP message"));
  if (n > kMaxAddressLength) return Unexpected(Error::New("UDP message address too long"));
  ByteView addr = r.Take(n);
  if (!r.ok) return Unexpected(Error::New("short UDP message"));
  m.Addr = Text(addr);
  ByteView rest = r.Rest();
  // Whatever follows the address is payload, possibly empty; it has no length field of its own.
  m.Data.assign(rest.begin(), rest.end());
  return m;
}

}  // namespace veyra::transport::hysteria2
