/*
 * Turns the handshake, request and UDP messages into bytes and back, and joins and splits
 * host:port text. Numbers are big-endian, and texts and data follow a 16-bit length. Encoders
 * check lengths before writing; decoders run a Reader through the fields in wire order and test
 * for failure once at the end. The stream readers first collect one whole message, then pass it to
 * the same decoders.
 */
#include "engine/transport/hysteria/core/protocol.h"

#include <cstring>

#include "engine/transport/socks5/addr.h"

namespace veyra::transport::hysteria::core {

namespace {

// Writes the low n bytes of v, highest first: v = 0x1234 with n = 2 gives 0x12, 0x34. Higher bits
// are dropped silently, so callers check that the value fits.
void Put(Bytes& b, std::uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i) b.push_back(std::byte((v >> (8 * i)) & 0xff));
}

// The length field has 16 bits, so s must not exceed 65535 bytes; the encoders check this
// beforehand.
void PutText(Bytes& b, std::string_view s) {
  Put(b, s.size(), 2);
  const auto* p = reinterpret_cast<const std::byte*>(s.data());
  b.insert(b.end(), p, p + s.size());
}

// A cursor over received bytes.
struct Reader {
  std::span<const std::byte> in;
  std::size_t pos = 0;
  // Once false it stays false, and later reads yield zero or nothing. That lets a decoder read all
  // its fields and check only once.
  bool ok = true;
  std::uint64_t Uint(int n) {
    // pos never passes in.size(), so the subtraction cannot wrap. A short read leaves pos where it
    // was.
    if (!ok || in.size() - pos < static_cast<std::size_t>(n)) {
      ok = false;
      return 0;
    }
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | static_cast<std::uint8_t>(in[pos++]);
    return v;
  }
  // Returns a view into the input, not a copy, so it is valid only as long as the received bytes
  // are.
  std::span<const std::byte> Take(std::size_t n) {
    if (!ok || in.size() - pos < n) {
      ok = false;
      return {};
    }
    auto s = in.subspan(pos, n);
    pos += n;
    return s;
  }
  std::string Text(std::size_t n) {
    auto s = Take(n);
    return {reinterpret_cast<const char*>(s.data()), s.size()};
  }
};

}  // namespace

Result<Bytes> EncodeClientHello(const ClientHello& h) {
  if (h.Auth.size() > 0xffff) return Unexpected("hysteria: auth too long");
  Bytes b;
  // One version byte, then 18 bytes for two 8-byte rates and the 2-byte auth length.
  b.reserve(1 + 18 + h.Auth.size());
  b.push_back(std::byte{kProtocolVersion});
  Put(b, h.SendBPS, 8);
  Put(b, h.RecvBPS, 8);
  Put(b, h.Auth.size(), 2);
  b.insert(b.end(), h.Auth.begin(), h.Auth.end());
  return b;
}

Result<Bytes> EncodeClientRequest(const ClientRequest& r) {
  if (r.Host.size() > 0xffff) return Unexpected("hysteria: host too long");
  Bytes b;
  // The 5 is the UDP flag, the 2-byte host length and the 2-byte port.
  b.reserve(5 + r.Host.size());
  b.push_back(std::byte{r.UDP ? std::uint8_t{1} : std::uint8_t{0}});
  PutText(b, r.Host);
  Put(b, r.Port, 2);
  return b;
}

Result<Bytes> EncodeUdpMessage(const UdpMessage& m) {
  if (m.Host.size() > 0xffff || m.Data.size() > 0xffff)
    return Unexpected("hysteria: UDP message too long");
  Bytes b;
  b.reserve(m.Size());
  Put(b, m.SessionID, 4);
  PutText(b, m.Host);
  Put(b, m.Port, 2);
  Put(b, m.MsgID, 2);
  Put(b, m.FragID, 1);
  Put(b, m.FragCount, 1);
  Put(b, m.Data.size(), 2);
  b.insert(b.end(), m.Data.begin(), m.Data.end());
  return b;
}

Result<ServerHello> DecodeServerHello(std::span<const std::byte> in) {
  Reader r{in};
  ServerHello h;
  h.OK = r.Uint(1) != 0;
  h.SendBPS = r.Uint(8);
  h.RecvBPS = r.Uint(8);
  // The inner read takes the length first. If it fails it gives 0, and Text then returns an empty
  // string with ok still false.
  h.Message = r.Text(r.Uint(2));
  if (!r.ok) return Unexpected(ErrUnexpectedEOF());
  return h;
}

Result<ServerResponse> DecodeServerResponse(std::span<const std::byte> in) {
  Reader r{in};
  ServerResponse s;
  s.OK = r.Uint(1) != 0;
  s.UDPSessionID = static_cast<std::uint32_t>(r.Uint(4));
  s.Message = r.Text(r.Uint(2));
  if (!r.ok) return Unexpected(ErrUnexpectedEOF());
  return s;
}

