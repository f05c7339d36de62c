/*
 * Converts the download validator record to and from a MessagePack map with the keys Hash, ETag
 * and Time. Encoding builds an ordered JSON value with a hand-packed timestamp and lets
 * nlohmann/json write it. Decoding feeds the library's parse events to RecordReader, which fills
 * the record field by field, so a broken or cut record still yields the fields read before the
 * fault. A callback that returns false ends the parse.
 */
#include "engine/component/profile/cachefile/etag_with_hash.h"

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

namespace veyra::component::profile::cachefile {
namespace {

using Clock = std::chrono::system_clock;
using Json = nlohmann::json;
constexpr std::uint8_t kTimestampType = 0xFF;  // extension type -1
constexpr std::int64_t kNanos = 1'000'000'000;

// Highest byte first: 0x0102 in 4 bytes is appended as 00 00 01 02.
void PutBE(std::vector<std::uint8_t>& out, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The caller must make sure that `at + bytes` lies within the input; TimeFromPayload does so by
// switching on the size.
std::uint64_t GetBE(const std::vector<std::uint8_t>& in, std::size_t at, int bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | in[at + i];
  return v;
}

// The timestamp extension's payload: 4, 8 or 12 bytes by the size of the time.
std::vector<std::uint8_t> TimestampPayload(Clock::time_point t) {
  std::int64_t ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::int64_t s = ns / kNanos, n = ns % kNanos;
  // Division rounds toward zero, so a time before 1970 can leave a negative remainder. Borrowing a
  // second fixes that: -1 ns becomes s = -1 and n = 999,999,999.
  if (n < 0) n += kNanos, s -= 1;
  std::vector<std::uint8_t> out;
  // The 8-byte form has 34 bits for seconds and 30 above them for nanoseconds, enough for any n
  // below a thousand million.
  if (s >= 0 && s < (std::int64_t{1} << 34)) {
    std::uint64_t d = (static_cast<std::uint64_t>(n) << 34) | static_cast<std::uint64_t>(s);
    // True only when n is 0 and the seconds fit 32 bits, so one comparison selects the short form.
    if (d < (std::uint64_t{1} << 32)) {
      PutBE(out, d, 4);
    } else {
      PutBE(out, d, 8);
    }
  } else {
    PutBE(out, static_cast<std::uint64_t>(n), 4);
    PutBE(out, static_cast<std::uint64_t>(s), 8);
  }
  return out;
}

std::optional<Clock::time_point> TimeFromPayload(const std::vector<std::uint8_t>& p) {
  std::int64_t s = 0, n = 0;
  switch (p.size()) {
    case 4:
      s = static_cast<std::int64_t>(GetBE(p, 0, 4));
      break;
    case 8: {
      std::uint64_t d = GetBE(p, 0, 8);
      n = static_cast<std::int64_t>(d >> 34);
      s = static_cast<std::int64_t>(d & ((std::uint64_t{1} << 34) - 1));
      break;
    }
    case 12:
      n = static_cast<std::int64_t>(GetBE(p, 0, 4));
      s = static_cast<std::int64_t>(GetBE(p, 4, 8));
      break;
    default:
      return std::nullopt;
  }
  // Only times the clock's 64-bit nanosecond count can hold.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMaxS = kMax / kNanos, kMinS = -kMaxS;
  // Tested before the carry below, so that the addition cannot overflow.
  if (s > kMaxS || s < kMinS) return std::nullopt;
  // The nanosecond field can hold more than a second's worth: 1,500,000,000 adds one second and
  // leaves 500,000,000.
  s += n / kNanos;
  n %= kNanos;
  // The carry may have passed the limit, and at the last whole second, 9223372036, only
  // 854,775,807 ns still fit.
  if (s > kMaxS || s < kMinS || (s == kMaxS && n > kMax % kNanos)) return std::nullopt;
  return Clock::time_point(
      std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(s * kNanos + n)));
}

// Fills the record from the top-level map's events and stops the parse at the first value it
// cannot take, so the fields decoded before it stay. Values of unknown keys are skipped.
class RecordReader {
 public:
  explicit RecordReader(EtagWithHash& out) : out_(out) {}

