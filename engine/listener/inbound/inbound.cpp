/*
 * Builds named inbound listeners from configuration. ParseListener picks a record type by the
 * mapping's "type", Make decodes the mapping into that record, and a New function checks it
 * through Base::Init and translates it into the settings the server code takes. No socket is
 * opened here; that is left to the kinds' Listen methods. The constructed object shares ownership
 * of its record, because Base keeps a plain pointer to it. ServerAddress and CloseServer are the
 * common helpers for kinds backed by a multi-address server, and they accept a kind that has not
 * started.
 */
#include "engine/listener/inbound/inbound.h"

#include <nlohmann/json.hpp>

#include "engine/common/errors/gofmt.h"
#include "engine/common/structure/structure.h"
#include "engine/log/log.h"

namespace veyra::listener::inbound {

Error Base::Init(BaseOption& option) {
  if (option.Listen.empty()) option.Listen = "0.0.0.0";
  auto addr = netip::Addr::Parse(option.Listen);
  if (!addr) return Errorf("ParseAddr(%q): unable to parse IP", option.Listen);
  auto ports = utils::NewUnsignedRanges<std::uint16_t>(option.Port);
  if (!ports) return ports.error();
  // A plain pointer into the record, which must therefore outlive this object. The New functions
  // ensure that by moving their shared pointer into the kind's own config_.
  config_ = &option;
  name_ = option.NameStr;
  specialRules_ = option.SpecialRules;
  listenAddr_ = *addr;
  ports_ = ports->Ranges();
  return {};
}

// Expands the port ranges into the comma-separated list that the servers split again. Listen "::1"
// with ports 1000-1002 gives "[::1]:1000,[::1]:1001,[::1]:1002". With no ports the result ends in
// ":0", which leaves the choice to the system.
std::string Base::RawAddress() const {
  std::string host = listenAddr_.String();
  // A colon in the text means IPv6, which needs brackets to keep the port apart from the address.
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  if (ports_.empty()) return host + ":0";
  std::string out;
  for (const auto& r : ports_) {
    // The counter is wider than a port on purpose. For a range ending at 65535, a 16-bit counter
    // would wrap to 0 and the loop would never end.
    for (std::uint32_t p = r.start; p <= r.end; ++p) {
      if (!out.empty()) out += ',';
      out += host;
      out += ':';
      out += std::to_string(p);
    }
  }
  return out;
}

namespace {

// The local proxy kinds accept anyone with an empty user list; say so when that is reachable
// from other machines.
template <class Record>
void WarnOpen(const char* kind, const Record& o, const netip::Addr& addr) {
  // An unset list and an empty one differ: no warning is given when Users is absent from the
  // record.
  if (o.Users && o.Users->empty() && !addr.IsLoopback())
    log::Warnln("%s listener %s on %s has an empty user list: anyone who reaches it may use it",
                kind, o.NameStr, o.Listen);
}

// Filled by position, so the order here must follow the field order of config::MuxOption and its
// nested brutal settings. Swapping two fields of the same type would still compile.
config::MuxOption ToServer(const MuxOption& m) {
  return {m.Padding, {m.Brutal.Enabled, m.Brutal.Up, m.Brutal.Down}};
}

}  // namespace

// Also filled by position; keep the order in step with config::RealityConfig.
config::RealityConfig ToServer(const RealityConfig& r) {
  return {r.Dest, r.PrivateKey, r.ShortID, r.ServerNames, r.MaxTimeDifference, r.Proxy};
}

// Defines New<Kind>: run Init, run the kind's own statements with k and o in scope, then hand the
// record to the object. The body is variadic because the preprocessor splits a braced block at its
// commas, and __VA_ARGS__ puts it back together. The (void)o keeps kinds with an empty body free
// of an unused variable warning. The move comes last, and o stays valid after it because k now
// owns the same record.
#define VEYRA_NEW_KIND(Kind, Record, ...)                                        \
  Result<std::shared_ptr<Kind>> New##Kind(std::shared_ptr<Record> option) {      \
    auto k = std::make_shared<Kind>();                                           \
    if (Error e = k->Init(*option); !e.IsNil()) return Unexpected(std::move(e)); \
    Record& o = *option;                                                         \
    (void)o;                                                                     \
    __VA_ARGS__;                                                                 \
    k->config_ = std::move(option);                                              \
    return k;                                                                    \
  }

