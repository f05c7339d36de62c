// tls1.2_ticket_auth: a client hello that offers a session ticket, a checked server flight,
// then data as TLS application-data records. The records' checksums are keyed with the cipher
// key and a client id drawn once per proxy.
#pragma once

#include <array>

#include "engine/transport/ssr/obfs/obfs.h"

namespace veyra::transport::ssr::obfs {

class Tls12Ticket final : public Obfs, public std::enable_shared_from_this<Tls12Ticket> {
 public:
  explicit Tls12Ticket(Base b);
  constant::StreamPtr StreamConn(constant::StreamPtr c) const override;

  // The first 10 bytes of HMAC-SHA1 under Key || clientID.
  std::array<std::byte, 10> Hmac(std::span<const std::byte> data) const;
  // The client hello record.
  std::vector<std::byte> ClientHello() const;
  const Base& GetBase() const { return base_; }
  std::span<const std::byte> ClientID() const { return clientID_; }

 private:
  Base base_;
  std::array<std::byte, 32> clientID_{};
};

// The application-data record header.
inline constexpr std::byte kAppDataHead[3] = {std::byte{0x17}, std::byte{0x03}, std::byte{0x03}};

}  // namespace veyra::transport::ssr::obfs
