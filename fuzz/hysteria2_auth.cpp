// The Hysteria2 login from a hostile peer: the input is lines "name: value"; the first line is
// the method, authority and path (client side) or a status (server side). Parsing never fails
// hard, and a parsed login keeps exactly the credential it was sent.
#include <cstdlib>
#include <string>

#include "engine/transport/hysteria2/auth.h"

using namespace veyra::transport::hysteria2;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> lines;
  for (std::size_t i = 0; i <= text.size();) {
    auto j = text.find('\n', i);
    if (j == std::string::npos) j = text.size();
    lines.push_back(text.substr(i, j - i));
    i = j + 1;
  }
  Headers h;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    auto c = lines[i].find(':', 1);
    if (c == std::string::npos) continue;
    h.emplace_back(lines[i].substr(0, c), lines[i].substr(c + 1));
  }
  const std::string& first = lines[0];
  const auto s1 = first.find(' '), s2 = first.find(' ', s1 == std::string::npos ? 0 : s1 + 1);
  if (s1 != std::string::npos && s2 != std::string::npos) {
    auto r = ParseAuthRequest(first.substr(0, s1), first.substr(s1 + 1, s2 - s1 - 1),
                              first.substr(s2 + 1), h);
    if (r && r->Auth != *HeaderValue(h, kHeaderAuth)) std::abort();
  }
  const int status = first.empty() ? 0 : static_cast<unsigned char>(first[0]) + 150;
  auto a = ParseAuthResponse(status, h);
  if (a.has_value() != (status == kStatusAuthOK)) std::abort();
  return 0;
}
