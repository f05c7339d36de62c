// Whole profiles through Parse: any text gives a configuration or an error, never a crash, and
// dropping the configuration ends what it started. Geo list files come from a home folder of
// the target's own; every download is refused, so nothing leaves the machine.
#include <cstdint>
#include <string_view>

#include "engine/component/http/http.h"
#include "engine/config/config.h"
#include "engine/config/dns.h"
#include "engine/log/log.h"
#include "tests/support/geo_fixtures.h"

using namespace veyra;

namespace {

void SetUp() {
  log::SetOutput([](std::string_view) {});
  static testing::TempHome home;
  using component::geodata::router::Domain;
  testing::WriteFile(home / "GeoSite.dat",
                     testing::SiteFile({testing::SiteEntry("cn", {{Domain::Full, "cn.test"}}),
                                        testing::SiteEntry("private", {{Domain::Plain, "lan"}})}));
  testing::WriteFile(
      home / "GeoIP.dat",
      testing::IPFile({testing::IPEntry("cn", {{testing::Bytes4(1, 2, 0, 0), 16}}),
                       testing::IPEntry("private", {{testing::Bytes4(10, 0, 0, 0), 8}})}));
  component::http::SetInnerDialer(
      [](const std::string&, const std::string&) -> Result<constant::StreamPtr> {
        return Unexpected(Error::New("no network while fuzzing"));
      });
  config::InstallNameServerParser();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static bool ready = (SetUp(), true);
  (void)ready;
  auto c = config::Parse(std::string_view(reinterpret_cast<const char*>(data), size));
  (void)c;
  return 0;
}
