/*
 * Turns the protocol's messages into big-endian bytes and back. The encoders return whole buffers,
 * so a caller can append data and send both in one write. The coroutine readers take a message off
 * a live stream, while the ParseRequestBytes and ParseAnswerBytes functions do the same on a
 * buffer and report a short one as an unexpected EOF or a bad answer. Requests pass the same flag
 * check on both paths.
 */
#include "engine/transport/multiplex/protocol.h"

#include "engine/common/errors/gofmt.h"

namespace veyra::transport::multiplex {

Result<Protocol> ParseProtocol(std::string_view name) {
  if (name == "smux") return Protocol::Smux;
  if (name == "yamux") return Protocol::Yamux;
  if (name.empty() || name == "h2mux") return Protocol::H2Mux;
  return Unexpected(Errorf("unknown protocol: %s", std::string(name)));
}

// H2Mux leaves the switch for the final return, which also gives a value outside the enum a name.
std::string_view ProtocolName(Protocol p) {
  switch (p) {
    case Protocol::Smux:
      return "smux";
    case Protocol::Yamux:
      return "yamux";
    case Protocol::H2Mux:
      break;
  }
  return "h2mux";
}

// The enum's numbers go onto the wire as they are, so renumbering Protocol would change the
// format.
std::vector<std::byte> EncodePreface(const Preface& p) {
  return {std::byte(p.Padded ? 1 : 0), std::byte(p.Proto)};
}

Result<Preface> ParsePreface(std::span<const std::byte, 2> b) {
  const int version = std::to_integer<int>(b[0]), proto = std::to_integer<int>(b[1]);
  // Both ranges are checked before the cast, so the Preface holds a named Protocol. The version
  // comes first: 02 03 fails on the version.
  if (version > 1) return Unexpected(Errorf("mux: unknown preface version %d", version));
  if (proto > 2) return Unexpected(Errorf("unknown protocol: %d", proto));
  return Preface{version == 1, static_cast<Protocol>(proto)};
}

std::vector<std::byte> EncodeRequest(const StreamRequest& r) {
  std::vector<std::byte> out{std::byte(r.Flags)};
  auto a = r.Destination.Bytes();
  out.insert(out.end(), a.begin(), a.end());
  return out;
}

namespace {

// 3 passes with both flags set. 5 fails because of bit 2, and the message shows the whole byte,
// not just the unknown bit.
Result<void> CheckFlags(std::uint8_t flags) {
  if ((flags & ~(kFlagUDP | kFlagRateExchange)) != 0)
    return Unexpected(Errorf("mux: unknown stream flags %d", int(flags)));
  return {};
}

}  // namespace

// Flags are checked before the address is read, so a bad first byte fails without waiting for
// more. In a rate exchange the rate stays in the stream for ReadRate.
Task<Result<StreamRequest>> ReadRequest(constant::Stream& s) {
  auto f = co_await socks5::ReadByte(s);
  if (!f) co_return Unexpected(f.error());
  StreamRequest r;
  r.Flags = std::to_integer<std::uint8_t>(*f);
  if (auto c = CheckFlags(r.Flags); !c) co_return Unexpected(c.error());
  auto a = co_await socks5::ReadAddr0(s);
  if (!a) co_return Unexpected(a.error());
  r.Destination = *a;
  co_return r;
}

std::vector<std::byte> EncodeAnswer(const Error* refused) {
  if (!refused) return {std::byte{0}};
  std::string text = refused->String();
  // The cut keeps the text within the two-byte length field. It counts bytes, so it may fall
  // inside a multi-byte character.
  if (text.size() > 65535) text.resize(65535);
  std::vector<std::byte> out{std::byte{1}, std::byte(text.size() >> 8), std::byte(text.size())};
  for (char c : text) out.push_back(std::byte(c));
  return out;
}

// A refusal comes back as an error just like a failed read, so callers can tell them apart only by
// the error itself.
Task<Result<void>> ReadAnswer(constant::Stream& s) {
  auto st = co_await socks5::ReadByte(s);
  if (!st) co_return Unexpected(st.error());
  if (*st == std::byte{0}) co_return Result<void>{};
  if (*st != std::byte{1})
    co_return Unexpected(Errorf("mux: unknown stream status %d", std::to_integer<int>(*st)));
  std::array<std::byte, 2> len;
  if (auto r = co_await socks5::ReadFull(s, len); !r) co_return Unexpected(r.error());
  std::string text(std::to_integer<std::size_t>(len[0]) << 8 | std::to_integer<std::size_t>(len[1]),
                   '\0');
  if (auto r = co_await socks5::ReadFull(s, std::as_writable_bytes(std::span(text))); !r)
    co_return Unexpected(r.error());
  co_return Unexpected(Error::New(std::move(text)));
}

std::vector<std::byte> EncodeRate(std::uint64_t bps) {
  std::vector<std::byte> out(8);
  for (int i = 0; i < 8; ++i) out[i] = std::byte(bps >> (56 - 8 * i));
  return out;
}

Task<Result<std::uint64_t>> ReadRate(constant::Stream& s) {
  std::array<std::byte, 8> b;
  if (auto r = co_await socks5::ReadFull(s, b); !r) co_return Unexpected(r.error());
  std::uint64_t v = 0;
  // Each step moves the earlier bytes up by eight bits: 1e 84 80 at the end gives 30, then 7812,
  // then 2000000.
  for (auto x : b) v = (v << 8) | std::to_integer<std::uint64_t>(x);
  co_return v;
}

Result<StreamRequest> ParseRequestBytes(std::span<const std::byte> b) {
  if (b.empty()) return Unexpected(ErrUnexpectedEOF());
  StreamRequest r;
  r.Flags = std::to_integer<std::uint8_t>(b[0]);
  if (auto c = CheckFlags(r.Flags); !c) return Unexpected(c.error());
  auto rest = b.subspan(1);
  if (rest.empty()) return Unexpected(ErrUnexpectedEOF());
  std::size_t need = 0;
  switch (std::to_integer<int>(rest[0])) {
    case socks5::kAtypIPv4:
      // `need` counts the type byte, the address and the port: 7 bytes for IPv4, 19 for IPv6.
      need = 1 + 4 + 2;
      break;
    case socks5::kAtypIPv6:
      need = 1 + 16 + 2;
      break;
    case socks5::kAtypDomainName:
      if (rest.size() < 2) return Unexpected(ErrUnexpectedEOF());
      // The name's length byte has to be there before it is read. A nine-letter name needs 1 + 1 +
      // 9 + 2 = 13 bytes.
      need = 1 + 1 + std::to_integer<std::size_t>(rest[1]) + 2;
      break;
    default:
      return Unexpected(Error::New("mux: unknown address type"));
  }
  // Must come before first(need), which is undefined past the end of the span. Bytes after the
  // address are ignored.
  if (rest.size() < need) return Unexpected(ErrUnexpectedEOF());
  r.Destination = socks5::Addr(socks5::AddrView(rest.first(need)));
  return r;
}

Result<void> ParseAnswerBytes(std::span<const std::byte> b) {
  if (b.empty()) return Unexpected(ErrUnexpectedEOF());
  if (b[0] == std::byte{0}) return {};
  // A refusal too short to hold its length is a bad answer; one whose text is cut off is an
  // unexpected EOF.
  if (b[0] != std::byte{1} || b.size() < 3) return Unexpected(Error::New("mux: bad answer"));
  const std::size_t n =
      std::to_integer<std::size_t>(b[1]) << 8 | std::to_integer<std::size_t>(b[2]);
  if (b.size() < 3 + n) return Unexpected(ErrUnexpectedEOF());
  return Unexpected(Error::New(std::string(reinterpret_cast<const char*>(b.data() + 3), n)));
}

}  // namespace veyra::transport::multiplex
