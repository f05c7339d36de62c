// SOCKS4/4a server handshake over bytes from a hostile client; the first byte picks the
// authenticator and the read chunking.
#include <cstdlib>

#include "engine/transport/socks4/socks4.h"
#include "engine/transport/socks5/addr.h"
#include "engine/transport/socks5/test_stream.h"
#include "fuzz/socks_fuzz.h"

using namespace veyra::transport;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  std::vector<std::byte> in(reinterpret_cast<const std::byte*>(data) + 1,
                            reinterpret_cast<const std::byte*>(data) + size);
  testing::ScriptStream s(std::move(in), 1 + (mode >> 4));
  static const auto users = veyra::component::auth::NewAuthenticator({{"id", ""}});
  auto r = RunFuzzTask(socks4::ServerHandshake(s, mode & 1 ? users.get() : nullptr));
  if (r.Err.IsNil() && r.Command != socks4::kCmdConnect) std::abort();
  // The fields are bounded, whatever the client sends.
  if (r.User.size() > socks4::kMaxUserIDLen) std::abort();
  if (r.Err.IsNil()) (void)socks5::ParseAddr(r.Target);
  return 0;
}
