// Hysteria2 UDP sessions over QUIC datagrams: one session as a packet connection (either side),
// the client's table of its sessions and the server's, which opens a flow for each new session
// id (at most kMaxUDPSessions) and closes it after the idle time-out. Whole messages come in from
// the connection's one datagram reader, which reassembles fragments first.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "engine/common/net/signal.h"
#include "engine/constant/conn.h"
#include "engine/transport/hysteria2/frag.h"

namespace veyra::transport::hysteria2 {

using constant::Task;

// What a UDP session needs from its QUIC connection.
class DatagramTransport {
 public:
  virtual ~DatagramTransport() = default;
  virtual constant::Executor GetExecutor() = 0;
  virtual Task<Result<void>> SendDatagram(ByteView payload) = 0;
  // The largest datagram payload the connection takes now (0: none).
  virtual std::size_t MaxDatagramPayload() const = 0;
  virtual constant::Addr LocalAddr() const = 0;
};

inline constexpr std::size_t kUDPInputQueue = 256;

// One session. Reads give the message's address (the destination on the server, the source on
// the client) as an IP endpoint, or as text for a name. Writes fragment above `mtu` (and above
// what the connection takes now). Close runs `onClose` once.
class UDPSessionConn final : public constant::PacketConn {
 public:
  UDPSessionConn(std::uint32_t id, std::shared_ptr<DatagramTransport> t, std::size_t mtu,
                 std::function<void()> onClose);
  ~UDPSessionConn() override;

  std::uint32_t SessionID() const { return id_; }
  // A whole message for this session; false when dropped (queue full or closed).
  bool Push(UDPMessage m);
  // The last read or write, for the idle time-out.
  std::chrono::steady_clock::time_point LastActive() const;

  // Connection
  void AppendToChains(const constant::ProxyAdapter&) override {}
  const constant::Chain& Chains() const override { return chain_; }
  std::string RemoteDestination() const override { return {}; }
  // PacketConn
  constant::Executor GetExecutor() override { return t_->GetExecutor(); }
  Task<Result<std::pair<std::size_t, constant::Addr>>> ReadFrom(std::span<std::byte> buf) override;
  Task<Result<constant::WaitReadResult>> WaitReadFrom() override;
  Task<Result<std::size_t>> WriteTo(std::span<const std::byte> data,
                                    const constant::Addr& to) override;
  void Close() override;
  constant::Addr LocalAddr() const override { return t_->LocalAddr(); }
  void SetReadDeadline(constant::Deadline t) override;
  void SetWriteDeadline(constant::Deadline) override {}

 private:
  Task<Result<UDPMessage>> Pop();
  void Touch();

  const std::uint32_t id_;
  std::shared_ptr<DatagramTransport> t_;
  const std::size_t mtu_;
  std::function<void()> onClose_;
  constant::Chain chain_;
  net::Signal sig_;
  mutable std::mutex mu_;  // over the fields below
  std::deque<UDPMessage> q_;
  bool closed_ = false;
  constant::Deadline readDeadline_{};
  std::uint16_t nextPacket_;
  std::chrono::steady_clock::time_point active_;
  std::optional<UDPMessage> held_;  // WaitReadFrom's data
};

// The message's address as an engine address.
constant::Addr ParseMessageAddr(const std::string& addr);

// The client's sessions of one connection (held by a shared pointer).
class UDPClientTable : public std::enable_shared_from_this<UDPClientTable> {
 public:
  UDPClientTable(std::shared_ptr<DatagramTransport> t, std::size_t mtu)
      : t_(std::move(t)), mtu_(mtu) {}
  // A new session with the next id; it leaves the table when closed.
  std::unique_ptr<UDPSessionConn> Open();
  // A whole message from the server; dropped for an unknown session.
  void Dispatch(UDPMessage m);
  // Closes every session (the connection ended).
  void CloseAll();
  std::size_t Size() const;

 private:
  std::shared_ptr<DatagramTransport> t_;
  const std::size_t mtu_;
  mutable std::mutex mu_;
  std::map<std::uint32_t, UDPSessionConn*> sessions_;
  std::uint32_t next_ = 0;
};

// The server's sessions of one connection: the first message of an unknown id opens a flow
// (handed to `onNew` with its first message queued), unless kMaxUDPSessions are open; a flow
// idle for `idle` closes and leaves the table, so a later message opens a fresh one.
class UDPServerTable : public std::enable_shared_from_this<UDPServerTable> {
 public:
  using OnNew = std::function<void(std::shared_ptr<UDPSessionConn>)>;
  UDPServerTable(std::shared_ptr<DatagramTransport> t, std::size_t mtu,
                 std::chrono::steady_clock::duration idle, OnNew onNew)
      : t_(std::move(t)), mtu_(mtu), idle_(idle), onNew_(std::move(onNew)) {}
  void Dispatch(UDPMessage m);
  void CloseAll();
  std::size_t Size() const;

 private:
  Task<void> Watch(std::weak_ptr<UDPSessionConn> w);

  std::shared_ptr<DatagramTransport> t_;
  const std::size_t mtu_;
  const std::chrono::steady_clock::duration idle_;
  OnNew onNew_;
  mutable std::mutex mu_;
  std::map<std::uint32_t, std::weak_ptr<UDPSessionConn>> sessions_;
  bool closed_ = false;
};

}  // namespace veyra::transport::hysteria2
