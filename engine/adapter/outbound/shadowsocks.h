// The "ss" outbound: TCP and UDP through a Shadowsocks server, UDP as encrypted datagrams or
// inside a TCP stream (UDP over TCP, versions 1 and 2).
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "engine/adapter/outbound/base.h"
#include "engine/transport/restls/restls.h"
#include "engine/transport/shadowsocks/method/method.h"

namespace veyra::adapter::outbound {

// The settings of one outbound, filled by key through the VEYRA_RECORD list below. A field added
// here is not read from the configuration until it has an entry there too.
struct ShadowSocksOption : BasicOption {
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string Password;
  // Matched with its case: "aes-128-gcm" is accepted, "AES-128-GCM" fails as an unknown method.
  std::string Cipher;
  bool UDP = false;
  std::string Plugin;
  // Left as undecoded JSON because its shape depends on Plugin; it is decoded into one of the
  // plug-in records below once the plug-in is known.
  std::optional<nlohmann::ordered_json> PluginOpts;
  bool UDPOverTCP = false;
  // 0 stands for version 1, which Option() then reports. An unknown version such as 3 fails
  // construction even while UDPOverTCP is false.
  int UDPOverTCPVersion = 0;
  // Handed to the Restls settings, where it selects the identity of the TLS client.
  std::string ClientFingerprint;
};
VEYRA_RECORD(ShadowSocksOption, VEYRA_EMBED(BasicOption), VEYRA_FIELD(Name, R"(proxy:"name")"),
             VEYRA_FIELD(Server, R"(proxy:"server")"), VEYRA_FIELD(Port, R"(proxy:"port")"),
             VEYRA_FIELD(Password, R"(proxy:"password")"),
             VEYRA_FIELD(Cipher, R"(proxy:"cipher")"),
             VEYRA_FIELD(UDP, R"(proxy:"udp,omitempty")"),
             VEYRA_FIELD(Plugin, R"(proxy:"plugin,omitempty")"),
             VEYRA_FIELD(PluginOpts, R"(proxy:"plugin-opts,omitempty")"),
             VEYRA_FIELD(UDPOverTCP, R"(proxy:"udp-over-tcp,omitempty")"),
             VEYRA_FIELD(UDPOverTCPVersion, R"(proxy:"udp-over-tcp-version,omitempty")"),
             VEYRA_FIELD(ClientFingerprint, R"(proxy:"client-fingerprint,omitempty")"))

// The host the disguising plug-ins name when none is configured.
inline constexpr std::string_view kDefaultObfsHost = "www.example.com";

// Shared with the Snell outbound. The two differ on an empty Mode: Snell takes it as no disguise,
// while the "obfs" plug-in here refuses it with "obfs mode error: ".
struct simpleObfsOption {
  std::string Mode;
  // Preset so that a map without "host" still yields a name to put on the wire.
  std::string Host{kDefaultObfsHost};
};
VEYRA_RECORD(simpleObfsOption, VEYRA_FIELD(Mode, R"(obfs:"mode,omitempty")"),
             VEYRA_FIELD(Host, R"(obfs:"host,omitempty")"))
// The simple-obfs options of a plug-in map (none: an empty map), the host preset to
// kDefaultObfsHost; the mode is not checked.
Result<simpleObfsOption> DecodeSimpleObfsOption(const std::optional<nlohmann::ordered_json>& opts);
// Fails "<key> holds CR, LF or NUL" for a value that would break a request head.
Result<void> CheckPluginHeaderText(std::string_view key, std::string_view value);

// Options of "v2ray-plugin". Host, Path and the Headers values end up in a request head, so a CR,
// LF or NUL in them fails construction.
struct v2rayObfsOption {
  std::string Mode;
  std::string Host{kDefaultObfsHost};
  std::string Path;
  bool TLS = false;
  std::string Fingerprint;
  std::map<std::string, std::string> Headers;
  // Kept only together with TLS: {"skip-cert-verify": true} without "tls" reads back as false from
  // V2rayOption().
  bool SkipCertVerify = false;
  // On unless the map says {"mux": false}, so this initializer is what decides for a map without
  // the key.
  bool Mux = true;
  bool V2rayHttpUpgrade = false;
  bool V2rayHttpUpgradeFastOpen = false;
};
VEYRA_RECORD(v2rayObfsOption, VEYRA_FIELD(Mode, R"(obfs:"mode")"),
             VEYRA_FIELD(Host, R"(obfs:"host,omitempty")"),
             VEYRA_FIELD(Path, R"(obfs:"path,omitempty")"),
             VEYRA_FIELD(TLS, R"(obfs:"tls,omitempty")"),
             VEYRA_FIELD(Fingerprint, R"(obfs:"fingerprint,omitempty")"),
             VEYRA_FIELD(Headers, R"(obfs:"headers,omitempty")"),
             VEYRA_FIELD(SkipCertVerify, R"(obfs:"skip-cert-verify,omitempty")"),
             VEYRA_FIELD(Mux, R"(obfs:"mux,omitempty")"),
             VEYRA_FIELD(V2rayHttpUpgrade, R"(obfs:"v2ray-http-upgrade,omitempty")"),
             VEYRA_FIELD(V2rayHttpUpgradeFastOpen,
                         R"(obfs:"v2ray-http-upgrade-fast-open,omitempty")"))

struct shadowTLSOption {
  std::string Password;
  std::string Host;
  std::string Fingerprint;
  bool SkipCertVerify = false;
  // Used when the map has no "version"; password and host have no such fallback, and a map without
  // "host" is an error.
  int Version = 2;
};
VEYRA_RECORD(shadowTLSOption, VEYRA_FIELD(Password, R"(obfs:"password")"),
             VEYRA_FIELD(Host, R"(obfs:"host")"),
             VEYRA_FIELD(Fingerprint, R"(obfs:"fingerprint,omitempty")"),
             VEYRA_FIELD(SkipCertVerify, R"(obfs:"skip-cert-verify,omitempty")"),
             VEYRA_FIELD(Version, R"(obfs:"version,omitempty")"))

struct restlsOption {
  std::string Password;
  std::string Host;
  // "tls12" and "tls13" are accepted, and "tls12" sets the tls12 flag of the client configuration;
  // "tls1" is refused.
  std::string VersionHint;
  // Parsed at construction, so a bad script fails there and not at the first dial: "100<1" gives a
  // script of one entry, "5" is a length out of range.
  std::string RestlsScript;
};
VEYRA_RECORD(restlsOption, VEYRA_FIELD(Password, R"(obfs:"password")"),
             VEYRA_FIELD(Host, R"(obfs:"host")"),
             VEYRA_FIELD(VersionHint, R"(obfs:"version-hint")"),
             VEYRA_FIELD(RestlsScript, R"(obfs:"restls-script,omitempty")"))

class ShadowSocks final : public Base {
 public:
  // Takes settings that are already decoded and checked. A constructor has no Result to return, so
  // errors in the configuration have to be found in NewShadowSocks.
  ShadowSocks(BaseParams p, transport::shadowsocks::method::MethodPtr method,
              ShadowSocksOption option, std::string obfsMode, std::optional<simpleObfsOption> obfs,
              std::optional<v2rayObfsOption> v2ray, std::optional<shadowTLSOption> shadowTLS,
              std::optional<transport::restls::ClientConfig> restls);

