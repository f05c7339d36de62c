/*
 * Converts between system time and 64-bit NTP timestamps, builds the client request and turns a
 * server's answer into an offset. Request writes the send time into the transmit field, and
 * ParseAnswer expects it back in the originate field. Both convert it with ToNTP, so rounding
 * cannot make them differ.
 */
#include "engine/ntp/sntp.h"

#include <cstring>

#include "engine/common/errors/gofmt.h"

namespace veyra::ntp {

namespace {

// Seconds from 1900-01-01 (NTP era 0) to 1970-01-01.
constexpr std::int64_t kUnixToNTP = 2208988800LL;

std::uint64_t ReadU64(std::span<const std::uint8_t> b, std::size_t at) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8; ++i) v = (v << 8) | b[at + i];
  return v;
}

void WriteU64(std::span<std::uint8_t> b, std::size_t at, std::uint64_t v) {
  for (std::size_t i = 0; i < 8; ++i) b[at + 7 - i] = static_cast<std::uint8_t>(v >> (8 * i));
}

constexpr std::size_t kOriginate = 24, kReceive = 32, kTransmit = 40;

}  // namespace

std::uint64_t ToNTP(Time t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::int64_t secs = ns / 1'000'000'000;
  std::int64_t rem = ns % 1'000'000'000;
  // Division truncates towards zero, so times before 1970 borrow a second: -0.25 s becomes second
  // -1 plus 750,000,000 ns.
  if (rem < 0) {
    rem += 1'000'000'000;
    --secs;
  }
  // The remainder is below 2^30, so the shift fits in 64 bits. Half a second gives 2^31.
  auto frac = (static_cast<std::uint64_t>(rem) << 32) / 1'000'000'000ULL;
  return (static_cast<std::uint64_t>(secs + kUnixToNTP) << 32) | frac;
}

Time FromNTP(std::uint64_t ts) {
  // Era 0 only reaches 2036; later seconds wrap into era 1 (RFC 4330 section 3).
  std::int64_t secs = static_cast<std::int64_t>(ts >> 32);
  // A clear top bit means era 1: second 0 becomes 2^32 - 2208988800 = 2085978496 in Unix time.
  if ((ts >> 63) == 0) secs += std::int64_t(1) << 32;
  std::int64_t frac = static_cast<std::int64_t>(((ts & 0xFFFFFFFFULL) * 1'000'000'000ULL) >> 32);
  auto ns = std::chrono::nanoseconds((secs - kUnixToNTP) * 1'000'000'000LL + frac);
  return Time(std::chrono::duration_cast<Time::duration>(ns));
}

std::array<std::uint8_t, kPacketSize> Request(Time sent) {
  std::array<std::uint8_t, kPacketSize> p{};
  p[0] = (0 << 6) | (4 << 3) | 3;  // no leap warning, version 4, client
  WriteU64(p, kTransmit, ToNTP(sent));
  return p;
}

Result<Answer> ParseAnswer(std::span<const std::uint8_t> wire, Time sent, Time received) {
  if (wire.size() < kPacketSize)
    return Unexpected(Errorf("ntp: short answer of %d bytes", wire.size()));
  // The first byte packs leap in the top two bits and mode in the low three.
  int leap = wire[0] >> 6, mode = wire[0] & 7, stratum = wire[1];
  if (mode != 4) return Unexpected(Errorf("ntp: answer in mode %d, not server", mode));
  if (ReadU64(wire, kOriginate) != ToNTP(sent))
    return Unexpected("ntp: answer does not echo our transmit time");
  if (stratum == 0) return Unexpected("ntp: kiss-of-death answer");
  if (stratum > 15) return Unexpected(Errorf("ntp: invalid stratum %d", stratum));
  if (leap == 3) return Unexpected("ntp: server clock not synchronised");
  auto transmit = ReadU64(wire, kTransmit);
  if (transmit == 0) return Unexpected("ntp: answer without a transmit time");
  Answer a;
  a.Receive = FromNTP(ReadU64(wire, kReceive));
  a.Transmit = FromNTP(transmit);
  a.Stratum = stratum;
  using std::chrono::nanoseconds;
  auto ns = [](Time::duration d) { return std::chrono::duration_cast<nanoseconds>(d); };
  // Equal delays each way cancel out: sent 100.0, server times 103.1, received 100.2 give (3.1 +
  // 2.9) / 2 = 3.0 s.
  a.Offset = (ns(a.Receive - sent) + ns(a.Transmit - received)) / 2;
  return a;
}

}  // namespace veyra::ntp
