// The WireGuard device's receive path (every message kind, and the AmneziaWG sorting by size
// and type value) and its UAPI set parser. The first byte chooses: 0 parses the rest as a
// configuration text; odd bytes use an AmneziaWG device, even ones a plain device.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/transport/wireguard/device.h"

namespace wg = veyra::transport::wireguard;

namespace {

std::string Hex(const wg::Key& k) {
  std::string s;
  for (auto c : k) {
    s += "0123456789abcdef"[c >> 4];
    s += "0123456789abcdef"[c & 15];
  }
  return s;
}

std::string Config(bool amnezia) {
  static const wg::Key priv = wg::Hash({wg::AsBytes("fuzz device key")});
  static const wg::Key peer = wg::PublicKey(wg::Hash({wg::AsBytes("fuzz peer key")}));
  std::string s = "private_key=" + Hex(priv) + "\n";
  if (amnezia) s += "jc=2\njmin=10\njmax=20\ns1=15\ns2=20\nh1=5\nh2=6\nh3=7\nh4=8\n";
  return s + "public_key=" + Hex(peer) +
         "\nendpoint=127.0.0.1:51820\nallowed_ip=0.0.0.0/0\nallowed_ip=::/0\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  ++data;
  --size;
  if (mode == 0) {
    wg::Device d({});
    (void)d.IpcSet(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
  }
  wg::Device::Options o;
  o.amnezia = (mode & 1) != 0;
  wg::Device d(std::move(o));
  if (!d.IpcSet(Config((mode & 1) != 0))) __builtin_trap();
  wg::Output out;
  const auto from = *veyra::netip::AddrPort::Parse("127.0.0.1:51820");
  const wg::TimePoint now{std::chrono::seconds(100)};
  // An outgoing packet first, so a handshake is pending and a response's index can exist.
  const std::uint8_t ip[20] = {0x45, 0, 0, 20, 0, 0, 0, 0, 64, 17, 0, 0, 10, 0, 0, 2, 10, 0, 0, 1};
  d.SendPacket(wg::Bytes(ip, sizeof ip), now, out);
  d.Receive(wg::Bytes(data, size), from, now, out);
  d.Tick(now + std::chrono::seconds(6), out);
  return 0;
}
