/*
 * Turns range text into port and DSCP rules and tests ports against the result. Both factories
 * parse into 64-bit ranges first, then narrow them to the field's own width under an upper limit.
 * They differ on empty input: a port rule needs at least one range, whereas a DSCP rule accepts
 * none.
 */
#include "engine/rules/common/port.h"

#include "engine/common/errors/gofmt.h"
#include "engine/rules/common/ipcidr.h"

namespace veyra::rules::common {

namespace {
// Ranges are read wide and checked against `max`, so 70000 is refused instead of wrapping to a
// different port.
template <class T>
Result<utils::IntRanges<T>> Narrow(const utils::IntRanges<std::uint64_t>& wide, std::uint64_t max,
                                   bool& tooLarge) {
  std::vector<utils::Range<T>> out;
  tooLarge = false;
  for (const auto& r : wide.Ranges()) {
    // Testing the end is enough for both bounds as long as a range's start does not exceed its
    // end.
    if (r.end > max) {
      tooLarge = true;
      // The empty set is a placeholder inside a successful result, so callers must look at
      // `tooLarge` before using it.
      return utils::IntRanges<T>();
    }
    out.push_back({static_cast<T>(r.start), static_cast<T>(r.end)});
  }
  return utils::IntRanges<T>(std::move(out));
}
}  // namespace

std::pair<bool, std::string> Port::Match(constant::Metadata& m) const {
  // Any rule type other than SrcPort and InPort falls through to the destination port.
  std::uint16_t v = ruleType_ == constant::RuleType::SrcPort  ? m.SrcPort
                    : ruleType_ == constant::RuleType::InPort ? m.InPort
                                                              : m.DstPort;
  return Hit(portRanges_.Check(v));
}

Result<std::shared_ptr<Port>> NewPort(std::string_view port, std::string_view adapter,
                                      constant::RuleType ruleType) {
  auto wide = utils::NewUnsignedRanges<std::uint64_t>(port);
  if (!wide) return Unexpected(Errorf("%w, %w", ErrPayload(), wide.error()));
  // Parsing can succeed without giving a range; that case is refused separately, with the bare
  // payload error.
  if (wide->empty()) return Unexpected(ErrPayload());
  bool tooLarge = false;
  auto ranges = Narrow<std::uint16_t>(*wide, 65535, tooLarge);
  if (tooLarge) return Unexpected(Errorf("%w, %w", ErrPayload(), utils::ErrIntRanges()));
  return std::make_shared<Port>(std::string(port), std::string(adapter), ruleType,
                                std::move(*ranges));
}

Result<std::shared_ptr<DSCP>> NewDSCP(std::string_view payload, std::string_view adapter) {
  auto wide = utils::NewUnsignedRanges<std::uint64_t>(payload);
  // This error wraps just the parser's error, not ErrPayload as in NewPort.
  if (!wide) return Unexpected(Errorf("parse DSCP rule fail: %w", wide.error()));
  bool tooLarge = false;
  // DSCP is a six-bit field, so the limit is 63 and not the 255 that the narrowed type could hold:
  // 70 is refused although it fits.
  auto ranges = Narrow<std::uint8_t>(*wide, 63, tooLarge);
  if (tooLarge) return Unexpected("DSCP couldn't be negative or exceed 63");
  return std::make_shared<DSCP>(std::move(*ranges), std::string(payload), std::string(adapter));
}

}  // namespace veyra::rules::common
