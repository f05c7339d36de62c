/*
 * Turns the JSON text of an action's data into typed records. Each decoder first gets an object
 * from DecodeObject, then hands one key at a time to the small readers, and the first key of a
 * wrong kind ends it with an error. For texts and booleans an absent or null key keeps the value
 * already in the record, which is what lets DecodeStateOver merge a partial text into an existing
 * state. Keys that no reader asks for are ignored.
 */
#include "engine/bridge/decode.h"

namespace veyra::bridge {
namespace {

Error kindError(const char* key, const char* kind) {
  return Error::New(std::string("json: \"") + key + "\" is not " + kind);
}

// Absent or null keys leave `out` as it is.
Result<> readBool(const Json& o, const char* key, bool& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return {};
  if (!it->is_boolean()) return Unexpected(kindError(key, "a boolean"));
  out = it->get<bool>();
  return {};
}

Result<> readText(const Json& o, const char* key, std::string& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return {};
  if (!it->is_string()) return Unexpected(kindError(key, "a text"));
  out = it->get<std::string>();
  return {};
}

// null empties the list.
Result<> readTexts(const Json& o, const char* key, std::vector<std::string>& out) {
  auto it = o.find(key);
  if (it == o.end()) return {};
  if (it->is_null()) {
    out.clear();
    return {};
  }
  if (!it->is_array()) return Unexpected(kindError(key, "a list of texts"));
  // Collected apart from `out`, so ["a",1] fails on the second element without leaving "a" behind
  // in the caller's list.
  std::vector<std::string> list;
  for (const auto& v : *it) {
    if (!v.is_string()) return Unexpected(kindError(key, "a list of texts"));
    list.push_back(v.get<std::string>());
  }
  out = std::move(list);
  return {};
}

// Writes straight into `ac`, so an error on a later key leaves the earlier ones changed; the
// caller has to pass part of a scratch copy.
Result<> readAccessControl(const Json& o, AccessControl& ac) {
  if (auto r = readBool(o, "enable", ac.Enable); !r) return r;
  if (auto r = readText(o, "mode", ac.Mode); !r) return r;
  if (auto r = readTexts(o, "acceptList", ac.AcceptList); !r) return r;
  if (auto r = readTexts(o, "rejectList", ac.RejectList); !r) return r;
  return readBool(o, "isFilterSystemApp", ac.IsFilterSystemApp);
}

Result<> readVpnProps(const Json& o, AndroidVpnRawOptions& v) {
  if (auto r = readBool(o, "enable", v.Enable); !r) return r;
  // Three cases: an absent key keeps the current record, null removes it, and an object is read
  // over it.
  if (auto it = o.find("accessControl"); it != o.end()) {
    if (it->is_null()) {
      v.AccessControl.reset();
    } else {
      if (!it->is_object()) return Unexpected(kindError("accessControl", "an object"));
      // Created only when there is none: after {"mode":"accept"}, a later {"enable":true} must
      // still find the mode set.
      if (!v.AccessControl) v.AccessControl.emplace();
      if (auto r = readAccessControl(*it, *v.AccessControl); !r) return r;
    }
  }
  if (auto r = readBool(o, "allowBypass", v.AllowBypass); !r) return r;
  if (auto r = readBool(o, "systemProxy", v.SystemProxy); !r) return r;
  return readBool(o, "ipv6", v.Ipv6);
}

}  // namespace

Result<Json> DecodeObject(std::string_view text) {
  if (TooDeep(text)) return Unexpected("json: the data is nested too deeply");
  // The last argument turns parse exceptions off; a bad text gives a discarded value instead,
  // tested next.
  Json j = Json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded()) return Unexpected("json: the data is not a JSON text");
  if (!j.is_object()) return Unexpected("json: the data is not an object");
  return j;
}

Result<std::string> TextKey(const Json& object, const char* key) {
  std::string out;
  if (auto r = readText(object, key, out); !r) return Unexpected(r.error());
  return out;
}

Result<ChangeProxyParams> DecodeChangeProxyParams(std::string_view text) {
  auto j = DecodeObject(text);
  if (!j) return Unexpected(j.error());
  ChangeProxyParams p;
  if (auto r = readText(*j, "group-name", p.GroupName); !r) return Unexpected(r.error());
  if (auto r = readText(*j, "proxy-name", p.ProxyName); !r) return Unexpected(r.error());
  return p;
}

Result<TestDelayParams> DecodeTestDelayParams(std::string_view text) {
  auto j = DecodeObject(text);
  if (!j) return Unexpected(j.error());
  TestDelayParams p;
  if (auto r = readText(*j, "proxy-name", p.ProxyName); !r) return Unexpected(r.error());
  if (auto r = readText(*j, "test-url", p.TestURL); !r) return Unexpected(r.error());
  if (auto it = j->find("timeout"); it != j->end() && !it->is_null()) {
    // The stored kind counts, not the value: 1.5 is refused, and so is 5000.0, which the parser
    // keeps as a float.
    if (!it->is_number_integer()) return Unexpected(kindError("timeout", "an integer"));
    // The parser stores non-negative integers as unsigned 64-bit. 18446744073709551615 is capped
    // to INT64_MAX, where a plain cast would give -1; negative numbers take the other branch and
    // pass unchanged.
    p.Timeout = it->is_number_unsigned()
                    ? static_cast<std::int64_t>(std::min<std::uint64_t>(
                          it->get<std::uint64_t>(), INT64_MAX))
                    : it->get<std::int64_t>();
  }
  return p;
}

Result<SideLoadParams> DecodeSideLoadParams(std::string_view text) {
  auto j = DecodeObject(text);
  if (!j) return Unexpected(j.error());
  SideLoadParams p;
  if (auto r = readText(*j, "providerName", p.ProviderName); !r) return Unexpected(r.error());
  if (auto r = readText(*j, "data", p.Data); !r) return Unexpected(r.error());
  return p;
}

Result<GeoDataParams> DecodeGeoDataParams(std::string_view text) {
  auto j = DecodeObject(text);
  if (!j) return Unexpected(j.error());
  GeoDataParams p;
  if (auto r = readText(*j, "geo-type", p.GeoType); !r) return Unexpected(r.error());
  if (auto r = readText(*j, "geo-name", p.GeoName); !r) return Unexpected(r.error());
  return p;
}

Result<> DecodeStateOver(AppState& state, std::string_view text) {
  auto j = DecodeObject(text);
  if (!j) return Unexpected(j.error());
  // All reading goes into a copy that replaces `state` only at the end.
  // {"current-profile-name":"q","bypass-domain":[1]} sets the name in the copy, fails on the list,
  // and leaves `state` with its old name.
  AppState next = state;
  // Null here keeps the options, unlike a null accessControl inside them.
  if (auto it = j->find("vpn-props"); it != j->end() && !it->is_null()) {
    if (!it->is_object()) return Unexpected(kindError("vpn-props", "an object"));
    if (auto r = readVpnProps(*it, next.VpnProps); !r) return r;
  }
  if (auto r = readText(*j, "current-profile-name", next.CurrentProfileName); !r) return r;
  if (auto r = readBool(*j, "only-statistics-proxy", next.OnlyStatisticsProxy); !r) return r;
  if (auto r = readTexts(*j, "bypass-domain", next.BypassDomain); !r) return r;
  state = std::move(next);
  return {};
}

}  // namespace veyra::bridge
