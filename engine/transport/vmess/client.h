// The VMess client: the user's keys, the body security and options, and the dials that put a
// VMess connection on a stream (TCP, plain UDP to one destination, and the mux command that
// XUDP rides on), at once or in the early form where the header goes with the first write.
#pragma once

#include <memory>
#include <string_view>

#include "engine/common/clock/clock.h"
#include "engine/transport/vmess/conn.h"
#include "engine/transport/vmess/xudp.h"

namespace veyra::transport::vmess {

struct ClientOptions {
  bool GlobalPadding = false;
  bool AuthenticatedLength = false;
  clock::NowFunc Now = nullptr;  // null: clock::Now
};

class Client {
 public:
  // `security`, lower case: "auto" and "aes-128-gcm", "chacha20-poly1305", "none", "zero",
  // "aes-128-cfb"; anything else fails "vmess: unsupported security type: <word>". A user ID
  // that is not a UUID is mapped to its name-based UUID. alterID 0 selects the AEAD header.
  static Result<std::shared_ptr<const Client>> New(std::string_view userID,
                                                   std::string_view security, int alterID,
                                                   ClientOptions options = {});

  // A TCP connection to `dest`; the header is written before this returns.
  Task<Result<constant::StreamPtr>> DialConn(constant::StreamPtr up, socks5::Addr dest) const;
  // The same with the header held for the first write.
  constant::StreamPtr DialEarlyConn(constant::StreamPtr up, socks5::Addr dest) const;
  // A UDP connection to `dest`: one chunk per datagram both ways.
  Task<Result<constant::StreamPtr>> DialPacketConn(constant::StreamPtr up, socks5::Addr dest,
                                                   bool early) const;
  // XUDP over the mux command: datagrams to any address, `dest` the first.
  Task<Result<constant::PacketConnPtr>> DialXUDPPacketConn(constant::StreamPtr up,
                                                           socks5::Addr dest, xudp::GlobalID gid,
                                                           bool early) const;

  // The header values and sealed request a new connection would use (for tests).
  std::unique_ptr<Conn> NewConn(constant::StreamPtr up, std::uint8_t command, socks5::Addr dest,
                                bool datagram) const;

  const utils::UUID& ID() const { return id_; }
  Security WireSecurity() const { return sec_; }
  std::uint8_t Option() const { return option_; }
  bool AEAD() const { return alterID_ == 0; }

 private:
  utils::UUID id_;
  Bytes16 cmdKey_{};
  Security sec_ = Security::AES128GCM;
  std::uint8_t option_ = kOptChunkStream;
  int alterID_ = 0;
  clock::NowFunc now_ = nullptr;
};

}  // namespace veyra::transport::vmess
