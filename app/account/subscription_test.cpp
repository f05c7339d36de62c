/*
 * Checks rewriteOntoDomain alone: a table of port cases, then an address that cannot be read.
 */
#include "app/account/subscription.h"

#include <gtest/gtest.h>

#include "app/account/test_fixture.h"

namespace veyra::app::account {
namespace {

TEST(RewriteOntoDomain, SchemeAndHostFromTheDomainPortByRule) {
  struct Case {
    const char* address;
    const char* domain;
    const char* rewritten;
  } cases[] = {
      {"http://old/s?token=x", "https://new", "https://new/s?token=x"},
      {"http://old/s?token=x", "https://new:8443", "https://new:8443/s?token=x"},
      {"http://old:8080/s", "https://new", "https://new:8080/s"},
      {"http://old:8080/s", "https://new:443", "https://new:8080/s"},
      {"http://old:80/s", "https://new", "https://new/s"},
      {"http://old/s", "http://new:443", "http://new:443/s"},
      {"https://old:443/s", "http://new:8080", "http://new:8080/s"},
      {"http://old:8080/s", "http://new:9000", "http://new:9000/s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.address) + " on " + c.domain);
    EXPECT_EQ(rewriteOntoDomain(c.address, QUrl(c.domain)), c.rewritten);
  }
  EXPECT_EQ(rewriteOntoDomain("http://old/s", std::nullopt), "http://old/s");
}

TEST(RewriteOntoDomain, AnUnreadableAddressStaysWithoutItsTokenInTheConsole) {
  testing::Captured captured;
  // Port 99999 is above 65535, so QUrl refuses the address, and its error text could carry the
  // token.
  EXPECT_EQ(rewriteOntoDomain("http://old:99999/s?token=secret", QUrl("https://new")),
            "http://old:99999/s?token=secret");
  // Stopped before the checks on the text, so their failure messages reach the real standard
  // output.
  const std::string out = captured.Stop();
  EXPECT_NE(out.find("解析URL失败: "), std::string::npos);
  EXPECT_NE(out.find("，使用原始URL"), std::string::npos);
  EXPECT_EQ(out.find("secret"), std::string::npos);
}

}  // namespace
}  // namespace veyra::app::account
