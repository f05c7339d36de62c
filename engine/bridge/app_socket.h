// The connection back to the app: a TCP port on 127.0.0.1 or a unix socket path, owned by the
// user the engine runs as.
#pragma once

#include <boost/asio/generic/stream_protocol.hpp>
#include <optional>
#include <string>

#include "engine/common/errors/error.h"
#include "engine/constant/conn.h"

namespace veyra::bridge {

using AppSocket = boost::asio::generic::stream_protocol::socket;

// True for an optional sign followed by decimal digits.
bool IsPortText(std::string_view arg);

// Connects once, with no retry: "127.0.0.1:<arg>" for a port text, else the unix socket path.
Result<AppSocket> ConnectApp(const constant::Executor& ex, const std::string& arg);

// The uid of the process on the other end: SO_PEERCRED for a unix socket, the peer's row of
// /proc/net/tcp(6) for TCP. nullopt when it cannot be found.
std::optional<unsigned> PeerUid(AppSocket& s);

// Finds the uid of the row whose local port is `localPort` and remote port `remotePort` in a
// /proc/net/tcp(6) text.
std::optional<unsigned> UidInProcNet(std::string_view table, unsigned localPort,
                                     unsigned remotePort);

}  // namespace veyra::bridge
