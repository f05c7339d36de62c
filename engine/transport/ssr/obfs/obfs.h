// ShadowsocksR obfuscation plug-ins: the outermost layer of a connection, next to the TCP
// socket, that makes the first bytes look like an HTTP request, a TLS 1.2 resumption or a
// random head. UDP never passes here.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/common/errors/error.h"
#include "engine/constant/conn.h"
#include "engine/transport/ssr/tools/source.h"

namespace veyra::transport::ssr::obfs {

// What the outbound hands every plug-in, once per configured proxy.
struct Base {
  std::string Host;
  int Port = 0;
  std::vector<std::byte> Key;  // the cipher key
  int IVSize = 0;              // 0 for the none cipher
  std::string Param;           // "obfs-param"
  tools::SourcePtr Rand = tools::DefaultSource();
};

class Obfs {
 public:
  virtual ~Obfs() = default;
  // Wraps the socket; the result owns it.
  virtual constant::StreamPtr StreamConn(constant::StreamPtr c) const = 0;
};
using ObfsPtr = std::shared_ptr<const Obfs>;

struct Picked {
  ObfsPtr obfs;
  int overhead = 0;
};

// Exact, case-sensitive name; "Obfs %s not supported" for an unknown one.
Result<Picked> PickObfs(std::string_view name, const Base& base);

// The size of the pooled buffer every parsed read goes through.
inline constexpr std::size_t kReadBufferSize = 20480;

}  // namespace veyra::transport::ssr::obfs
