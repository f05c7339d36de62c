/*
 * Builds an outbound from a configuration map in a fixed sequence: look up "type" in kKinds, let
 * that row's builder decode the map into its option record and construct the adapter, add the
 * multiplexing layer if asked for, and wrap the result with NewProxy. One Decoder, made per call,
 * serves both the entry and its "smux" map, so both follow the same key and typing rules. The
 * first step that fails ends the parse, and its error is returned unchanged.
 */
#include "engine/adapter/parser.h"

#include <nlohmann/json.hpp>
#include <string_view>

#include "engine/adapter/adapter.h"
#include "engine/adapter/outbound/anytls.h"
#include "engine/adapter/outbound/direct.h"
#include "engine/adapter/outbound/dns.h"
#include "engine/adapter/outbound/hysteria2.h"
#include "engine/adapter/outbound/http.h"
#include "engine/adapter/outbound/hysteria.h"
#include "engine/adapter/outbound/reject.h"
#include "engine/adapter/outbound/shadowsocks.h"
#include "engine/adapter/outbound/mieru.h"
#include "engine/adapter/outbound/mux.h"
#include "engine/adapter/outbound/snell.h"
#include "engine/adapter/outbound/ssh.h"
#include "engine/adapter/outbound/tuic.h"
#include "engine/adapter/outbound/wireguard.h"
#include "engine/adapter/outbound/socks5.h"
#include "engine/adapter/outbound/ssr.h"
#include "engine/adapter/outbound/trojan.h"
#include "engine/adapter/outbound/vless.h"
#include "engine/adapter/outbound/vmess.h"
#include "engine/common/errors/gofmt.h"

