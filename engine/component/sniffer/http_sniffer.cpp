#include "engine/component/sniffer/http_sniffer.h"

#include <array>

#include "engine/common/netip/netip.h"

namespace veyra::component::sniffer {

namespace {

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Lower(c);
  return out;
}

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

bool IsIP(std::string_view s) { return netip::Addr::Parse(s).has_value(); }

// The words are tried in order and a word longer than the data ends the test, so short
// non-HTTP data reads as "too short" rather than "not HTTP".
Result<void> BeginWithHTTPMethod(std::string_view data) {
  static constexpr std::array<std::string_view, 9> kMethods = {
      "get", "post", "head", "put", "delete", "options", "connect", "patch", "trace"};
  for (auto m : kMethods) {
    if (data.size() < m.size()) return Unexpected(ErrNoClue());
    bool same = true;
    for (std::size_t i = 0; i < m.size() && same; ++i) same = Lower(data[i]) == m[i];
    if (same) return {};
  }
  return Unexpected(ErrNotHTTPMethod());
}

Result<std::string> ParseHost(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']' &&
      IsIP(host.substr(1, host.size() - 2)))
    return Unexpected(ErrHostIsIP());
  if (IsIP(host)) return Unexpected(ErrHostIsIP());
  return std::string(host);
}

}  // namespace

Result<std::string> SniffHTTP(std::span<const std::byte> bytes) {
  std::string_view data(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (auto ok = BeginWithHTTPMethod(data); !ok) return Unexpected(ok.error());

  // Lines are split at LF only: the CR of the blank line after the headers keeps the scan going
  // until a truly empty piece or the end of the data.
  std::size_t pos = data.find('\n');
  while (pos != std::string_view::npos) {
    std::size_t start = pos + 1;
    std::size_t end = data.find('\n', start);
    std::string_view line =
        data.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    pos = end;
    if (line.empty()) break;
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (ToLower(line.substr(0, colon)) != "host") continue;

    std::string value = ToLower(TrimSpace(line.substr(colon + 1)));
    auto hp = netip::SplitHostPort(value);
    if (hp) return ParseHost(hp->first);
    const std::string& msg = hp.error().Message();
    static constexpr std::string_view kMissingPort = "missing port in address";
    if (msg.size() >= kMissingPort.size() &&
        msg.compare(msg.size() - kMissingPort.size(), kMissingPort.size(), kMissingPort) == 0)
      return ParseHost(value);
    return Unexpected(hp.error());
  }
  return Unexpected(ErrNoClue());
}

}  // namespace veyra::component::sniffer