  bool null() {
    return Scalar([&] { return TakeNull(); });
  }
  // Booleans and numbers suit none of the known fields, so they end the parse there; under an
  // unknown key Scalar skips them without calling the lambda.
  bool boolean(bool) {
    return Scalar([] { return false; });
  }
  bool number_integer(Json::number_integer_t) {
    return Scalar([] { return false; });
  }
  bool number_unsigned(Json::number_unsigned_t) {
    return Scalar([] { return false; });
  }
  bool number_float(Json::number_float_t, const Json::string_t&) {
    return Scalar([] { return false; });
  }
  bool string(Json::string_t& s) {
    return Scalar([&] { return TakeString(s); });
  }
  bool binary(Json::binary_t& b) {
    return Scalar([&] { return TakeBinary(b); });
  }

  bool start_object(std::size_t) { return Open(); }
  bool start_array(std::size_t) {
    if (depth_ == 0) return false;  // the record is a map
    return Open();
  }
  bool end_object() { return Close(); }
  bool end_array() { return Close(); }
  bool key(Json::string_t& k) {
    // Only the record's own keys count; a "Hash" nested inside a skipped value must not be
    // mistaken for the field.
    if (depth_ == 1) key_ = k;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

 private:
  // Deep nesting in skipped values is refused: the reader recurses per level.
  static constexpr int kMaxDepth = 32;

  template <class F>
  bool Scalar(F take) {
    // A bare value at the top is not a record.
    if (depth_ == 0) return false;
    if (depth_ > 1) return true;  // inside a skipped value
    if (key_ != "Hash" && key_ != "ETag" && key_ != "Time") return true;
    return take();
  }
  bool Open() {
    // None of the known fields may be a map or an array.
    if (depth_ == 1 && (key_ == "Hash" || key_ == "ETag" || key_ == "Time")) return false;
    return ++depth_ <= kMaxDepth;
  }
  bool Close() {
    --depth_;
    return depth_ > 0;  // the record's map is done: ignore what follows
  }
  // For ETag and Time, null stands for the zero value.
  bool TakeNull() {
    if (key_ == "Hash") return false;  // the hash must be exactly 16 bytes
    if (key_ == "ETag") out_.ETag.clear();
    if (key_ == "Time") out_.Time = {};
    return true;
  }
  bool TakeString(const std::string& s) {
    if (key_ == "ETag") {
      out_.ETag = s;
      return true;
    }
    // A hash is accepted from a string as well as from a binary; the length check applies to both.
    if (key_ == "Hash")
      return TakeHash(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
    return false;
  }
  bool TakeBinary(const Json::binary_t& b) {
    // A binary with a subtype is an extension value, not plain bytes, and is refused as a hash.
    if (key_ == "Hash") return !b.has_subtype() && TakeHash(std::span(b.data(), b.size()));
    if (key_ == "Time" && b.has_subtype() && b.subtype() == kTimestampType) {
      auto t = TimeFromPayload(b);
      if (!t) return false;
      out_.Time = *t;
      return true;
    }
    return false;
  }
  bool TakeHash(std::span<const std::uint8_t> bytes) {
    // Decoded into a local first, so a refused value leaves the record's hash as it was.
    utils::HashType h;
    if (!h.UnmarshalBinary(bytes)) return false;
    out_.Hash = h;
    return true;
  }

  EtagWithHash& out_;
  int depth_ = 0;
  std::string key_;
};

}  // namespace

std::string EncodeEtagWithHash(const EtagWithHash& record) {
  auto hash = record.Hash.MarshalBinary();
  // The ordered type keeps the keys as inserted. The plain one sorts them, which would put ETag
  // before Hash and change the stored bytes.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["Hash"] = nlohmann::ordered_json::binary(std::vector<std::uint8_t>(hash.begin(), hash.end()));
  j["ETag"] = record.ETag;
  j["Time"] = nlohmann::ordered_json::binary(TimestampPayload(record.Time), kTimestampType);
  std::string out;
  nlohmann::ordered_json::to_msgpack(j, nlohmann::detail::output_adapter<char>(out));
  return out;
}

EtagWithHash DecodeEtagWithHash(std::span<const std::uint8_t> bytes) {
  EtagWithHash out;
  RecordReader reader(out);
  try {
    // The returned flag is ignored because false is also the normal end: Close returns it once the
    // record's map is complete.
    Json::sax_parse(bytes.begin(), bytes.end(), &reader, Json::input_format_t::msgpack, false);
  } catch (const std::exception&) {
    // The codec's own limits (sizes it refuses): what was read so far stands.
  }
  return out;
}

}  // namespace veyra::component::profile::cachefile
