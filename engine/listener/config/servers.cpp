#include "engine/listener/config/servers.h"

#include <nlohmann/json.hpp>

namespace veyra::listener::config {
namespace {

// The writer fails only on values these records cannot hold; an empty text then stands in.
template <class R>
std::string Text(const R& r) {
  auto j = structure::Encode(r, "json");
  if (!j) return "";
  return j->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

std::string VlessServer::String() const { return Text(*this); }
std::string VmessServer::String() const { return Text(*this); }
std::string TrojanServer::String() const { return Text(*this); }
std::string ShadowsocksServer::String() const { return Text(*this); }
std::string TuicServer::String() const { return Text(*this); }
std::string Hysteria2Server::String() const { return Text(*this); }
std::string AnyTLSServer::String() const { return Text(*this); }

}  // namespace veyra::listener::config
