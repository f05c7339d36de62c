// Rule lines as a profile writes them: any line is refused with an error or built; a built rule
// answers every query and matches records taken from the input without failing.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/rules/parser.h"

namespace {

// Treats the first line of the input as a rule and the bytes after it as the query. Split cuts the
// line into type, payload, target and params, which ParseRule turns into a rule or an error; a
// built rule then answers its accessors and one Match.
std::string Trim(std::string_view s) {
  auto b = s.find_first_not_of(' ');
  if (b == std::string_view::npos) return {};
  // The check on b guarantees a non-space character, so find_last_not_of cannot return npos here.
  return std::string(s.substr(b, s.find_last_not_of(' ') - b + 1));
}

// Splits the way the profile's rule list does.
bool Split(std::string_view line, std::string& tp, std::string& payload, std::string& target,
           std::vector<std::string>& params) {
  std::vector<std::string> items;
  std::size_t start = 0;
  while (true) {
    auto p = line.find(',', start);
    items.push_back(Trim(line.substr(start, p == std::string_view::npos ? line.npos : p - start)));
    if (p == std::string_view::npos) break;
    start = p + 1;
  }
  if (items.size() < 2) return false;
  tp = items[0];
  for (char& c : tp)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  target = items.back();
  if (tp == "AND" || tp == "OR" || tp == "NOT" || tp == "SUB-RULE" || tp == "DOMAIN-REGEX" ||
      tp == "PROCESS-NAME-REGEX" || tp == "PROCESS-PATH-REGEX") {
    // These payloads may hold commas themselves, so all between type and target is joined again:
    // "OR,((A,b),(C,d)),T" gives "((A,b),(C,d))". Spaces around commas are lost to Trim.
    for (std::size_t i = 1; i + 1 < items.size(); ++i) payload += (i > 1 ? "," : "") + items[i];
    return true;
  }
  // The payload stays empty here and the last item is the target, as in "MATCH,T".
  if (items.size() == 2 || tp == "MATCH") return true;
  payload = items[1];
  target = items[2];
  // At least three items remain at this point, so begin() + 3 is at most end().
  params.assign(items.begin() + 3, items.end());
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto nl = in.find('\n');
  std::string_view line = in.substr(0, nl);
  // Without a newline the whole input is the rule, and the query needs a fixed host.
  std::string_view host = nl == std::string_view::npos ? "a.example" : in.substr(nl + 1);

  std::string tp, payload, target;
  std::vector<std::string> params;
  if (!Split(line, tp, payload, target, params)) return 0;
  auto table = std::make_shared<veyra::rules::common::SubRuleTable>();
  auto rule = veyra::rules::ParseRule(tp, payload, target, params, table);
  if (!rule) {
    (void)rule.error().Message();
    return 0;
  }
  const auto& r = **rule;
  (void)r.Payload();
  (void)r.ShouldFindProcess();
  (void)r.ProviderNames();
  (void)r.RuleType();
  veyra::constant::Metadata m;
  m.Host = std::string(host);
  m.Process = m.ProcessPath = m.Host;
  m.DstIP = *veyra::netip::Addr::Parse("10.1.2.3");
  m.SrcIP = *veyra::netip::Addr::Parse("fe80::1");
  m.DstPort = 443;
  (void)r.ShouldResolveIP();
  (void)r.Match(m);
  return 0;
}
