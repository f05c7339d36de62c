// Option records of the named inbound listeners (the "listeners" section), one per kind.
// Each record fills from one map with the "inbound" decoder (weak typing, "_" read as "-");
// keys without ",omitempty" are required. Lists and maps whose absence means something of
// its own are optionals: null differs from empty, in decoding and in `Equal`.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/adapter/inbound/inbound.h"
#include "engine/common/structure/structure.h"
#include "engine/constant/listener.h"
#include "engine/listener/auth/auth.h"

namespace veyra::listener::inbound {

// The part every kind shares; read from the same map as the kind's own keys.
struct BaseOption {
  // The one required key of the base part: without it the record is refused with "key 'name'
  // missing". The additions carry it as the in-name.
  std::string NameStr;
  std::string Listen;  // an IP literal; empty reads as "0.0.0.0"
  // Kept as written: 7890,7891 and 7890/7891 name the same ports but make two records unequal. A
  // YAML number such as 443 is accepted and held as text.
  std::string Port;    // port list such as "7890,7891-7893"; empty: port 0
  // Filled from the key "rule", as the next field is from "proxy"; in the JSON text both appear
  // under their field names.
  std::string SpecialRules;
  std::string SpecialProxy;

  // In-name, special rules, special proxy, in that order.
  adapter::inbound::Additions Additions() const;
};
// The list ties each field to its key and fixes the order in the JSON text. A field left out of it
// would be missing from that text, so Equal would not notice a change in it.
VEYRA_RECORD(BaseOption, VEYRA_FIELD(NameStr, R"(inbound:"name")"),
             VEYRA_FIELD(Listen, R"(inbound:"listen,omitempty")"),
             VEYRA_FIELD(Port, R"(inbound:"port,omitempty")"),
             VEYRA_FIELD(SpecialRules, R"(inbound:"rule,omitempty")"),
             VEYRA_FIELD(SpecialProxy, R"(inbound:"proxy,omitempty")"))

// ---- nested records (no key of these is required) ----

struct AuthUser {
  std::string Username;
  std::string Password;
};
VEYRA_RECORD(AuthUser, VEYRA_FIELD(Username, R"(inbound:"username")"),
             VEYRA_FIELD(Password, R"(inbound:"password")"))

// The users of an HTTP, SOCKS or mixed listener: absent means the process-wide users.
using AuthUsers = std::optional<std::vector<AuthUser>>;
// Absent: the process-wide store; empty: no authentication; else a store of these users (a
// name listed twice keeps its later password).
auth::AuthStorePtr GetAuthStore(const AuthUsers& users);

struct VmessUser {
  std::string Username;
  std::string UUID;
  // The key alterId has no dash, so alter_id, read as alter-id, does not match and leaves 0.
  // ALTERID does match, because case is ignored.
  int AlterID = 0;
};
VEYRA_RECORD(VmessUser, VEYRA_FIELD(Username, R"(inbound:"username")"),
             VEYRA_FIELD(UUID, R"(inbound:"uuid")"), VEYRA_FIELD(AlterID, R"(inbound:"alterId")"))

struct VlessUser {
  std::string Username;
  std::string UUID;
  std::string Flow;
};
VEYRA_RECORD(VlessUser, VEYRA_FIELD(Username, R"(inbound:"username")"),
             VEYRA_FIELD(UUID, R"(inbound:"uuid")"), VEYRA_FIELD(Flow, R"(inbound:"flow")"))

struct TrojanUser {
  std::string Username;
  std::string Password;
};
VEYRA_RECORD(TrojanUser, VEYRA_FIELD(Username, R"(inbound:"username")"),
             VEYRA_FIELD(Password, R"(inbound:"password")"))

struct TrojanSSOption {
  // The whole ss-option block may be absent from a trojan record, and then this false stands.
  bool Enabled = false;
  std::string Method;
  std::string Password;
};
VEYRA_RECORD(TrojanSSOption, VEYRA_FIELD(Enabled, R"(inbound:"enabled")"),
             VEYRA_FIELD(Method, R"(inbound:"method")"),
             VEYRA_FIELD(Password, R"(inbound:"password")"))

struct BrutalOptions {
  bool Enabled = false;
  // Up and Down are held as text, so a different spelling of the same amount makes two records
  // unequal.
  std::string Up;
  std::string Down;
};
VEYRA_RECORD(BrutalOptions, VEYRA_FIELD(Enabled, R"(inbound:"enabled")"),
             VEYRA_FIELD(Up, R"(inbound:"up")"), VEYRA_FIELD(Down, R"(inbound:"down")"))

struct MuxOption {
  bool Padding = false;
  // Nested one level deeper: its keys sit in a "brutal" map inside the mux-option map.
  BrutalOptions Brutal;
};
VEYRA_RECORD(MuxOption, VEYRA_FIELD(Padding, R"(inbound:"padding")"),
             VEYRA_FIELD(Brutal, R"(inbound:"brutal")"))

struct RealityConfig {
  std::string Dest;
  std::string PrivateKey;
  // A plain list, so an absent key and an empty list both encode as [] and compare as equal. The
  // same holds for ServerNames.
  std::vector<std::string> ShortID;
  std::vector<std::string> ServerNames;
  int MaxTimeDifference = 0;
  std::string Proxy;
};
VEYRA_RECORD(RealityConfig, VEYRA_FIELD(Dest, R"(inbound:"dest")"),
             VEYRA_FIELD(PrivateKey, R"(inbound:"private-key")"),
             VEYRA_FIELD(ShortID, R"(inbound:"short-id")"),
             VEYRA_FIELD(ServerNames, R"(inbound:"server-names")"),
             VEYRA_FIELD(MaxTimeDifference, R"(inbound:"max-time-difference")"),
             VEYRA_FIELD(Proxy, R"(inbound:"proxy")"))

// ---- the kinds ----

// What the listener manager sees of every record.
class Option : public constant::InboundConfig {
 public:
  // The "type" text of the kind.
  virtual std::string_view Type() const = 0;
  // All fields under their field names, in declaration order (base first), map keys sorted,
  // absent lists and maps as null; empty on an encoding failure.
  virtual std::string JSON() const = 0;
  // Option does not derive from BaseOption, so code that holds only an Option reaches the shared
  // fields through this. A change made through the reference shows in JSON and Equal from then on.
  virtual BaseOption& Base() = 0;
  // The const form serves Name, which may not use the writable one.
  virtual const BaseOption& Base() const = 0;

