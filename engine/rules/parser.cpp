/*
 * Turns a rule's type name into a rule object by comparing it with one known name after another
 * and calling the matching constructor. The flags are worked out once at the top and passed only
 * to the kinds that use them. Logic rules also receive a callback that leads back into ParseRule,
 * so nested lists are built by recursion. Constructors that can fail have their result widened to
 * the common rule pointer, with their error passed on unchanged.
 */
#include "engine/rules/parser.h"

#include <algorithm>

#include "engine/common/errors/gofmt.h"
#include "engine/rules/common/domain.h"
#include "engine/rules/common/geo.h"
#include "engine/rules/common/inbound.h"
#include "engine/rules/common/ipcidr.h"
#include "engine/rules/common/port.h"
#include "engine/rules/common/process.h"
#include "engine/rules/logic/logic.h"
#include "engine/rules/provider/provider.h"

namespace veyra::rules {

namespace {

using common::RulePtr;
using constant::RuleType;

// Words are compared exactly, and unknown ones are ignored rather than reported.
bool Has(const std::vector<std::string>& params, std::string_view word) {
  return std::find(params.begin(), params.end(), word) != params.end();
}

// Widens Result<shared_ptr<Kind>> to Result<RulePtr>.
template <class T>
Result<RulePtr> Up(Result<std::shared_ptr<T>> r) {
  if (!r) return Unexpected(r.error());
  return RulePtr(std::move(*r));
}

// Closes the recursion: for an AND inside an OR, the outer constructor calls this for its member,
// and ParseRule then builds the inner AND with the same callback.
Result<RulePtr> Self(std::string_view tp, std::string_view payload, std::string_view target,
                     const std::vector<std::string>& params,
                     const common::SubRuleTablePtr& subRules) {
  return ParseRule(tp, payload, target, params, subRules);
}

}  // namespace

Result<RulePtr> ParseRule(std::string_view tp, std::string_view payload, std::string_view target,
                          const std::vector<std::string>& params,
                          const common::SubRuleTablePtr& subRules) {
  // "src" tests the source address and so never needs the host resolved.
  const bool src = Has(params, "src");
  // "src" alone sets both flags, while "no-resolve" alone leaves the destination as the tested
  // side.
  const bool noResolve = src || Has(params, "no-resolve");
  const common::ParseRuleFunc parse = Self;

  // The three plain domain constructors return a rule rather than a Result, so there is no error
  // to widen; a regex can fail to compile and goes through Up.
  if (tp == "DOMAIN") return RulePtr(common::NewDomain(payload, target));
  if (tp == "DOMAIN-SUFFIX") return RulePtr(common::NewDomainSuffix(payload, target));
  if (tp == "DOMAIN-KEYWORD") return RulePtr(common::NewDomainKeyword(payload, target));
  if (tp == "DOMAIN-REGEX") return Up(common::NewDomainRegex(payload, target));
  if (tp == "IP-CIDR" || tp == "IP-CIDR6")
    return Up(common::NewIPCIDR(
        payload, target,
        {common::WithIPCIDRSourceIP(src), common::WithIPCIDRNoResolve(noResolve)}));
  // The SRC- names fix both flags to true and ignore the parameters.
  if (tp == "SRC-IP-CIDR")
    return Up(common::NewIPCIDR(
        payload, target, {common::WithIPCIDRSourceIP(true), common::WithIPCIDRNoResolve(true)}));
  if (tp == "IP-SUFFIX") return Up(common::NewIPSuffix(payload, target, src, noResolve));
  if (tp == "SRC-IP-SUFFIX") return Up(common::NewIPSuffix(payload, target, true, true));
  if (tp == "SRC-PORT") return Up(common::NewPort(payload, target, RuleType::SrcPort));
  if (tp == "DST-PORT") return Up(common::NewPort(payload, target, RuleType::DstPort));
  if (tp == "IN-PORT") return Up(common::NewPort(payload, target, RuleType::InPort));
  if (tp == "DSCP") return Up(common::NewDSCP(payload, target));
  if (tp == "IN-USER") return Up(common::NewInUser(payload, target));
  if (tp == "IN-NAME") return Up(common::NewInName(payload, target));
  if (tp == "IN-TYPE") return Up(common::NewInType(payload, target));
  // The first flag picks the process name over its path, the second reads the payload as a regex.
  if (tp == "PROCESS-NAME") return Up(common::NewProcess(payload, target, true, false));
  if (tp == "PROCESS-PATH") return Up(common::NewProcess(payload, target, false, false));
  if (tp == "PROCESS-NAME-REGEX") return Up(common::NewProcess(payload, target, true, true));
  if (tp == "PROCESS-PATH-REGEX") return Up(common::NewProcess(payload, target, false, true));
  if (tp == "NETWORK") return Up(common::NewNetworkType(payload, target));
  // The one kind that uses the table; its target is the name of a set to walk, not an outbound.
  if (tp == "SUB-RULE") return Up(logic::NewSubRule(payload, target, subRules, parse));
  if (tp == "AND") return Up(logic::NewAND(payload, target, parse));
  if (tp == "OR") return Up(logic::NewOR(payload, target, parse));
  if (tp == "NOT") return Up(logic::NewNOT(payload, target, parse));
  // The payload is dropped, and the target is copied because the rule outlives the view.
  if (tp == "MATCH") return RulePtr(std::make_shared<common::MatchRule>(std::string(target)));
  if (tp == "RULE-SET") return RulePtr(provider::NewRuleSet(payload, target, src, noResolve));
  // A known name that is refused whatever its payload, with a message of its own instead of the
  // unknown-type one.
  if (tp == "UID") return Unexpected("uid rule not support this platform");
  if (tp == "GEOSITE") return Up(common::NewGEOSITE(payload, target));
  if (tp == "GEOIP") return Up(common::NewGEOIP(payload, target, src, noResolve));
  if (tp == "SRC-GEOIP") return Up(common::NewGEOIP(payload, target, true, true));
  if (tp == "IP-ASN") return Up(common::NewIPASN(payload, target, src, noResolve));
  if (tp == "SRC-IP-ASN") return Up(common::NewIPASN(payload, target, true, true));
  // Must stay ahead of the general error, which would otherwise end in an empty name; here the
  // payload is shown instead.
  if (tp.empty()) return Unexpected(Errorf("missing subsequent parameters: %s", payload));
  return Unexpected(Errorf("unsupported rule type: %s", tp));
}

}  // namespace veyra::rules
