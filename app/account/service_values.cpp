/*
 * Parses the service's settings from JSON and holds them for the process. The text compiled in is
 * the default; builds with the override macro first try a file named by an environment variable.
 * `current` loads once on first use, so later changes to the variable or file are not seen. A
 * parse either yields a full set of values or an error, with no partial result.
 */
#include "app/account/service_values.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "app/account/json_fields.h"
#include "app/model/utils.h"

namespace veyra::app::account {
namespace {

constexpr std::string_view kCompiled =
#include "service_values.inc"
    ;

// Returns -1 for anything that is not a hex digit, which the caller must test before combining
// digits.
int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

ServiceValues Load() {
#ifdef VEYRA_SERVICE_VALUES_OVERRIDE
  // An unset or empty variable goes straight to the compiled values; an unreadable or invalid file
  // is logged first and then does the same.
  if (const char* path = std::getenv("VEYRA_SERVICE_VALUES"); path && *path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    auto parsed = f ? parseServiceValues(ss.str()) : Unexpected("cannot read the file");
    if (parsed) return *parsed;
    model::appLog("service values " + std::string(path) + ": " + parsed.error().Message());
  }
#endif
  auto parsed = parseServiceValues(kCompiled);
  if (!parsed) model::appLog("compiled service values: " + parsed.error().Message());
  // If even the compiled text fails, the process goes on with default-constructed values and a log
  // line.
  return parsed ? *parsed : ServiceValues{};
}

}  // namespace

Result<ServiceValues> parseServiceValues(std::string_view json) {
  Json value = Json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return Unexpected("service values are not JSON");
  JsonFields f(value, "service values");
  ServiceValues v;
  v.linkText = f.requiredText("linkText");
  v.keyText = f.requiredText("keyText");
  const std::string nonce = f.requiredText("nonce");
  v.noticeAddress = f.requiredText("noticeAddress");
  v.timeService = f.requiredText("timeService");
  v.chatEmbedHost = f.requiredText("chatEmbedHost");
  v.updatePlatformKey = f.requiredText("updatePlatformKey");
  // One check covers all the reads above, before the nonce is looked at.
  if (!f.ok()) return Unexpected(f.error());
  // The fixed even length also keeps `i + 1` in range below; 24 digits give 12 bytes.
  if (nonce.size() != 24) return Unexpected("\"nonce\" is not 24 hex digits");
  for (std::size_t i = 0; i < nonce.size(); i += 2) {
    int hi = Hex(nonce[i]), lo = Hex(nonce[i + 1]);
    if (hi < 0 || lo < 0) return Unexpected("\"nonce\" is not 24 hex digits");
    // "1f" becomes 1 * 16 + 15 = 31.
    v.nonce.push_back(std::uint8_t(hi * 16 + lo));
  }
  return v;
}

const ServiceValues& ServiceValues::current() {
  static const ServiceValues values = Load();
  return values;
}

}  // namespace veyra::app::account
