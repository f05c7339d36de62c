// The random values that make WebSocket requests of the VLESS outbound look like browser traffic.
#include <algorithm>
#include <cctype>
#include <cstdint>

#include "engine/common/convert/convert.h"
#include "engine/common/utils/base64.h"
#include "engine/common/utils/uuid.h"

namespace veyra::convert {

namespace {

// The count n must not be zero, as the remainder would divide by it. Taking it from a 64-bit value
// favours low indexes far too little to matter for tables this small.
std::size_t RandIndex(std::size_t n) {
  std::uint64_t v = 0;
  utils::FastRandom(reinterpret_cast<std::uint8_t*>(&v), sizeof v);
  return static_cast<std::size_t>(v % n);
}

// Chrome builds the table pairs with platforms; 48 releases from 59 to 110.
constexpr const char* kChrome[] = {
    "59.0.3071.115", "60.0.3112.113", "61.0.3163.100", "62.0.3202.94",  "63.0.3239.132",
    "64.0.3282.186", "65.0.3325.162", "66.0.3359.181", "67.0.3396.99",  "68.0.3440.106",
    "69.0.3497.100", "70.0.3538.110", "71.0.3578.98",  "72.0.3626.121", "73.0.3683.103",
    "74.0.3729.169", "75.0.3770.142", "76.0.3809.132", "77.0.3865.120", "78.0.3904.108",
    "79.0.3945.130", "80.0.3987.163", "81.0.4044.138", "83.0.4103.116", "84.0.4147.135",
    "85.0.4183.121", "86.0.4240.198", "87.0.4280.141", "88.0.4324.190", "89.0.4389.128",
    "90.0.4430.212", "91.0.4472.164", "92.0.4515.159", "93.0.4577.82",  "94.0.4606.81",
    "95.0.4638.69",  "96.0.4664.110", "97.0.4692.99",  "98.0.4758.102", "99.0.4844.84",
    "100.0.4896.127", "101.0.4951.67", "102.0.5005.115", "103.0.5060.134", "104.0.5112.102",
    "105.0.5195.127", "106.0.5249.119", "107.0.5304.107",
};
// Follows the table by itself, but BuildUserAgents counts back from it and needs at least 45
// entries, or its index would wrap below zero.
constexpr std::size_t kChromeCount = sizeof kChrome / sizeof kChrome[0];

// Yields 250 strings, as reserved: 191 for Windows, 45 for Android, 8 for Linux and 6 single
// pairs. The order is fixed, so the random choice is made only when an entry is picked.
std::vector<std::string> BuildUserAgents() {
  std::vector<std::string> out;
  out.reserve(250);
  auto add = [&out](const std::string& platform, const char* chrome) {
    out.push_back("Mozilla/5.0 (" + platform + ") AppleWebKit/537.36 (KHTML, like Gecko) Chrome/" +
                  chrome + (platform.find("Android") != std::string::npos ? " Mobile" : "") +
                  " Safari/537.36");
  };
  const char* windows[] = {"Windows NT 10.0; Win64; x64", "Windows NT 10.0; WOW64",
                           "Windows NT 6.1; Win64; x64", "Windows NT 6.3; Win64; x64"};
  for (const char* w : windows) {
    for (const char* c : kChrome) {
      // Four platforms with 48 releases would make 192 pairs; the limit leaves out the last one.
      if (out.size() < 191) add(w, c);
    }
  }
  const char* android[] = {"Linux; Android 10; SM-G973F", "Linux; Android 11; Pixel 5",
                           "Linux; Android 9; Mi A2", "Linux; Android 12; SM-A525F",
                           "Linux; Android 8.0.0; SM-G950F"};
  // Runs from the newest release backwards while the devices take turns: i = 0 pairs the first
  // device with release 107, and i = 44 pairs the fifth with release 62.
  for (std::size_t i = 0; i < 45; ++i) add(android[i % 5], kChrome[kChromeCount - 1 - i]);
  // Takes each second release from the newest down, from index 47 to index 33.
  for (std::size_t i = 0; i < 8; ++i) add("X11; Linux x86_64", kChrome[kChromeCount - 1 - 2 * i]);
  add("Macintosh; Intel Mac OS X 10_13_6", "69.0.3497.100");
  add("Macintosh; Intel Mac OS X 10_14_6", "80.0.3987.163");
  add("Macintosh; Intel Mac OS X 10_15_7", "96.0.4664.110");
  add("Macintosh; Intel Mac OS X 11_6_0", "101.0.4951.67");
  add("Macintosh; Intel Mac OS X 12_6_1", "107.0.5304.107");
  add("X11; CrOS x86_64 14541.0.0", "107.0.5304.107");
  return out;
}

}  // namespace

const std::vector<std::string>& UserAgents() {
  // Built on the first call and kept until the program ends. Initialisation of a local static is
  // thread-safe, so callers may hold references to its entries.
  static const std::vector<std::string> table = BuildUserAgents();
  return table;
}

const std::vector<std::string>& HostSuffixes() {
  // Each entry brings its own leading "." or "-", because RandHost appends it directly to the
  // generated label.
  static const std::vector<std::string> table = {
      ".cloudfront.net",    ".azureedge.net",     ".akamaized.net",  ".fastly.net",
      ".edgekey.net",       ".cdn77.org",         ".b-cdn.net",      ".azurewebsites.net",
      ".herokuapp.com",     ".netlify.app",       ".vercel.app",     ".pages.dev",
      ".workers.dev",       ".appspot.com",       ".firebaseapp.com", ".github.io",
      ".gitlab.io",         ".onrender.com",      ".fly.dev",        "-cdn.jsdelivr.net",
  };
  return table;
}

const std::string& RandUserAgent() {
  const auto& t = UserAgents();
  return t[RandIndex(t.size())];
}

// The 16 bytes of the UUID encode to 22 characters without padding. They are lowered and stripped
// to letters and digits, then cut into three pieces that are joined by dashes and followed by a
// random suffix.
std::string RandHost() {
  auto id = utils::NewUUIDV4().Bytes();
  std::string text = utils::EncodeBase64(
      std::string_view(reinterpret_cast<const char*>(id.data()), id.size()), utils::Base64::RawURL);
  std::string clean;
  for (char c : text) {
    if (c == '-' || c == '_') continue;
    clean += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  // 22 characters less the removed ones; at least 11 are needed, which 16 random bytes give
  // unless nearly a third of them encode to "-" or "_".
  while (clean.size() < 11) clean += 'a';
  const auto& suffixes = HostSuffixes();
  // With all 22 characters kept, "abcdefghijklmnopqrstuv" gives "abc---gh-opqrstuv" before the
  // suffix. Shorter texts let the pieces overlap; the minimum length above keeps both the cut at 6
  // and size() - 8 in range.
  return clean.substr(0, 3) + "---" + clean.substr(6, 2) + "-" + clean.substr(clean.size() - 8) +
         suffixes[RandIndex(suffixes.size())];
}

void SetUserAgent(std::map<std::string, std::vector<std::string>>& header) {
  auto it = header.find("User-Agent");
  // A caller's own value is kept if the first entry is not empty. A missing key, an empty list or
  // an empty first entry leads to a random one.
  if (it != header.end() && !it->second.empty() && !it->second.front().empty()) return;
  // Replaces the whole list, so values after an empty first entry are lost.
  header["User-Agent"] = {RandUserAgent()};
}

}  // namespace veyra::convert
