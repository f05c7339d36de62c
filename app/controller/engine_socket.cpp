/*
 * Binding tries candidate folders in turn and returns the first listening socket it can make in a
 * fresh private folder. A failed attempt removes what it made and keeps its error, so the caller
 * gets the last reason when no candidate works. On success the caller owns the descriptor and the
 * files; RemoveEngineSocket deletes the files but does not close the descriptor.
 */
#include "app/controller/engine_socket.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

namespace veyra::app::controller {
namespace {

// One byte is kept for the terminating zero, which leaves 107 characters of the 108.
constexpr std::size_t kMaxPath = sizeof(sockaddr_un::sun_path) - 1;

// Reads errno, so it must run before any cleanup call that could change it.
Error SysError(std::string_view what) {
  return Error::New(fmt::format("{}: {}", what, std::strerror(errno)));
}

bool IsOurPrivateFolder(const std::string& dir) {
  struct stat st {};
  return !dir.empty() && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
         st.st_uid == ::geteuid();
}

std::vector<std::string> Bases(const std::string& base) {
  // An explicit base is the sole candidate, with no fallback to the others.
  if (!base.empty()) return {base};
  std::vector<std::string> out;
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg && IsOurPrivateFolder(xdg))
    out.emplace_back(xdg);
  const char* tmp = std::getenv("TMPDIR");
  if (tmp && *tmp) out.emplace_back(tmp);
  out.emplace_back("/tmp");
  return out;
}

}  // namespace

int CoreSocketNumber() {
  // The static keeps the number for the whole process; separate binds differ by their folder.
  static const int number = [] {
    std::random_device rd;
    return std::uniform_int_distribution<int>(0, 9999)(rd);
  }();
  return number;
}

Result<EngineSocket> BindEngineSocket(const std::string& base) {
  const std::string name = fmt::format("/veyraSocket_{}.sock", CoreSocketNumber());
  Error last = Error::New("no folder for the engine socket");
  for (const std::string& b : Bases(base)) {
    std::string templ = b;
    while (templ.size() > 1 && templ.back() == '/') templ.pop_back();
    // For /tmp and number 42 this gives 17 characters plus 20 for the name, 37 in all.
    templ += "/veyra-XXXXXX";
    // The longest name is fixed, so a base that is too long is skipped before anything is made.
    if (templ.size() + name.size() > kMaxPath) {
      last = Error::New(fmt::format("engine socket path under {} is too long", b));
      continue;
    }
    // mkdtemp overwrites the six X in place, so it needs a writable buffer that ends in zero.
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data())) {  // mkdtemp makes the folder with mode 0700
      last = SysError(fmt::format("engine socket folder in {}", b));
      continue;
    }
    EngineSocket s;
    s.directory = buf.data();
    s.path = s.directory + name;

    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      last = SysError("engine socket");
      ::rmdir(s.directory.c_str());
      continue;
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The extra byte copies the terminating zero; the length check above guarantees that it fits.
    std::memcpy(addr.sun_path, s.path.c_str(), s.path.size() + 1);
    // The folder is ours alone, so setting the mode between bind and listen leaves no window in
    // which another user could connect.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::chmod(s.path.c_str(), 0600) != 0 || ::listen(fd, 16) != 0) {
      last = SysError(fmt::format("engine socket {}", s.path));
      ::close(fd);
      ::unlink(s.path.c_str());
      ::rmdir(s.directory.c_str());
      continue;
    }
    s.fd = fd;
    return s;
  }
  return Unexpected(last);
}

void RemoveEngineSocket(const EngineSocket& socket) {
  // The socket file goes first, because rmdir removes only an empty folder.
  if (!socket.path.empty()) ::unlink(socket.path.c_str());
  if (!socket.directory.empty()) ::rmdir(socket.directory.c_str());
}

Result<PeerCredentials> PeerCredentialsOf(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
    return Unexpected(SysError("engine peer credentials"));
  return PeerCredentials{cred.pid, cred.uid};
}

}  // namespace veyra::app::controller
