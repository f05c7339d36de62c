/*
 * Tests a connection's rule host against one stored literal or compiled expression and hands the
 * outcome to Hit, which forms the returned pair. The New functions put literal payloads through
 * NormalizeDomain; the constructors store what they receive, so a rule built directly needs an
 * already normalised payload. The literal comparisons do no case folding of their own.
 */
#include "engine/rules/common/domain.h"

#include "engine/rules/common/idna.h"

namespace veyra::rules::common {

Domain::Domain(std::string domain, std::string adapter)
    : Base(std::move(adapter)), domain_(std::move(domain)) {}

std::pair<bool, std::string> Domain::Match(constant::Metadata& m) const {
  return Hit(m.RuleHost() == domain_);
}

DomainSuffix::DomainSuffix(std::string suffix, std::string adapter)
    : Base(std::move(adapter)), suffix_(std::move(suffix)) {}

std::pair<bool, std::string> DomainSuffix::Match(constant::Metadata& m) const {
  std::string_view host = m.RuleHost();
  if (!host.ends_with(suffix_)) return Hit(false);
  // The suffix must be the whole host or follow a dot. With "b.com", "a.b.com" has its dot at
  // index 7 - 5 - 1 = 1 and matches, while "ab.com" has 'a' at index 0 and does not. The size test
  // comes first so that equal lengths never index before the start.
  return Hit(host.size() == suffix_.size() || host[host.size() - suffix_.size() - 1] == '.');
}

DomainKeyword::DomainKeyword(std::string keyword, std::string adapter)
    : Base(std::move(adapter)), keyword_(std::move(keyword)) {}

std::pair<bool, std::string> DomainKeyword::Match(constant::Metadata& m) const {
  // An empty keyword is found at position 0 of every host, so it matches everything.
  return Hit(m.RuleHost().find(keyword_) != std::string::npos);
}

DomainRegex::DomainRegex(Regex regex, std::string adapter)
    : Base(std::move(adapter)), regex_(std::move(regex)) {}

std::pair<bool, std::string> DomainRegex::Match(constant::Metadata& m) const {
  return Hit(regex_.Search(m.RuleHost()));
}

std::shared_ptr<Domain> NewDomain(std::string_view domain, std::string_view adapter) {
  return std::make_shared<Domain>(NormalizeDomain(domain), std::string(adapter));
}

std::shared_ptr<DomainSuffix> NewDomainSuffix(std::string_view suffix, std::string_view adapter) {
  return std::make_shared<DomainSuffix>(NormalizeDomain(suffix), std::string(adapter));
}

std::shared_ptr<DomainKeyword> NewDomainKeyword(std::string_view keyword,
                                                std::string_view adapter) {
  return std::make_shared<DomainKeyword>(NormalizeDomain(keyword), std::string(adapter));
}

Result<std::shared_ptr<DomainRegex>> NewDomainRegex(std::string_view pattern,
                                                    std::string_view adapter) {
  // The pattern is not normalised: lower-casing it would turn an escape such as \D into \d.
  auto re = Regex::Compile(pattern);
  if (!re) return Unexpected(re.error());
  return std::make_shared<DomainRegex>(std::move(*re), std::string(adapter));
}

}  // namespace veyra::rules::common
