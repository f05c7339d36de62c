// Whether the tests run under CI (CI=true), where a peer that cannot start fails its test.
#pragma once

#include <cstdlib>
#include <string>

namespace veyra::testing {

inline bool InCI() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

}  // namespace veyra::testing

// In a GoogleTest body: fails under CI, else skips with "peer unavailable: <why>".
#define PEER_UNAVAILABLE(why)                      \
  do {                                             \
    if (::veyra::testing::InCI()) {                \
      FAIL() << why;                               \
    } else {                                       \
      GTEST_SKIP() << "peer unavailable: " << why; \
    }                                              \
  } while (0)
