// "host-key" lines of the SSH outbound, and private-key texts checked before any connection.
#include <cstdlib>
#include <string_view>

#include "engine/transport/ssh/ssh.h"

using namespace veyra::transport;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto wire = ssh::ParseAuthorizedKey(in);
  if (wire) {
    // A parsed line's type field names the key inside it.
    auto type = ssh::KeyTypeOf(*wire);
    if (type.empty() || in.find(type) == std::string_view::npos) std::abort();
  }
  auto nl = in.find('\n');
  (void)ssh::CheckPrivateKey(in, nl == std::string_view::npos ? "" : in.substr(0, nl));
  return 0;
}
