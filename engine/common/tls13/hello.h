// The first flight of a client: finding a whole ClientHello in the bytes read so far (it may
// span several records) and parsing it. Both take hostile input and check every length.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "engine/common/errors/error.h"
#include "engine/common/tls13/tls13.h"

namespace veyra::tls13 {

enum class HelloScan {
  kNeedMore,  // a prefix of a ClientHello: read more
  kComplete,  // `message` holds the handshake message
  kNotHello,  // anything else
};

struct ScannedHello {
  HelloScan status = HelloScan::kNeedMore;
  tls13::Bytes message;  // the ClientHello with its 4-byte handshake header
  std::size_t used = 0;  // bytes of the input up to the end of the record that completed it
};

// Largest ClientHello accepted (post-quantum key shares make them a few KiB).
inline constexpr std::size_t kMaxHello = 1 << 16;

ScannedHello ScanClientHello(tls13::ByteView in);

struct ClientHello {
  tls13::Bytes raw;  // the whole message, header included
  std::uint16_t legacyVersion = 0;
  tls13::ByteView random;     // 32 bytes, into raw
  tls13::ByteView sessionID;  // into raw
  std::size_t sessionIDOffset = 0;
  std::vector<std::uint16_t> cipherSuites;
  std::string serverName;
  std::vector<std::uint16_t> supportedVersions;
  std::vector<std::pair<std::uint16_t, tls13::ByteView>> keyShares;  // into raw
  tls13::ByteView compressionMethods;                                  // into raw
  // Every extension in order, bodies into raw.
  std::vector<std::pair<std::uint16_t, tls13::ByteView>> extensions;

  ClientHello() = default;
  ClientHello(const ClientHello&) = delete;
  ClientHello& operator=(const ClientHello&) = delete;
  ClientHello(ClientHello&&) = default;  // views stay valid: vector moves keep their buffer
};

// Parses a handshake message of type ClientHello (header included).
Result<ClientHello> ParseClientHello(tls13::Bytes msg);

}  // namespace veyra::tls13
