// The device's data path without sockets: one side seals a full-size packet, the other opens,
// checks and hands it on. Bytes per second are the IP bytes carried.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "engine/transport/wireguard/device.h"

namespace wg = veyra::transport::wireguard;

namespace {

// Lowercase hex with the high nibble first: 0x5a becomes "5a".
std::string Hex(const wg::Key& k) {
  std::string s;
  for (auto c : k) {
    s += "0123456789abcdef"[c >> 4];
    s += "0123456789abcdef"[c & 15];
  }
  return s;
}

// Labels rather than bound sockets: b sees a's datagrams come from kA, and a sees b's come from
// kB.
const auto kA = *veyra::netip::AddrPort::Parse("127.0.0.1:1001");
const auto kB = *veyra::netip::AddrPort::Parse("127.0.0.1:1002");

// Feeds the queued datagrams to the other device and collects its replies in out. Clearing the
// queue keeps the next call from delivering them twice; from and out must be different objects, as
// the loop walks from.send while Receive may add to out.
void Carry(wg::Device& to, wg::Output& from, const veyra::netip::AddrPort& src,
           wg::TimePoint now, wg::Output& out) {
  for (auto& d : from.send) to.Receive(d.data, src, now, out);
  from.send.clear();
}

void BM_TransportOneWay(benchmark::State& state) {
  wg::Device a({}), b({});
  const wg::Key ka = wg::NewPrivateKey(), kb = wg::NewPrivateKey();
  (void)a.IpcSet("private_key=" + Hex(ka) + "\npublic_key=" + Hex(wg::PublicKey(kb)) +
                 "\nendpoint=" + kB.String() + "\nallowed_ip=10.7.0.0/24\n");
  (void)b.IpcSet("private_key=" + Hex(kb) + "\npublic_key=" + Hex(wg::PublicKey(ka)) +
                 "\nallowed_ip=10.7.0.2/32\n");
  std::vector<std::uint8_t> ip(static_cast<std::size_t>(state.range(0)), 0x5a);
  ip[0] = 0x45;
  // The IPv4 total length is big-endian: 1420 is 0x058c, stored as 0x05 and 0x8c.
  ip[2] = static_cast<std::uint8_t>(ip.size() >> 8);
  ip[3] = static_cast<std::uint8_t>(ip.size());
  const std::uint8_t src[] = {10, 7, 0, 2}, dst[] = {10, 7, 0, 1};
  std::memcpy(&ip[12], src, 4);
  std::memcpy(&ip[16], dst, 4);
  wg::Output oa, ob;
  const wg::TimePoint now{std::chrono::seconds(10)};
  // The first packet finds no session and sets off the handshake. The rounds below finish it
  // before timing starts, and ob.Clear() then drops what they delivered.
  a.SendPacket(ip, now, oa);
  for (int i = 0; i < 4; ++i) {
    Carry(b, oa, kA, now, ob);
    Carry(a, ob, kB, now, oa);
  }
  ob.Clear();
  for (auto _ : state) {
    a.SendPacket(ip, now, oa);
    Carry(b, oa, kA, now, ob);
    if (ob.deliver.size() != 1) state.SkipWithError("packet lost");
    // Carry empties just the send queue, so without this the next iteration would count two
    // delivered packets.
    ob.Clear();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_TransportOneWay)->Arg(64)->Arg(1420);

void BM_Handshake(benchmark::State& state) {
  const wg::Key ka = wg::NewPrivateKey(), kb = wg::NewPrivateKey();
  std::vector<std::uint8_t> ip(64, 0);
  ip[0] = 0x45;
  ip[3] = 64;
  const std::uint8_t src[] = {10, 7, 0, 2}, dst[] = {10, 7, 0, 1};
  std::memcpy(&ip[12], src, 4);
  std::memcpy(&ip[16], dst, 4);
  for (auto _ : state) {
    // New devices in each iteration force a full handshake; their construction and configuration
    // are timed as well, while key generation is not.
    wg::Device a({}), b({});
    (void)a.IpcSet("private_key=" + Hex(ka) + "\npublic_key=" + Hex(wg::PublicKey(kb)) +
                   "\nendpoint=" + kB.String() + "\nallowed_ip=10.7.0.0/24\n");
    (void)b.IpcSet("private_key=" + Hex(kb) + "\npublic_key=" + Hex(wg::PublicKey(ka)) +
                   "\nallowed_ip=10.7.0.2/32\n");
    wg::Output oa, ob;
    const wg::TimePoint now{std::chrono::seconds(10)};
    a.SendPacket(ip, now, oa);
    // The rounds carry the handshake messages and then the packet that started them, so one
    // delivery proves that the handshake completed.
    for (int i = 0; i < 3; ++i) {
      Carry(b, oa, kA, now, ob);
      Carry(a, ob, kB, now, oa);
    }
    if (ob.deliver.size() != 1) state.SkipWithError("handshake failed");
  }
}
BENCHMARK(BM_Handshake);

}  // namespace
