// Sniffer kinds, the sniffer interface and the errors the protocol sniffers share.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "engine/common/errors/error.h"
#include "engine/common/utils/ranges.h"
#include "engine/constant/types.h"

namespace veyra::component::sniffer {

enum class Type : int { TLS = 0, HTTP = 1, QUIC = 2 };
// "TLS", "HTTP", "QUIC", "Unknown" for any other value.
std::string_view String(Type t);
// Every kind in the order TLS, HTTP, QUIC (the configuration parser walks it).
inline constexpr std::array<Type, 3> kList = {Type::TLS, Type::HTTP, Type::QUIC};

using PortRanges = utils::IntRanges<std::uint16_t>;

// A parser of a connection's first bytes. Implementations are stateless and shared by all
// connections, so every method is const and safe from many threads.
class Sniffer {
 public:
  virtual ~Sniffer() = default;
  virtual std::string_view Protocol() const = 0;
  // The domain name the data addresses, or why none was found.
  virtual Result<std::string> SniffData(std::span<const std::byte> data) const = 0;
  virtual constant::NetWork SupportNetwork() const = 0;
  virtual bool SupportPort(std::uint16_t port) const = 0;
};

// Ports and network shared by the three sniffers.
class BaseSniffer : public Sniffer {
 public:
  BaseSniffer(PortRanges ports, constant::NetWork network)
      : ports_(std::move(ports)), supportNetworkType_(network) {}
  constant::NetWork SupportNetwork() const override { return supportNetworkType_; }
  // An empty list allows every port.
  bool SupportPort(std::uint16_t port) const override { return ports_.Check(port); }

 private:
  PortRanges ports_;
  constant::NetWork supportNetworkType_;
};

const Error& ErrNoClue();          // "not enough information for making a decision"
const Error& ErrNotHTTPMethod();   // "not an HTTP method"
const Error& ErrHostIsIP();        // "host is ip"
const Error& ErrNotTLSHeader();    // "not TLS header"
const Error& ErrNotClientHello();  // "not client hello"
const Error& ErrNotQuic();         // "not QUIC"
const Error& ErrNotQuicInitial();  // "not QUIC initial packet"

// Payload of the TLS sniffer's request for more bytes: the total count needed from the start.
struct NeedAtLeastData {
  std::size_t length = 0;
};
// "<ErrNoClue>, need at least length: N"; Is(ErrNoClue()) holds, As<NeedAtLeastData>() finds N.
Error NewNeedAtLeastData(std::size_t length);

}  // namespace veyra::component::sniffer
