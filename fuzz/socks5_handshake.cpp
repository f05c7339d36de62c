// SOCKS5 server and client handshakes over bytes from a hostile peer. The first byte picks the
// side, the authenticator and the read chunking; the rest is what the peer sends.
#include <cstdlib>

#include "engine/transport/socks5/socks5.h"
#include "engine/transport/socks5/test_stream.h"
#include "fuzz/socks_fuzz.h"

using namespace veyra::transport;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  std::vector<std::byte> in(reinterpret_cast<const std::byte*>(data) + 1,
                            reinterpret_cast<const std::byte*>(data) + size);
  testing::ScriptStream s(std::move(in), 1 + (mode >> 4));
  if (mode & 1) {
    const socks5::User user{"user", "pass"};
    auto bound = RunFuzzTask(socks5::ClientHandshake(
        s, socks5::ParseAddr("example.com:443"), socks5::kCmdConnect, mode & 2 ? &user : nullptr));
    if (bound && bound->size() > socks5::kMaxAddrLen) std::abort();
    if (bound) (void)bound->String();
    return 0;
  }
  static const auto users = veyra::component::auth::NewAuthenticator({{"user", "pass"}});
  s.SetLocal(veyra::constant::MakeTCPAddr(*veyra::netip::AddrPort::Parse("127.0.0.1:1080")));
  auto r = RunFuzzTask(socks5::ServerHandshake(s, mode & 2 ? users.get() : nullptr));
  (void)r.Target.String();
  // A success is a CONNECT or UDP ASSOCIATE of a well-formed target.
  if (r.Err.IsNil() && (r.Target.String().empty() || (r.Command != socks5::kCmdConnect &&
                                                      r.Command != socks5::kCmdUDPAssociate)))
    std::abort();
  return 0;
}
