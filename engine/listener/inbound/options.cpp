#include "engine/listener/inbound/options.h"

#include <nlohmann/json.hpp>
#include <typeinfo>

#include "engine/component/auth/auth.h"

namespace veyra::listener::inbound {

adapter::inbound::Additions BaseOption::Additions() const {
  return {adapter::inbound::WithInName(NameStr), adapter::inbound::WithSpecialRules(SpecialRules),
          adapter::inbound::WithSpecialProxy(SpecialProxy)};
}

auth::AuthStorePtr GetAuthStore(const AuthUsers& users) {
  if (!users) return auth::Default();
  if (users->empty()) return auth::NilAuthStore();
  std::vector<component::auth::AuthUser> list;
  list.reserve(users->size());
  for (const auto& u : *users) list.push_back({u.Username, u.Password});
  return auth::NewAuthStore(component::auth::NewAuthenticator(list));
}

namespace detail {
std::string EncodeJSON(const void* record, const structure::RecordInfo& info) {
  // No field carries a "json" tag item, so every field is written under its own name and
  // nothing is left out.
  nlohmann::ordered_json out;
  if (!structure::EncodeRecord(record, info, "json", out).IsNil()) return {};
  return out.dump();
}
}  // namespace detail

bool Option::Equal(const constant::InboundConfig& other) const {
  // The kind counts as well: a SOCKS and a mixed record share their fields, and changing only
  // "type" must replace the running listener.
  const auto* o = dynamic_cast<const Option*>(&other);
  if (o == nullptr || o->Type() != Type()) return false;
  std::string a = JSON();
  return !a.empty() && a == o->JSON();
}

}  // namespace veyra::listener::inbound
