// Certificate texts for the trust store and the custom roots, and fingerprint texts.
#include <cstdlib>

#include "engine/component/ca/ca.h"

using namespace veyra::component;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // An empty start pool keeps resets cheap.
  ::setenv("DISABLE_SYSTEM_CA", "true", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static int runs = 0;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)ca::AddCertificate(text);
  (void)ca::GetTLSConfig(nullptr, "", "", text);
  auto pin = ca::ConvertFingerprint(text);
  if (pin && !ca::GetSpecifiedFingerprintTLSConfig(nullptr, text)) std::abort();
  if (++runs % 1000 == 0) ca::ResetCertificate();
  return 0;
}
