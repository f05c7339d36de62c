#include "engine/rules/common/process.h"

namespace veyra::rules::common {

namespace {
bool IsASCII(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}
}  // namespace

Process::Process(std::string process, std::string adapter, bool nameOnly,
                 std::optional<Regex> regexp, Regex folded)
    : Base(std::move(adapter)),
      process_(std::move(process)),
      nameOnly_(nameOnly),
      ascii_(IsASCII(process_)),
      regexp_(std::move(regexp)),
      folded_(std::move(folded)) {}

std::pair<bool, std::string> Process::Match(constant::Metadata& m) const {
  const std::string& subject = nameOnly_ ? m.Process : m.ProcessPath;
  if (regexp_) return Hit(regexp_->Search(subject));
  // Non-ASCII text (on either side) needs Unicode case folding, which the engine's literal mode
  // provides; plain ASCII names take the byte loop.
  if (ascii_ && IsASCII(subject)) return Hit(EqualFoldASCII(subject, process_));
  // A payload that is not UTF-8 folds only its ASCII letters.
  if (!folded_.Valid()) return Hit(EqualFoldASCII(subject, process_));
  return Hit(folded_.Search(subject));
}

constant::RuleType Process::RuleType() const {
  if (nameOnly_)
    return regexp_ ? constant::RuleType::ProcessNameRegex : constant::RuleType::ProcessName;
  return regexp_ ? constant::RuleType::ProcessPathRegex : constant::RuleType::ProcessPath;
}

Result<std::shared_ptr<Process>> NewProcess(std::string_view process, std::string_view adapter,
                                            bool nameOnly, bool isRegex) {
  std::optional<Regex> regexp;
  Regex folded;
  if (isRegex) {
    auto re = Regex::Compile(process);
    if (!re) return Unexpected(re.error());
    regexp = std::move(*re);
  } else {
    // A literal fails to compile only when it is not valid UTF-8.
    if (auto f = Regex::CompileLiteralFold(process)) folded = std::move(*f);
  }
  return std::make_shared<Process>(std::string(process), std::string(adapter), nameOnly,
                                   std::move(regexp), std::move(folded));
}

}  // namespace veyra::rules::common
