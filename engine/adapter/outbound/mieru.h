// The "mieru" outbound: TCP through a mieru server, by a mieru client started at the first dial.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "engine/adapter/outbound/base.h"
#include "engine/common/net/async_mutex.h"
#include "engine/transport/mieru/client.h"

namespace veyra::adapter::outbound {

struct MieruOption : BasicOption {
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string PortRange;
  std::string Transport;
  std::string UserName;
  std::string Password;
  std::string Multiplexing;
};
VEYRA_RECORD(MieruOption, VEYRA_EMBED(BasicOption), VEYRA_FIELD(Name, R"(proxy:"name")"),
             VEYRA_FIELD(Server, R"(proxy:"server")"),
             VEYRA_FIELD(Port, R"(proxy:"port,omitempty")"),
             VEYRA_FIELD(PortRange, R"(proxy:"port-range,omitempty")"),
             VEYRA_FIELD(Transport, R"(proxy:"transport")"),
             VEYRA_FIELD(UserName, R"(proxy:"username")"),
             VEYRA_FIELD(Password, R"(proxy:"password")"),
             VEYRA_FIELD(Multiplexing, R"(proxy:"multiplexing,omitempty")"))

class Mieru final : public Base {
 public:
  Mieru(BaseParams p, MieruOption option, std::unique_ptr<transport::mieru::Client> client);
  // closeMieru: stops the client if it runs.
  ~Mieru() override;

  // The first dial starts the client with its options; they stay for every later dial until
  // the client stops.
  Task<Result<ConnPtr>> DialContext(const context::Context& ctx, const MetadataPtr& m,
                                    const DialOptions& opts) override;
  constant::ProxyInfo GetProxyInfo() const override;

  transport::mieru::Client& Client() { return *client_; }

 private:
  Task<Result<void>> ensureClientIsRunning(const context::Context& ctx, const DialOptions& opts);

  MieruOption option_;
  std::unique_ptr<transport::mieru::Client> client_;
  net::AsyncMutex mu_;  // over starting and stopping the client
};

Result<void> validateMieruOption(const MieruOption& option);
Result<transport::mieru::ClientConfig> buildMieruClientConfig(const MieruOption& option);
// "%d-%d" (a sign allowed, trailing text ignored).
Result<std::pair<int, int>> beginAndEndPortFromPortRange(const std::string& text);
transport::mieru::NetAddrSpec metadataToMieruNetAddrSpec(const constant::Metadata& m);

Result<std::shared_ptr<Mieru>> NewMieru(const MieruOption& option);

}  // namespace veyra::adapter::outbound
