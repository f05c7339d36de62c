// TCP through an SSH server: one shared SSH connection per outbound, one "direct-tcpip" channel
// per connection.
#pragma once

#include <random>

#include "engine/adapter/outbound/base.h"
#include "engine/transport/ssh/ssh.h"

namespace veyra::adapter::outbound {

// Declares the SSH outbound and its options. NewSsh converts an SshOption into a checked
// ClientConfig and creates the shared Ssh object. Its DialContext gets the SSH client from Connect
// and opens a channel on it, while Watch clears a client that has ended. Both work on the Shared
// state.
struct SshOption : BasicOption {
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string UserName;
  std::string Password;
  std::string PrivateKey;
  std::string PrivateKeyPassphrase;
  std::vector<std::string> HostKey;
  std::vector<std::string> HostKeyAlgorithms;
};
VEYRA_RECORD(SshOption, VEYRA_EMBED(BasicOption), VEYRA_FIELD(Name, R"(proxy:"name")"),
             VEYRA_FIELD(Server, R"(proxy:"server")"), VEYRA_FIELD(Port, R"(proxy:"port")"),
             VEYRA_FIELD(UserName, R"(proxy:"username")"),
             VEYRA_FIELD(Password, R"(proxy:"password,omitempty")"),
             VEYRA_FIELD(PrivateKey, R"(proxy:"private-key,omitempty")"),
             VEYRA_FIELD(PrivateKeyPassphrase, R"(proxy:"private-key-passphrase,omitempty")"),
             VEYRA_FIELD(HostKey, R"(proxy:"host-key,omitempty")"),
             VEYRA_FIELD(HostKeyAlgorithms, R"(proxy:"host-key-algorithms,omitempty")"))

// The client version text: "SSH-2.0-OpenSSH_" and 8.0–8.8 or 7.0–7.9, the families equally likely.
std::string DrawSshClientVersion(std::mt19937_64& rng);

// Create it through a shared_ptr, as NewSsh does: an open channel takes a reference from
// weak_from_this, which is empty otherwise.
class Ssh final : public Base, public std::enable_shared_from_this<Ssh> {
 public:
  Ssh(BaseParams p, SshOption option, transport::ssh::ClientConfig cfg);
  // Closes the current SSH connection, if there is one.
  ~Ssh() override;

  Task<Result<ConnPtr>> DialContext(const context::Context& ctx, const MetadataPtr& m,
                                    const DialOptions& opts) override;
  constant::ProxyInfo GetProxyInfo() const override;
  const std::string& ClientVersion() const { return cfg_.Banner; }

 private:
  struct Shared;
  Task<Result<std::shared_ptr<transport::ssh::Client>>> Connect(context::Context ctx,
                                                                constant::Dialer& d);
  // Static, so that the running task does not depend on the Ssh object, which may be destroyed
  // first.
  static Task<void> Watch(std::shared_ptr<transport::ssh::Client> c, std::weak_ptr<Shared> weak);
  SshOption option_;
  transport::ssh::ClientConfig cfg_;
  // A separate allocation, so a Connect or Watch still running can hold it independently of this
  // object.
  std::shared_ptr<Shared> shared_;
};

Result<std::shared_ptr<Ssh>> NewSsh(const SshOption& option);

}  // namespace veyra::adapter::outbound
