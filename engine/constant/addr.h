// Network address objects: what a connection says about its ends.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "engine/common/netip/netip.h"

namespace veyra::constant {

class NetAddr {
 public:
  virtual ~NetAddr() = default;
  virtual std::string Network() const = 0;  // "tcp", "udp", "pipe", ...
  virtual std::string String() const = 0;
  // Optional capabilities, read by Metadata::SetRemoteAddr.
  virtual std::shared_ptr<const NetAddr> RawAddr() const { return nullptr; }
  virtual std::optional<netip::AddrPort> AddrPort() const { return std::nullopt; }
  virtual std::optional<std::string> AddrString() const { return std::nullopt; }
};

using Addr = std::shared_ptr<const NetAddr>;

// An IP endpoint of a "tcp" or "udp" socket.
class IPEndpoint final : public NetAddr {
 public:
  IPEndpoint(std::string network, netip::AddrPort ap) : network_(std::move(network)), ap_(ap) {}
  std::string Network() const override { return network_; }
  std::string String() const override { return ap_.String(); }
  std::optional<netip::AddrPort> AddrPort() const override { return ap_; }
  const netip::AddrPort& Endpoint() const { return ap_; }

 private:
  std::string network_;
  netip::AddrPort ap_;
};

inline Addr MakeTCPAddr(netip::AddrPort ap) { return std::make_shared<IPEndpoint>("tcp", ap); }
inline Addr MakeUDPAddr(netip::AddrPort ap) { return std::make_shared<IPEndpoint>("udp", ap); }

// An endpoint named by text only (a domain and port, or a pipe's name).
class TextAddr final : public NetAddr {
 public:
  TextAddr(std::string network, std::string text)
      : network_(std::move(network)), text_(std::move(text)) {}
  std::string Network() const override { return network_; }
  std::string String() const override { return text_; }

 private:
  std::string network_, text_;
};

// The endpoint of an Addr when it is an IP endpoint.
std::optional<netip::AddrPort> EndpointOf(const Addr& a);

}  // namespace veyra::constant
