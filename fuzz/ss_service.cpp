// The Shadowsocks server services over hostile bytes: a connection's request (salt, headers,
// destination, then the payload) or one datagram opened in place and answered. The first byte
// picks the method, the side and the read chunking; the rest is what the client sends.
#include <cstdlib>

#include "engine/transport/shadowsocks/method/service.h"
#include "engine/transport/socks5/test_stream.h"
#include "fuzz/socks_fuzz.h"

using namespace veyra::transport;
namespace method = shadowsocks::method;

namespace {

method::ServicePtr Service(int i) {
  static const method::ServicePtr services[] = {
      *method::NewService("none", ""),
      *method::NewService("aes-128-gcm", "fuzz"),
      *method::NewService("chacha20-ietf-poly1305", "fuzz"),
      *method::NewService("2022-blake3-aes-128-gcm", "AAECAwQFBgcICQoLDA0ODw=="),
      *method::NewService("2022-blake3-chacha20-poly1305",
                          "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="),
  };
  return services[i % 5];
}

veyra::constant::Task<int> Drain(veyra::constant::Stream& s) {
  std::byte buf[512];
  int n = 0;
  while (n < 64) {
    auto r = co_await s.Read(buf);
    if (!r) break;
    if (*r == 0 || *r > sizeof buf) std::abort();
    ++n;
  }
  co_return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  auto svc = Service(mode & 7);
  std::vector<std::byte> in(reinterpret_cast<const std::byte*>(data) + 1,
                            reinterpret_cast<const std::byte*>(data) + size);
  if (mode & 8) {
    auto from = veyra::constant::MakeUDPAddr(*veyra::netip::AddrPort::Parse("127.0.0.1:5000"));
    auto p = svc->OpenPacket(in, from);
    if (!p) return 0;
    // Both views lie inside the datagram.
    auto inside = [&](std::span<const std::byte> v) {
      return v.empty() || (v.data() >= in.data() && v.data() + v.size() <= in.data() + in.size());
    };
    if (!inside(p->destination.Bytes()) || !inside(p->payload)) std::abort();
    if (method::SocksAddrLen(p->destination.Bytes()) != p->destination.size()) std::abort();
    std::vector<std::byte> out(65536);
    (void)p->reply->Seal(out, p->destination, p->payload);
    return 0;
  }
  auto s = std::make_unique<testing::ScriptStream>(std::move(in), 1 + (mode >> 4));
  auto r = RunFuzzTask(svc->Handshake(std::move(s)));
  if (!r) return 0;
  if (r->destination.empty()) std::abort();
  (void)r->destination.View().String();
  (void)RunFuzzTask(Drain(*r->conn));
  return 0;
}
