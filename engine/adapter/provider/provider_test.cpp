#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/adapter/provider/compatible.h"
#include "engine/adapter/provider/testing_server.h"
#include "engine/common/runtime/sync.h"
#include "engine/log/log.h"

namespace veyra::adapter::provider {
namespace {

using test_support::CountingServer;
using test_support::Direct;
using Json = nlohmann::ordered_json;

std::shared_ptr<HealthCheck> NewCheck(const std::vector<constant::ProxyPtr>& list,
                                      const std::string& url, std::uint32_t interval,
                                      constant::ExpectedStatus expected = {}) {
  return std::make_shared<HealthCheck>(list, url, 0, interval, true, std::move(expected));
}

TEST(CompatibleProvider, EmptyListRefused) {
  auto p = NewCompatibleProvider("g", {}, NewCheck({}, "", 0));
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Message(), "provider need one proxy at least");
}

TEST(CompatibleProvider, InterfaceAndJSON) {
  log::SetOutput([](std::string_view) {});
  auto list = Direct({"a", "b"});
  auto expected = utils::NewUnsignedRanges<std::uint16_t>("200/204-206");
  ASSERT_TRUE(expected);
  auto p = NewCompatibleProvider("g", list, NewCheck(list, "http://127.0.0.1:1/t", 0, *expected));
  ASSERT_TRUE(p) << p.error().Message();
  constant::provider::ProxyProviderPtr pp = *p;
  EXPECT_EQ(pp->Name(), "g");
  EXPECT_EQ(pp->Count(), 2);
  EXPECT_EQ(pp->Version(), 0u);
  EXPECT_EQ(pp->VehicleType(), constant::provider::VehicleType::Compatible);
  EXPECT_EQ(pp->HealthCheckURL(), "http://127.0.0.1:1/t");
  EXPECT_TRUE(runtime::RunSync(pp->Update()));
  EXPECT_TRUE(runtime::RunSync(pp->Initial()));  // no interval: no run
  auto text = MarshalJSON(*pp);
  ASSERT_TRUE(text) << text.error().Message();
  auto j = Json::parse(*text);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "type", "vehicleType", "proxies", "testUrl",
                                            "expectedStatus", "updatedAt"}));
  EXPECT_EQ(j["type"], "Proxy");
  EXPECT_EQ(j["vehicleType"], "Compatible");
  EXPECT_EQ(j["updatedAt"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(j["expectedStatus"], "200/204-206");
  ASSERT_EQ(j["proxies"].size(), 2u);
  EXPECT_EQ(j["proxies"][1]["name"], "b");
  log::SetOutput(nullptr);
}

TEST(CompatibleProvider, InitialChecksWithIntervalAndUrlAndReleaseEndsTimer) {
  log::SetOutput([](std::string_view) {});
  CountingServer server;
  auto list = Direct({"a", "b", "c"});
  auto hc = NewCheck(list, server.Url("/t"), 600);
  auto p = NewCompatibleProvider("g", list, hc);
  ASSERT_TRUE(p);
  EXPECT_TRUE(hc->Started());
  EXPECT_TRUE(runtime::RunSync((*p)->Initial()));
  EXPECT_EQ(server.Count("/t"), 3);
  EXPECT_FALSE(hc->Closed());
  p->reset();  // the last holder: the health check is closed
  EXPECT_TRUE(hc->Closed());
  log::SetOutput(nullptr);
}

}  // namespace
}  // namespace veyra::adapter::provider
