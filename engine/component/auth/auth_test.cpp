/*
 * Checks the authenticator's edge cases: no users, a repeated user, an empty password and an
 * unknown name.
 */
#include "engine/component/auth/auth.h"

#include <gtest/gtest.h>

namespace veyra::component::auth {
namespace {

TEST(Authenticator, VerifiesExactPairs) {
  EXPECT_EQ(NewAuthenticator({}), nullptr);
  auto a = NewAuthenticator({{"u", "p1"}, {"e", ""}, {"u", "p2"}});
  ASSERT_NE(a, nullptr);
  EXPECT_FALSE(a->Verify("u", "p1"));  // the later password wins
  EXPECT_TRUE(a->Verify("u", "p2"));
  EXPECT_FALSE(a->Verify("u", ""));
  EXPECT_TRUE(a->Verify("e", ""));
  // An unknown user fails even with the empty password that e may use.
  EXPECT_FALSE(a->Verify("nobody", ""));
  EXPECT_EQ(a->Users(), (std::vector<std::string>{"u", "e", "u"}));
}

}  // namespace
}  // namespace veyra::component::auth