  std::string Name() const override { return Base().NameStr; }
  // Same kind and the same JSON text.
  bool Equal(const constant::InboundConfig& other) const override;
};

namespace detail {
// The record arrives as an untyped pointer, so info must describe exactly the type it points to;
// the compiler cannot check that. OptionOf pairs the two.
std::string EncodeJSON(const void* record, const structure::RecordInfo& info);
}

// Supplies the virtual functions of Option for one record type. Self must derive from BaseOption
// and from this template with itself as the argument, or the casts below are not valid. kType has
// to be a named array, because a string literal cannot be a template argument.
template <class Self, const char* kType>
class OptionOf : public Option {
 public:
  // The view points at a constant that lives as long as the program, so it may outlast the record.
  std::string_view Type() const override { return kType; }
  std::string JSON() const override {
    // OptionOf is only one base of the record and need not lie at its start. The cast yields the
    // address of the whole record, which the untyped pointer of EncodeJSON depends on.
    const Self* self = static_cast<const Self*>(this);
    // The unqualified call depends on Self, so the description is looked up by the record's type
    // when this body is instantiated. That is why the records can follow below the template.
    return detail::EncodeJSON(self, VeyraRecordInfo(self));
  }
  // Goes down to the full record and from there up to its BaseOption part, since OptionOf and
  // BaseOption are not related to each other.
  BaseOption& Base() override { return *static_cast<Self*>(this); }
  const BaseOption& Base() const override { return *static_cast<const Self*>(this); }
};

// Case counts in these texts. Being inline makes each array one object in the whole program; with
// a separate copy per source file, OptionOf<HTTPOption, kHTTP> would be a different type in each
// of them.
inline constexpr char kHTTP[] = "http", kSocks[] = "socks", kMixed[] = "mixed", kRedir[] = "redir",
                      kTProxy[] = "tproxy", kTunnel[] = "tunnel", kShadowSocks[] = "shadowsocks",
                      kVmess[] = "vmess", kVless[] = "vless", kTrojan[] = "trojan",
                      kTuic[] = "tuic", kHysteria2[] = "hysteria2", kAnyTLS[] = "anytls",
                      kTun[] = "tun";

struct HTTPOption : BaseOption, OptionOf<HTTPOption, kHTTP> {
  // Encodes as null when absent and as [] when empty, so going from one to the other makes Equal
  // return false.
  AuthUsers Users;
  std::string Certificate;
  std::string PrivateKey;
  // The type is qualified because the member has the same name, and a plain RealityConfig would
  // change its meaning inside the class. The same goes for MuxOption in the records below.
  inbound::RealityConfig RealityConfig;
};
// The embedded base comes first, so its keys are read from the same map and its fields lead the
// JSON text. OptionOf is not listed, as it has no fields. Everything here may be left out, so name
// and type alone make a valid HTTP record.
VEYRA_RECORD(HTTPOption, VEYRA_EMBED(BaseOption),
             VEYRA_FIELD(Users, R"(inbound:"users,omitempty")"),
             VEYRA_FIELD(Certificate, R"(inbound:"certificate,omitempty")"),
             VEYRA_FIELD(PrivateKey, R"(inbound:"private-key,omitempty")"),
             VEYRA_FIELD(RealityConfig, R"(inbound:"reality-config,omitempty")"))

struct SocksOption : BaseOption, OptionOf<SocksOption, kSocks> {
  AuthUsers Users;
  // An absent key leaves this true, so omitting it and writing "udp: true" give equal records.
  // With false the listener opens stream sockets only.
  bool UDP = true;
  std::string Certificate;
  std::string PrivateKey;
  inbound::RealityConfig RealityConfig;
};
VEYRA_RECORD(SocksOption, VEYRA_EMBED(BaseOption),
             VEYRA_FIELD(Users, R"(inbound:"users,omitempty")"),
             VEYRA_FIELD(UDP, R"(inbound:"udp,omitempty")"),
             VEYRA_FIELD(Certificate, R"(inbound:"certificate,omitempty")"),
             VEYRA_FIELD(PrivateKey, R"(inbound:"private-key,omitempty")"),
             VEYRA_FIELD(RealityConfig, R"(inbound:"reality-config,omitempty")"))

struct MixedOption : BaseOption, OptionOf<MixedOption, kMixed> {
  // AuthServerOf reads Users, Certificate, PrivateKey and RealityConfig by name from the HTTP,
  // SOCKS and mixed records, so the names must stay the same in all three.
  AuthUsers Users;
  bool UDP = true;
  std::string Certificate;
  std::string PrivateKey;
  inbound::RealityConfig RealityConfig;
};
VEYRA_RECORD(MixedOption, VEYRA_EMBED(BaseOption),
             VEYRA_FIELD(Users, R"(inbound:"users,omitempty")"),
             VEYRA_FIELD(UDP, R"(inbound:"udp,omitempty")"),
             VEYRA_FIELD(Certificate, R"(inbound:"certificate,omitempty")"),
             VEYRA_FIELD(PrivateKey, R"(inbound:"private-key,omitempty")"),
             VEYRA_FIELD(RealityConfig, R"(inbound:"reality-config,omitempty")"))

struct RedirOption : BaseOption, OptionOf<RedirOption, kRedir> {};
// Base fields only: a redirect record has no users, no key pair and no UDP switch.
VEYRA_RECORD(RedirOption, VEYRA_EMBED(BaseOption))

struct TProxyOption : BaseOption, OptionOf<TProxyOption, kTProxy> {
  // When true, each address gets a UDP listener after its stream listener.
  bool UDP = true;
};
VEYRA_RECORD(TProxyOption, VEYRA_EMBED(BaseOption), VEYRA_FIELD(UDP, R"(inbound:"udp,omitempty")"))

struct TunnelOption : BaseOption, OptionOf<TunnelOption, kTunnel> {
  // Tunnel::Listen knows "tcp" and "udp"; other entries still decode and are skipped with a
  // warning at start. The order is kept in the JSON text, so swapping two entries makes the
  // records unequal.
  std::vector<std::string> Network;
  // Handed as text to each forward listener, and shown in the start-up log line.
  std::string Target;
};
// Both of the kind's own keys are required, so leaving out network fails the parse with "key
// 'network' missing".
VEYRA_RECORD(TunnelOption, VEYRA_EMBED(BaseOption), VEYRA_FIELD(Network, R"(inbound:"network")"),
             VEYRA_FIELD(Target, R"(inbound:"target")"))

struct ShadowSocksOption : BaseOption, OptionOf<ShadowSocksOption, kShadowSocks> {
  // This and the cipher are required keys. The record has a single password where the vmess, vless
  // and trojan records have a user list.
  std::string Password;
  std::string Cipher;
  bool UDP = true;
  inbound::MuxOption MuxOption;
};
VEYRA_RECORD(ShadowSocksOption, VEYRA_EMBED(BaseOption),
             VEYRA_FIELD(Password, R"(inbound:"password")"),
             VEYRA_FIELD(Cipher, R"(inbound:"cipher")"),
             VEYRA_FIELD(UDP, R"(inbound:"udp,omitempty")"),
             VEYRA_FIELD(MuxOption, R"(inbound:"mux-option,omitempty")"))

struct VmessOption : BaseOption, OptionOf<VmessOption, kVmess> {
  // The key is required, so there is no absent state to keep apart from an empty list, and a plain
  // list is enough.
  std::vector<VmessUser> Users;
  std::string WsPath;
  std::string GrpcServiceName;
  std::string Certificate;
  std::string PrivateKey;
  inbound::RealityConfig RealityConfig;
  inbound::MuxOption MuxOption;
};
VEYRA_RECORD(VmessOption, VEYRA_EMBED(BaseOption), VEYRA_FIELD(Users, R"(inbound:"users")"),
             VEYRA_FIELD(WsPath, R"(inbound:"ws-path,omitempty")"),
             VEYRA_FIELD(GrpcServiceName, R"(inbound:"grpc-service-name,omitempty")"),
             VEYRA_FIELD(Certificate, R"(inbound:"certificate,omitempty")"),
             VEYRA_FIELD(PrivateKey, R"(inbound:"private-key,omitempty")"),
             VEYRA_FIELD(RealityConfig, R"(inbound:"reality-config,omitempty")"),
             VEYRA_FIELD(MuxOption, R"(inbound:"mux-option,omitempty")"))

struct VlessOption : BaseOption, OptionOf<VlessOption, kVless> {
  // Required as in the vmess record, but its entries have a flow where those have an alterId.
  std::vector<VlessUser> Users;
  std::string WsPath;
  std::string GrpcServiceName;
  std::string Certificate;
  std::string PrivateKey;
  inbound::RealityConfig RealityConfig;
  inbound::MuxOption MuxOption;
};
VEYRA_RECORD(VlessOption, VEYRA_EMBED(BaseOption), VEYRA_FIELD(Users, R"(inbound:"users")"),
             VEYRA_FIELD(WsPath, R"(inbound:"ws-path,omitempty")"),
             VEYRA_FIELD(GrpcServiceName, R"(inbound:"grpc-service-name,omitempty")"),
             VEYRA_FIELD(Certificate, R"(inbound:"certificate,omitempty")"),
             VEYRA_FIELD(PrivateKey, R"(inbound:"private-key,omitempty")"),
             VEYRA_FIELD(RealityConfig, R"(inbound:"reality-config,omitempty")"),
             VEYRA_FIELD(MuxOption, R"(inbound:"mux-option,omitempty")"))

struct TrojanOption : BaseOption, OptionOf<TrojanOption, kTrojan> {
  std::vector<TrojanUser> Users;
  std::string WsPath;
  std::string GrpcServiceName;
  // Optional for the decoder only. A record with no key pair, reality-config or ss-option parses,
  // and then Listen refuses to start it.
  std::string Certificate;
  std::string PrivateKey;
  inbound::RealityConfig RealityConfig;
  inbound::MuxOption MuxOption;
  TrojanSSOption SSOption;
};
VEYRA_RECORD(TrojanOption, VEYRA_EMBED(BaseOption), VEYRA_FIELD(Users, R"(inbound:"users")"),
             VEYRA_FIELD(WsPath, R"(inbound:"ws-path,omitempty")"),
             VEYRA_FIELD(GrpcServiceName, R"(inbound:"grpc-service-name,omitempty")"),
             VEYRA_FIELD(Certificate, R"(inbound:"certificate,omitempty")"),
             VEYRA_FIELD(PrivateKey, R"(inbound:"private-key,omitempty")"),
             VEYRA_FIELD(RealityConfig, R"(inbound:"reality-config,omitempty")"),
             VEYRA_FIELD(MuxOption, R"(inbound:"mux-option,omitempty")"),
             VEYRA_FIELD(SSOption, R"(inbound:"ss-option,omitempty")"))

struct TuicOption : BaseOption, OptionOf<TuicOption, kTuic> {
  // An optional: the JSON text has null for a missing key and [] for an empty list, so Equal tells
  // the two apart.
  std::optional<std::vector<std::string>> Token;
  // A std::map keeps its keys sorted, so the order of the users in the YAML affects neither the
  // JSON text nor Equal.
  std::optional<std::map<std::string, std::string>> Users;  // UUID to password
  // Required together with private-key, unlike in the HTTP, vmess and trojan records.
  std::string Certificate;
  std::string PrivateKey;
  // An initialiser in this record is what remains when the key is absent. For example,
  // "max-idle-time: 7" replaces the 15000 below and leaves the other defaults as they are.
  std::string CongestionController = "bbr";
  int MaxIdleTime = 15000;           // milliseconds
  int AuthenticationTimeout = 1000;  // milliseconds
  // An optional that starts with a value: without the key the list is h3 and not null.
  std::optional<std::vector<std::string>> ALPN = std::vector<std::string>{"h3"};
  int MaxUdpRelayPacketSize = 1500;
  int CWND = 0;
  inbound::MuxOption MuxOption;
};
VEYRA_RECORD(TuicOption, VEYRA_EMBED(BaseOption),
             VEYRA_FIELD(Token, R"(inbound:"token,omitempty")"),
             VEYRA_FIELD(Users, R"(inbound:"users,omitempty")"),
             VEYRA_FIELD(Certificate, R"(inbound:"certificate")"),
             VEYRA_FIELD(PrivateKey, R"(inbound:"private-key")"),
             VEYRA_FIELD(CongestionController, R"(inbound:"congestion-controller,omitempty")"),
             VEYRA_FIELD(MaxIdleTime, R"(inbound:"max-idle-time,omitempty")"),
             VEYRA_FIELD(AuthenticationTimeout, R"(inbound:"authentication-timeout,omitempty")"),
             VEYRA_FIELD(ALPN, R"(inbound:"alpn,omitempty")"),
             VEYRA_FIELD(MaxUdpRelayPacketSize, R"(inbound:"max-udp-relay-packet-size,omitempty")"),
             VEYRA_FIELD(CWND, R"(inbound:"cwnd,omitempty")"),
             VEYRA_FIELD(MuxOption, R"(inbound:"mux-option,omitempty")"))

struct Hysteria2Option : BaseOption, OptionOf<Hysteria2Option, kHysteria2> {
  // Absent and empty maps stay distinct here as well, as null and an empty object in the JSON
  // text.
  std::optional<std::map<std::string, std::string>> Users;
  std::string Obfs;
  std::string ObfsPassword;
  // The key pair is required at parse time, as for tuic, so a record without it fails before
  // Listen.
  std::string Certificate;
  std::string PrivateKey;
  // Starts at 0, although the same key in a tuic record starts at 15000.
  int MaxIdleTime = 0;
  // Has no initial value, so an absent key stays null, where TuicOption fills in h3.
  std::optional<std::vector<std::string>> ALPN;
  std::string Up;
  std::string Down;
  bool IgnoreClientBandwidth = false;
  std::string Masquerade;
  int CWND = 0;
  int UdpMTU = 0;
  inbound::MuxOption MuxOption;
  // For these four windows 0 is also what an absent key leaves, so the record cannot tell a
  // written 0 from no setting.
  std::uint64_t InitialStreamReceiveWindow = 0;
  std::uint64_t MaxStreamReceiveWindow = 0;
  std::uint64_t InitialConnectionReceiveWindow = 0;
  std::uint64_t MaxConnectionReceiveWindow = 0;
};
VEYRA_RECORD(
    Hysteria2Option, VEYRA_EMBED(BaseOption), VEYRA_FIELD(Users, R"(inbound:"users,omitempty")"),
    VEYRA_FIELD(Obfs, R"(inbound:"obfs,omitempty")"),
    VEYRA_FIELD(ObfsPassword, R"(inbound:"obfs-password,omitempty")"),
    VEYRA_FIELD(Certificate, R"(inbound:"certificate")"),
    VEYRA_FIELD(PrivateKey, R"(inbound:"private-key")"),
    VEYRA_FIELD(MaxIdleTime, R"(inbound:"max-idle-time,omitempty")"),
    VEYRA_FIELD(ALPN, R"(inbound:"alpn,omitempty")"), VEYRA_FIELD(Up, R"(inbound:"up,omitempty")"),
    VEYRA_FIELD(Down, R"(inbound:"down,omitempty")"),
    VEYRA_FIELD(IgnoreClientBandwidth, R"(inbound:"ignore-client-bandwidth,omitempty")"),
    VEYRA_FIELD(Masquerade, R"(inbound:"masquerade,omitempty")"),
    VEYRA_FIELD(CWND, R"(inbound:"cwnd,omitempty")"),
    VEYRA_FIELD(UdpMTU, R"(inbound:"udp-mtu,omitempty")"),
    VEYRA_FIELD(MuxOption, R"(inbound:"mux-option,omitempty")"),
    VEYRA_FIELD(InitialStreamReceiveWindow, R"(inbound:"initial-stream-receive-window,omitempty")"),
    VEYRA_FIELD(MaxStreamReceiveWindow, R"(inbound:"max-stream-receive-window,omitempty")"),
    VEYRA_FIELD(InitialConnectionReceiveWindow,
                R"(inbound:"initial-connection-receive-window,omitempty")"),
    VEYRA_FIELD(MaxConnectionReceiveWindow, R"(inbound:"max-connection-receive-window,omitempty")"))

struct AnyTLSOption : BaseOption, OptionOf<AnyTLSOption, kAnyTLS> {
  // Weak typing accepts YAML numbers as values: {b: 1, a: 2} is held as text and sorted, which
  // makes it equal to {a: 2, b: 1}.
  std::optional<std::map<std::string, std::string>> Users;
  std::string Certificate;
  std::string PrivateKey;
  std::string PaddingScheme;
};
VEYRA_RECORD(AnyTLSOption, VEYRA_EMBED(BaseOption),
             VEYRA_FIELD(Users, R"(inbound:"users,omitempty")"),
             VEYRA_FIELD(Certificate, R"(inbound:"certificate")"),
             VEYRA_FIELD(PrivateKey, R"(inbound:"private-key")"),
             VEYRA_FIELD(PaddingScheme, R"(inbound:"padding-scheme,omitempty")"))

using OptStrings = std::optional<std::vector<std::string>>;

// Holds the stack name and the prefixes as plain text. They are parsed when the listener is
// constructed, so a bad one fails there, before anything is started.
struct TunOption : BaseOption, OptionOf<TunOption, kTun> {
  std::string Device;
  // Matched against the known stacks at construction: System is accepted, while foo gives "invalid
  // tun stack".
  std::string Stack = "gVisor";
  std::vector<std::string> DNSHijack{"0.0.0.0:53"};
  bool AutoRoute = false;
  bool AutoDetectInterface = false;
  // As with the other numbers here, 0 is both the default and a value that can be written, and the
  // record does not show which it was.
  std::uint32_t MTU = 0;
  bool GSO = false;
  std::uint32_t GSOMaxSize = 0;
  OptStrings Inet4Address;
  OptStrings Inet6Address;
  int IPRoute2TableIndex = 0;
  int IPRoute2RuleIndex = 0;
  bool AutoRedirect = false;
  std::uint32_t AutoRedirectInputMark = 0;
  std::uint32_t AutoRedirectOutputMark = 0;
  bool StrictRoute = false;
  OptStrings RouteAddress;
  OptStrings RouteAddressSet;
  OptStrings RouteExcludeAddress;
  OptStrings RouteExcludeAddressSet;
  OptStrings IncludeInterface;
  OptStrings ExcludeInterface;
  // Single ids are numbers, while the ranges in the next field are text.
  std::optional<std::vector<std::uint32_t>> IncludeUID;
  OptStrings IncludeUIDRange;
  std::optional<std::vector<std::uint32_t>> ExcludeUID;
  OptStrings ExcludeUIDRange;
  std::optional<std::vector<int>> IncludeAndroidUser;
  OptStrings IncludePackage;
  OptStrings ExcludePackage;
  bool EndpointIndependentNat = false;
  std::int64_t UDPTimeout = 0;
  int FileDescriptor = 0;
  // Has its own place in the JSON text, so moving a prefix between this list and route-address
  // makes two records unequal.
  OptStrings Inet4RouteAddress;
  OptStrings Inet6RouteAddress;
  OptStrings Inet4RouteExcludeAddress;
  OptStrings Inet6RouteExcludeAddress;
};
// A config may write these keys with underscores or capitals, such as DNS_Hijack for dns-hijack. A
// misspelt optional key is not reported: it is passed over and the field keeps its default.
VEYRA_RECORD(
    TunOption, VEYRA_EMBED(BaseOption), VEYRA_FIELD(Device, R"(inbound:"device,omitempty")"),
    VEYRA_FIELD(Stack, R"(inbound:"stack,omitempty")"),
    VEYRA_FIELD(DNSHijack, R"(inbound:"dns-hijack,omitempty")"),
    VEYRA_FIELD(AutoRoute, R"(inbound:"auto-route,omitempty")"),
    VEYRA_FIELD(AutoDetectInterface, R"(inbound:"auto-detect-interface,omitempty")"),
    VEYRA_FIELD(MTU, R"(inbound:"mtu,omitempty")"), VEYRA_FIELD(GSO, R"(inbound:"gso,omitempty")"),
    VEYRA_FIELD(GSOMaxSize, R"(inbound:"gso-max-size,omitempty")"),
    VEYRA_FIELD(Inet4Address, R"(inbound:"inet4-address,omitempty")"),
    VEYRA_FIELD(Inet6Address, R"(inbound:"inet6-address,omitempty")"),
    VEYRA_FIELD(IPRoute2TableIndex, R"(inbound:"iproute2-table-index,omitempty")"),
    VEYRA_FIELD(IPRoute2RuleIndex, R"(inbound:"iproute2-rule-index,omitempty")"),
    VEYRA_FIELD(AutoRedirect, R"(inbound:"auto-redirect,omitempty")"),
    VEYRA_FIELD(AutoRedirectInputMark, R"(inbound:"auto-redirect-input-mark,omitempty")"),
    VEYRA_FIELD(AutoRedirectOutputMark, R"(inbound:"auto-redirect-output-mark,omitempty")"),
    VEYRA_FIELD(StrictRoute, R"(inbound:"strict-route,omitempty")"),
    VEYRA_FIELD(RouteAddress, R"(inbound:"route-address,omitempty")"),
    VEYRA_FIELD(RouteAddressSet, R"(inbound:"route-address-set,omitempty")"),
    VEYRA_FIELD(RouteExcludeAddress, R"(inbound:"route-exclude-address,omitempty")"),
    VEYRA_FIELD(RouteExcludeAddressSet, R"(inbound:"route-exclude-address-set,omitempty")"),
    VEYRA_FIELD(IncludeInterface, R"(inbound:"include-interface,omitempty")"),
    VEYRA_FIELD(ExcludeInterface, R"(inbound:"exclude-interface,omitempty")"),
    VEYRA_FIELD(IncludeUID, R"(inbound:"include-uid,omitempty")"),
    VEYRA_FIELD(IncludeUIDRange, R"(inbound:"include-uid-range,omitempty")"),
    VEYRA_FIELD(ExcludeUID, R"(inbound:"exclude-uid,omitempty")"),
    VEYRA_FIELD(ExcludeUIDRange, R"(inbound:"exclude-uid-range,omitempty")"),
    VEYRA_FIELD(IncludeAndroidUser, R"(inbound:"include-android-user,omitempty")"),
    VEYRA_FIELD(IncludePackage, R"(inbound:"include-package,omitempty")"),
    VEYRA_FIELD(ExcludePackage, R"(inbound:"exclude-package,omitempty")"),
    VEYRA_FIELD(EndpointIndependentNat, R"(inbound:"endpoint-independent-nat,omitempty")"),
    VEYRA_FIELD(UDPTimeout, R"(inbound:"udp-timeout,omitempty")"),
    VEYRA_FIELD(FileDescriptor, R"(inbound:"file-descriptor,omitempty")"),
    VEYRA_FIELD(Inet4RouteAddress, R"(inbound:"inet4-route-address,omitempty")"),
    VEYRA_FIELD(Inet6RouteAddress, R"(inbound:"inet6-route-address,omitempty")"),
    VEYRA_FIELD(Inet4RouteExcludeAddress, R"(inbound:"inet4-route-exclude-address,omitempty")"),
    VEYRA_FIELD(Inet6RouteExcludeAddress, R"(inbound:"inet6-route-exclude-address,omitempty")"))

}  // namespace veyra::listener::inbound
