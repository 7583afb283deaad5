// The last lines of a file, read from its end.
#include "util/tail.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/testing.h"
#include "util/strings.h"

namespace tarvelnost {
namespace {

// The last `n` lines as a whole-file split gives them.
std::vector<std::string> naiveTail(const std::string& text, size_t n) {
  std::string body = text;
  if (!body.empty() && body.back() == '\n') body.pop_back();
  if (text.empty()) return {};
  std::vector<std::string> all = split(body, '\n');
  if (all.size() > n) all.erase(all.begin(), all.end() - static_cast<long>(n));
  return all;
}

TEST(TailLinesTest, MatchesTheWholeFileAcrossBlocks) {
  testing::TempDir dir;
  const std::string log = dir.file("core.log");
  // Lines of many lengths, some longer than the 64 KiB block read from the
  // end, some empty, so that line ends fall on and around block edges.
  std::string large;
  for (int i = 0; large.size() < 300 * 1024; ++i) {
    large += "line " + std::to_string(i) + " " + std::string(static_cast<size_t>(i * 37 % 900), 'x') + "\n";
    if (i % 50 == 0) large += "\n";
    if (i == 100) large += std::string(70 * 1024, 'y') + "\n";
  }
  const std::string texts[] = {
      "", "\n", "\n\n", "one", "one\n", "a\nb\nc\n", "a\nb\nc", "a\n\nb\n",
      large, large + "unfinished", std::string(65 * 1024, 'z'), std::string(64 * 1024 - 1, 'z') + "\nq\n",
  };
  for (const std::string& text : texts) {
    testing::writeText(log, text);
    for (size_t n : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{50}, size_t{1000}, size_t{1} << 30}) {
      auto got = tailLines(log, n);
      ASSERT_TRUE(got.ok()) << got.error().text();
      EXPECT_EQ(*got, naiveTail(text, n)) << "size " << text.size() << ", n " << n;
    }
  }
  auto absent = tailLines(dir.file("absent"), 10);
  ASSERT_TRUE(absent.ok());
  EXPECT_TRUE(absent->empty());
}

TEST(TailLinesTest, ReadsNoFurtherBackThanTheBound) {
  testing::TempDir dir;
  const std::string log = dir.file("core.log");
  struct Case {
    std::string text;
    size_t count;
    uint64_t maxBytes;
    std::vector<std::string> want;
  } cases[] = {
      {"a\nb\nc\n", 2, 4096, {"b", "c"}},
      {"long first line\nx\ny\n", 10, 5, {"x", "y"}},  // the cut line is left out
      {"long first line\nx\ny\n", 10, 4, {"x", "y"}},  // the bound falls on a line's start
      {"long first line\nx\ny\n", 1, 5, {"y"}},
      {"no line end within the bound", 10, 5, {}},
      {"a\r\nb", 10, 4096, {"a\r", "b"}},             // only "\n" ends a line
  };
  for (const auto& c : cases) {
    testing::writeText(log, c.text);
    auto got = tailLines(log, c.count, c.maxBytes);
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(*got, c.want) << c.text << " / " << c.maxBytes;
  }
}

}  // namespace
}  // namespace tarvelnost
