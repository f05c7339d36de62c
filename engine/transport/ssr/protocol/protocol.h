// ShadowsocksR protocol plug-ins: frame and authenticate the data inside the stream cipher.
// The registry value of a plug-in is made once per configured proxy; StreamConn and PacketConn
// make the per-connection values that carry the framing state.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/errors/error.h"
#include "engine/common/net/wrapper.h"
#include "engine/common/pool/buffer.h"
#include "engine/constant/conn.h"
#include "engine/transport/ssr/tools/source.h"

namespace veyra::transport::ssr::protocol {

struct Base {
  std::vector<std::byte> Key;  // the cipher key
  int Overhead = 0;            // the obfs overhead on entry; both after PickProtocol
  std::string Param;           // "protocol-param"
  tools::SourcePtr Rand = tools::DefaultSource();
};

class Protocol {
 public:
  virtual ~Protocol() = default;
  // Consumes whole frames from the front of `src`, appending their contents to `dst`; an
  // incomplete frame stays in `src`.
  virtual Result<void> Decode(pool::Buffer& dst, pool::Buffer& src) = 0;
  // The contents of one received datagram (a view into `data`).
  virtual Result<std::span<std::byte>> DecodePacket(std::span<std::byte> data) = 0;
  // Appends the framed form of `data` to `dst`.
  virtual Result<void> Encode(pool::Buffer& dst, std::span<const std::byte> data) = 0;
  virtual Result<void> EncodePacket(pool::Buffer& dst, std::span<const std::byte> data) = 0;
  // The packet connection for one UDP association over the cipher's packet conn.
  virtual constant::PacketConnPtr PacketConn(constant::PacketConnPtr pc) const = 0;
  // The stream for one TCP connection over the cipher conn; `iv` is its write IV (empty for
  // the none cipher).
  virtual constant::StreamPtr StreamConn(constant::StreamPtr c,
                                         std::span<const std::byte> iv) const = 0;
};
using ProtocolPtr = std::shared_ptr<const Protocol>;

// Exact, case-sensitive name; adds the plug-in's overhead to base.Overhead. Unknown names fail
// with "protocol %s not supported".
Result<ProtocolPtr> PickProtocol(std::string_view name, Base& base);

// Drives a per-connection plug-in over a stream. Decode errors stay: every later read returns
// the first one.
class Conn final : public net::StreamWrapper {
 public:
  Conn(constant::StreamPtr up, std::unique_ptr<Protocol> p);

  // Stream
  constant::Task<Result<std::size_t>> Read(std::span<std::byte> p) override;
  constant::Task<Result<std::size_t>> Write(std::span<const std::byte> b) override;

 private:
  std::unique_ptr<Protocol> proto_;
  pool::Buffer decoded_, underDecoded_;
  Error err_;
};

// Drives a per-association plug-in over a packet connection.
class PacketConn final : public net::PacketConnWrapper {
 public:
  PacketConn(constant::PacketConnPtr up, std::unique_ptr<Protocol> p);

  // PacketConn
  constant::Task<Result<std::pair<std::size_t, constant::Addr>>> ReadFrom(
      std::span<std::byte> buf) override;
  constant::Task<Result<constant::WaitReadResult>> WaitReadFrom() override;
  constant::Task<Result<std::size_t>> WriteTo(std::span<const std::byte> data,
                                              const constant::Addr& to) override;

 private:
  std::unique_ptr<Protocol> proto_;
};

// Pieces the auth plug-ins share.

// How many bytes of the first write `b` go into the auth head frame: the SOCKS address it
// starts with plus R(32), at most all of `b`.
std::size_t GetDataLength(std::span<const std::byte> b, tools::Source& rnd);

struct AuthData {
  std::array<std::byte, 4> clientID{};
  std::uint32_t connectionID = 0;
};

// The identifiers one proxy shares among its connections.
class SharedAuthData {
 public:
  // A copy for one new connection: the next connection id, with a fresh client id (and a
  // random 24-bit connection id) first and whenever the id passed 0xFF000000.
  explicit SharedAuthData(AuthData start = {}) : data_(start) {}
  AuthData Next(tools::Source& rnd);

 private:
  std::mutex mu_;
  AuthData data_;
};

// The plain auth block: Unix time, client id, connection id (12 bytes, little-endian).
void PutAuthData(std::vector<std::byte>& dst, const AuthData& a, tools::Source& rnd);
// The encrypted auth block: time, ids and two 16-bit values, AES-128-CBC (zero IV) under the
// key derived from base64(userKey) || salt.
void PutEncryptedData(std::vector<std::byte>& dst, std::span<const std::byte> userKey,
                      std::string_view salt, std::uint32_t first, std::uint32_t second,
                      const AuthData& a, tools::Source& rnd);

struct UserData {
  std::vector<std::byte> userKey;
  std::array<std::byte, 4> userID{};
};
enum class UserKeyForm { Raw, MD5, SHA1 };
// From "protocol-param" "<id>:<key>"; otherwise the cipher key and a random id (a malformed
// id logs a warning).
UserData InitUserData(const Base& base, std::string_view name, UserKeyForm form);

}  // namespace veyra::transport::ssr::protocol
