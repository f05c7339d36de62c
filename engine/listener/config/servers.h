// Settings of the protocol servers. Each record's String() is its compact JSON form, which the
// listener manager compares to decide whether a running server can stay.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/common/structure/structure.h"

namespace veyra::component::auth {
// A forward declaration is enough, since this header holds only a shared_ptr to the class; code
// that calls into an Authenticator has to include its full definition.
class Authenticator;
}

namespace veyra::listener::config {

// Rate settings nested in MuxOption. The listener handler turns Up into the multiplexer's SendBPS
// and Down into its ReceiveBPS, so both directions are seen from the server's side.
struct BrutalOptions {
  bool Enabled = false;
  // Kept as the text that was configured and compared as text: "100 Mbps" and "100 mbps" count as
  // two different settings, even where they would convert to the same rate.
  std::string Up;
  std::string Down;
  bool operator==(const BrutalOptions&) const = default;
};
// The table has to be kept in step with the struct by hand: a member missing here would not reach
// the JSON text, and a change to it would go unnoticed wherever texts are compared. An empty Up or
// Down is left out by omitempty, while "enabled" is written even when false.
VEYRA_RECORD(BrutalOptions, VEYRA_FIELD(Enabled, R"(json:"enabled")"),
             VEYRA_FIELD(Up, R"(json:"up,omitempty")"),
             VEYRA_FIELD(Down, R"(json:"down,omitempty")"))

struct MuxOption {
  bool Padding = false;
  BrutalOptions Brutal;
  // Relies on BrutalOptions having its own ==. A nested type without one would make this defaulted
  // operator deleted, and with it the operators of the server records that hold a MuxOption.
  bool operator==(const MuxOption&) const = default;
};
VEYRA_RECORD(MuxOption, VEYRA_FIELD(Padding, R"(json:"padding,omitempty")"),
             VEYRA_FIELD(Brutal, R"(json:"brutal")"))

// REALITY settings as the servers take them; text forms use the field names.
struct RealityConfig {
  std::string Dest;
  std::string PrivateKey;
  // Order counts in these lists, in == as in the text: the same entries listed the other way round
  // make a different record.
  std::vector<std::string> ShortID;
  std::vector<std::string> ServerNames;
  // A difference of one minute is stored as 60000000; a value that comes in milliseconds has to be
  // multiplied by 1000 first.
  std::int64_t MaxTimeDifference = 0;  // microseconds
  std::string Proxy;
  bool operator==(const RealityConfig&) const = default;
};
VEYRA_RECORD(RealityConfig, VEYRA_FIELD(Dest, ""), VEYRA_FIELD(PrivateKey, ""),
             VEYRA_FIELD(ShortID, ""), VEYRA_FIELD(ServerNames, ""),
             VEYRA_FIELD(MaxTimeDifference, ""), VEYRA_FIELD(Proxy, ""))

struct VlessUser {
  std::string Username, UUID, Flow;
  bool operator==(const VlessUser&) const = default;
};
// With empty tags a user is written under the member names, as in
// {"Username":"u","UUID":"x","Flow":""}. The empty Flow stays because no omitempty is declared,
// and renaming a member changes the text.
VEYRA_RECORD(VlessUser, VEYRA_FIELD(Username, ""), VEYRA_FIELD(UUID, ""), VEYRA_FIELD(Flow, ""))

struct VmessUser {
  std::string Username, UUID;
  int AlterID = 0;
  bool operator==(const VmessUser&) const = default;
};
VEYRA_RECORD(VmessUser, VEYRA_FIELD(Username, ""), VEYRA_FIELD(UUID, ""), VEYRA_FIELD(AlterID, ""))

struct TrojanUser {
  std::string Username, Password;
  bool operator==(const TrojanUser&) const = default;
};
VEYRA_RECORD(TrojanUser, VEYRA_FIELD(Username, ""), VEYRA_FIELD(Password, ""))

struct TrojanSSOption {
  // Nested in TrojanServer, with a password of its own that is separate from those in the server's
  // Users.
  bool Enabled = false;
  std::string Method, Password;
  bool operator==(const TrojanSSOption&) const = default;
};
VEYRA_RECORD(TrojanSSOption, VEYRA_FIELD(Enabled, ""), VEYRA_FIELD(Method, ""),
             VEYRA_FIELD(Password, ""))

struct VlessServer {
  bool Enable = false;
  std::string Listen;  // comma-separated addresses
  // A vector keeps the configured order and any duplicates, so the same users in another order
  // give another String(). The servers whose Users is a map do not have this effect.
  std::vector<VlessUser> Users;
  std::string WsPath;
  std::string GrpcServiceName;
  std::string Certificate;
  std::string PrivateKey;
  // The type is qualified because the member has the same name: inside the struct the plain name
  // would stand for the member, and compilers may refuse the change of meaning.
  config::RealityConfig RealityConfig;
  config::MuxOption MuxOption;
  // Encodes through the field table below, nested records included. It returns an empty string
  // when encoding fails, so an empty result does not stand for a record with default values.
  std::string String() const;
  bool operator==(const VlessServer&) const = default;
};
// The mux settings are the one field here with a declared key, so the text mixes member names such
// as "Enable" with "mux-option".
VEYRA_RECORD(VlessServer, VEYRA_FIELD(Enable, ""), VEYRA_FIELD(Listen, ""), VEYRA_FIELD(Users, ""),
             VEYRA_FIELD(WsPath, ""), VEYRA_FIELD(GrpcServiceName, ""),
             VEYRA_FIELD(Certificate, ""), VEYRA_FIELD(PrivateKey, ""),
             VEYRA_FIELD(RealityConfig, ""),
             VEYRA_FIELD(MuxOption, R"(json:"mux-option,omitempty")"))

struct VmessServer {
  bool Enable = false;
  std::string Listen;
  std::vector<VmessUser> Users;
  std::string WsPath;
  std::string GrpcServiceName;
  std::string Certificate;
  std::string PrivateKey;
  config::RealityConfig RealityConfig;
  config::MuxOption MuxOption;
  std::string String() const;
  bool operator==(const VmessServer&) const = default;
};
VEYRA_RECORD(VmessServer, VEYRA_FIELD(Enable, ""), VEYRA_FIELD(Listen, ""), VEYRA_FIELD(Users, ""),
             VEYRA_FIELD(WsPath, ""), VEYRA_FIELD(GrpcServiceName, ""),
             VEYRA_FIELD(Certificate, ""), VEYRA_FIELD(PrivateKey, ""),
             VEYRA_FIELD(RealityConfig, ""),
             VEYRA_FIELD(MuxOption, R"(json:"mux-option,omitempty")"))

struct TrojanServer {
  bool Enable = false;
  std::string Listen;
  std::vector<TrojanUser> Users;
  std::string WsPath;
  std::string GrpcServiceName;
  std::string Certificate;
  std::string PrivateKey;
  config::RealityConfig RealityConfig;
  config::MuxOption MuxOption;  // no declared key: written as "MuxOption"
  config::TrojanSSOption TrojanSSOption;
  std::string String() const;
  bool operator==(const TrojanServer&) const = default;
};
VEYRA_RECORD(TrojanServer, VEYRA_FIELD(Enable, ""), VEYRA_FIELD(Listen, ""), VEYRA_FIELD(Users, ""),
             VEYRA_FIELD(WsPath, ""), VEYRA_FIELD(GrpcServiceName, ""),
             VEYRA_FIELD(Certificate, ""), VEYRA_FIELD(PrivateKey, ""),
             VEYRA_FIELD(RealityConfig, ""), VEYRA_FIELD(MuxOption, ""),
             VEYRA_FIELD(TrojanSSOption, ""))

struct ShadowsocksServer {
  bool Enable = false;
  std::string Listen;
  // One password and one cipher apply to the whole listener; unlike the other protocol records,
  // this one has no Users.
  std::string Password;
  std::string Cipher;
  bool Udp = false;
  config::MuxOption MuxOption;
  std::string String() const;
  bool operator==(const ShadowsocksServer&) const = default;
};
VEYRA_RECORD(ShadowsocksServer, VEYRA_FIELD(Enable, ""), VEYRA_FIELD(Listen, ""),
             VEYRA_FIELD(Password, ""), VEYRA_FIELD(Cipher, ""), VEYRA_FIELD(Udp, ""),
             VEYRA_FIELD(MuxOption, R"(json:"mux-option,omitempty")"))

struct TuicServer {
  bool Enable = false;
  std::string Listen;
  std::vector<std::string> Token;
  // A map holds one value per key and iterates in key order, so users configured as b, a are
  // written as a, b, and reordering them in the configuration leaves the text unchanged.
  std::map<std::string, std::string> Users;
  std::string Certificate;
  std::string PrivateKey;
  std::string CongestionController;
  // Zero drops this and the other numeric fields of the record from the JSON text through
  // omitempty, so an unset value and an explicit 0 look the same there.
  int MaxIdleTime = 0;
  int AuthenticationTimeout = 0;
  std::vector<std::string> ALPN;
  int MaxUdpRelayPacketSize = 0;
  int MaxDatagramFrameSize = 0;
  int CWND = 0;
  config::MuxOption MuxOption;
  std::string String() const;
  bool operator==(const TuicServer&) const = default;
};
// Each field has a yaml key beside its json key. String() encodes with the "json" tag, so
// omitempty takes effect there and a changed yaml key does not alter the compared text.
VEYRA_RECORD(
    TuicServer, VEYRA_FIELD(Enable, R"(yaml:"enable" json:"enable")"),
    VEYRA_FIELD(Listen, R"(yaml:"listen" json:"listen")"),
    VEYRA_FIELD(Token, R"(yaml:"token" json:"token,omitempty")"),
    VEYRA_FIELD(Users, R"(yaml:"users" json:"users,omitempty")"),
    VEYRA_FIELD(Certificate, R"(yaml:"certificate" json:"certificate")"),
    VEYRA_FIELD(PrivateKey, R"(yaml:"private-key" json:"private-key")"),
    VEYRA_FIELD(CongestionController,
                R"(yaml:"congestion-controller" json:"congestion-controller,omitempty")"),
    VEYRA_FIELD(MaxIdleTime, R"(yaml:"max-idle-time" json:"max-idle-time,omitempty")"),
    VEYRA_FIELD(AuthenticationTimeout,
                R"(yaml:"authentication-timeout" json:"authentication-timeout,omitempty")"),
    VEYRA_FIELD(ALPN, R"(yaml:"alpn" json:"alpn,omitempty")"),
    VEYRA_FIELD(MaxUdpRelayPacketSize,
                R"(yaml:"max-udp-relay-packet-size" json:"max-udp-relay-packet-size,omitempty")"),
    VEYRA_FIELD(MaxDatagramFrameSize,
                R"(yaml:"max-datagram-frame-size" json:"max-datagram-frame-size,omitempty")"),
    VEYRA_FIELD(CWND, R"(yaml:"cwnd" json:"cwnd,omitempty")"),
    VEYRA_FIELD(MuxOption, R"(yaml:"mux-option" json:"mux-option,omitempty")"))

struct Hysteria2Server {
  bool Enable = false;
  std::string Listen;
  std::map<std::string, std::string> Users;
  std::string Obfs;
  std::string ObfsPassword;
  std::string Certificate;
  std::string PrivateKey;
  int MaxIdleTime = 0;
  std::vector<std::string> ALPN;
  // As with the Brutal rates, this is unconverted text, so a different spelling of the same rate
  // makes the records unequal.
  std::string Up;
  std::string Down;
  bool IgnoreClientBandwidth = false;
  std::string Masquerade;
  int CWND = 0;
  int UdpMTU = 0;
  config::MuxOption MuxOption;
  // The four window sizes are unsigned 64-bit numbers that reach the text only when they are not
  // zero.
  std::uint64_t InitialStreamReceiveWindow = 0;
  std::uint64_t MaxStreamReceiveWindow = 0;
  std::uint64_t InitialConnectionReceiveWindow = 0;
  std::uint64_t MaxConnectionReceiveWindow = 0;
  std::string String() const;
  bool operator==(const Hysteria2Server&) const = default;
};
// Enable, Listen, Certificate and PrivateKey have no omitempty, so they appear in the text even
// when false or empty; a default record is therefore never written as an empty object.
VEYRA_RECORD(
    Hysteria2Server, VEYRA_FIELD(Enable, R"(json:"enable")"),
    VEYRA_FIELD(Listen, R"(json:"listen")"), VEYRA_FIELD(Users, R"(json:"users,omitempty")"),
    VEYRA_FIELD(Obfs, R"(json:"obfs,omitempty")"),
    VEYRA_FIELD(ObfsPassword, R"(json:"obfs-password,omitempty")"),
    VEYRA_FIELD(Certificate, R"(json:"certificate")"),
    VEYRA_FIELD(PrivateKey, R"(json:"private-key")"),
    VEYRA_FIELD(MaxIdleTime, R"(json:"max-idle-time,omitempty")"),
    VEYRA_FIELD(ALPN, R"(json:"alpn,omitempty")"), VEYRA_FIELD(Up, R"(json:"up,omitempty")"),
    VEYRA_FIELD(Down, R"(json:"down,omitempty")"),
    VEYRA_FIELD(IgnoreClientBandwidth, R"(json:"ignore-client-bandwidth,omitempty")"),
    VEYRA_FIELD(Masquerade, R"(json:"masquerade,omitempty")"),
    VEYRA_FIELD(CWND, R"(json:"cwnd,omitempty")"),
    VEYRA_FIELD(UdpMTU, R"(json:"udp-mtu,omitempty")"),
    VEYRA_FIELD(MuxOption, R"(json:"mux-option,omitempty")"),
    VEYRA_FIELD(InitialStreamReceiveWindow, R"(json:"initial-stream-receive-window,omitempty")"),
    VEYRA_FIELD(MaxStreamReceiveWindow, R"(json:"max-stream-receive-window,omitempty")"),
    VEYRA_FIELD(InitialConnectionReceiveWindow,
                R"(json:"initial-connection-receive-window,omitempty")"),
    VEYRA_FIELD(MaxConnectionReceiveWindow, R"(json:"max-connection-receive-window,omitempty")"))

struct AnyTLSServer {
  bool Enable = false;
  std::string Listen;
  std::map<std::string, std::string> Users;
  std::string Certificate;
  std::string PrivateKey;
  std::string PaddingScheme;
  std::string String() const;
  bool operator==(const AnyTLSServer&) const = default;
};
VEYRA_RECORD(AnyTLSServer, VEYRA_FIELD(Enable, R"(json:"enable")"),
             VEYRA_FIELD(Listen, R"(json:"listen")"),
             VEYRA_FIELD(Users, R"(json:"users,omitempty")"),
             VEYRA_FIELD(Certificate, R"(json:"certificate")"),
             VEYRA_FIELD(PrivateKey, R"(json:"private-key")"),
             VEYRA_FIELD(PaddingScheme, R"(json:"padding-scheme,omitempty")"))

// The options of one HTTP, SOCKS or mixed listener; it has no text form.
struct AuthServer {
  // There is no == here, unlike in the protocol records: AuthStore is a pointer, so a defaulted
  // comparison would ask whether both sides share one object, not whether they hold the same
  // users.
  bool Enable = false;
  std::string Listen;
  // The users to check; null means no authentication.
  std::shared_ptr<const component::auth::Authenticator> AuthStore;
  std::string Certificate;
  std::string PrivateKey;
  config::RealityConfig RealityConfig;
};

}  // namespace veyra::listener::config
