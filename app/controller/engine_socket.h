// The local socket the engine connects back to: "veyraSocket_<n>.sock" in a folder of its own
// (mode 0700, made fresh in $XDG_RUNTIME_DIR, else in the temporary folder), the socket itself
// mode 0600, so no other user can reach it or put a socket of their own in its place.
#pragma once

#include <sys/types.h>

#include <string>

#include "engine/common/errors/error.h"

namespace veyra::app::controller {

// The number in the socket's name, 0 to 9999, drawn once per process.
int CoreSocketNumber();

struct EngineSocket {
  std::string directory;  // the private folder
  std::string path;       // directory + "/veyraSocket_<n>.sock"
  int fd = -1;            // bound and listening, non-blocking, close-on-exec
};

// `base` overrides where the private folder is made (tests); otherwise $XDG_RUNTIME_DIR when it
// is a folder of ours and the path fits, else the temporary folder, else /tmp. The path must be
// shorter than the 108 bytes of a unix socket address.
Result<EngineSocket> BindEngineSocket(const std::string& base = {});
// Deletes the socket file and its folder; quiet when they are gone.
void RemoveEngineSocket(const EngineSocket& socket);

struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = 0;
};
// The process and user at the other end of a connected unix socket.
Result<PeerCredentials> PeerCredentialsOf(int fd);

}  // namespace veyra::app::controller
