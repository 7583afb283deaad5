// `connections`: the core's open connections as a table or JSON, and
// closing them.
#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "app/commands.h"
#include "app/output.h"
#include "control/connections.h"
#include "util/flags.h"
#include "util/strings.h"
#include "util/system.h"

namespace tarvelnost {
namespace {

constexpr char kUsage[] = "用法: tarvelnost-cli connections [--json] | connections close <ID>|--all";

// Columns a text takes on a terminal: East Asian wide characters and
// emoji two, combining marks none, the rest one (the text is valid UTF-8
// without control characters, as sanitizeForTerminal leaves it).
size_t displayWidth(std::string_view text) {
  size_t width = 0;
  for (size_t i = 0; i < text.size();) {
    const unsigned char b = static_cast<unsigned char>(text[i]);
    uint32_t cp = b;
    size_t len = 1;
    if (b >= 0xF0) {
      len = 4;
      cp = b & 0x07;
    } else if (b >= 0xE0) {
      len = 3;
      cp = b & 0x0F;
    } else if (b >= 0xC0) {
      len = 2;
      cp = b & 0x1F;
    }
    for (size_t k = 1; k < len && i + k < text.size(); ++k) {
      cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    i += len;
    if ((cp >= 0x300 && cp <= 0x36F) || (cp >= 0x200B && cp <= 0x200F) || cp == 0xFE0F) continue;
    const bool wide = (cp >= 0x1100 && cp <= 0x115F) || (cp >= 0x2E80 && cp <= 0xA4CF) ||
                      (cp >= 0xAC00 && cp <= 0xD7A3) || (cp >= 0xF900 && cp <= 0xFAFF) ||
                      (cp >= 0xFE30 && cp <= 0xFE4F) || (cp >= 0xFF00 && cp <= 0xFF60) ||
                      (cp >= 0xFFE0 && cp <= 0xFFE6) || (cp >= 0x1F1E6 && cp <= 0x1F1FF) ||
                      (cp >= 0x1F300 && cp <= 0x1FAFF) || (cp >= 0x20000 && cp <= 0x3FFFD);
    width += wide ? 2 : 1;
  }
  return width;
}

// How long ago `start` was: "42s", "3m05s", "2h07m", "3d04h"; "-" when the
// core's time cannot be read.
std::string age(const connection& c, int64_t nowSeconds) {
  auto start = parseRFC3339(c.start);
  if (!start) return "-";
  int64_t s = std::max<int64_t>(0, nowSeconds - *start / 1'000'000'000);
  char buf[48];
  if (s < 60) {
    std::snprintf(buf, sizeof buf, "%llds", static_cast<long long>(s));
  } else if (s < 3600) {
    std::snprintf(buf, sizeof buf, "%lldm%02llds", static_cast<long long>(s / 60),
                  static_cast<long long>(s % 60));
  } else if (s < 86400) {
    std::snprintf(buf, sizeof buf, "%lldh%02lldm", static_cast<long long>(s / 3600),
                  static_cast<long long>(s % 3600 / 60));
  } else {
    std::snprintf(buf, sizeof buf, "%lldd%02lldh", static_cast<long long>(s / 86400),
                  static_cast<long long>(s % 86400 / 3600));
  }
  return buf;
}

// The rule and what it matched, as a rule line of a profile reads:
// "DOMAIN-SUFFIX,example.com", or the rule alone ("MATCH").
std::string ruleText(const connection& c) {
  return c.rulePayload.empty() ? c.rule : c.rule + "," + c.rulePayload;
}

// Newest first; connections whose start cannot be read go last, in the
// core's order.
void newestFirst(std::vector<connection>& list) {
  std::vector<std::pair<int64_t, size_t>> keys;
  for (size_t i = 0; i < list.size(); ++i) {
    keys.emplace_back(parseRFC3339(list[i].start).value_or(INT64_MIN), i);
  }
  std::stable_sort(keys.begin(), keys.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<connection> sorted;
  sorted.reserve(list.size());
  for (const auto& k : keys) sorted.push_back(std::move(list[k.second]));
  list = std::move(sorted);
}

void printJSONList(const std::vector<connection>& list) {
  nlohmann::json out = nlohmann::json::array();
  for (const connection& c : list) {
    out.push_back({{"id", c.id},
                   {"host", connectionDestination(c)},
                   {"network", c.network},
                   {"chains", c.chains},
                   {"rule", c.rule},
                   {"rule_payload", c.rulePayload},
                   {"upload", c.upload},
                   {"download", c.download},
                   {"start", c.start}});
  }
  printJSON(out);
}

// The table: every cell made safe for the terminal first, so that the
// columns are measured as they will show.
void printTable(const std::vector<connection>& list) {
  std::vector<std::vector<std::string>> rows;
  rows.push_back({"目标", "网络", "代理链", "规则", "上传", "下载", "时长"});
  const int64_t now = sys().now();
  for (const connection& c : list) {
    rows.push_back({connectionDestination(c), c.network, join(c.chains, " < "), ruleText(c),
                    humanBytes(c.upload), humanBytes(c.download), age(c, now)});
  }
  for (auto& row : rows) {
    for (auto& cell : row) {
      cell = sanitizeForTerminal(cell);
      std::replace(cell.begin(), cell.end(), '\t', ' ');  // a tab has no fixed width
    }
  }
  std::vector<size_t> widths(rows[0].size(), 0);
  for (const auto& row : rows) {
    for (size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], displayWidth(row[i]));
  }
  std::string text;
  for (const auto& row : rows) {
    std::string line;
    for (size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      if (i + 1 < row.size()) line.append(widths[i] - displayWidth(row[i]) + 2, ' ');
    }
    text += line + "\n";
  }
  printOutside(text);
}

Error listConnections(commandContext& ctx, const Args& args) {
  FlagSet flags;
  bool* json = flags.boolFlag("json", false);
  TRY(flags.parse(args));
  if (!flags.args().empty()) return Error::make(kUsage);
  auto list = fetchConnections(ctx.controller());
  if (!list) return list.error();
  newestFirst(*list);
  if (*json) {
    printJSONList(*list);
  } else if (list->empty()) {
    std::puts("没有活动连接");
  } else {
    printTable(*list);
  }
  return {};
}

Error closeConnections(commandContext& ctx, const Args& words) {
  FlagSet flags;
  bool* all = flags.boolFlag("all", false);
  TRY(flags.parse(words));
  const Args& ids = flags.args();
  if (*all && ids.empty()) {
    TRY(closeAllConnections(ctx.controller()));
    std::puts("已关闭全部连接");
    return {};
  }
  if (*all || ids.size() != 1 || ids[0].empty()) return Error::make(kUsage);
  TRY(closeConnection(ctx.controller(), ids[0]));
  printLine("已关闭连接:", ids[0]);
  return {};
}

}  // namespace

Error connectionsCommand(commandContext& ctx, const Args& args) {
  if (!args.empty() && args[0] == "close") {
    return closeConnections(ctx, Args(args.begin() + 1, args.end()));
  }
  return listConnections(ctx, args);
}

}  // namespace tarvelnost
