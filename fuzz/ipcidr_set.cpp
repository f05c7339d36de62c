// Binary IP range sets from rule-set files: any input is refused or read, and a set read back
// from its own written form has the same ranges.
#include "engine/component/cidr/ipcidr_set.h"

#include <cstdlib>

using namespace veyra::component::cidr;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);
  auto set = ReadIpCidrSet(in);
  if (!set) return 0;
  for (const char* a :
       {"0.0.0.0", "10.1.2.3", "255.255.255.255", "::", "::ffff:1.2.3.4", "2001:db8::1"})
    (void)set->IsContain(*veyra::netip::Addr::Parse(a));
  for (const auto& r : set->Ranges()) (void)set->IsContain(r.from), (void)set->IsContain(r.to);
  // Ranges whose ends differ in family are dropped, and the form cannot hold an empty set.
  if (set->IsEmpty()) return 0;
  std::string out;
  WriteIpCidrSet(*set, out);
  std::span<const std::uint8_t> again(reinterpret_cast<const std::uint8_t*>(out.data()),
                                      out.size());
  auto back = ReadIpCidrSet(again);
  if (!back || back->Ranges() != set->Ranges() || !again.empty()) std::abort();
  return 0;
}