// Kinds with an empty last argument need nothing beyond Init. Socks and Mixed join two actions
// with a comma operator to form one statement. The server kinds further down fill a config record,
// taking Listen from RawAddress(), which works only because Init has already run. Optional lists
// are copied when present and otherwise leave the server record's default.
VEYRA_NEW_KIND(HTTP, HTTPOption, WarnOpen("HTTP", o, k->ListenAddr()))
VEYRA_NEW_KIND(Socks, SocksOption, (WarnOpen("SOCKS", o, k->ListenAddr()), k->udp_ = o.UDP))
VEYRA_NEW_KIND(Mixed, MixedOption, (WarnOpen("Mixed", o, k->ListenAddr()), k->udp_ = o.UDP))
VEYRA_NEW_KIND(Redir, RedirOption, )
VEYRA_NEW_KIND(TProxy, TProxyOption, k->udp_ = o.UDP)
VEYRA_NEW_KIND(Tunnel, TunnelOption, )

VEYRA_NEW_KIND(ShadowSocks, ShadowSocksOption, {
  k->ss_ = config::ShadowsocksServer{true,     k->RawAddress(), o.Password,
                                     o.Cipher, o.UDP,           ToServer(o.MuxOption)};
})

VEYRA_NEW_KIND(Vmess, VmessOption, {
  auto& s = k->vs_;
  s.Enable = true;
  s.Listen = k->RawAddress();
  for (const auto& u : o.Users) s.Users.push_back({u.Username, u.UUID, u.AlterID});
  s.WsPath = o.WsPath;
  s.GrpcServiceName = o.GrpcServiceName;
  s.Certificate = o.Certificate;
  s.PrivateKey = o.PrivateKey;
  s.RealityConfig = ToServer(o.RealityConfig);
  s.MuxOption = ToServer(o.MuxOption);
})

VEYRA_NEW_KIND(Vless, VlessOption, {
  auto& s = k->vs_;
  s.Enable = true;
  s.Listen = k->RawAddress();
  for (const auto& u : o.Users) s.Users.push_back({u.Username, u.UUID, u.Flow});
  s.WsPath = o.WsPath;
  s.GrpcServiceName = o.GrpcServiceName;
  s.Certificate = o.Certificate;
  s.PrivateKey = o.PrivateKey;
  s.RealityConfig = ToServer(o.RealityConfig);
  s.MuxOption = ToServer(o.MuxOption);
})

VEYRA_NEW_KIND(Trojan, TrojanOption, {
  auto& s = k->vs_;
  s.Enable = true;
  s.Listen = k->RawAddress();
  for (const auto& u : o.Users) s.Users.push_back({u.Username, u.Password});
  s.WsPath = o.WsPath;
  s.GrpcServiceName = o.GrpcServiceName;
  s.Certificate = o.Certificate;
  s.PrivateKey = o.PrivateKey;
  s.RealityConfig = ToServer(o.RealityConfig);
  s.MuxOption = ToServer(o.MuxOption);
  s.TrojanSSOption = {o.SSOption.Enabled, o.SSOption.Method, o.SSOption.Password};
})

VEYRA_NEW_KIND(Tuic, TuicOption, {
  auto& s = k->ts_;
  s.Enable = true;
  s.Listen = k->RawAddress();
  if (o.Token) s.Token = *o.Token;
  if (o.Users) s.Users = *o.Users;
  s.Certificate = o.Certificate;
  s.PrivateKey = o.PrivateKey;
  s.CongestionController = o.CongestionController;
  s.MaxIdleTime = o.MaxIdleTime;
  s.AuthenticationTimeout = o.AuthenticationTimeout;
  if (o.ALPN) s.ALPN = *o.ALPN;
  s.MaxUdpRelayPacketSize = o.MaxUdpRelayPacketSize;
  s.CWND = o.CWND;
  s.MuxOption = ToServer(o.MuxOption);
})

VEYRA_NEW_KIND(Hysteria2, Hysteria2Option, {
  auto& s = k->ts_;
  s.Enable = true;
  s.Listen = k->RawAddress();
  if (o.Users) s.Users = *o.Users;
  s.Obfs = o.Obfs;
  s.ObfsPassword = o.ObfsPassword;
  s.Certificate = o.Certificate;
  s.PrivateKey = o.PrivateKey;
  s.MaxIdleTime = o.MaxIdleTime;
  if (o.ALPN) s.ALPN = *o.ALPN;
  s.Up = o.Up;
  s.Down = o.Down;
  s.IgnoreClientBandwidth = o.IgnoreClientBandwidth;
  s.Masquerade = o.Masquerade;
  s.CWND = o.CWND;
  s.UdpMTU = o.UdpMTU;
  s.MuxOption = ToServer(o.MuxOption);
  s.InitialStreamReceiveWindow = o.InitialStreamReceiveWindow;
  s.MaxStreamReceiveWindow = o.MaxStreamReceiveWindow;
  s.InitialConnectionReceiveWindow = o.InitialConnectionReceiveWindow;
  s.MaxConnectionReceiveWindow = o.MaxConnectionReceiveWindow;
})

