// Any datagram as the answer to an SNTP request; the first 8 bytes pick the send time.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "engine/ntp/sntp.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::int64_t secs = 0;
  if (size >= 8) {
    std::memcpy(&secs, data, 8);
    data += 8;
    size -= 8;
  }
  // A clock reading from 1970 to 2106, as a system clock gives: the offset's nanoseconds between
  // it and any answer's times then fit.
  auto sent = veyra::ntp::Time(
      std::chrono::seconds(static_cast<std::uint64_t>(secs) % (std::uint64_t(1) << 32)));
  (void)veyra::ntp::ParseAnswer(std::span(data, size), sent, sent);
  return 0;
}
