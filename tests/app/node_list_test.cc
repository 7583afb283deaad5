// The node listing `nodes` prints.
#include "app/node_list.h"

#include <gtest/gtest.h>

#include "tests/support/proxy_records.h"

namespace tarvelnost {
namespace {

using testing::dictionaryOf;
using testing::group;

// Each member shows the last entry of its delay history, and a 0 there counts as no result. "香港
// 01" has {0, 87} and prints 87ms. "Tested 0" ends in 0 and prints "-". "Never" has no history and
// "Missing" is not in the dictionary, and both print "-".
TEST(FormatNodeList, MarksTheCurrentMemberAndShowsLatestDelays) {
  proxyDictionary d = dictionaryOf({group("香港 01", "Shadowsocks", {}), group("Tested 0", "Vmess", {}),
                                     group("Never", "Trojan", {})});
  d.insert("香港 01", group("香港 01", "Shadowsocks", {})).History = {{0}, {87}};
  d.insert("Tested 0", group("Tested 0", "Vmess", {})).History = {{120}, {0}};
  proxy g = group("节点选择", "Selector", {"香港 01", "Tested 0", "Never", "Missing"}, "Tested 0");
  EXPECT_EQ(formatNodeList(g, d),
            "代理组: 节点选择\n"
            "当前节点: Tested 0\n"
            "  [1] 香港 01  87ms\n"
            "* [2] Tested 0  -\n"
            "  [3] Never  -\n"
            "  [4] Missing  -\n");
  // Names from a hostile controller cannot drive the terminal.
  proxy hostile = group("g\x1b]0;t\x07", "Selector", {"a\x1b[2J", "b\r请输入sudo密码:"}, "a\x1b[2J");
  // Each control byte (ESC, BEL, CR) in a group or member name prints as U+FFFD. The text around
  // it, including the escape's own parameters, is kept.
  EXPECT_EQ(formatNodeList(hostile, d),
            "代理组: g\uFFFD]0;t\uFFFD\n"
            "当前节点: a\uFFFD[2J\n"
            "* [1] a\uFFFD[2J  -\n"
            "  [2] b\uFFFD请输入sudo密码:  -\n");
  // No current member: no such line and no marker.
  g.Now = {};
  EXPECT_EQ(formatNodeList(g, d),
            "代理组: 节点选择\n"
            "  [1] 香港 01  87ms\n"
            "  [2] Tested 0  -\n"
            "  [3] Never  -\n"
            "  [4] Missing  -\n");
}

// formatTestedNodeList takes fresh results by name instead of the dictionary's history. A member
// with no entry in them, here "b", shows 超时 instead of "-".
TEST(FormatNodeList, AFreshTestShowsTimeoutsForMembersThatFailed) {
  proxy g = group("G", "Selector", {"a", "b"}, "b");
  EXPECT_EQ(formatTestedNodeList(g, {{"a", 42}}),
            "代理组: G\n"
            "当前节点: b\n"
            "  [1] a  42ms\n"
            "* [2] b  超时\n");
}

}  // namespace
}  // namespace tarvelnost
