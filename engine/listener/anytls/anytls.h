// The AnyTLS server: TLS with one certificate, the authentication head of the first read, then
// one server session per connection whose streams go to the shared hand-off with the user's name.
#pragma once

#include <array>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "engine/adapter/inbound/inbound.h"
#include "engine/constant/listener.h"
#include "engine/constant/tunnel.h"
#include "engine/listener/config/servers.h"

namespace veyra::listener::anytls {

namespace in = adapter::inbound;

using ServerPtr = std::unique_ptr<constant::MultiAddrListener>;
using Digest = std::array<std::byte, 32>;
// SHA-256 of a password → a user's name; equal passwords share one entry.
using UserTable = std::map<Digest, std::string>;

UserTable UsersOf(const std::map<std::string, std::string>& users);

// The authentication head at the start of `first` (the connection's first read): the user its
// digest names and the head's size. None for an unknown digest or a head longer than `first`.
// Digests are compared in constant time.
struct Head {
  std::string User;
  std::size_t Size = 0;
};
std::optional<Head> ReadHead(std::span<const std::byte> first, const UserTable& users);

// Without additions, inbound name "DEFAULT-ANYTLS". The certificate pair goes to the loader
// always: neither key gives a self-signed pair (with a warning), one alone fails the start.
// A padding scheme that does not parse fails with "incorrect padding scheme format".
Result<ServerPtr> New(const config::AnyTLSServer& cfg, constant::Tunnel* tunnel,
                      in::Additions additions);

}  // namespace veyra::listener::anytls
