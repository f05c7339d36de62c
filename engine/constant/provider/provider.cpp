/*
 * Turns the provider enums into text and back, and holds the process-wide tunnel pointer. Each
 * name table is indexed by the enum's number, so its order must follow the enum declaration.
 */
#include "engine/constant/provider/provider.h"

#include <array>
#include <atomic>

#include "engine/common/errors/gofmt.h"

namespace veyra::constant::provider {
namespace {

// The sign is tested before the cast, which would turn a negative value into a huge index. With
// two names, both 2 and -1 give "Unknown".
template <std::size_t N>
std::string_view Pick(const std::array<std::string_view, N>& names, int v) {
  return v >= 0 && static_cast<std::size_t>(v) < N ? names[v] : "Unknown";
}

// Atomic, so the tunnel can be replaced while other threads read it; a reader's shared_ptr keeps
// the old one alive until released.
std::atomic<std::shared_ptr<Tunnel>>& TunnelView() {
  static std::atomic<std::shared_ptr<Tunnel>> view;
  return view;
}

}  // namespace

std::string_view ToString(ProviderType t) {
  static constexpr std::array<std::string_view, 2> k = {"Proxy", "Rule"};
  return Pick(k, static_cast<int>(t));
}

std::string_view ToString(VehicleType t) {
  static constexpr std::array<std::string_view, 4> k = {"File", "HTTP", "Compatible", "Inline"};
  return Pick(k, static_cast<int>(t));
}

std::string_view ToString(RuleBehavior b) {
  static constexpr std::array<std::string_view, 3> k = {"Domain", "IPCIDR", "Classical"};
  return Pick(k, static_cast<int>(b));
}

std::uint8_t Byte(RuleBehavior b) {
  int v = static_cast<int>(b);
  // Checked before narrowing, so 256 gives 255 instead of wrapping to 0.
  return v >= 0 && v <= 2 ? static_cast<std::uint8_t>(v) : 255;
}

Result<RuleBehavior> ParseBehavior(std::string_view s) {
  if (s == "domain") return RuleBehavior::Domain;
  if (s == "ipcidr") return RuleBehavior::IPCIDR;
  if (s == "classical") return RuleBehavior::Classical;
  return Unexpected(Errorf("unsupported behavior type: %s", s));
}

std::string_view ToString(RuleFormat f) {
  static constexpr std::array<std::string_view, 3> k = {"YamlRule", "TextRule", "QrbRule"};
  return Pick(k, static_cast<int>(f));
}

Result<RuleFormat> ParseRuleFormat(std::string_view s) {
  if (s.empty() || s == "yaml") return RuleFormat::YamlRule;
  if (s == "text") return RuleFormat::TextRule;
  if (s == "qrb") return RuleFormat::QrbRule;
  return Unexpected(Errorf("unsupported format type: %s", s));
}

void SetTunnel(std::shared_ptr<Tunnel> t) { TunnelView().store(std::move(t)); }

std::shared_ptr<Tunnel> GetTunnel() { return TunnelView().load(); }

}  // namespace veyra::constant::provider
