/*
 * Checks the secret's form and how long it lasts, with separate ControllerSecret objects over one
 * in-memory store standing for separate runs.
 */
#include "app/controller/controller_secret.h"

#include <gtest/gtest.h>

#include <regex>

namespace veyra::app::controller {
namespace {

bool Hex64(const std::string& s) { return std::regex_match(s, std::regex("[0-9a-f]{64}")); }

TEST(ControllerSecret, MadeOnceKeptInTheStoreAndReadBackNextRun) {
  model::InMemoryCredentialStore store;
  ControllerSecret first(&store);
  const std::string made = first.get();
  EXPECT_TRUE(Hex64(made)) << made;
  EXPECT_EQ(store.Read(kControllerSecretKey), made);
  EXPECT_EQ(first.get(), made);
  ControllerSecret next(&store);  // the next run
  EXPECT_EQ(next.get(), made);
}

TEST(ControllerSecret, WithoutAStoreOrWithAMalformedEntryAFreshOne) {
  ControllerSecret a, b;
  EXPECT_TRUE(Hex64(a.get()));
  // Neither has a store to share a value through, so each makes its own.
  EXPECT_NE(a.get(), b.get());
  EXPECT_EQ(a.get(), a.get());
  model::InMemoryCredentialStore store;
  for (const char* stored : {"", "abc", "ZZ"}) {
    store.Write(kControllerSecretKey, stored);
    ControllerSecret s(&store);
    EXPECT_TRUE(Hex64(s.get())) << stored;
    // The malformed entry has been replaced by the new secret, which a later run would then
    // accept.
    EXPECT_EQ(store.Read(kControllerSecretKey), s.get());
  }
}

}  // namespace
}  // namespace veyra::app::controller
