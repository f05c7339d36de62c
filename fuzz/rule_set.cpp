// Rule-set contents from outside: the first byte picks the format (text, YAML, compact) and the
// behaviour (domain, ipcidr, classical); the rest is the file. Any content is refused with an
// error or read into a strategy that then answers matches without failing.
#include <cstdint>
#include <string_view>

#include "engine/log/log.h"
#include "engine/rules/parser.h"
#include "engine/rules/provider/parse.h"

using namespace veyra;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static bool quiet = [] {
    log::SetLevel(log::LogLevel::Silent);
    return true;
  }();
  (void)quiet;
  if (size < 1) return 0;
  auto format = static_cast<constant::provider::RuleFormat>(data[0] % 3);
  auto behavior = static_cast<constant::provider::RuleBehavior>(data[0] / 3 % 3);
  std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  auto s = rules::provider::NewStrategy(behavior, rules::ParseRule);
  auto r = rules::provider::RulesParse(bytes, *s, format);
  (void)r;
  constant::Metadata m;
  m.Host = "a.example.com";
  m.DstIP = *netip::Addr::Parse("10.1.2.3");
  m.SrcIP = *netip::Addr::Parse("2001:db8::1");
  m.DstPort = 443;
  (void)s->Match(m);
  (void)s->Count();
  (void)s->ShouldResolveIP();
  return 0;
}
