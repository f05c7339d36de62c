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
  auto sent = veyra::ntp::Time(std::chrono::seconds(secs % (std::int64_t(1) << 40)));
  (void)veyra::ntp::ParseAnswer(std::span(data, size), sent, sent);
  return 0;
}
