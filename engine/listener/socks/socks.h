// The SOCKS inbound: SOCKS4/4a and SOCKS5 streams on the local proxy listener, and SOCKS5 UDP
// datagrams on a socket of their own, admitted only for open UDP associations.
#pragma once

#include <memory>
#include <string>

#include "engine/common/net/udp_conn.h"
#include "engine/listener/http/listener.h"

namespace veyra::listener::socks {

using constant::Task;
namespace in = adapter::inbound;
using http::Listener;

// Each serves one connection whose first byte is still unread, and owns it.
Task<void> HandleSocks(constant::StreamPtr conn, constant::Tunnel* tunnel, auth::AuthStorePtr store,
                       in::Additions additions);
Task<void> HandleSocks4(constant::StreamPtr conn, constant::Tunnel* tunnel,
                        auth::AuthStorePtr store, in::Additions additions);
Task<void> HandleSocks5(constant::StreamPtr conn, constant::Tunnel* tunnel,
                        auth::AuthStorePtr store, in::Additions additions);

Result<std::unique_ptr<Listener>> NewWithConfig(const auth::AuthServer& cfg,
                                                constant::Tunnel* tunnel, in::Additions additions);
Result<std::unique_ptr<Listener>> New(const std::string& addr, constant::Tunnel* tunnel,
                                      in::Additions additions);

class UDPListener {
 public:
  struct State;
  explicit UDPListener(std::shared_ptr<State> s);
  ~UDPListener();  // closes
  UDPListener(const UDPListener&) = delete;
  UDPListener& operator=(const UDPListener&) = delete;
  std::string Address() const;
  const std::string& RawAddress() const;
  Result<void> Close();

 private:
  std::shared_ptr<State> s_;
};

Result<std::unique_ptr<UDPListener>> NewUDP(const std::string& addr, constant::Tunnel* tunnel,
                                            in::Additions additions);

// The association table: (local port of the control connection, client IP), counted.
void AddAssociation(std::uint16_t port, const netip::Addr& ip);
void ReleaseAssociation(std::uint16_t port, const netip::Addr& ip);
bool HasAssociation(std::uint16_t port, const netip::Addr& ip);

}  // namespace veyra::listener::socks
