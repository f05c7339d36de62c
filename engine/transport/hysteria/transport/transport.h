// How a Hysteria client reaches its server: the QUIC connection it needs, the TLS and QUIC
// settings of a dial, and the transport that picks the packet carrier (plain, XPlus, port
// hopping or the video-call disguise) and dials QUIC over it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/common/quic/congestion.h"
#include "engine/transport/hysteria/obfs/obfs.h"
#include "engine/transport/hysteria/udp/packet_dialer.h"
#include "engine/transport/tuic/common/stream_conn.h"

namespace veyra::transport::hysteria::transport {

using constant::Task;
using QuicStream = tuic::common::QuicStream;

// A client QUIC connection as Hysteria uses it.
class Connection {
 public:
  virtual ~Connection() = default;
  virtual constant::Executor GetExecutor() = 0;
  // A bidirectional stream without waiting; at the peer's limit the QUIC stream-limit error,
  // which is temporary.
  virtual Task<Result<std::unique_ptr<QuicStream>>> OpenStream() = 0;
  // A bidirectional stream, waiting for the peer's limit until `deadline`.
  virtual Task<Result<std::unique_ptr<QuicStream>>> OpenStreamSync(constant::Deadline deadline) = 0;
  // One datagram; too large fails with the QUIC datagram-too-large error naming the limit.
  virtual Task<Result<void>> SendDatagram(std::span<const std::byte> payload) = 0;
  virtual Task<Result<std::vector<std::byte>>> ReceiveDatagram() = 0;
  virtual void CloseWithError(std::uint64_t code, std::string reason) = 0;
  virtual void SetCongestionControl(quic::CongestionControlPtr cc) = 0;
  virtual constant::Addr LocalAddr() const = 0;
  virtual constant::Addr RemoteAddr() const = 0;
};
using ConnectionPtr = std::shared_ptr<Connection>;

struct TLSConfig {
  std::string ServerName;
  bool InsecureSkipVerify = false;
  std::vector<std::string> NextProtos;
  std::string Fingerprint;
  std::string CustomCA, CustomCAString;
};

struct QUICConfig {
  std::uint64_t InitialStreamReceiveWindow = 0;
  std::uint64_t MaxStreamReceiveWindow = 0;
  std::uint64_t InitialConnectionReceiveWindow = 0;
  std::uint64_t MaxConnectionReceiveWindow = 0;
  std::chrono::nanoseconds KeepAlivePeriod{};
  bool DisablePathMTUDiscovery = false;
  bool EnableDatagrams = false;
};

// QUIC over a packet connection to `server`, on an endpoint of its own that closes the packet
// connection when the QUIC connection ends.
using QuicDialFunc = std::function<Task<Result<ConnectionPtr>>(
    constant::PacketConnPtr pc, netip::AddrPort server, const TLSConfig& tls,
    const QUICConfig& quic, veyra::context::Context ctx)>;

// The packet connection for `protocol`: "udp" or empty (port hopping when `serverPorts` is
// set), "wechat-video" (the disguise; ports unused), "faketcp" and anything else refused.
Task<Result<constant::PacketConnPtr>> NewPacketConn(std::string protocol, netip::AddrPort server,
                                                    std::string serverPorts,
                                                    obfs::ObfuscatorPtr obfs,
                                                    std::chrono::nanoseconds hopInterval,
                                                    std::shared_ptr<udp::PacketDialer> dialer);

class ClientTransport {
 public:
  explicit ClientTransport(QuicDialFunc dial) : dial_(std::move(dial)) {}
  virtual ~ClientTransport() = default;
  // Resolves the server, builds the packet connection and dials QUIC over it; a failed dial
  // closes the packet connection.
  virtual Task<Result<ConnectionPtr>> QUICDial(std::string protocol, std::string server,
                                               std::string serverPorts, TLSConfig tls,
                                               QUICConfig quic, obfs::ObfuscatorPtr obfs,
                                               std::chrono::nanoseconds hopInterval,
                                               std::shared_ptr<udp::PacketDialer> dialer);

 private:
  QuicDialFunc dial_;
};

}  // namespace veyra::transport::hysteria::transport
