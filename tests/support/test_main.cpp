// The main of the test areas' binaries (cmake/veyra.cmake): several packages' tests in one
// binary. With VEYRA_TEST_FILES set (':'-separated source files, relative to the root), it runs
// only the tests those files define, as far as --gtest_filter (or GTEST_FILTER) also selects
// them; each package's CTest entry sets it to the package's test files. Without it, every test.
#include <fnmatch.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  while (!s.empty()) {
    auto i = s.find(sep);
    auto part = s.substr(0, i);
    if (!part.empty()) out.push_back(part);
    if (i == std::string_view::npos) break;
    s.remove_prefix(i + 1);
  }
  return out;
}

bool AnyMatches(std::string_view patterns, const std::string& name) {
  for (auto p : Split(patterns, ':')) {
    if (fnmatch(std::string(p).c_str(), name.c_str(), 0) == 0) return true;
  }
  return false;
}

// GoogleTest's filter: positive patterns, then '-' and negative ones.
bool Selected(const std::string& filter, const std::string& name) {
  std::string_view f = filter;
  std::string_view neg;
  if (auto dash = f.find('-'); dash != std::string_view::npos) {
    neg = f.substr(dash + 1);
    f = f.substr(0, dash);
  }
  return (f.empty() || AnyMatches(f, name)) && !AnyMatches(neg, name);
}

// `file` is the path the compiler saw: absolute, relative to the build folder, or as included
// from a unity batch; `rel` is relative to the root.
bool SameFile(std::string_view file, std::string_view rel) {
  if (file == rel) return true;
  return file.size() > rel.size() && file.ends_with(rel) && file[file.size() - rel.size() - 1] == '/';
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleMock(&argc, argv);
  const char* env = std::getenv("VEYRA_TEST_FILES");
  if (env == nullptr || *env == '\0') return RUN_ALL_TESTS();
  auto files = Split(env, ':');
  // Whether `test` is defined in one of the package's files.
  auto Own = [&files](const testing::TestInfo& test) {
    for (auto f : files)
      if (SameFile(test.file(), f)) return true;
    return false;
  };
  std::string filter = GTEST_FLAG_GET(filter);
  std::string picked;
  int owned = 0;
  auto* unit = testing::UnitTest::GetInstance();
  // A name that two files of the area define would run in both packages' entries.
  std::unordered_map<std::string, std::string> where;
  for (int i = 0; i < unit->total_test_suite_count(); ++i) {
    const auto* suite = unit->GetTestSuite(i);
    for (int j = 0; j < suite->total_test_count(); ++j) {
      const auto* test = suite->GetTestInfo(j);
      auto [it, fresh] = where.emplace(std::string(suite->name()) + "." + test->name(), test->file());
      if (!fresh && it->second != test->file()) {
        std::fprintf(stderr, "test_main: %s is defined in %s and in %s; rename one\n",
                     it->first.c_str(), it->second.c_str(), test->file());
        return 1;
      }
    }
  }
  for (int i = 0; i < unit->total_test_suite_count(); ++i) {
    const auto* suite = unit->GetTestSuite(i);
    const char* mine = nullptr;
    const char* other = nullptr;
    for (int j = 0; j < suite->total_test_count(); ++j) {
      const auto* test = suite->GetTestInfo(j);
      (Own(*test) ? mine : other) = test->file();
    }
    // GoogleTest wants one fixture per suite, and the entries select by name.
    if (mine && other) {
      std::fprintf(stderr, "test_main: suite %s has tests in %s and in another package's %s; rename one\n",
                   suite->name(), mine, other);
      return 1;
    }
    for (int j = 0; j < suite->total_test_count(); ++j) {
      const auto* test = suite->GetTestInfo(j);
      if (!Own(*test)) continue;
      ++owned;
      std::string name = std::string(suite->name()) + "." + test->name();
      if (Selected(filter, name)) picked += (picked.empty() ? "" : ":") + name;
    }
  }
  if (owned == 0) {
    std::fprintf(stderr, "test_main: no test of this binary is defined in VEYRA_TEST_FILES=%s\n", env);
    return 1;
  }
  GTEST_FLAG_SET(filter, picked.empty() ? std::string("-*") : picked);
  return RUN_ALL_TESTS();
}
