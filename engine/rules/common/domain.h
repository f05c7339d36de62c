// Rules on the rule host (the sniffed host when there is one, else the requested host).
#pragma once

#include "engine/rules/common/base.h"
#include "engine/rules/common/regex.h"

namespace veyra::rules::common {

class Domain final : public Base {
 public:
  Domain(std::string domain, std::string adapter);
  std::pair<bool, std::string> Match(constant::Metadata& m) const override;
  std::string Payload() const override { return domain_; }
  constant::RuleType RuleType() const override { return constant::RuleType::Domain; }

 private:
  std::string domain_;
};

// Matches the suffix itself and any host ending in "." + suffix.
class DomainSuffix final : public Base {
 public:
  DomainSuffix(std::string suffix, std::string adapter);
  std::pair<bool, std::string> Match(constant::Metadata& m) const override;
  std::string Payload() const override { return suffix_; }
  constant::RuleType RuleType() const override { return constant::RuleType::DomainSuffix; }

 private:
  std::string suffix_;
};

class DomainKeyword final : public Base {
 public:
  DomainKeyword(std::string keyword, std::string adapter);
  std::pair<bool, std::string> Match(constant::Metadata& m) const override;
  std::string Payload() const override { return keyword_; }
  constant::RuleType RuleType() const override { return constant::RuleType::DomainKeyword; }

 private:
  std::string keyword_;
};

// Searches the host, ignoring case.
class DomainRegex final : public Base {
 public:
  DomainRegex(Regex regex, std::string adapter);
  std::pair<bool, std::string> Match(constant::Metadata& m) const override;
  std::string Payload() const override { return regex_.Pattern(); }
  constant::RuleType RuleType() const override { return constant::RuleType::DomainRegex; }

 private:
  Regex regex_;
};

// Domain payloads are stored lower-cased in their ASCII form.
std::shared_ptr<Domain> NewDomain(std::string_view domain, std::string_view adapter);
std::shared_ptr<DomainSuffix> NewDomainSuffix(std::string_view suffix, std::string_view adapter);
std::shared_ptr<DomainKeyword> NewDomainKeyword(std::string_view keyword, std::string_view adapter);
// Fails with the expression engine's compile error.
Result<std::shared_ptr<DomainRegex>> NewDomainRegex(std::string_view pattern,
                                                    std::string_view adapter);

}  // namespace veyra::rules::common
