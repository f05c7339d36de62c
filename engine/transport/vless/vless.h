// VLESS client codec: the request header in front of the first write (version, user id,
// addons, command, destination) and the response header stripped from the first read.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/common/net/async_mutex.h"
#include "engine/common/net/conns.h"
#include "engine/constant/conn.h"

namespace veyra::transport::vless {

using constant::Task;

inline constexpr std::string_view kXRV = "xtls-rprx-vision";

inline constexpr std::uint8_t kCommandTCP = 1;
inline constexpr std::uint8_t kCommandUDP = 2;
inline constexpr std::uint8_t kCommandMux = 3;

inline constexpr std::uint8_t kAtypIPv4 = 1;
inline constexpr std::uint8_t kAtypDomainName = 2;
inline constexpr std::uint8_t kAtypIPv6 = 3;

struct DstAddr {
  bool UDP = false;
  std::uint8_t AddrType = kAtypIPv4;
  std::vector<std::uint8_t> Addr;  // 4 bytes, length byte and name, or 16 bytes
  std::uint16_t Port = 0;
  bool Mux = false;  // multiplexed UDP: no address on the wire
};

struct Addons {
  std::string Flow;
};

// The encoded addons message ("xtls-rprx-vision": 0A 10 and the name).
std::vector<std::uint8_t> EncodeAddons(const Addons& a);

class Client {
 public:
  // Any text works: a non-UUID maps to its name-based UUID.
  static Result<std::shared_ptr<const Client>> New(std::string_view uuid,
                                                   std::optional<Addons> addons);

  const std::array<std::uint8_t, 16>& ID() const { return id_; }
  const std::optional<Addons>& GetAddons() const { return addons_; }

  // The VLESS connection over `s`. With the vision flow it is wrapped in the Vision
  // connection, and a layer beneath must be TLS: anything else fails with the vision error.
  Result<constant::StreamPtr> StreamConn(constant::StreamPtr s, DstAddr dst) const;

 private:
  std::array<std::uint8_t, 16> id_{};
  std::optional<Addons> addons_;
};

// The client connection: the request goes out with the first write, the response header is
// read and skipped before the first read hands out data.
class Conn final : public constant::Stream, public net::HandshakeWaiter {
 public:
  Conn(constant::StreamPtr s, std::array<std::uint8_t, 16> id, DstAddr dst,
       std::optional<Addons> addons);

  constant::Executor GetExecutor() override { return s_->GetExecutor(); }
  Task<Result<std::size_t>> Read(std::span<std::byte> buf) override;
  Task<Result<std::size_t>> Write(std::span<const std::byte> data) override;
  Result<void> CloseWrite() override { return s_->CloseWrite(); }
  void Close() override { s_->Close(); }
  constant::Addr LocalAddr() const override { return s_->LocalAddr(); }
  constant::Addr RemoteAddr() const override { return s_->RemoteAddr(); }
  void SetReadDeadline(constant::Deadline t) override { s_->SetReadDeadline(t); }
  void SetWriteDeadline(constant::Deadline t) override { s_->SetWriteDeadline(t); }
  Stream* Upstream() override { return s_.get(); }
  bool ReaderReplaceable() const override { return received_; }
  bool WriterReplaceable() const override { return !needHandshake_; }

  bool NeedHandshake() const override { return needHandshake_; }

 private:
  constant::StreamPtr s_;
  std::array<std::uint8_t, 16> id_;
  DstAddr dst_;
  std::optional<Addons> addons_;
  net::AsyncMutex handshakeMutex_;
  bool needHandshake_ = true;
  bool received_ = false;
  Error err_;
};

}  // namespace veyra::transport::vless
