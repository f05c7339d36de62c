/*
 * Supplies the disguise header for ObfsUDPConn, whose WriteTo calls WriteHeader once per datagram,
 * and a factory that draws the random starting sequence number.
 */
#include <openssl/rand.h>

#include <algorithm>
#include <cstdlib>

#include "engine/log/log.h"
#include "engine/transport/hysteria/udp/obfs_udp_conn.h"

namespace veyra::transport::hysteria::udp {

VideoCallUDPConn::VideoCallUDPConn(constant::PacketConnPtr conn, obfs::ObfuscatorPtr obfs,
                                   std::uint32_t seq)
    : ObfsUDPConn(std::move(conn), std::move(obfs)), seq_(seq) {}

// fetch_add returns the old value, so the first datagram carries the start itself: 0x1234 goes out
// as 00 00 12 34. `h` must hold 13 bytes.
void VideoCallUDPConn::WriteHeader(std::span<std::byte> h) {
  // Writes are serialised by the write lock, so the count and the header agree.
  const std::uint32_t s = seq_.fetch_add(1);
  const std::byte head[13] = {
      std::byte{0xA1}, std::byte{0x08}, std::byte(s >> 24), std::byte(s >> 16), std::byte(s >> 8),
      std::byte(s),    std::byte{0x00}, std::byte{0x10},    std::byte{0x11},    std::byte{0x18},
      std::byte{0x30}, std::byte{0x22}, std::byte{0x30}};
  std::copy(std::begin(head), std::end(head), h.begin());
}

std::unique_ptr<VideoCallUDPConn> NewVideoCallUDPConn(constant::PacketConnPtr conn,
                                                      obfs::ObfuscatorPtr obfs) {
  log::Infoln("new wechat");
  if (!obfs) obfs = std::make_shared<obfs::DummyObfuscator>();
  unsigned char b[2];
  // On failure `b` may be unset, so no sequence is built from it.
  if (RAND_bytes(b, 2) != 1) std::abort();
  const std::uint32_t seq = (std::uint32_t{b[0]} << 8) | b[1];
  return std::make_unique<VideoCallUDPConn>(std::move(conn), std::move(obfs), seq);
}

}  // namespace veyra::transport::hysteria::udp
