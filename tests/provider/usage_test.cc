// The plan warnings drawn from the subscription-userinfo header, and the
// provider's refresh-interval header.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "provider/usage.h"
#include "tests/support/fake_system.h"

namespace tarvelnost {
namespace {

constexpr int64_t kGiB = 1024LL * 1024 * 1024;
constexpr int64_t kDay = 86400;
// 2027-01-01 00:00:00 UTC.
constexpr int64_t kNewYear = 1798761600;

TEST(PlanWarnings, TrafficShareRoundedDownAndWhatIsLeft) {
  testing::FakeSystem fake;
  ScopedSystem scoped(fake);
  struct Case {
    int64_t upload, download, total;
    std::vector<std::string> want;
  } cases[] = {
      {0, 95 * kGiB, 100 * kGiB, {"警告: 流量已用 95%（剩余 5.0 GiB）"}},
      // 89.99 % is room; 90 % exactly is not.
      {0, 8999, 10000, {}},
      {4000, 5000, 10000, {"警告: 流量已用 90%（剩余 0.0 GiB）"}},
      // Rounded down, never up to 100 while something is left.
      {kGiB, 8 * kGiB + kGiB * 999 / 1000 - 1, 10 * kGiB, {"警告: 流量已用 99%（剩余 0.0 GiB）"}},
      {kGiB, 8 * kGiB + kGiB / 2, 10 * kGiB, {"警告: 流量已用 95%（剩余 0.5 GiB）"}},
      // Past the total: nothing left, the share above 100.
      {10 * kGiB, 2 * kGiB, 10 * kGiB, {"警告: 流量已用 120%（剩余 0.0 GiB）"}},
      // No total: unlimited, no warning whatever was used.
      {0, 500 * kGiB, 0, {}},
      // Counts near the top of int64 do not overflow the share.
      {INT64_MAX / 2, INT64_MAX / 2, INT64_MAX, {"警告: 流量已用 99%（剩余 0.0 GiB）"}},
  };
  for (const auto& c : cases) {
    planUsage u;
    u.upload = c.upload;
    u.download = c.download;
    u.total = c.total;
    EXPECT_EQ(planWarnings(u, kNewYear), c.want) << c.upload << "+" << c.download << "/" << c.total;
  }
}

TEST(PlanWarnings, ExpiryDaysRoundedUpAndTheLocalDate) {
  testing::FakeSystem fake;
  fake.zoneOffset = 8 * 3600;  // UTC+8
  ScopedSystem scoped(fake);
  struct Case {
    int64_t expire;  // relative to kNewYear
    std::vector<std::string> want;
  } cases[] = {
      // 2027-01-03 16:00 UTC is 2027-01-04 in UTC+8.
      {2 * kDay + 16 * 3600, {"警告: 套餐将于 2027-01-04 到期（剩 3 天）"}},
      {3 * kDay, {"警告: 套餐将于 2027-01-04 到期（剩 3 天）"}},
      {1, {"警告: 套餐将于 2027-01-01 到期（剩 1 天）"}},
      {7 * kDay, {"警告: 套餐将于 2027-01-08 到期（剩 7 天）"}},
      // One second past seven days rounds up to eight: room.
      {7 * kDay + 1, {}},
      {0, {"警告: 套餐已于 2027-01-01 到期"}},
      {-40 * kDay, {"警告: 套餐已于 2026-11-22 到期"}},
  };
  for (const auto& c : cases) {
    planUsage u;
    u.expire = kNewYear + c.expire;
    EXPECT_EQ(planWarnings(u, kNewYear), c.want) << c.expire;
  }
  // No expiry: nothing.
  EXPECT_TRUE(planWarnings(planUsage{}, kNewYear).empty());
}

TEST(PlanWarnings, BothLinesTrafficFirst) {
  testing::FakeSystem fake;
  ScopedSystem scoped(fake);
  planUsage u = parseUsageHeader("upload=0; download=96; total=100; expire=1798934400");
  EXPECT_EQ(planWarnings(u, kNewYear),
            (std::vector<std::string>{"警告: 流量已用 96%（剩余 0.0 GiB）",
                                      "警告: 套餐将于 2027-01-03 到期（剩 2 天）"}));
}

TEST(UpdateIntervalHeader, WholeHoursOnly) {
  struct Case {
    const char* header;
    std::optional<int64_t> want;
  } cases[] = {
      {"24", 24}, {" 12 ", 12}, {"6.5", 6}, {"1", 1},
      {"", std::nullopt}, {"0", std::nullopt}, {"0.5", std::nullopt},
      {"-3", std::nullopt}, {"12h", std::nullopt}, {"soon", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseUpdateIntervalHeader(c.header), c.want) << c.header;
  }
}

}  // namespace
}  // namespace tarvelnost
