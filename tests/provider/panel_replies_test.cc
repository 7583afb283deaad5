// What the commands read of the panel's login and subscription replies.
#include "provider/panel_replies.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace tarvelnost {
namespace {

using json = nlohmann::json;

// Takes the first of plan.name, plan_name and planName that is a non-blank string, trimmed. Other
// value types are skipped, and having none gives an empty name.
TEST(PlanName, FirstNonBlankCandidate) {
  struct Case {
    const char* record;
    const char* expected;
  };
  const Case cases[] = {
      {R"({"plan": {"name": " 标准套餐 100G "}, "plan_name": "other"})", "标准套餐 100G"},
      {R"({"plan": {"name": "  "}, "plan_name": "second"})", "second"},
      {R"({"plan": "not an object", "planName": "third"})", "third"},
      {R"({"plan": {"name": 5}, "plan_name": null, "planName": 7})", ""},
      {R"({})", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(readPlanName(json::parse(c.record)), c.expected) << c.record;
  }
}

// Fields inside an object "data" come first, with the reply's own fields as a fallback. A
// non-object "data" sends every lookup to the reply itself. readLoginToken trims but adds no
// "Bearer " prefix. Non-string values read as empty.
TEST(PanelReplies, TheRecordInDataWinsOverTheReplyItself) {
  struct Case {
    const char* reply;
    const char* token;  // of the login reply
    subscribeInfo info;
  } cases[] = {
      {R"({"data": {"auth_data": " a ", "token": "t", "subscribe_url": "L", "plan": {"name": "P"}},
           "token": "outer", "url": "outer-link"})",
       "a", {"t", "L", "P"}},
      {R"({"data": {"token": "  ", "url": "L2"}, "auth_data": "b", "token": "outer"})", "b", {"outer", "L2", ""}},
      {R"({"data": "not a record", "token": "T", "subscribeUrl": "L3", "plan_name": "P3"})", "T",
       {"T", "L3", "P3"}},
      {R"({"data": {"auth_data": 5, "subscribe_url": null}})", "", {"", "", ""}},
  };
  for (const Case& c : cases) {
    json reply = json::parse(c.reply);
    EXPECT_EQ(readLoginToken(reply), c.token) << c.reply;
    subscribeInfo got = readSubscribeInfo(reply);
    EXPECT_EQ(got.token, c.info.token) << c.reply;
    EXPECT_EQ(got.link, c.info.link) << c.reply;
    EXPECT_EQ(got.planName, c.info.planName) << c.reply;
  }
}

}  // namespace
}  // namespace tarvelnost
