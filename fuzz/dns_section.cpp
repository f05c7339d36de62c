// The "hosts" map and the "dns" section of any profile text: the hosts table and the DNS record
// are built or refused with an error; the nameserver lists that come out hold no server twice.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/config/dns.h"
#include "engine/config/raw_config.h"
#include "engine/log/log.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    veyra::log::SetOutput([](std::string_view) {});
    return true;
  }();
  (void)quiet;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto config = veyra::config::UnmarshalRawConfig(text);
  if (!config) return 0;
  config->Profile.StoreFakeIP = false;  // no cache file on disk
  auto hosts = veyra::config::parseHosts(*config);
  if (!hosts) return 0;
  auto dns = veyra::config::parseDNS(*config, *hosts, {});
  if (!dns) return 0;
  for (const auto* list : {&dns->NameServer, &dns->Fallback, &dns->DefaultNameserver,
                           &dns->ProxyServerNameserver, &dns->DirectNameServer})
    for (std::size_t i = 0; i < list->size(); ++i)
      for (std::size_t j = i + 1; j < list->size(); ++j)
        if ((*list)[i].Equal((*list)[j])) std::abort();
  return 0;
}
