/*
 * Finds the TCP socket beneath a stack of stream layers and switches it to fixed-rate congestion
 * control. The controller is selected first, since the rate and gain are parameters of that
 * controller.
 */
#include "engine/transport/multiplex/brutal.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "engine/log/log.h"

namespace veyra::transport::multiplex {

int SocketUnder(constant::Stream& s) {
  for (constant::Stream* p = &s; p; p = p->Upstream())
    if (int fd = p->NativeHandle(); fd >= 0) return fd;
  return -1;
}

bool SetBrutal(int fd, std::uint64_t rate) {
  static constexpr char kName[] = "brutal";
  if (setsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, kName, sizeof kName - 1) != 0) {
    log::Warnln("mux: TCP brutal is not available (%s), the default congestion control stays",
                std::string(std::strerror(errno)));
    return false;
  }
  // Packed to 12 bytes, the rate directly followed by the gain; ordinary alignment would typically
  // pad it to 16 and change the size passed on.
  struct __attribute__((packed)) {
    std::uint64_t rate;
    std::uint32_t gain;
  } params{rate, kBrutalGain};
  if (setsockopt(fd, IPPROTO_TCP, kTcpBrutalParams, &params, sizeof params) != 0) {
    log::Warnln("mux: TCP brutal parameters refused (%s)", std::string(std::strerror(errno)));
    return false;
  }
  return true;
}

}  // namespace veyra::transport::multiplex