VEYRA_NEW_KIND(AnyTLS, AnyTLSOption, {
  auto& s = k->vs_;
  s.Enable = true;
  s.Listen = k->RawAddress();
  if (o.Users) s.Users = *o.Users;
  s.Certificate = o.Certificate;
  s.PrivateKey = o.PrivateKey;
  s.PaddingScheme = o.PaddingScheme;
})

namespace {
// An unset list is a valid empty one, not an error; a list that is present must parse as a whole.
Result<std::vector<netip::Prefix>> Prefixes(const OptStrings& texts) {
  if (!texts) return std::vector<netip::Prefix>{};
  return config::StringSliceToNetipPrefixSlice(*texts);
}
}  // namespace

// Written out instead of using the macro because its conversions can fail and must be able to
// return an error. The signature matches the macro's functions, so Make can call it the same way.
Result<std::shared_ptr<Tun>> NewTun(std::shared_ptr<TunOption> option) {
  auto k = std::make_shared<Tun>();
  if (Error e = k->Init(*option); !e.IsNil()) return Unexpected(std::move(e));
  const TunOption& o = *option;
  config::Tun& t = k->tun_;
  // The parser's own error is replaced by a fixed text that does not repeat the bad value.
  if (Error e = structure::TextCodec<constant::TUNStack>::Parse(o.Stack, t.Stack); !e.IsNil())
    return Unexpected(Error::New("invalid tun stack"));
  // Checked in this order; the first bad entry ends construction.
  struct {
    // Pairs of pointers, source in the record and target in the tun settings, so one loop handles
    // the eight lists. A target is written only after its whole list has parsed.
    const OptStrings* from;
    std::vector<netip::Prefix>* to;
  } lists[] = {{&o.RouteAddress, &t.RouteAddress},
               {&o.RouteExcludeAddress, &t.RouteExcludeAddress},
               {&o.Inet4Address, &t.Inet4Address},
               {&o.Inet6Address, &t.Inet6Address},
               {&o.Inet4RouteAddress, &t.Inet4RouteAddress},
               {&o.Inet6RouteAddress, &t.Inet6RouteAddress},
               {&o.Inet4RouteExcludeAddress, &t.Inet4RouteExcludeAddress},
               {&o.Inet6RouteExcludeAddress, &t.Inet6RouteExcludeAddress}};
  for (auto& l : lists) {
    auto p = Prefixes(*l.from);
    if (!p) return Unexpected(p.error());
    *l.to = std::move(*p);
  }
  // An unset option leaves the target's default in place instead of clearing it.
  auto copy = [](const auto& from, auto& to) {
    if (from) to = *from;
  };
  t.Enable = true;
  t.Device = o.Device;
  t.DNSHijack = o.DNSHijack;
  t.AutoRoute = o.AutoRoute;
  t.AutoDetectInterface = o.AutoDetectInterface;
  t.MTU = o.MTU;
  t.GSO = o.GSO;
  t.GSOMaxSize = o.GSOMaxSize;
  t.IPRoute2TableIndex = o.IPRoute2TableIndex;
  t.IPRoute2RuleIndex = o.IPRoute2RuleIndex;
  t.AutoRedirect = o.AutoRedirect;
  t.AutoRedirectInputMark = o.AutoRedirectInputMark;
  t.AutoRedirectOutputMark = o.AutoRedirectOutputMark;
  t.StrictRoute = o.StrictRoute;
  copy(o.RouteAddressSet, t.RouteAddressSet);
  copy(o.RouteExcludeAddressSet, t.RouteExcludeAddressSet);
  copy(o.IncludeInterface, t.IncludeInterface);
  copy(o.ExcludeInterface, t.ExcludeInterface);
  copy(o.IncludeUID, t.IncludeUID);
  copy(o.IncludeUIDRange, t.IncludeUIDRange);
  copy(o.ExcludeUID, t.ExcludeUID);
  copy(o.ExcludeUIDRange, t.ExcludeUIDRange);
  copy(o.IncludeAndroidUser, t.IncludeAndroidUser);
  copy(o.IncludePackage, t.IncludePackage);
  copy(o.ExcludePackage, t.ExcludePackage);
  t.EndpointIndependentNat = o.EndpointIndependentNat;
  t.UDPTimeout = o.UDPTimeout;
  t.FileDescriptor = o.FileDescriptor;
  // Keeps the record alive for Base's plain pointer. The reference o still names the same object
  // after the move.
  k->config_ = std::move(option);
  return k;
}

