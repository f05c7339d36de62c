// Inbound listeners as the listener manager drives them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/common/errors/error.h"
#include "engine/constant/addr.h"

namespace veyra::constant {

class Tunnel;

class InboundConfig {
 public:
  virtual ~InboundConfig() = default;
  // Same configuration, so a running listener may be kept.
  virtual bool Equal(const InboundConfig& other) const = 0;
  virtual std::string Name() const = 0;
};

class InboundListener {
 public:
  virtual ~InboundListener() = default;
  virtual std::string Address() const = 0;
  virtual Result<void> Close() = 0;
  virtual std::shared_ptr<const InboundConfig> Config() const = 0;
  // Starts accepting and hands every connection and datagram to `tunnel`.
  virtual Result<void> Listen(Tunnel& tunnel) = 0;
  virtual std::string Name() const = 0;
  virtual std::string RawAddress() const = 0;
};

class MultiAddrListener {
 public:
  virtual ~MultiAddrListener() = default;
  virtual std::vector<Addr> AddrList() const = 0;
  virtual Result<void> Close() = 0;
  virtual std::string Config() const = 0;
};

}  // namespace veyra::constant
