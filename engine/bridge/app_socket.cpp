/*
 * Connects to the application over loopback TCP or a Unix socket, depending on whether the
 * argument looks like a port, and finds the user id of the process at the other end. For a Unix
 * socket the kernel gives the id directly. For TCP it is looked up by port pair in the proc
 * tables, in the row that describes the peer's own socket.
 */
#include "engine/bridge/app_socket.h"

#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <charconv>
#include <fstream>
#include <sstream>
#include <vector>

namespace veyra::bridge {

namespace asio = boost::asio;

// A sign counts as port text, so "-1" is reported as an invalid port instead of being tried as a
// socket path. "80a" is a path.
bool IsPortText(std::string_view arg) {
  if (!arg.empty() && (arg[0] == '+' || arg[0] == '-')) arg.remove_prefix(1);
  if (arg.empty()) return false;
  for (char c : arg)
    if (c < '0' || c > '9') return false;
  return true;
}

Result<AppSocket> ConnectApp(const constant::Executor& ex, const std::string& arg) {
  AppSocket s(ex);
  boost::system::error_code ec;
  if (IsPortText(arg)) {
    unsigned port = 0;
    auto [end, err] = std::from_chars(arg.data(), arg.data() + arg.size(), port);
    // from_chars reads no sign into an unsigned number, so "+80" is refused here along with 65536
    // and values that overflow.
    if (err != std::errc() || end != arg.data() + arg.size() || port > 65535)
      return Unexpected("dial tcp: address 127.0.0.1:" + arg + ": invalid port");
    asio::ip::tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"),
                               static_cast<unsigned short>(port));
    s.connect(ep, ec);
    if (ec) return Unexpected("dial tcp 127.0.0.1:" + arg + ": " + ec.message());
    return s;
  }
  // The path needs room for its closing zero byte. Testing this first returns an error where the
  // endpoint's constructor would throw.
  if (arg.size() >= sizeof(sockaddr_un{}.sun_path))
    return Unexpected("dial unix " + arg + ": invalid argument");
  asio::local::stream_protocol::endpoint ep(arg);
  s.connect(ep, ec);
  if (ec) return Unexpected("dial unix " + arg + ": " + ec.message());
  return s;
}

std::optional<unsigned> UidInProcNet(std::string_view table, unsigned localPort,
                                     unsigned remotePort) {
  // Ports in the table are hexadecimal and follow the last colon: "0100007F:1F90" gives 8080.
  auto portOf = [](std::string_view addr) -> std::optional<unsigned> {
    auto colon = addr.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    unsigned v = 0;
    auto digits = addr.substr(colon + 1);
    auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), v, 16);
    if (err != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return v;
  };
  std::istringstream in{std::string(table)};
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::vector<std::string> f;
    // Eight fields are enough: index 1 is the local address, 2 the remote one and 7 the user id.
    // Shorter rows are skipped.
    for (std::string w; fields >> w && f.size() < 8;) f.push_back(w);
    if (f.size() < 8) continue;
    // An unreadable port is an empty optional, which equals no number, so such a row never
    // matches.
    if (portOf(f[1]) != localPort || portOf(f[2]) != remotePort) continue;
    unsigned uid = 0;
    auto [end, err] = std::from_chars(f[7].data(), f[7].data() + f[7].size(), uid);
    if (err == std::errc() && end == f[7].data() + f[7].size()) return uid;
  }
  return std::nullopt;
}

std::optional<unsigned> PeerUid(AppSocket& s) {
  if (s.local_endpoint().protocol().family() == AF_UNIX) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(s.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
      return std::nullopt;
    return cred.uid;
  }
  boost::system::error_code ec;
  auto local = s.local_endpoint(ec);
  auto remote = s.remote_endpoint(ec);
  if (ec) return std::nullopt;
  auto portOf = [](const AppSocket::endpoint_type& e) {
    // The port is stored in network byte order and has to be converted before it is compared with
    // the table.
    const auto* in = reinterpret_cast<const sockaddr_in*>(e.data());
    return static_cast<unsigned>(ntohs(in->sin_port));
  };
  // The second table matters because an IPv4 connection made through an IPv6 socket is listed
  // there.
  for (const char* file : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream f(file);
    std::stringstream ss;
    ss << f.rdbuf();
    // The ports are swapped on purpose: what is remote here is local in the peer's row. With our
    // port 5000 and the peer's 8080, the row sought has local 8080 and remote 5000.
    if (auto uid = UidInProcNet(ss.str(), portOf(remote), portOf(local))) return uid;
  }
  return std::nullopt;
}

}  // namespace veyra::bridge
