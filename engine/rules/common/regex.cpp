#include "engine/rules/common/regex.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

namespace veyra::rules::common {

namespace {

// Backtracking budget per search. Hosts and process paths are short, so real patterns stay far
// below these; a hostile pattern gives up instead of stalling the connection.
constexpr std::uint32_t kMatchLimit = 200000;
constexpr std::uint32_t kDepthLimit = 2000;
constexpr std::size_t kJitStackMax = 512 * 1024;

// Match state is per thread: compiled code is shared, match data and the JIT stack are not.
struct ThreadState {
  pcre2_match_data* data = pcre2_match_data_create(1, nullptr);
  pcre2_match_context* ctx = pcre2_match_context_create(nullptr);
  pcre2_jit_stack* stack = pcre2_jit_stack_create(32 * 1024, kJitStackMax, nullptr);
  ThreadState() {
    pcre2_set_match_limit(ctx, kMatchLimit);
    pcre2_set_depth_limit(ctx, kDepthLimit);
    if (stack != nullptr) pcre2_jit_stack_assign(ctx, nullptr, stack);
  }
  ~ThreadState() {
    pcre2_jit_stack_free(stack);
    pcre2_match_context_free(ctx);
    pcre2_match_data_free(data);
  }
  ThreadState(const ThreadState&) = delete;
  ThreadState& operator=(const ThreadState&) = delete;
};

ThreadState& State() {
  thread_local ThreadState s;
  return s;
}

}  // namespace

struct Regex::Code {
  pcre2_code* code = nullptr;
  ~Code() { pcre2_code_free(code); }
};

Result<Regex> Regex::Build(std::string_view pattern, unsigned extraOptions, bool fold) {
  // Invalid UTF-8 in a subject (a process name from the system) is matched, not refused.
  const std::uint32_t options =
      (fold ? PCRE2_CASELESS : 0u) | PCRE2_UTF | PCRE2_MATCH_INVALID_UTF | extraOptions;
  int err = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                   options, &err, &offset, nullptr);
  if (code == nullptr) {
    PCRE2_UCHAR buf[256];
    int n = pcre2_get_error_message(err, buf, sizeof buf);
    std::string msg = n > 0 ? std::string(reinterpret_cast<char*>(buf), n) : "regex compile error";
    return Unexpected(msg + " at offset " + std::to_string(offset));
  }
  // Without JIT support the interpreter runs the same pattern under the same limits. An anchored
  // literal gains nothing from JIT but its compile time, paid per process rule.
  if ((extraOptions & PCRE2_LITERAL) == 0) pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  auto c = std::make_shared<Code>();
  c->code = code;
  Regex r;
  r.code_ = std::move(c);
  r.pattern_ = std::string(pattern);
  return r;
}

Result<Regex> Regex::Compile(std::string_view pattern) { return Build(pattern, 0); }

Result<Regex> Regex::CompileCaseSensitive(std::string_view pattern) {
  return Build(pattern, 0, false);
}

Result<Regex> Regex::CompileLiteralFold(std::string_view text) {
  return Build(text, PCRE2_LITERAL | PCRE2_ANCHORED | PCRE2_ENDANCHORED);
}

bool Regex::Search(std::string_view subject) const {
  if (!code_) return false;
  auto& st = State();
  if (st.data == nullptr || st.ctx == nullptr) return false;
  int rc = pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0,
                       0, st.data, st.ctx);
  // 0 means matched with more groups than the one-pair vector holds.
  return rc >= 0;
}

Result<std::string> Regex::ReplaceAll(std::string_view subject,
                                      std::string_view replacement) const {
  if (!code_) return Unexpected("regex is not compiled");
  auto& st = State();
  if (st.ctx == nullptr) return Unexpected("regex match context unavailable");
  const std::uint32_t options = PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH;
  std::string out(subject.size() + replacement.size() + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    PCRE2_SIZE len = out.size();
    int rc = pcre2_substitute(code_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()),
                              subject.size(), 0, options, nullptr, st.ctx,
                              reinterpret_cast<PCRE2_SPTR>(replacement.data()), replacement.size(),
                              reinterpret_cast<PCRE2_UCHAR*>(out.data()), &len);
    if (rc >= 0) {
      out.resize(len);
      return out;
    }
    if (rc == PCRE2_ERROR_NOMEMORY && attempt == 0) {
      out.assign(len, '\0');  // the length needed, reported because of OVERFLOW_LENGTH
      continue;
    }
    PCRE2_UCHAR buf[256];
    int n = pcre2_get_error_message(rc, buf, sizeof buf);
    return Unexpected(n > 0 ? std::string(reinterpret_cast<char*>(buf), n)
                            : std::string("regex replace error"));
  }
  return Unexpected("regex replace error");
}

}  // namespace veyra::rules::common
