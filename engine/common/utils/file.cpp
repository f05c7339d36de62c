/*
 * Reads a whole file into memory through a descriptor and wraps a system failure with the step and
 * path.
 */
#include "engine/common/utils/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "engine/common/errors/gofmt.h"

namespace veyra::utils {

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return Unexpected(Errorf("open %s: %w", path,
                             Error::FromCode(std::error_code(errno, std::system_category()))));
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal can interrupt a read before data arrives; the same read is repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The error is built before close, which may overwrite errno.
      auto err = Error::FromCode(std::error_code(errno, std::system_category()));
      ::close(fd);
      return Unexpected(Errorf("read %s: %w", path, err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace veyra::utils