namespace veyra::adapter {

namespace {

using Builder = Result<std::shared_ptr<constant::ProxyAdapter>> (*)(
    const structure::Decoder& d, const nlohmann::ordered_json& mapping);

// For constructors that cannot fail, so a decoding error is the only one it returns. Make is a
// template argument, not a parameter, which gives each instance the plain Builder signature that a
// table row can hold.
template <class Option, auto Make>
Result<std::shared_ptr<constant::ProxyAdapter>> Build(const structure::Decoder& d,
                                                      const nlohmann::ordered_json& mapping) {
  Option opt;
  if (auto r = d.Decode(mapping, opt); !r) return Unexpected(r.error());
  return std::shared_ptr<constant::ProxyAdapter>(Make(opt));
}

// For constructors that can fail.
template <class Option, auto Make>
Result<std::shared_ptr<constant::ProxyAdapter>> BuildOrFail(const structure::Decoder& d,
                                                            const nlohmann::ordered_json& mapping) {
  Option opt;
  if (auto r = d.Decode(mapping, opt); !r) return Unexpected(r.error());
  auto out = Make(opt);
  if (!out) return Unexpected(out.error());
  return std::shared_ptr<constant::ProxyAdapter>(std::move(*out));
}

// A row with a null builder is reported with the same error as a word that is not in the table.
struct Kind {
  std::string_view word;
  Builder build;  // null: the protocol is not available in this build
};

// Every kind a profile may name.
constexpr Kind kKinds[] = {
    {"ss",
     [](const structure::Decoder& d,
        const nlohmann::ordered_json& mapping) -> Result<std::shared_ptr<constant::ProxyAdapter>> {
       // These are the steps of BuildOrFail written out, so a change to that template does not
       // reach this row or the other lambda rows.
       outbound::ShadowSocksOption opt;
       if (auto r = d.Decode(mapping, opt); !r) return Unexpected(r.error());
       auto ss = outbound::NewShadowSocks(opt);
       if (!ss) return Unexpected(ss.error());
       return std::shared_ptr<constant::ProxyAdapter>(std::move(*ss));
     }},
    {"ssr",
     [](const structure::Decoder& d,
        const nlohmann::ordered_json& mapping) -> Result<std::shared_ptr<constant::ProxyAdapter>> {
       outbound::ShadowSocksROption opt;
       if (auto r = d.Decode(mapping, opt); !r) return Unexpected(r.error());
       auto ssr = outbound::NewShadowSocksR(opt);
       if (!ssr) return Unexpected(ssr.error());
       return std::shared_ptr<constant::ProxyAdapter>(std::move(*ssr));
     }},
    {"socks5", &BuildOrFail<outbound::Socks5Option, &outbound::NewSocks5>},
    {"http", &BuildOrFail<outbound::HttpOption, &outbound::NewHttp>},
    {"vmess",
     [](const structure::Decoder& d,
        const nlohmann::ordered_json& mapping) -> Result<std::shared_ptr<constant::ProxyAdapter>> {
       // No process-wide client fingerprint is kept in this build: the preset one is empty.
       auto opt = outbound::VmessOptionPreset("");
       if (auto r = d.Decode(mapping, opt); !r) return Unexpected(r.error());
       auto v = outbound::NewVmess(opt);
       if (!v) return Unexpected(v.error());
       return std::shared_ptr<constant::ProxyAdapter>(std::move(*v));
     }},
    {"vless",
     [](const structure::Decoder& d,
        const nlohmann::ordered_json& mapping) -> Result<std::shared_ptr<constant::ProxyAdapter>> {
       // The record comes from a preset function and is then decoded into. BuildOrFail starts from
       // a default-constructed Option, so using it here would lose the preset.
       auto opt = outbound::VlessOptionPreset("");
       if (auto r = d.Decode(mapping, opt); !r) return Unexpected(r.error());
       auto v = outbound::NewVless(opt);
       if (!v) return Unexpected(v.error());
       return std::shared_ptr<constant::ProxyAdapter>(std::move(*v));
     }},
    {"snell", &BuildOrFail<outbound::SnellOption, &outbound::NewSnell>},
    {"trojan",
     [](const structure::Decoder& d,
        const nlohmann::ordered_json& mapping) -> Result<std::shared_ptr<constant::ProxyAdapter>> {
       auto opt = outbound::TrojanOptionPreset("");
       if (auto r = d.Decode(mapping, opt); !r) return Unexpected(r.error());
       auto t = outbound::NewTrojan(opt);
       if (!t) return Unexpected(t.error());
       return std::shared_ptr<constant::ProxyAdapter>(std::move(*t));
     }},
    {"hysteria", &BuildOrFail<outbound::HysteriaOption, &outbound::NewHysteria>},
    {"hysteria2", &BuildOrFail<outbound::Hysteria2Option, &outbound::NewHysteria2>},
    {"wireguard", &BuildOrFail<outbound::WireGuardOption, &outbound::NewWireGuard>},
    {"tuic", &BuildOrFail<outbound::TuicOption, &outbound::NewTuic>},
    {"direct", &Build<outbound::DirectOption, &outbound::NewDirectWithOption>},
    {"dns", &Build<outbound::DnsOption, &outbound::NewDnsWithOption>},
    {"reject", &Build<outbound::RejectOption, &outbound::NewRejectWithOption>},
    {"mieru", &BuildOrFail<outbound::MieruOption, &outbound::NewMieru>},
    {"anytls", &BuildOrFail<outbound::AnyTLSOption, &outbound::NewAnyTLS>},
    {"ssh", &BuildOrFail<outbound::SshOption, &outbound::NewSsh>},
};

}  // namespace

Result<constant::ProxyPtr> ParseProxy(const nlohmann::ordered_json& mapping) {
  // Weak typing accepts a quoted number, such as "7" for 7, and the key rewriter lets
  // "interface_name" stand for "interface-name".
  structure::Decoder d(
      {.TagKey = "proxy", .WeakTyping = true, .KeyRewriter = &structure::UnderscoreToDash});
  // An entry that is not a map takes the same path as one without the key. "type" is read straight
  // from the JSON, so weak typing does not apply to it: a value of 5 is also "missing type".
  auto t = mapping.is_object() ? mapping.find("type") : mapping.end();
  if (t == mapping.end() || !t->is_string()) return Unexpected(Error::New("missing type"));
  const std::string word = t->get<std::string>();
  const Kind* kind = nullptr;
  // The match is exact and case-sensitive, so "SS" does not find "ss". The loop does not stop at a
  // hit; a repeated word in the table would make the later row win.
  for (const auto& k : kKinds)
    if (k.word == word) kind = &k;
  if (kind == nullptr || kind->build == nullptr)
    return Unexpected(Errorf("unsupport proxy type: %s", word));
  auto out = kind->build(d, mapping);
  if (!out) return Unexpected(out.error());

  // Multiplexing wraps the outbound; "smux" that is not a map is ignored.
  if (auto s = mapping.find("smux"); s != mapping.end() && s->is_object()) {
    // The map is decoded before Enabled is looked at, so a value that cannot be decoded fails the
    // whole entry even when multiplexing is switched off.
    outbound::SingMuxOption opt;
    if (auto r = d.Decode(*s, opt); !r) return Unexpected(r.error());
    if (opt.Enabled) {
      // Taken in its own statement because the next one moves *out away, and the order in which
      // call arguments are evaluated is not fixed. The pointer owns nothing, and it is null if the
      // adapter does not derive from Base.
      const auto* base = dynamic_cast<const outbound::Base*>(out->get());
      auto wrapped = outbound::NewSingMux(opt, std::move(*out), base);
      if (!wrapped) return Unexpected(wrapped.error());
      out = std::move(*wrapped);
    }
  }
  // Done last, so the Proxy encloses the multiplexing layer as well as the outbound.
  return constant::ProxyPtr(NewProxy(std::move(*out)));
}

}  // namespace veyra::adapter