// Bytes after the data are ignored. FragID is not compared with FragCount here; Defragger::Feed
// does that.
Result<UdpMessage> DecodeUdpMessage(std::span<const std::byte> in) {
  Reader r{in};
  UdpMessage m;
  m.SessionID = static_cast<std::uint32_t>(r.Uint(4));
  m.Host = r.Text(r.Uint(2));
  m.Port = static_cast<std::uint16_t>(r.Uint(2));
  m.MsgID = static_cast<std::uint16_t>(r.Uint(2));
  m.FragID = static_cast<std::uint8_t>(r.Uint(1));
  m.FragCount = static_cast<std::uint8_t>(r.Uint(1));
  auto data = r.Take(r.Uint(2));
  if (!r.ok) return Unexpected(ErrUnexpectedEOF());
  m.Data.assign(data.begin(), data.end());
  return m;
}

namespace {

// A fixed head whose last two bytes give the length of the text after it.
Task<Result<Bytes>> ReadHeadAndText(constant::Stream& s, std::size_t headLen) {
  // Reads exactly the head and then exactly the text, so whatever follows on the stream is left
  // for the next reader. headLen must be at least 2.
  Bytes b(headLen);
  auto r = co_await socks5::ReadFull(s, b);
  if (!r) co_return Unexpected(r.error());
  // Length bytes 0x01 and 0x02 give 258.
  const std::size_t n =
      (static_cast<std::size_t>(b[headLen - 2]) << 8) | static_cast<std::size_t>(b[headLen - 1]);
  // The resize may move the buffer, so the span for the text is taken only afterwards.
  b.resize(headLen + n);
  if (n > 0) {
    auto t = co_await socks5::ReadFull(s, std::span(b).subspan(headLen));
    if (!t) co_return Unexpected(t.error());
  }
  co_return b;
}

}  // namespace

Task<Result<ServerHello>> ReadServerHello(constant::Stream& s) {
  // The head length must match the fields DecodeServerHello reads before the text: 1 + 8 + 8 + 2 =
  // 19 bytes.
  auto b = co_await ReadHeadAndText(s, kServerHelloHeadLen);
  if (!b) co_return Unexpected(b.error());
  co_return DecodeServerHello(*b);
}

Task<Result<ServerResponse>> ReadServerResponse(constant::Stream& s) {
  auto b = co_await ReadHeadAndText(s, kServerResponseHeadLen);
  if (!b) co_return Unexpected(b.error());
  co_return DecodeServerResponse(*b);
}

// A host with a colon gets brackets, so that its own colons stay apart from the port's: "::1" and
// 443 give "[::1]:443". The host must come without brackets.
std::string JoinHostPort(std::string_view host, std::uint16_t port) {
  std::string out;
  if (host.find(':') != std::string_view::npos)
    out.append("[").append(host).append("]");
  else
    out.append(host);
  return out + ":" + std::to_string(port);
}

Result<std::pair<std::string, std::uint16_t>> SplitHostPort(std::string_view s) {
  std::string_view host, port;
  if (!s.empty() && s.front() == '[') {
    const auto close = s.find(']');
    if (close == std::string_view::npos)
      return Unexpected("address " + std::string(s) + ": missing ']' in address");
    if (close + 1 >= s.size() || s[close + 1] != ':')
      return Unexpected("address " + std::string(s) + ": missing port in address");
    // For "[::1]:443" close is 4, so the host is the 3 characters from index 1 and the port starts
    // at index 6.
    host = s.substr(1, close - 1);
    port = s.substr(close + 2);
  } else {
    const auto colon = s.rfind(':');
    if (colon == std::string_view::npos)
      return Unexpected("address " + std::string(s) + ": missing port in address");
    host = s.substr(0, colon);
    // A second colon makes an unbracketed address ambiguous, so "::1:443" is refused. An empty
    // host, as in ":53", is accepted.
    if (host.find(':') != std::string_view::npos)
      return Unexpected("address " + std::string(s) + ": too many colons in address");
    port = s.substr(colon + 1);
  }
  const auto bad = [&] { return Unexpected("invalid port \"" + std::string(port) + "\""); };
  // At most five digits keep v at 99999 or less, so it cannot overflow before the range check
  // below.
  if (port.empty() || port.size() > 5) return bad();
  std::uint32_t v = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return bad();
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (v > 65535) return bad();
  return std::pair<std::string, std::uint16_t>{std::string(host), static_cast<std::uint16_t>(v)};
}

}  // namespace veyra::transport::hysteria::core
