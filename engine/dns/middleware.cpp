/*
 * Builds the chain of handlers a DNS query passes: static hosts, fake addresses, address-to-name
 * recording, and last the resolver. A middleware either answers the query itself or awaits the
 * next handler, and may then alter or record the result. NewHandler picks the links by mode and
 * compose nests them. The handlers read the first question without checking, so queries should
 * enter through handlerWithContext, which rejects those without one.
 */
#include "engine/dns/middleware.h"

#include "engine/common/errors/gofmt.h"
#include "engine/component/resolver/host.h"
#include "engine/log/log.h"

namespace veyra::dns {

using component::resolver::Hosts;
using dnsmsg::Msg;

namespace {

constexpr std::uint32_t kHostsTTL = 10;

std::string TrimDots(std::string_view name) {
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return std::string(name);
}

// An answer of our own made from a copy of the query. The query's AD bit only says the client
// understands it; echoed, it would vouch for data nobody validated.
void MakeAnswer(Msg& msg, const Msg& r) {
  msg.SetReplyTo(r);
  msg.SetAuthenticatedData(false);
  msg.SetRcode(dnsmsg::kRcodeSuccess);
  msg.SetAuthoritative(true);
  msg.SetRecursionAvailable(true);
}

// `hosts`, `mapping` and `next` are taken by value so the coroutine owns them across its waits;
// `ctx` and `r` are references and must outlive the task.
Task<Result<Msg>> HostsHandle(std::shared_ptr<const Hosts> hosts, std::shared_ptr<Mapping> mapping,
                              handler next, context::DNSContext& ctx, const Msg& r) {
  auto qs = r.Questions();
  const auto& q = qs[0];
  if (!isIPRequest(q)) co_return co_await next(ctx, r);
  std::string host = TrimDots(q.Name);
  bool wantDomain = q.Qtype != dnsmsg::kTypeA && q.Qtype != dnsmsg::kTypeAAAA;
  auto [value, found] = hosts->Search(host, wantDomain);
  if (found) {
    // An entry without an address of the wanted family still gives a success answer, just without
    // records: an A query for a host with only IPv6 addresses is not passed on.
    Msg msg = r;
    if (q.Qtype == dnsmsg::kTypeA) {
      for (const auto& ip : value.IPs) {
        if (!ip.Is4()) continue;
        msg.AddA(q.Name, ip, kHostsTTL);
        if (mapping) PutMapping(*mapping, ip, host, kHostsTTL);
      }
    } else if (q.Qtype == dnsmsg::kTypeAAAA) {
      for (const auto& ip : value.IPs) {
        msg.AddAAAA(q.Name, ip, kHostsTTL);
        if (mapping) PutMapping(*mapping, ip, host, kHostsTTL);
      }
    } else if (q.Qtype == dnsmsg::kTypeCNAME) {
      msg.PrependCNAME(q.Name, value.Domain + ".", kHostsTTL);
    }
    ctx.SetType(context::kDNSTypeHost);
    MakeAnswer(msg, r);
    co_return msg;
  }
  if (value.IsDomain && !value.Domain.empty()) {
    // The chain ended on a name without an entry of its own: ask for that name and answer
    // under the question as asked.
    Msg forward = r;
    forward.SetQuestionName(value.Domain + ".");
    auto res = co_await next(ctx, forward);
    if (res) {
      // Restores the asked id and question, then leads with the CNAME: a query for a.test pointing
      // to b.test gets "a.test CNAME b.test" followed by b.test's records.
      res->SetId(r.Id());
      res->SetQuestions(r);
      res->PrependCNAME(q.Name, value.Domain + ".", kHostsTTL);
    }
    co_return res;
  }
  co_return co_await next(ctx, r);
}

Task<Result<Msg>> FakeIPHandle(std::shared_ptr<component::fakeip::Pool> pool, handler next,
                               context::DNSContext& ctx, const Msg& r) {
  auto qs = r.Questions();
  const auto& q = qs[0];
  std::string host = TrimDots(q.Name);
  if (pool->ShouldSkipped(host)) co_return co_await next(ctx, r);
  switch (q.Qtype) {
    case dnsmsg::kTypeA: {
      Msg msg = r;  // the additional section goes along
      // The fake address goes out with a TTL of 1 second, so clients do not hold on to it for
      // long.
      msg.AddA(q.Name, pool->Lookup(host), 1);
      ctx.SetType(context::kDNSTypeFakeIP);
      setMsgTTL(msg, 1);
      MakeAnswer(msg, r);
      co_return msg;
    }
    // Answered empty rather than passed on, because a real IPv6 address, or the address hints an
    // SVCB or HTTPS record can carry, would let the client connect past the fake address.
    case dnsmsg::kTypeAAAA:
    case dnsmsg::kTypeSVCB:
    case dnsmsg::kTypeHTTPS:
      co_return handleMsgWithEmptyAnswer(r);
    default:
      co_return co_await next(ctx, r);
  }
}

Task<Result<Msg>> MappingHandle(std::shared_ptr<Mapping> mapping, handler next,
                                context::DNSContext& ctx, const Msg& r) {
  auto qs = r.Questions();
  const auto& q = qs[0];
  if (!isIPRequest(q)) co_return co_await next(ctx, r);
  auto res = co_await next(ctx, r);
  if (!res) co_return res;
  std::string host = TrimDots(q.Name);
  // Addresses are recorded under the name that was asked, not the record's owner, so those at the
  // end of a CNAME chain lead back to the original question.
  for (const auto& rec : res->Records(dnsmsg::Section::Answer))
    if ((rec.Type == dnsmsg::kTypeA || rec.Type == dnsmsg::kTypeAAAA) && rec.IP.IsValid())
      PutMapping(*mapping, rec.IP, host, rec.TTL);
  co_return res;
}

Task<Result<Msg>> ResolverHandle(std::shared_ptr<Resolver> resolver, context::DNSContext& ctx,
                                 const Msg& r) {
  ctx.SetType(context::kDNSTypeRaw);
  auto qs = r.Questions();
  const auto& q = qs[0];
  if (q.Qtype == dnsmsg::kTypeAAAA && !resolver->IPv6()) co_return handleMsgWithEmptyAnswer(r);
  auto res = co_await resolver->ExchangeContext(ctx.Ctx(), r);
  if (!res) {
    log::Debugln("[DNS Server] Exchange %s failed: %v", q.String(), res.error().Message());
    co_return res;
  }
  // Saved before SetReplyTo and put back after it, so that an NXDOMAIN from upstream reaches the
  // client unchanged.
  int rcode = res->Rcode();
  res->SetReplyTo(r);
  res->SetRcode(rcode);
  res->SetAuthoritative(true);
  co_return res;
}

middleware withHosts(std::shared_ptr<const Hosts> hosts, std::shared_ptr<Mapping> mapping) {
  return [hosts, mapping](handler next) -> handler {
    // This lambda is no coroutine: it copies its captures into HostsHandle's parameters, so the
    // running task does not depend on the lambda staying alive.
    return [hosts, mapping, next](context::DNSContext& ctx, const Msg& r) {
      return HostsHandle(hosts, mapping, next, ctx, r);
    };
  };
}

middleware withFakeIP(std::shared_ptr<component::fakeip::Pool> pool) {
  return [pool](handler next) -> handler {
    return [pool, next](context::DNSContext& ctx, const Msg& r) {
      return FakeIPHandle(pool, next, ctx, r);
    };
  };
}

middleware withMapping(std::shared_ptr<Mapping> mapping) {
  return [mapping](handler next) -> handler {
    return [mapping, next](context::DNSContext& ctx, const Msg& r) {
      return MappingHandle(mapping, next, ctx, r);
    };
  };
}

handler withResolver(std::shared_ptr<Resolver> resolver) {
  return [resolver](context::DNSContext& ctx, const Msg& r) {
    return ResolverHandle(resolver, ctx, r);
  };
}

}  // namespace

handler compose(const std::vector<middleware>& middlewares, handler h) {
  // Wrapping from the back makes the first middleware the outermost: {hosts, mapping} gives
  // hosts(mapping(h)), and hosts sees the query first. An empty list returns `h` itself.
  for (auto it = middlewares.rbegin(); it != middlewares.rend(); ++it) h = (*it)(std::move(h));
  return h;
}

handler NewHandler(std::shared_ptr<Resolver> resolver, std::shared_ptr<ResolverEnhancer> mapper) {
  if (!resolver)
    return [](context::DNSContext&, const Msg&) -> Task<Result<Msg>> {
      co_return Unexpected("dns resolver is not set");
    };
  std::vector<middleware> chain;
  // Without a mapper the mode is Normal, so the fake-IP test below never dereferences a null
  // pointer.
  DNSMode mode = mapper ? mapper->Mode() : DNSMode::Normal;
  std::shared_ptr<Mapping> mapping = mapper ? mapper->GetMapping() : nullptr;
  if (resolver->Hosts())
    chain.push_back(withHosts(std::static_pointer_cast<const Hosts>(resolver->Hosts()), mapping));
  // Added after hosts, so a name with a static entry gets its configured address and not a fake
  // one.
  if (mode == DNSMode::FakeIP && mapper->FakePool())
    chain.push_back(withFakeIP(mapper->FakePool()));
  if (mode != DNSMode::Normal && mapping) chain.push_back(withMapping(mapping));
  return compose(chain, withResolver(std::move(resolver)));
}

Task<Result<Msg>> handlerWithContext(context::Context ctx, const handler& h, const Msg& r,
                                     std::vector<std::uint8_t> wire) {
  if (r.QuestionCount() == 0) co_return Unexpected("at least one question is required");
  // Callers without the packed query get it packed here; if that fails, `wire` stays empty and the
  // query still runs.
  if (wire.empty()) {
    if (auto packed = r.Pack()) wire = std::move(*packed);
  }
  auto dctx = context::NewDNSContext(std::move(ctx), std::move(wire));
  // Awaited here rather than returned as a task, because the handlers hold `dctx` by reference and
  // it lives in this coroutine's frame.
  co_return co_await h(dctx, r);
}

Task<Result<Msg>> LocalServer::ServeMsg(context::Context ctx, Msg m) {
  co_return co_await handlerWithContext(std::move(ctx), handler_, m);
}

}  // namespace veyra::dns
