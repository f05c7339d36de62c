// The client both TUIC versions share: one QUIC connection made lazily by the first dial,
// authenticated by a task of its own, replaced after a network-class failure; TCP streams and
// UDP associations counted against MaxOpenStreams. The version comes as a codec:
//   Option         the client option (UdpRelayMode, MaxUdpRelayPacketSize, MaxOpenStreams,
//                  ScheduleRelease and the version's own fields);
//   AssocId, Packet, InputQueue, PacketConn, PacketConnOption  the association types;
//   SendAuthentication(conn, option)      the authentication task's body;
//   RandomAssocId()                        a fresh association id;
//   ReadPacket(bytes)                      a Packet read from a datagram or a one-way stream;
//   EncodeConnect(metadata, buffer)        the Connect command;
//   kConnectWithData                       the Connect waits for the caller's first write and
//                                          leaves with it (nothing to wait for in between);
//   Opened(stream, option)                 the stream handed out once its Connect is written
//                                          (or set to go with the first write).
// The definitions are in basic_client_impl.h, instantiated by each version's client.cpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "engine/transport/tuic/common/stream_conn.h"
#include "engine/transport/tuic/v5/server.h"

namespace veyra::transport::tuic::v5 {

// A client's QUIC connection.
class ClientConnection : public ServerConnection {
 public:
  // A bidirectional stream, opened without waiting for the peer's stream credit.
  virtual Task<Result<std::unique_ptr<common::QuicStream>>> OpenStream() = 0;
  virtual Task<Result<std::vector<std::byte>>> ReceiveDatagram() = 0;
  // The next unidirectional stream of the peer, read whole.
  virtual Task<Result<std::vector<std::byte>>> AcceptUniStream() = 0;
};

// Makes a new QUIC connection to the server (dial, or early dial with 0-RTT).
using ConnectionDialer = std::function<Task<Result<std::shared_ptr<ClientConnection>>>()>;

inline constexpr std::uint64_t kCodeClientClosed = 0xFFFFFFF0;
inline constexpr std::chrono::seconds kReleaseDelay{5};

template <class Codec>
class BasicClient {
 public:
  using Option = typename Codec::Option;
  BasicClient(std::shared_ptr<const Option> option, bool udp, constant::Executor ex);

  Task<Result<constant::StreamPtr>> DialContext(const constant::Metadata& m,
                                                const ConnectionDialer& dial);
  Task<Result<constant::PacketConnPtr>> ListenPacket(const ConnectionDialer& dial);
  std::int64_t OpenStreams() const;
  // Marks the client closed; with nothing open the connection closes at once.
  void Close();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace veyra::transport::tuic::v5
