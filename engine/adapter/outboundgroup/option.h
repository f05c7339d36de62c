// The option record of one entry of the configuration's proxy-group list.
#pragma once

#include <string>
#include <vector>

#include "engine/adapter/outbound/base.h"
#include "engine/adapter/outboundgroup/groupbase.h"
#include "engine/common/structure/structure.h"

namespace veyra::adapter::outboundgroup {

struct GroupCommonOption : outbound::BasicOption {
  std::string Name;
  std::string Type;
  std::vector<std::string> Proxies;
  std::vector<std::string> Use;
  std::string URL;
  int Interval = 0;     // seconds
  int TestTimeout = 0;  // milliseconds
  int MaxFailedTimes = 0;
  bool Lazy = true;
  bool DisableUDP = false;
  std::string Filter;
  std::string ExcludeFilter;
  std::string ExcludeType;
  std::string ExpectedStatus;
  bool IncludeAll = false;
  bool IncludeAllProxies = false;
  bool IncludeAllProviders = false;
  bool Hidden = false;
  std::string Icon;
  // Not a key: the clock of the failure window and of the url-test period (tests replace it).
  Clock Now;
};
VEYRA_RECORD(GroupCommonOption, VEYRA_EMBED(outbound::BasicOption),
             VEYRA_FIELD(Name, R"(group:"name")"), VEYRA_FIELD(Type, R"(group:"type")"),
             VEYRA_FIELD(Proxies, R"(group:"proxies,omitempty")"),
             VEYRA_FIELD(Use, R"(group:"use,omitempty")"),
             VEYRA_FIELD(URL, R"(group:"url,omitempty")"),
             VEYRA_FIELD(Interval, R"(group:"interval,omitempty")"),
             VEYRA_FIELD(TestTimeout, R"(group:"timeout,omitempty")"),
             VEYRA_FIELD(MaxFailedTimes, R"(group:"max-failed-times,omitempty")"),
             VEYRA_FIELD(Lazy, R"(group:"lazy,omitempty")"),
             VEYRA_FIELD(DisableUDP, R"(group:"disable-udp,omitempty")"),
             VEYRA_FIELD(Filter, R"(group:"filter,omitempty")"),
             VEYRA_FIELD(ExcludeFilter, R"(group:"exclude-filter,omitempty")"),
             VEYRA_FIELD(ExcludeType, R"(group:"exclude-type,omitempty")"),
             VEYRA_FIELD(ExpectedStatus, R"(group:"expected-status,omitempty")"),
             VEYRA_FIELD(IncludeAll, R"(group:"include-all,omitempty")"),
             VEYRA_FIELD(IncludeAllProxies, R"(group:"include-all-proxies,omitempty")"),
             VEYRA_FIELD(IncludeAllProviders, R"(group:"include-all-providers,omitempty")"),
             VEYRA_FIELD(Hidden, R"(group:"hidden,omitempty")"),
             VEYRA_FIELD(Icon, R"(group:"icon,omitempty")"))

// The base settings of a select, fallback, url-test or load-balance group from its record.
GroupBaseSettings SettingsOf(const GroupCommonOption& option, constant::AdapterType type,
                             std::vector<ProviderPtr> providers);

// A group of kind G over `providers`, its filters compiled from the record.
template <class G, class... Extra>
Result<std::shared_ptr<G>> MakeGroup(const GroupCommonOption& option, constant::AdapterType type,
                                     std::vector<ProviderPtr> providers, Extra&&... extra) {
  auto f = CompileFilters(option.Filter, option.ExcludeFilter, option.ExcludeType);
  if (!f) return Unexpected(f.error());
  return std::make_shared<G>(SettingsOf(option, type, std::move(providers)), std::move(*f), option,
                             std::forward<Extra>(extra)...);
}

}  // namespace veyra::adapter::outboundgroup
