/*
 * Turns a configured plug-in name into an object that wraps sockets, together with the byte
 * overhead the caller must allow for. The names live in one table of factories, and each pick
 * builds a fresh plug-in from the given settings.
 */
#include "engine/transport/ssr/obfs/obfs.h"

#include <map>

#include "engine/common/errors/gofmt.h"
#include "engine/transport/ssr/obfs/http.h"
#include "engine/transport/ssr/obfs/random_head.h"
#include "engine/transport/ssr/obfs/tls12_ticket.h"

namespace veyra::transport::ssr::obfs {

namespace {

class Plain final : public Obfs {
 public:
  constant::StreamPtr StreamConn(constant::StreamPtr c) const override { return c; }
};

struct Entry {
  int overhead;
  ObfsPtr (*make)(const Base&);
};

// Built on first use and constant afterwards. The transparent comparator lets a string_view be
// looked up without making a string. Both TLS names build the same type, and their overhead of 5
// equals the length of one record head.
const std::map<std::string, Entry, std::less<>>& Registry() {
  static const std::map<std::string, Entry, std::less<>> r = {
      {"plain", {0, [](const Base&) -> ObfsPtr { return std::make_shared<Plain>(); }}},
      {"http_simple",
       {0, [](const Base& b) -> ObfsPtr { return std::make_shared<HttpObfs>(b, false); }}},
      {"http_post",
       {0, [](const Base& b) -> ObfsPtr { return std::make_shared<HttpObfs>(b, true); }}},
      {"random_head",
       {0, [](const Base& b) -> ObfsPtr { return std::make_shared<RandomHead>(b); }}},
      {"tls1.2_ticket_auth",
       {5, [](const Base& b) -> ObfsPtr { return std::make_shared<Tls12Ticket>(b); }}},
      {"tls1.2_ticket_fastauth",
       {5, [](const Base& b) -> ObfsPtr { return std::make_shared<Tls12Ticket>(b); }}},
  };
  return r;
}

}  // namespace

Result<Picked> PickObfs(std::string_view name, const Base& base) {
  auto it = Registry().find(name);
  if (it == Registry().end()) return Unexpected(Errorf("Obfs %s not supported", name));
  return Picked{it->second.make(base), it->second.overhead};
}

}  // namespace veyra::transport::ssr::obfs
