/*
 * Reads one tunnel entry for the YAML decoder. The hook claims yaml input and passes it to
 * UnmarshalYAML, which cuts a text into three or four trimmed parts, checks them and assigns the
 * members last, so a rejected text leaves the object unchanged.
 */
#include "engine/listener/config/tunnel.h"

#include <nlohmann/json.hpp>

#include "engine/common/errors/gofmt.h"
#include "engine/common/netip/netip.h"

namespace veyra::listener::config {
namespace {

std::string_view Trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  std::size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (std::size_t i = 0;;) {
    std::size_t j = s.find(sep, i);
    // When no separator is left, the count npos takes the rest: "a,,b" gives "a", "" and "b", and
    // an empty text gives one empty part.
    out.push_back(s.substr(i, j == std::string_view::npos ? j : j - i));
    if (j == std::string_view::npos) return out;
    i = j + 1;
  }
}

}  // namespace

Error Tunnel::UnmarshalYAML(const nlohmann::ordered_json& node) {
  if (!node.is_string()) {
    static const structure::Decoder kMap({.TagKey = "yaml", .KeepAbsent = true});
    Tunnel t;
    if (auto r = kMap.Decode(node, t); !r) return r.error();
    *this = std::move(t);
    return {};
  }
  const std::string& text = node.get_ref<const std::string&>();
  std::vector<std::string_view> parts = Split(text, ',');
  for (auto& p : parts) p = Trim(p);
  if (parts.size() != 3 && parts.size() != 4) return Errorf("invalid tunnel config %s", text);
  std::vector<std::string> networks;
  // Parts around the slash are not trimmed, so "tcp / udp" is refused, as is an empty network.
  for (std::string_view n : Split(parts[0], '/')) {
    if (n != "tcp" && n != "udp") return Errorf("invalid tunnel network %s", n);
    networks.emplace_back(n);
  }
  for (std::string_view hp : {parts[1], parts[2]})
    if (!netip::SplitHostPort(hp)) return Errorf("invalid tunnel target or address %s", hp);
  Network = std::move(networks);
  Address = std::string(parts[1]);
  Target = std::string(parts[2]);
  // With three parts this also clears any earlier proxy.
  Proxy = parts.size() == 4 ? std::string(parts[3]) : std::string();
  return {};
}

Error Tunnel::VeyraDecodeHook(const nlohmann::ordered_json& v, Tunnel& out, std::string_view tagKey,
                              bool& handled) {
  if (tagKey != "yaml") return {};
  handled = true;
  return out.UnmarshalYAML(v);
}

}  // namespace veyra::listener::config
