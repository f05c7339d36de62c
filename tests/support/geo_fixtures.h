// Geo list files written by the protobuf encoder, for the geo tests.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "engine/component/geodata/router/matcher.h"
#include "tests/support/geo_home.h"

namespace veyra::testing {

namespace router = component::geodata::router;

// One domain rule for SiteEntry. attrs holds attribute keys only and may be left out, so {type,
// value} is enough.
struct SiteRecord {
  router::Domain::Type type;
  std::string value;
  std::vector<std::string> attrs = {};
};

// Records keep their order and duplicates stay. The code is stored as given, with no change of
// case.
inline router::GeoSite SiteEntry(const std::string& code, const std::vector<SiteRecord>& records) {
  router::GeoSite e;
  e.set_country_code(code);
  for (const auto& r : records) {
    auto* d = e.add_domain();
    d->set_type(r.type);
    d->set_value(r.value);
    for (const auto& a : r.attrs) {
      auto* at = d->add_attribute();
      at->set_key(a);
      // An attribute counts as a flag here: its key with the boolean value true.
      at->set_bool_value(true);
    }
  }
  return e;
}

// Returns the serialized list itself, not a path; WriteFile from geo_home.h can put it on disk. No
// entries give an empty string.
inline std::string SiteFile(const std::vector<router::GeoSite>& entries) {
  router::GeoSiteList l;
  for (const auto& e : entries) *l.add_entry() = e;
  return l.SerializeAsString();
}

// (address bytes, prefix length) per record.
inline router::GeoIP IPEntry(const std::string& code,
                             const std::vector<std::pair<std::string, unsigned>>& cidrs) {
  router::GeoIP e;
  e.set_country_code(code);
  for (const auto& [ip, bits] : cidrs) {
    auto* c = e.add_cidr();
    c->set_ip(ip);
    c->set_prefix(bits);
  }
  return e;
}

inline std::string IPFile(const std::vector<router::GeoIP>& entries) {
  router::GeoIPList l;
  for (const auto& e : entries) *l.add_entry() = e;
  return l.SerializeAsString();
}

// The braces build the string from four chars, so zero bytes are kept and the length is 4 even for
// 0.0.0.0.
inline std::string Bytes4(int a, int b, int c, int d) {
  return {static_cast<char>(a), static_cast<char>(b), static_cast<char>(c), static_cast<char>(d)};
}

}  // namespace veyra::testing
