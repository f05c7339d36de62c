// The "snell" outbound: TCP through a Snell server in protocol versions 1 to 3, version 2 over
// pooled reusable connections, UDP inside the stream in version 3.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "engine/adapter/outbound/base.h"
#include "engine/adapter/outbound/shadowsocks.h"
#include "engine/transport/snell/pool.h"

namespace veyra::adapter::outbound {

struct SnellOption : BasicOption {
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string Psk;
  bool UDP = false;
  int Version = 0;
  std::optional<nlohmann::ordered_json> ObfsOpts;
};
VEYRA_RECORD(SnellOption, VEYRA_EMBED(BasicOption), VEYRA_FIELD(Name, R"(proxy:"name")"),
             VEYRA_FIELD(Server, R"(proxy:"server")"), VEYRA_FIELD(Port, R"(proxy:"port")"),
             VEYRA_FIELD(Psk, R"(proxy:"psk")"), VEYRA_FIELD(UDP, R"(proxy:"udp,omitempty")"),
             VEYRA_FIELD(Version, R"(proxy:"version,omitempty")"),
             VEYRA_FIELD(ObfsOpts, R"(proxy:"obfs-opts,omitempty")"))

class Snell final : public Base {
 public:
  // `poolClock`: the version-2 pool's clock (steady time when empty).
  Snell(BaseParams p, SnellOption option, simpleObfsOption obfs, int version,
        component::pool::Clock poolClock);

  // ProxyAdapter
  Task<Result<ConnPtr>> StreamConnContext(const context::Context& ctx, ConnPtr c,
                                          const MetadataPtr& m) override;
  // Version 2 without extra options lends a pooled connection (dialed with a background
  // context when none is idle); everything else dials a connection of its own.
  Task<Result<ConnPtr>> DialContext(const context::Context& ctx, const MetadataPtr& m,
                                    const DialOptions& opts) override;
  Task<Result<ConnPtr>> DialContextWithDialer(const context::Context& ctx, constant::Dialer& d,
                                              const MetadataPtr& m) override;
  Task<Result<PacketConnPtr>> ListenPacketContext(const context::Context& ctx, const MetadataPtr& m,
                                                  const DialOptions& opts) override;
  Task<Result<PacketConnPtr>> ListenPacketWithDialer(const context::Context& ctx,
                                                     constant::Dialer& d,
                                                     const MetadataPtr& m) override;
  constant::NetWork SupportWithDialer() const override { return constant::NetWork::ALLNet; }
  bool SupportUOT() const override { return true; }
  constant::ProxyInfo GetProxyInfo() const override;

  int Version() const { return version_; }
  bool Pooled() const { return pool_ != nullptr; }
  const simpleObfsOption& ObfsOption() const { return obfsOption_; }

 private:
  // The dial of a new pooled connection: no request header yet.
  Task<Result<std::unique_ptr<transport::snell::Snell>>> DialPooled(context::Context ctx);
  // The dialer for the server: `d`, or the proxy named by "dialer-proxy" over it.
  Result<std::shared_ptr<constant::Dialer>> ServerDialer(constant::Dialer& d) const;

  SnellOption option_;
  std::vector<std::byte> psk_;
  std::shared_ptr<transport::snell::Pool> pool_;
  simpleObfsOption obfsOption_;
  int version_;
};

// The Snell stack over a connected stream: (obfuscation,) the AEAD chunk stream with the
// version's cipher, the reply reader. `addr` is host:port; its port goes into the HTTP
// disguise's Host header.
Result<std::unique_ptr<transport::snell::Snell>> streamConn(constant::StreamPtr conn,
                                                            std::span<const std::byte> psk,
                                                            int version, const std::string& addr,
                                                            const simpleObfsOption& obfs);

Result<std::shared_ptr<Snell>> NewSnell(const SnellOption& option);
// The same with the version-2 pool on `poolClock`.
Result<std::shared_ptr<Snell>> NewSnellWithClock(const SnellOption& option,
                                                 component::pool::Clock poolClock);

}  // namespace veyra::adapter::outbound
