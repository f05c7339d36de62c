/*
 * Formats a time point as local RFC 3339 text, adding the fraction and zone offset only in the
 * form the value needs.
 */
#include "engine/common/utils/timefmt.h"

#include <cstdio>
#include <ctime>

namespace veyra::utils {

std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ns / 1000000000);
  long frac = static_cast<long>(ns % 1000000000);
  // Division truncates towards zero, so times before 1970 need a borrow: -0.5 s gives second 0 and
  // fraction -500000000, corrected to second -1 and fraction 500000000.
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[64];
  int n = std::snprintf(buf, sizeof(buf), "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out(buf, n);
  if (frac) {
    char f[16];
    std::snprintf(f, sizeof(f), ".%09ld", frac);
    // The loop stops at a non-zero digit, since frac is not zero here.
    std::string fs(f);
    while (fs.back() == '0') fs.pop_back();
    out += fs;
  }
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    char z[16];
    long a = off < 0 ? -off : off;
    // An offset of 19800 seconds prints as +05:30.
    std::snprintf(z, sizeof(z), "%c%02ld:%02ld", off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
    out += z;
  }
  return out;
}

}  // namespace veyra::utils
