/*
 * Decides whether an Authenticate command belongs to a known user of this very connection.
 * Authenticate looks up the password by UUID, ConnectionToken derives the expected token from the
 * exporter, and the two tokens are compared.
 */
#include "engine/transport/tuic/v5/server.h"

#include <cstring>

#include "engine/common/utils/uuid.h"
#include "engine/transport/tuic/v5/basic_server_impl.h"

namespace veyra::transport::tuic::v5 {

Task<Result<std::array<std::byte, 32>>> ConnectionToken(ServerConnection& c,
                                                       std::array<std::byte, 16> uuid,
                                                       std::string password) {
  const auto* pw = reinterpret_cast<const std::byte*>(password.data());
  auto out = co_await c.Export(uuid, {pw, password.size()}, 32);
  // The export is awaited beforehand because this callback cannot suspend; it hands back the
  // finished result, bytes or error, whatever it is asked.
  co_return GenToken([&](auto, auto, std::size_t) { return out; }, uuid, password);
}

Task<Result<std::optional<std::string>>> ServerCodec::Authenticate(const Option& o,
                                                                   ServerConnection& c,
                                                                   CommandHead head, Reader& r) {
  auto a = ReadAuthenticateWithHead(head, r);
  if (!a) co_return Unexpected(a.error());
  auto it = o.Users.find(a->uuid);
  // An unknown user and a wrong token give the same empty optional; errors are kept for failed
  // parsing or export.
  if (it == o.Users.end()) co_return std::optional<std::string>();
  auto token = co_await ConnectionToken(c, a->uuid, it->second);
  if (!token) co_return Unexpected(token.error());
  if (!TokenEqual(*token, a->token)) co_return std::optional<std::string>();
  std::array<std::uint8_t, 16> b;
  std::memcpy(b.data(), a->uuid.data(), 16);
  co_return std::optional<std::string>(utils::UUID(b).String());
}

template class BasicServerHandler<ServerCodec>;

}  // namespace veyra::transport::tuic::v5