  // ProxyAdapter
  Task<Result<ConnPtr>> StreamConnContext(const context::Context& ctx, ConnPtr c,
                                          const MetadataPtr& m) override;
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
  // Follows the switch alone; a UDPOverTCPVersion of 2 with the switch off still answers false.
  bool SupportUOT() const override { return option_.UDPOverTCP; }
  constant::ProxyInfo GetProxyInfo() const override;

  // A Shadowsocks stream dialed for UDP, as packets by UDP over TCP.
  Task<Result<PacketConnPtr>> ListenPacketOnStreamConn(const context::Context& ctx, ConnPtr c,
                                                       const MetadataPtr& m);
  // The settings after construction, which can differ from those passed in: a version of 0 comes
  // back as 1.
  const ShadowSocksOption& Option() const { return option_; }
  // Empty without a plug-in and also for an unknown plug-in name, which is not an error. With
  // "obfs" it is the mode, such as "http"; with "restls" it is "restls".
  const std::string& ObfsMode() const { return obfsMode_; }
  // This getter and the ones after it return references into the adapter, so they are valid only
  // as long as it lives. Check for a value first, as an outbound has just one plug-in.
  const std::optional<simpleObfsOption>& ObfsOption() const { return obfsOption_; }
  const std::optional<v2rayObfsOption>& V2rayOption() const { return v2rayOption_; }
  const std::optional<shadowTLSOption>& ShadowTLSOption() const { return shadowTLSOption_; }
  const std::optional<transport::restls::ClientConfig>& RestlsConfig() const {
    return restlsConfig_;
  }

 private:
  // Built from Cipher and Password; if that fails, no outbound is made and the error names the
  // cipher.
  transport::shadowsocks::method::MethodPtr method_;
  ShadowSocksOption option_;
  std::string obfsMode_;
  std::optional<simpleObfsOption> obfsOption_;
  std::optional<v2rayObfsOption> v2rayOption_;
  std::optional<shadowTLSOption> shadowTLSOption_;
  std::optional<transport::restls::ClientConfig> restlsConfig_;
};

// Makes the outbound or fails with a message that begins with "ss" and the server as host:port, an
// IPv6 host in brackets, as in "ss [2001:db8::1]:443".
Result<std::shared_ptr<ShadowSocks>> NewShadowSocks(const ShadowSocksOption& option);

}  // namespace veyra::adapter::outbound
