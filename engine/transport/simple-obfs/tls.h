// The TLS disguise of simple-obfs: the first data rides in the session-ticket extension of a
// TLS 1.2 ClientHello, later data in application-data records.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/common/net/wrapper.h"

namespace veyra::transport::simpleobfs {

// The most data one record carries.
inline constexpr std::size_t kTLSChunkSize = 16384;
// Bytes of server hello skipped before the first record's length.
inline constexpr std::size_t kServerHelloSkip = 105;

// The varying fields of a ClientHello.
struct HelloEntropy {
  std::uint32_t Time = 0;
  std::array<std::byte, 28> Random{};
  std::array<std::byte, 32> SessionID{};
};
// Fills a ClientHello's varying fields; the default takes the engine's clock and the system's
// cryptographic random source.
using HelloSource = std::function<HelloEntropy()>;
HelloEntropy DefaultHelloEntropy();

// The ClientHello record carrying `data` (at most 65,535 bytes with the name) for `server`.
std::vector<std::byte> MakeClientHelloMsg(std::span<const std::byte> data, std::string_view server,
                                          const HelloEntropy& e);

class TLSObfs final : public net::StreamWrapper {
 public:
  TLSObfs(constant::StreamPtr conn, std::string server, HelloSource source = {});

  constant::Task<Result<std::size_t>> Read(std::span<std::byte> b) override;
  constant::Task<Result<std::size_t>> Write(std::span<const std::byte> b) override;
  int NativeHandle() override { return -1; }

 private:
  constant::Task<Result<std::size_t>> read(std::span<std::byte> b, std::size_t discard);
  constant::Task<Result<void>> write(std::span<const std::byte> b);

  std::string server_;
  HelloSource source_;
  // Read side.
  std::size_t remain_ = 0;
  bool firstResponse_ = true;
  // Write side.
  bool firstRequest_ = true;
};

constant::StreamPtr NewTLSObfs(constant::StreamPtr conn, std::string server);

}  // namespace veyra::transport::simpleobfs
