// Values of the build that must match the service's side: the enciphered bootstrap link text,
// the cipher's stored key text and nonce, the remote notice's address, the time service, the
// chat embed host and the platform key of the version map. They come from the JSON file that
// the CMake cache entry VEYRA_SERVICE_VALUES names, compiled in at configure time; in builds
// with VEYRA_SERVICE_VALUES_OVERRIDE the environment variable VEYRA_SERVICE_VALUES may name a
// file that replaces them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "engine/common/errors/error.h"

namespace veyra::app::account {

struct ServiceValues {
  std::string linkText;           // base64 of the enciphered "|"-joined bootstrap links
  std::string keyText;            // 32 letters and digits; buildBootstrapKey turns it
  std::vector<std::uint8_t> nonce;  // 12 bytes
  std::string noticeAddress;      // the object-storage address of the remote notice
  std::string timeService;
  std::string chatEmbedHost;
  std::string updatePlatformKey;

  // The values in force: the override file when allowed and named, else the compiled ones.
  // A file that does not read falls back to the compiled values, with an app log line.
  static const ServiceValues& current();
};

// Keys "linkText", "keyText", "nonce" (24 hex digits), "noticeAddress", "timeService",
// "chatEmbedHost", "updatePlatformKey"; each a text, all required.
Result<ServiceValues> parseServiceValues(std::string_view json);

}  // namespace veyra::app::account
