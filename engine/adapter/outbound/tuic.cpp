#include "engine/adapter/outbound/tuic.h"

#include <cstring>

#include "engine/common/errors/gofmt.h"
#include "engine/common/netip/netip.h"
#include "engine/common/utils/uuid.h"
#include "engine/log/log.h"
#include "engine/transport/tuic/v4/protocol.h"

namespace veyra::adapter::outbound {

namespace tuic = transport::tuic;

Result<TuicSettings> TuicSettingsOf(const TuicOption& o) {
  TuicSettings s;
  s.Version = o.Token.empty() ? 5 : 4;
  s.ServerName = o.SNI.empty() ? o.Server : o.SNI;
  s.VerifyChain = !o.SkipCertVerify;
  s.ALPN = o.ALPN ? *o.ALPN : std::vector<std::string>{"h3"};

  s.RequestTimeout = std::chrono::milliseconds(o.RequestTimeout == 0 ? 8000 : o.RequestTimeout);
  s.KeepAlive = std::chrono::milliseconds(o.HeartbeatInterval <= 0 ? 10000 : o.HeartbeatInterval);
  s.RelayMode = o.UdpRelayMode == "quic" ? tuic::common::UdpRelayMode::kQuic
                                         : tuic::common::UdpRelayMode::kNative;
  const std::int64_t openStreams = o.MaxOpenStreams == 0 ? 100 : o.MaxOpenStreams;
  s.CWND = o.CWND == 0 ? 32 : o.CWND;

  // The frame limit wins when both sizes are given; the overhead is the version-4 one for both
  // versions, as the two differ by the fragment fields only.
  const std::int64_t overhead = std::int64_t(tuic::PacketOverheadV4());
  std::int64_t relay = o.MaxUdpRelayPacketSize == 0 ? 1252 : o.MaxUdpRelayPacketSize;
  std::int64_t frame = o.MaxDatagramFrameSize == 0 ? overhead + relay : o.MaxDatagramFrameSize;
  if (frame > 1400) frame = 1400;
  relay = frame - overhead;
  s.MaxDatagramFrameSize = frame;
  s.MaxUdpRelayPacketSize = relay;

  s.IncomingStreams = openStreams + (openStreams + 9) / 10;
  s.StreamWindow = o.ReceiveWindowConn == 0 ? 1572864 : std::uint64_t(o.ReceiveWindowConn);
  s.StreamWindowMax = o.ReceiveWindowConn == 0 ? 15728640 : std::uint64_t(o.ReceiveWindowConn);
  s.ConnWindow = o.ReceiveWindow == 0 ? 6710886 : std::uint64_t(o.ReceiveWindow);
  s.ConnWindowMax = o.ReceiveWindow == 0 ? 67108864 : std::uint64_t(o.ReceiveWindow);

  s.Addr = netip::JoinHostPort(o.Ip.empty() ? o.Server : o.Ip, std::to_string(o.Port));
  if (o.DisableSni) {
    // No name and no chain check; a pinned fingerprint is still verified.
    s.ServerName.clear();
    s.VerifyChain = false;
  }
  s.UDPOverStreamVersion = o.UDPOverStreamVersion == 0 ? 1 : o.UDPOverStreamVersion;
  if (s.UDPOverStreamVersion != 1 && s.UDPOverStreamVersion != 2)
    return Unexpected(Error::New(Sprintf("tuic %s unknown udp over stream protocol version: %d",
                                         s.Addr, o.UDPOverStreamVersion)));

  s.ClientStreams = openStreams == 100 ? 90 : openStreams;
  if (s.ClientStreams <= 0) s.ClientStreams = 1;

  if (s.Version == 4) {
    s.Token = tuic::v4::GenTKN(o.Token);
  } else {
    if (s.MaxUdpRelayPacketSize > std::int64_t(tuic::kMaxFragmentSizeV5))
      s.MaxUdpRelayPacketSize = std::int64_t(tuic::kMaxFragmentSizeV5);
    if (auto u = utils::UUID::Parse(o.UUID)) {
      const auto b = u->Bytes();
      std::memcpy(s.UUID.data(), b.data(), 16);
    } else if (!o.UUID.empty()) {
      log::Warnln("[TUIC] %s: uuid %s is not a UUID, the zero UUID is used", o.Name, o.UUID);
    }
  }
  return s;
}

}  // namespace veyra::adapter::outbound
