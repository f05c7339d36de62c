// The server halves of the Shadowsocks methods the service listener serves: "none", the AEAD
// methods (with a bounded filter of recent salts) and the 2022 methods (one pre-shared key, an
// exact 60 s salt store, a 30 s time window and UDP sessions by client session ID). A handshake
// reads and checks one request; a datagram is opened in place and answered through its
// session's replier.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "engine/common/crypto/aead.h"
#include "engine/constant/conn.h"
#include "engine/transport/shadowsocks/method/ss2022.h"
#include "engine/transport/socks5/addr.h"

namespace veyra::transport::shadowsocks::method {

using constant::Task;

// Length of the SOCKS address at the front of `p`: 7 (IPv4), 19 (IPv6), 4 plus the length byte
// (domain); 0 for an empty input, a domain without its length byte, an unknown type or an input
// shorter than the address.
std::size_t SocksAddrLen(std::span<const std::byte> p);

struct ServerConn {
  constant::StreamPtr conn;  // carries the payload both ways
  socks5::Addr destination;
};

// Seals answers for one client.
class Replier {
 public:
  virtual ~Replier() = default;
  // [source address][payload] as one datagram in the front of `out`, which holds 65536 bytes.
  virtual Result<std::span<std::byte>> Seal(std::span<std::byte> out, socks5::AddrView source,
                                            std::span<const std::byte> payload) = 0;
  // Where answers go: the sender of the datagram, or a 2022 session's latest address.
  virtual constant::Addr Client() const = 0;
};

struct InPacket {
  socks5::AddrView destination;         // inside the datagram
  std::span<const std::byte> payload;  // inside the datagram, behind the address
  std::shared_ptr<Replier> reply;
};

// Seconds since the epoch; the services take it so tests can move a server's clock.
using UnixClock = std::function<std::uint64_t()>;
// clock::Now in seconds.
std::uint64_t UnixNow();

class Service {
 public:
  virtual ~Service() = default;
  // Reads the request of one connection; an error means the connection is to be closed.
  virtual Task<Result<ServerConn>> Handshake(constant::StreamPtr c) = 0;
  // Opens one datagram from `from` in place (the views point into `pkt`).
  virtual Result<InPacket> OpenPacket(std::span<std::byte> pkt, const constant::Addr& from) = 0;
};
using ServicePtr = std::shared_ptr<Service>;

enum class ServiceKind { None, AEAD, S2022 };
// The service for a method name, compared byte for byte; none for the cipher listener's names.
std::optional<ServiceKind> ServiceKindOf(std::string_view name);

struct ServiceOptions {
  UnixClock now;  // empty: UnixNow
  // Bounds of the replay and session tables.
  std::size_t saltFilterSize = 1 << 16;     // AEAD: per generation, two generations kept
  std::size_t saltStoreSize = 1 << 18;      // 2022: salts of the last 60 s
  std::size_t maxSessions = 4096;           // 2022 UDP
  std::uint64_t sessionTimeout = 300;       // seconds
};

// The method tables the client and the server share.
struct AeadSpec {
  std::size_t keyLen;
  crypto::AeadMaker make;
};
std::optional<AeadSpec> FindAeadMethod(std::string_view name);
struct Spec2022 {
  ss2022::Kind kind;
  std::size_t keyLen;
};
std::optional<Spec2022> Find2022Method(std::string_view name);

// Errors: "missing password" (AEAD, 2022), the key errors of the 2022 key parser, "a 2022
// server takes one key" for a key list, "unknown method: NAME".
Result<ServicePtr> NewService(std::string_view name, std::string_view password,
                              ServiceOptions options = {});

}  // namespace veyra::transport::shadowsocks::method
