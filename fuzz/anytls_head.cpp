// The AnyTLS server's authentication head from a hostile first read.
#include <cstdlib>
#include <span>

#include "engine/listener/anytls/anytls.h"

using namespace veyra::listener::anytls;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const UserTable users = UsersOf({{"u", "pw"}, {"v", "other"}});
  auto first = std::as_bytes(std::span(data, size));
  auto h = ReadHead(first, users);
  if (!h) return 0;
  // A head is the digest, the length and all of its padding, inside the read.
  const std::size_t p = std::size_t(data[32]) << 8 | data[33];
  if (h->Size != 34 + p || h->Size > size || (h->User != "u" && h->User != "v")) std::abort();
  return 0;
}
