#include "engine/listener/tuic/tuic.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cstring>

#include "engine/common/utils/uuid.h"
#include "engine/log/log.h"
#include "engine/transport/tuic/pool/pool.h"

namespace veyra::listener::tuic {

namespace {

using constant::Task;

constexpr std::int64_t kMaxFrame = 1400;

}  // namespace

Result<Settings> SettingsOf(const config::TuicServer& cfg) {
  if (cfg.Token.empty() && cfg.Users.empty())
    return Unexpected(Error::New("tuic: no users or tokens configured"));
  Settings s;
  for (const auto& t : cfg.Token) s.Tokens.push_back(tt::v4::GenTKN(t));
  for (const auto& [key, password] : cfg.Users) {
    std::array<std::byte, 16> id{};
    if (auto u = utils::UUID::Parse(key))
      std::memcpy(id.data(), u->Bytes().data(), 16);
    else
      log::Warnln("[TUIC] users key %s is not a UUID, the zero UUID is used", key);
    s.Users[id] = password;
  }
  const std::int64_t overhead = std::int64_t(s.Tokens.empty() ? tt::PacketOverheadV5()
                                                               : tt::PacketOverheadV4());
  const std::int64_t relay = cfg.MaxUdpRelayPacketSize == 0 ? 1500 : cfg.MaxUdpRelayPacketSize;
  s.MaxDatagramFrameSize = std::min(relay + overhead, kMaxFrame);
  s.MaxUdpRelayPacketSize = s.MaxDatagramFrameSize - overhead;
  s.CWND = cfg.CWND == 0 ? 32 : cfg.CWND;
  s.ALPN = cfg.ALPN.empty() ? std::vector<std::string>{"h3"} : cfg.ALPN;
  s.CongestionController = cfg.CongestionController;
  s.AuthenticationTimeout = std::chrono::milliseconds(cfg.AuthenticationTimeout);
  s.MaxIdleTime = std::chrono::milliseconds(cfg.MaxIdleTime);
  return s;
}

ServerOptions MakeServerOptions(const Settings& s, std::shared_ptr<handoff::ListenerHandler> handler,
                                constant::Tunnel* tunnel, in::Additions additions) {
  auto shared = std::make_shared<const in::Additions>(std::move(additions));
  auto tcp = [handler](constant::StreamPtr c, transport::socks5::Addr target,
                       std::string user) -> Task<Result<void>> {
    in::Additions extra;
    if (!user.empty()) extra.push_back(in::WithInUser(std::move(user)));
    std::vector<std::byte> t(target.Bytes().begin(), target.Bytes().end());
    auto ex = c->GetExecutor();
    boost::asio::co_spawn(ex, handler->HandleSocket(std::move(t), std::move(c), std::move(extra)),
                          boost::asio::detached);
    co_return Result<void>();
  };
  auto udp = [tunnel, shared](transport::socks5::Addr target, constant::UDPPacketPtr p,
                              std::string user) -> Task<Result<void>> {
    in::Additions adds = *shared;
    if (!user.empty()) adds.push_back(in::WithInUser(std::move(user)));
    constant::Addr inAddr;
    if (auto* ia = dynamic_cast<constant::UDPPacketInAddr*>(p.get())) inAddr = ia->InAddr();
    auto md = in::NewPacket(target.Bytes(), p->LocalAddr(), inAddr, constant::Type::TUIC, adds);
    tunnel->HandleUDPPacket(std::move(p), std::move(md));
    co_return Result<void>();
  };
  ServerOptions out;
  if (!s.Tokens.empty()) {
    auto o = std::make_shared<tt::v4::ServerOption>();
    o->HandleTcpFn = tcp;
    o->HandleUdpFn = udp;
    o->Tokens = s.Tokens;
    o->MaxUdpRelayPacketSize = s.MaxUdpRelayPacketSize;
    out.V4 = std::move(o);
  }
  if (!s.Users.empty()) {
    auto o = std::make_shared<tt::v5::ServerOption>();
    o->HandleTcpFn = tcp;
    o->HandleUdpFn = udp;
    o->Users = s.Users;
    o->MaxUdpRelayPacketSize = s.MaxUdpRelayPacketSize;
    out.V5 = std::move(o);
  }
  return out;
}

}  // namespace veyra::listener::tuic
