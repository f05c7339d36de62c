/*
 * Looks at the first byte of a connection without consuming it and passes the connection on to the
 * SOCKS4, SOCKS5 or HTTP handler. The listener itself comes from the HTTP package, which is given
 * HandleConn as its connection handler and DEFAULT-MIXED as its default name.
 */
#include "engine/listener/mixed/mixed.h"

#include "engine/common/net/buffered_conn.h"
#include "engine/listener/http/server.h"
#include "engine/listener/socks/socks.h"

namespace veyra::listener::mixed {

constant::Task<void> HandleConn(constant::StreamPtr conn, constant::Tunnel* tunnel,
                                auth::AuthStorePtr store, in::Additions additions) {
  auto bc = net::NewBufferedConn(std::move(conn));
  // The byte stays buffered, so the chosen handler parses the stream from its start. A client that
  // leaves without sending anything ends here.
  auto head = co_await bc->Peek(1);
  if (!head) {
    bc->Close();
    co_return;
  }
  switch (std::to_integer<int>((*head)[0])) {
    case 4:
      co_await socks::HandleSocks4(std::move(bc), tunnel, std::move(store), std::move(additions));
      break;
    case 5:
      co_await socks::HandleSocks5(std::move(bc), tunnel, std::move(store), std::move(additions));
      break;
    default:
      co_await http::HandleConn(std::move(bc), tunnel, std::move(store), std::move(additions));
  }
}

Result<std::unique_ptr<Listener>> NewWithConfig(const auth::AuthServer& cfg,
                                                constant::Tunnel* tunnel, in::Additions additions) {
  return http::NewLocalListener(cfg, tunnel, std::move(additions), "DEFAULT-MIXED", HandleConn);
}

Result<std::unique_ptr<Listener>> New(const std::string& addr, constant::Tunnel* tunnel,
                                      in::Additions additions) {
  return NewWithConfig(http::GlobalAuthServer(addr), tunnel, std::move(additions));
}

}  // namespace veyra::listener::mixed
