/*
 * Turns a connection's metadata into text, endpoints and JSON, and fills its destination from an
 * address. Where a name and an IP are both present, String and AddrType prefer the name, while
 * AddrPort and UDPAddr look only at the IP. IPv4-mapped IPv6 addresses are unwrapped when a
 * destination is set and when an endpoint is built, so they appear as plain IPv4.
 */
#include "engine/constant/metadata.h"

#include <charconv>

#include "engine/common/errors/gofmt.h"
#include "engine/constant/metadata_json.h"

namespace veyra::constant {

namespace {
// An unset address becomes empty text here, unlike the "<nil>" that Metadata::String gives.
std::string AddrText(const netip::Addr& a) { return a.IsValid() ? a.String() : std::string(); }
}  // namespace

// Empty for a null address and also for kinds without an IP endpoint, such as TextAddr, which
// inherit the default AddrPort.
std::optional<netip::AddrPort> EndpointOf(const Addr& a) {
  if (!a) return std::nullopt;
  return a->AddrPort();
}

std::string Metadata::String() const {
  if (!Host.empty()) return Host;
  if (!DstIP.IsValid()) return "<nil>";
  return DstIP.String();
}

std::string Metadata::RemoteAddress() const { return netip::JoinHostPort(String(), DstPort); }

std::string Metadata::SourceAddress() const {
  return netip::JoinHostPort(AddrText(SrcIP), SrcPort);
}

std::string Metadata::SourceDetail() const {
  if (Type == constant::Type::INNER) return "ravlin";
  // The combined form must be tested first, or one of the single forms below would catch the case
  // and drop the other value.
  if (!Process.empty() && Uid != 0) return Sprintf("%s(%s, uid=%d)", SourceAddress(), Process, Uid);
  if (Uid != 0) return Sprintf("%s(uid=%d)", SourceAddress(), Uid);
  if (!Process.empty()) return Sprintf("%s(%s)", SourceAddress(), Process);
  return SourceAddress();
}

netip::AddrPort Metadata::AddrPort() const { return netip::AddrPort(DstIP.Unmap(), DstPort); }

netip::AddrPort Metadata::SourceAddrPort() const {
  return netip::AddrPort(SrcIP.Unmap(), SrcPort);
}

std::optional<netip::AddrPort> Metadata::UDPAddr() const {
  // A destination known only by name has no endpoint yet, so it yields nothing, as does any
  // network other than UDP.
  if (NetWork != constant::NetWork::UDP || !DstIP.IsValid()) return std::nullopt;
  return AddrPort();
}

// 1 stands for IPv4, 4 for any other valid IP and 3 for a name. A name wins even when an IP is
// known, and 3 is also the answer when neither is set.
int Metadata::AddrType() const {
  if (!Host.empty() || !DstIP.IsValid()) return 3;
  return DstIP.Is4() ? 1 : 4;
}

Metadata Metadata::Pure() const {
  Metadata copy = *this;
  if (PureChangesHost()) copy.Host.clear();
  return copy;
}

Result<void> Metadata::SetRemoteAddress(std::string_view hostport) {
  auto hp = netip::SplitHostPort(hostport);
  // Returns before any field is written, so a malformed address leaves the metadata as it was.
  if (!hp) return Unexpected(hp.error());
  const auto& [host, portText] = *hp;
  std::uint16_t port = 0;
  {
    unsigned v = 0;
    auto [p, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), v);
    // The whole text must be a number within range: "80x", "70000" and an empty port all leave
    // port at 0, without an error.
    if (ec == std::errc() && p == portText.data() + portText.size() && !portText.empty() &&
        v <= 65535)
      port = static_cast<std::uint16_t>(v);
  }
  // Exactly one of Host and DstIP is kept, so a value from an earlier call cannot outlive the new
  // destination.
  if (auto ip = netip::Addr::Parse(host)) {
    Host.clear();
    DstIP = ip->Unmap();
  } else {
    Host = host;
    DstIP = netip::Addr();
  }
  DstPort = port;
  return {};
}

Result<void> Metadata::SetRemoteAddr(const Addr& addr) {
  if (!addr) return {};
  // A wrapped address is tried first; if it cannot be used, the wrapper's own forms below get
  // their turn.
  if (auto raw = addr->RawAddr()) {
    if (SetRemoteAddr(raw)) return {};
  }
  // Port 0 counts as no endpoint and falls through to the text form.
  if (auto ap = addr->AddrPort(); ap && ap->port() != 0) {
    DstPort = ap->port();
    if (ap->addr().IsValid()) {
      DstIP = ap->addr().Unmap();
      return {};
    }
    if (auto s = addr->AddrString()) {
      Host = *s;
      return {};
    }
  }
  // Last resort, and the usual way for a TextAddr: "example.com:443" gives Host example.com and
  // port 443.
  return SetRemoteAddress(addr->String());
}

// ASN and GeoIP data move along with the addresses they describe.
void Metadata::SwapSrcDst() {
  std::swap(SrcIP, DstIP);
  std::swap(SrcPort, DstPort);
  std::swap(SrcIPASN, DstIPASN);
  std::swap(SrcGeoIP, DstGeoIP);
}

nlohmann::ordered_json MetadataToJson(const Metadata& m) {
  // Keeps a list that was never set (null) apart from one that is set but empty ([]).
  auto list = [](const std::optional<std::vector<std::string>>& l) {
    return l ? nlohmann::ordered_json(*l) : nlohmann::ordered_json(nullptr);
  };
  // The ordered type keeps insertion order, so moving an assignment below changes the output text.
  nlohmann::ordered_json j;
  j["network"] = ToString(m.NetWork);
  j["type"] = ToString(m.Type);
  j["sourceIP"] = AddrText(m.SrcIP);
  j["destinationIP"] = AddrText(m.DstIP);
  j["sourceGeoIP"] = list(m.SrcGeoIP);
  j["destinationGeoIP"] = list(m.DstGeoIP);
  j["sourceIPASN"] = m.SrcIPASN;
  j["destinationIPASN"] = m.DstIPASN;
  j["sourcePort"] = std::to_string(m.SrcPort);
  j["destinationPort"] = std::to_string(m.DstPort);
  j["inboundIP"] = AddrText(m.InIP);
  j["inboundPort"] = std::to_string(m.InPort);
  j["inboundName"] = m.InName;
  j["inboundUser"] = m.InUser;
  j["host"] = m.Host;
  j["dnsMode"] = ToString(m.DNSMode);
  j["uid"] = m.Uid;
  j["process"] = m.Process;
  j["processPath"] = m.ProcessPath;
  j["specialProxy"] = m.SpecialProxy;
  j["specialRules"] = m.SpecialRules;
  j["remoteDestination"] = m.RemoteDst;
  j["dscp"] = m.DSCP;
  j["sniffHost"] = m.SniffHost;
  return j;
}

std::string Metadata::MarshalJSON() const { return MetadataToJson(*this).dump(); }

}  // namespace veyra::constant