namespace {

// One decoder shared by the listener kinds, built on first use; initialisation of a function-local
// static is thread-safe. The rewriter relates underscores to dashes in keys.
const structure::Decoder& InboundDecoder() {
  static const structure::Decoder d(
      {.TagKey = "inbound", .WeakTyping = true, .KeyRewriter = &structure::UnderscoreToDash});
  return d;
}

template <class Record, class Ctor>
Result<InboundListenerPtr> Make(const nlohmann::ordered_json& mapping, Ctor make) {
  // On the heap and shared from the start, because the listener made from it keeps it and points
  // into it.
  auto option = std::make_shared<Record>();
  // The base part on its own first: the decoder checks required keys only at the top level
  // of the record it is given, and "name" is one.
  if (auto r = InboundDecoder().Decode(mapping, static_cast<BaseOption&>(*option)); !r)
    return Unexpected(r.error());
  // The same mapping is decoded again into the full record, which adds the kind's own fields to
  // the base ones. Both passes must succeed before the constructor runs.
  if (auto r = InboundDecoder().Decode(mapping, *option); !r) return Unexpected(r.error());
  auto l = make(std::move(option));
  if (!l) return Unexpected(l.error());
  // Converts the concrete kind's pointer to the common listener pointer.
  return InboundListenerPtr(std::move(*l));
}

}  // namespace

// The type is looked up by hand before any decoding, because it decides which record to decode
// into.
Result<InboundListenerPtr> ParseListener(const nlohmann::ordered_json& mapping) {
  const nlohmann::ordered_json* type = nullptr;
  if (mapping.is_object()) {
    auto it = mapping.find("type");
    if (it != mapping.end()) type = &*it;
  }
  // One error covers three cases: a mapping that is not an object, an object without "type", and a
  // "type" that is not a string. The check also guards get_ref below, which throws on a value of
  // another type.
  if (type == nullptr || !type->is_string()) return Unexpected(Error::New("missing type"));
  // A reference into the mapping, not a copy; the mapping outlives this call.
  const std::string& t = type->get_ref<const std::string&>();
  if (t == kHTTP) return Make<HTTPOption>(mapping, NewHTTP);
  if (t == kSocks) return Make<SocksOption>(mapping, NewSocks);
  if (t == kMixed) return Make<MixedOption>(mapping, NewMixed);
  if (t == kRedir) return Make<RedirOption>(mapping, NewRedir);
  if (t == kTProxy) return Make<TProxyOption>(mapping, NewTProxy);
  if (t == kTunnel) return Make<TunnelOption>(mapping, NewTunnel);
  if (t == kShadowSocks) return Make<ShadowSocksOption>(mapping, NewShadowSocks);
  if (t == kVmess) return Make<VmessOption>(mapping, NewVmess);
  if (t == kVless) return Make<VlessOption>(mapping, NewVless);
  if (t == kTrojan) return Make<TrojanOption>(mapping, NewTrojan);
  if (t == kTuic) return Make<TuicOption>(mapping, NewTuic);
  if (t == kHysteria2) return Make<Hysteria2Option>(mapping, NewHysteria2);
  if (t == kAnyTLS) return Make<AnyTLSOption>(mapping, NewAnyTLS);
  if (t == kTun) return Make<TunOption>(mapping, NewTun);
  return Unexpected(Errorf("unsupport proxy type: %s", t));
}

std::string ServerAddress(const constant::MultiAddrListener* l) {
  std::string out;
  if (l == nullptr) return out;
  for (const auto& a : l->AddrList()) {
    if (!out.empty()) out += ",";
    out += a->String();
  }
  return out;
}

// Closing something that never started counts as success. The caller keeps ownership: the listener
// is closed here, not destroyed.
Result<void> CloseServer(constant::MultiAddrListener* l) {
  if (l == nullptr) return {};
  return l->Close();
}

}  // namespace veyra::listener::inbound
