/*
 * Implements the app's log line with its replaceable sink, the masking of addresses, and two
 * tolerant readers that return none on bad input instead of throwing. The sink is the only state
 * kept between calls, and a mutex guards it. Text is cut by UTF-8 code points, so a shortened text
 * does not end inside a character.
 */
#include "app/model/utils.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>

namespace veyra::app::model {
namespace {

// A function-local static is created on first use, so logging works even while other global
// objects are still being initialised.
std::mutex& SinkMutex() {
  static std::mutex m;
  return m;
}
std::function<void(const Log&)>& Sink() {
  static std::function<void(const Log&)> sink;
  return sink;
}

// Byte length of the first `count` UTF-8 code points of `s` (all of it when shorter).
std::size_t PrefixBytes(std::string_view s, std::size_t count) {
  // One step takes a leading byte and the continuation bytes (10xxxxxx) after it.
  std::size_t i = 0;
  for (std::size_t n = 0; i < s.size() && n < count; ++n) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  }
  return i;
}
std::size_t CodePoints(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

std::optional<std::int64_t> RoundDouble(double d) {
  if (!std::isfinite(d)) return std::nullopt;
  double r = std::round(d);  // halves away from zero
  // The bound is 2^63, one above the largest int64, hence >= on the upper side; -2^63 itself fits.
  // The test must precede the cast, which is undefined for values out of range.
  if (r >= 9.2233720368547758e18 || r < -9.2233720368547758e18) return std::nullopt;
  return static_cast<std::int64_t>(r);
}

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

void SetAppLogSink(std::function<void(const Log&)> sink) {
  std::lock_guard lock(SinkMutex());
  Sink() = std::move(sink);
}

void appLog(std::string_view message) {
  std::string line = "[veyra] ";
  line += message;
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  std::function<void(const Log&)> sink;
  {
    // Copying the sink under the lock and calling it afterwards lets a sink call SetAppLogSink
    // without a deadlock. A sink that was just replaced may still receive one more record.
    std::lock_guard lock(SinkMutex());
    sink = Sink();
  }
  if (sink) sink(Log(LogLevel::info, std::move(line)));
}

std::string maskText(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (parsed) {
    boost::urls::url u(*parsed);
    std::string host(u.encoded_host());
    // Lengths are counted on the encoded host, so a percent escape counts as three characters.
    // "example.com" has 11 and becomes "exa***com".
    if (CodePoints(host) > 6) {
      std::size_t headEnd = PrefixBytes(host, 3);
      std::size_t tailStart = PrefixBytes(host, CodePoints(host) - 3);
      std::string masked = host.substr(0, headEnd) + "***" + host.substr(tailStart);
      u.set_encoded_host(masked);
    }
    return std::string(u.buffer());
  }
  if (CodePoints(text) <= 10) return std::string(text);
  return std::string(text.substr(0, PrefixBytes(text, 10))) + "...";
}

std::optional<std::int64_t> roundToIntOrNull(const Json& value) {
  if (value.is_null()) return std::nullopt;
  // This test comes first because is_number_integer is also true for unsigned values, and one
  // above INT64_MAX would come out negative.
  if (value.is_number_unsigned()) {
    auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) return RoundDouble(value.get<double>());
  std::string text = value.is_string() ? value.get<std::string>() : value.dump();
  // Decimal or exponent notation only, surrounding white space allowed.
  std::size_t b = text.find_first_not_of(" \t\r\n");
  std::size_t e = text.find_last_not_of(" \t\r\n");
  if (b == std::string::npos) return std::nullopt;
  text = text.substr(b, e - b + 1);
  // strtod also reads hexadecimal, so "0x10" is refused here. "inf" and "nan" do parse, but
  // RoundDouble turns them into none.
  if (text.find_first_of("xXpP") != std::string::npos) return std::nullopt;
  char* end = nullptr;
  double d = std::strtod(text.c_str(), &end);
  // The whole text must be consumed: "12ms" gives none, while " 2.5 " was trimmed above and gives
  // 3.
  if (end != text.c_str() + text.size()) return std::nullopt;
  return RoundDouble(d);
}

std::optional<std::vector<std::uint8_t>> decodeDataUriBase64(std::string_view text) {
  auto start = text.find("base64,");
  if (start == std::string_view::npos) return std::nullopt;
  std::string_view data = text.substr(start + 7);
  data = data.substr(0, data.find_first_of("\r\n"));
  if (data.empty()) return std::nullopt;
  // Padding is optional, but what is there must be in place.
  std::size_t pad = 0;
  while (!data.empty() && data.back() == '=') {
    data.remove_suffix(1);
    ++pad;
  }
  // A remainder of one character holds only 6 bits, less than a byte. "TQ" and "TQ==" pass, but
  // "TQ=" fails because 2 + 1 is not a multiple of 4.
  if (pad > 2 || data.size() % 4 == 1 || (pad && (data.size() + pad) % 4 != 0)) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(data.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : data) {
    int v = Base64Value(c);
    if (v < 0) return std::nullopt;
    // At most 12 bits are pending here, so what shifts out of the top has already been written.
    // "TQ" (19, 16) gives byte 0x4D and four zero bits; "TR" leaves 0001 and is refused below.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
    }
  }
  // Leftover bits of a final partial group must be zero.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace veyra::app::model
