// Writes small valid stand-ins of the four geo files into the folder given: a country database
// and an ASN database (MaxMind format) and the geo IP and site lists, each with one entry.
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "tests/support/geo_fixtures.h"
#include "tests/support/mmdb_writer.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: veyra_geo_standins DIR\n");
    return 2;
  }
  namespace t = veyra::testing;
  namespace w = veyra::testing::mmdbw;
  const std::filesystem::path dir = argv[1];
  std::filesystem::create_directories(dir);
  w::Writer country("GeoLite2-Country");
  country.Insert(w::V4(1, 0, 0, 0), 24, w::Map({{"country", w::Map({{"iso_code", w::Str("AU")}})}}));
  w::Writer asn("GeoLite2-ASN");
  asn.Insert(w::V4(1, 0, 0, 0), 24,
             w::Map({{"autonomous_system_number", w::U32(13335)},
                     {"autonomous_system_organization", w::Str("stand-in")}}));
  const std::pair<const char*, std::string> files[] = {
      {"geoip.nimbdb", country.Bytes()},
      {"ASN.mmdb", asn.Bytes()},
      {"GeoIP.dat", t::IPFile({t::IPEntry("private", {{t::Bytes4(10, 0, 0, 0), 8}})})},
      {"GeoSite.dat", t::SiteFile({t::SiteEntry("cn", {{t::router::Domain::Full, "example.cn"}})})},
  };
  for (const auto& [name, bytes] : files) {
    std::ofstream out(dir / name, std::ios::binary);
    out << bytes;
    if (!out) {
      std::fprintf(stderr, "cannot write %s\n", (dir / name).c_str());
      return 1;
    }
  }
  return 0;
}
