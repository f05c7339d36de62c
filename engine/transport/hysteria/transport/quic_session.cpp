/*
 * Adapts the engine's QUIC session to the connection and stream interfaces of the Hysteria client,
 * and dials such sessions. DialSession turns the TLS settings into a handshaker factory and the
 * QUIC settings into a connection config, then gives both to quic::Dial with the packet
 * connection. The session that comes back is wrapped in a SessionConnection, and streams opened
 * from that are wrapped in SessionStream.
 */
#include "engine/transport/hysteria/transport/quic_session.h"

#include <algorithm>

#include "engine/component/quictls/tls.h"
#include "engine/component/ca/ca.h"

namespace veyra::transport::hysteria::transport {

SessionConnection::SessionConnection(std::shared_ptr<quic::Session> s) : s_(std::move(s)) {
  // The addresses are taken once, here; LocalAddr and RemoteAddr return these copies without
  // asking the session again. The peer address stands in when the state has no remote one.
  const auto st = s_->State();
  local_ = st.localAddr;
  remote_ = st.remoteAddr ? st.remoteAddr : s_->Peer();
}

Task<Result<std::unique_ptr<QuicStream>>> SessionConnection::OpenStream() {
  auto s = co_await s_->TryOpenStream();
  if (!s) co_return Unexpected(s.error());
  co_return std::unique_ptr<QuicStream>(std::make_unique<SessionStream>(std::move(*s)));
}

Task<Result<std::unique_ptr<QuicStream>>> SessionConnection::OpenStreamSync(
    constant::Deadline deadline) {
  auto s = co_await s_->OpenStream(deadline);
  if (!s) co_return Unexpected(s.error());
  co_return std::unique_ptr<QuicStream>(std::make_unique<SessionStream>(std::move(*s)));
}

Task<Result<void>> SessionConnection::SendDatagram(std::span<const std::byte> payload) {
  co_return co_await s_->SendDatagram(
      quic::ByteView(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
}

Task<Result<std::vector<std::byte>>> SessionConnection::ReceiveDatagram() {
  auto d = co_await s_->ReceiveDatagram();
  if (!d) co_return Unexpected(d.error());
  const auto* p = reinterpret_cast<const std::byte*>(d->data());
  // The session's buffer has another element type, so the bytes are copied into a vector the
  // caller owns.
  co_return std::vector<std::byte>(p, p + d->size());
}

quic::ConnectionConfig MakeConnectionConfig(const QUICConfig& q) {
  quic::ConnectionConfig c;
  c.isClient = true;
  // Zero means not set: the field then keeps the default of ConnectionConfig.
  if (q.InitialStreamReceiveWindow) c.streamWindow = q.InitialStreamReceiveWindow;
  if (q.MaxStreamReceiveWindow) c.maxStreamWindow = q.MaxStreamReceiveWindow;
  if (q.InitialConnectionReceiveWindow) c.connectionWindow = q.InitialConnectionReceiveWindow;
  if (q.MaxConnectionReceiveWindow) c.maxConnectionWindow = q.MaxConnectionReceiveWindow;
  // A maximum below the initial window is raised to it: initial 8 MiB with maximum 4 MiB gives 8
  // MiB for both. This must come before the send buffer is sized from the result.
  c.maxStreamWindow = std::max(c.maxStreamWindow, c.streamWindow);
  c.maxConnectionWindow = std::max(c.maxConnectionWindow, c.connectionWindow);
  // As much of a stream may wait unacknowledged as the peer is asked to take: the receive
  // window is what the settings size for the path's bandwidth-delay product.
  c.streamSendBuffer = c.maxStreamWindow;
  c.keepAlive = q.KeepAlivePeriod;
  c.disablePathMtuDiscovery = q.DisablePathMTUDiscovery;
  if (q.EnableDatagrams) c.maxDatagramFrameSize = 65535;
  return c;
}

Result<quic::HandshakerFactory> MakeClientTls(const TLSConfig& t) {
  component::quictls::ClientTlsConfig c;
  c.alpn = t.NextProtos;
  c.verify.serverName = t.ServerName;
  c.verify.insecureSkipVerify = t.InsecureSkipVerify;
  if (!t.Fingerprint.empty()) {
    auto fp = component::ca::ConvertFingerprint(t.Fingerprint);
    if (!fp) return Unexpected(fp.error());
    static const char* d = "0123456789abcdef";
    for (auto b : *fp) {
      // The pin is built as lowercase hex, high nibble first: byte 0xA5 adds "a5".
      c.verify.pin += d[b >> 4];
      c.verify.pin += d[b & 15];
    }
  }
  // With neither CA setting given, `roots` is left as ClientTlsConfig sets it up.
  if (!t.CustomCA.empty() || !t.CustomCAString.empty()) {
    auto roots = component::ca::GetTLSConfig(nullptr, "", t.CustomCA, t.CustomCAString);
    if (!roots) return Unexpected(roots.error());
    c.verify.roots = *roots;
  }
  return component::quictls::ClientTls(std::move(c));
}

Task<Result<ConnectionPtr>> DialSession(constant::PacketConnPtr pc, netip::AddrPort server,
                                        TLSConfig tls, QUICConfig quic, veyra::context::Context) {
  auto hs = MakeClientTls(tls);
  if (!hs) {
    // The packet connection has not been handed to quic::Dial yet, so this path has to close it
    // itself.
    pc->Close();
    co_return Unexpected(hs.error());
  }
  auto s = co_await quic::Dial(std::move(pc), constant::MakeUDPAddr(server),
                               MakeConnectionConfig(quic), *hs);
  if (!s) co_return Unexpected(s.error());
  co_return ConnectionPtr(std::make_shared<SessionConnection>(*s));
}

std::shared_ptr<ClientTransport> DefaultClientTransport() {
  return std::make_shared<ClientTransport>(
      [](constant::PacketConnPtr pc, netip::AddrPort server, const TLSConfig& tls,
         const QUICConfig& quic, veyra::context::Context ctx) -> Task<Result<ConnectionPtr>> {
        // DialSession takes the settings by value, so its coroutine holds its own copies and does
        // not depend on the references passed to this lambda.
        return DialSession(std::move(pc), server, tls, quic, std::move(ctx));
      });
}

}  // namespace veyra::transport::hysteria::transport
