// The download validator of one URL and its MessagePack form in the "etag" bucket.
#pragma once

#include <chrono>
#include <span>
#include <string>
#include <string_view>

#include "engine/common/utils/hash.h"

namespace veyra::component::profile::cachefile {

struct EtagWithHash {
  utils::HashType Hash;
  std::string ETag;
  std::chrono::system_clock::time_point Time;  // the zero record holds the zero time point

  bool operator==(const EtagWithHash&) const = default;
};

// A map of three entries, keys Hash (bin 8), ETag (str), Time (timestamp extension).
std::string EncodeEtagWithHash(const EtagWithHash& record);

// Reads a stored value by key name. Never fails: the fields decoded before a malformed or
// unexpected part are kept and the rest stay zero.
EtagWithHash DecodeEtagWithHash(std::span<const std::uint8_t> bytes);
inline EtagWithHash DecodeEtagWithHash(std::string_view bytes) {
  return DecodeEtagWithHash(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace veyra::component::profile::cachefile
