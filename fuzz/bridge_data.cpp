// The texts the actions' data carries, through every decoder the actions use: each answers a
// value or its error text, and a failed state decode changes nothing.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/bridge/decode.h"
#include "engine/bridge/profile.h"

namespace bridge = veyra::bridge;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)bridge::DecodeChangeProxyParams(in);
  (void)bridge::DecodeTestDelayParams(in);
  (void)bridge::DecodeSideLoadParams(in);
  (void)bridge::DecodeGeoDataParams(in);
  (void)bridge::DecodeGenerateConfigParams(in);
  bridge::AppState s;
  s.BypassDomain = {"keep.example"};
  const bridge::AppState before = s;
  if (!bridge::DecodeStateOver(s, in) && !(s == before)) std::abort();
  if (auto j = bridge::DecodeObject(in)) {
    for (const char* key : {"group-name", "proxy-name", "test-url", "providerName", "data"})
      (void)bridge::TextKey(*j, key);
  }
  return 0;
}
