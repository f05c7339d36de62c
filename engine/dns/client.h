// The plain upstream kinds: UDP, TCP and TLS servers, the system's servers, the servers an
// interface's DHCP offers, and the fixed-rcode answer.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

#include "engine/common/singleflight/signal.h"
#include "engine/dns/dialer.h"
#include "engine/dns/resolver.h"

namespace veyra::dns {

// UDP (net ""), TCP ("tcp") or TLS ("tcp-tls"); one connection per query. An answer must carry
// the query's id and, when it has a question, the query's question (case aside).
class client final : public dnsClient {
 public:
  client(std::string net, std::string host, std::string port, DialerPtr dialer);
  std::string Address() override;
  Task<Result<dnsmsg::Msg>> ExchangeContext(context::Context ctx, dnsmsg::Msg m) override;
  void ResetConnection() override {}

 private:
  std::string net_;
  std::string port_, host_;
  DialerPtr dialer_;
  std::once_flag addrOnce_;
  std::string addr_;
};

// "unsupported RCode type: %s" for a word outside the table.
Result<std::pair<int, std::string>> newRCodeClient(const std::string& word);

class rcodeClient final : public dnsClient {
 public:
  rcodeClient(int rcode, std::string addr) : rcode_(rcode), addr_(std::move(addr)) {}
  std::string Address() override { return addr_; }
  Task<Result<dnsmsg::Msg>> ExchangeContext(context::Context ctx, dnsmsg::Msg m) override;
  void ResetConnection() override {}

 private:
  int rcode_;
  std::string addr_;
};

// The resolver configuration's nameserver addresses, in canonical text form.
Result<std::vector<std::string>> dnsReadConfig(const std::string& path = "/etc/resolv.conf");
// The same over the text of such a file.
std::vector<std::string> ParseResolvConf(std::string_view text);

class systemClient final : public dnsClient {
 public:
  explicit systemClient(std::vector<ClientPtr> defaultNS = {},
                        std::string resolvConf = "/etc/resolv.conf");
  std::string Address() override;
  Task<Result<dnsmsg::Msg>> ExchangeContext(context::Context ctx, dnsmsg::Msg m) override;
  void ResetConnection() override {}

  // The servers in use now (refreshing the table when it is due).
  Result<std::vector<ClientPtr>> getDnsClients();
  // Table entries, in use or not, for tests.
  std::map<std::string, std::uint32_t> DisableTimes();

 private:
  struct systemDnsClient {
    std::uint32_t disableTimes = 0;
    ClientPtr c;
  };
  std::mutex mu_;
  std::map<std::string, systemDnsClient> dnsClients_;
  std::optional<std::chrono::system_clock::time_point> lastFlush_;
  std::vector<ClientPtr> defaultNS_;
  std::string resolvConf_;
};

// The discovery of DNS servers through DHCP on an interface (given by the layer that has it).
using DHCPResolveFunc = std::function<Task<Result<std::vector<netip::Addr>>>(
    context::Context ctx, std::string ifaceName)>;
void SetResolveDNSFromDHCP(DHCPResolveFunc f);

class dhcpClient final : public dnsClient, public std::enable_shared_from_this<dhcpClient> {
 public:
  explicit dhcpClient(std::string ifaceName) : ifaceName_(std::move(ifaceName)) {}
  std::string Address() override;
  Task<Result<dnsmsg::Msg>> ExchangeContext(context::Context ctx, dnsmsg::Msg m) override;
  void ResetConnection() override;

 private:
  Task<Result<std::vector<ClientPtr>>> resolve(context::Context ctx);
  std::pair<bool, Error> invalidate();
  static Task<void> discover(std::shared_ptr<dhcpClient> self,
                             std::shared_ptr<singleflight::Signal> done);

  std::string ifaceName_;
  std::mutex lock_;
  std::chrono::system_clock::time_point ifaceInvalidate_{}, dnsInvalidate_{};
  std::optional<netip::Prefix> ifaceAddr_;
  std::shared_ptr<singleflight::Signal> done_;
  std::optional<std::vector<ClientPtr>> clients_;
  Error err_;
};

// Adds or (with override) rewrites the query's EDNS client-subnet option; false when an
// option was there and override is off.
bool setEdns0Subnet(dnsmsg::Msg& m, const netip::Prefix& prefix, bool override);

}  // namespace veyra::dns
