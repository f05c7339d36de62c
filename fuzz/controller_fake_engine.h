// The engine the controller fuzz targets talk to: a resolver and a local DNS server that answer
// every question with one address, so the DNS routes run whole without a network.
#pragma once

#include "engine/component/resolver/resolver.h"

namespace veyra::fuzzing {

namespace resolver = component::resolver;

inline dnsmsg::Msg FakeAnswer(const dnsmsg::Msg& q) {
  dnsmsg::Msg r;
  r.SetReplyTo(q);
  auto qs = q.Questions();
  if (!qs.empty() && qs[0].Qtype == dnsmsg::kTypeA)
    r.AddA(qs[0].Name, *netip::Addr::Parse("127.0.0.1"), 60);
  return r;
}

class FakeResolver final : public resolver::Resolver, public resolver::LocalServer {
 public:
  void ClearCache() override {}
  constant::Task<Result<dnsmsg::Msg>> ExchangeContext(context::Context, dnsmsg::Msg m) override {
    co_return FakeAnswer(m);
  }
  bool Invalid() const override { return true; }
  constant::Task<Result<resolver::Addrs>> LookupIP(context::Context, std::string) override {
    co_return resolver::Addrs{};
  }
  constant::Task<Result<resolver::Addrs>> LookupIPv4(context::Context, std::string) override {
    co_return resolver::Addrs{};
  }
  constant::Task<Result<resolver::Addrs>> LookupIPv6(context::Context, std::string) override {
    co_return resolver::Addrs{};
  }
  void ResetConnection() override {}
  constant::Task<Result<dnsmsg::Msg>> ServeMsg(context::Context, dnsmsg::Msg m) override {
    co_return FakeAnswer(m);
  }
};

inline void InstallFakeEngine() {
  static auto fake = std::make_shared<FakeResolver>();
  resolver::SetDefaultResolver(fake);
  resolver::SetDefaultLocalServer(fake);
}

}  // namespace veyra::fuzzing
