/*
 * Reads and judges the panel's untyped JSON replies. judgeReply checks the HTTP status, then the
 * value limits, then parses and requires an object, and finally asks responseFailed, which takes
 * its text from message(). firstString, member and dataMap pick values out of a reply.
 * readStringList turns a value into address texts, using splitURLs for strings and textForm for
 * everything else. friendlyNetworkError only rewrites two transport failure classes.
 */
#include "provider/json_request.h"

#include "util/json_limits.h"
#include "util/strings.h"

namespace tarvelnost {
namespace {

// The text form of a non-string value in a list of addresses; such a text
// never starts like an http address.
std::string textForm(const nlohmann::json& value) {
  // Indent -1 gives one compact line, and invalid UTF-8 is replaced rather than thrown; e.g. 7
  // becomes "7".
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

const nlohmann::json* member(const nlohmann::json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  // The pointer points into `value`, so it is valid only while `value` lives unchanged.
  return it == value.end() ? nullptr : &*it;
}

std::string firstString(std::initializer_list<const nlohmann::json*> values) {
  for (const nlohmann::json* v : values) {
    if (!v || !v->is_string()) continue;
    // Trimming before the emptiness test makes "  " count as blank; e.g. {nullptr, " x "} yields
    // "x".
    std::string text = trimSpace(v->get_ref<const std::string&>());
    if (!text.empty()) return text;
  }
  return {};
}

std::string firstString(const nlohmann::json& object, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    // Keys are looked up one by one, so their order sets the priority.
    if (std::string text = firstString({member(object, key)}); !text.empty()) return text;
  }
  return {};
}

std::string firstNonEmpty(std::initializer_list<std::string_view> texts) {
  for (std::string_view t : texts) {
    if (std::string text = trimSpace(t); !text.empty()) return text;
  }
  return {};
}

std::string message(const nlohmann::json& object, std::string_view def) {
  // The panel's words reach the terminal: its control characters must not.
  std::string text = sanitizeForTerminal(firstString(object, {"message", "msg", "error"}));
  return text.empty() ? std::string(def) : text;
}

std::pair<bool, std::string> responseFailed(const nlohmann::json& reply) {
  if (reply.is_null()) return {false, {}};
  // A missing or non-string status gives empty text, not a failure; "FAIL" matches through
  // toLower.
  bool failed = toLower(firstString({member(reply, "status")})) == "fail";
  if (const nlohmann::json* success = member(reply, "success");
      success && success->is_boolean() && !success->get<bool>()) {
    failed = true;
  }
  if (!failed) return {false, {}};
  return {true, message(reply, "请求失败")};
}

const nlohmann::json& dataMap(const nlohmann::json& reply) {
  const nlohmann::json* data = member(reply, "data");
  // The reference is into `reply` itself when data is absent or not an object.
  return data && data->is_object() ? *data : reply;
}

std::vector<std::string> splitURLs(std::string_view text) {
  static constexpr std::string_view kFullwidthComma = "\xEF\xBC\x8C";  // U+FF0C
  std::vector<std::string> out;
  std::string piece;
  auto cut = [&] {
    if (!piece.empty()) out.push_back(std::move(piece));
    piece.clear();
  };
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\n' || c == '\r' || c == '\t' || c == ' ' || c == ',' || c == '|') {
      cut();
    } else if (text.substr(i, kFullwidthComma.size()) == kFullwidthComma) {
      cut();
      // The fullwidth comma is three bytes: this skips two, and the loop's ++ skips the third;
      // e.g. "a，b|c" gives a, b, c.
      i += kFullwidthComma.size() - 1;
    } else {
      piece.push_back(c);
    }
  }
  cut();
  return out;
}

std::vector<std::string> readStringList(const nlohmann::json* value) {
  if (!value || value->is_null()) return {};
  if (value->is_string()) return splitURLs(value->get_ref<const std::string&>());
  if (value->is_array()) {
    std::vector<std::string> out;
    for (const nlohmann::json& element : *value) {
      // Array elements are not split, and an empty string element is kept.
      out.push_back(element.is_string() ? element.get<std::string>() : textForm(element));
    }
    return out;
  }
  return {textForm(*value)};
}

Error friendlyNetworkError(NetworkFailure failure, Error error) {
  switch (failure) {
    case NetworkFailure::timeout:
      return Error::make("请求超时，请检查网络后重试");
    case NetworkFailure::nameResolution:
      return Error::make("暂时无法连接服务器，请检查网络或稍后重试");
    case NetworkFailure::tooLarge:
    case NetworkFailure::other:
      break;
  }
  // tooLarge and other keep libcurl's text.
  return error;
}

Error judgeReply(int status, std::string_view body, nlohmann::json& out) {
  // The status is judged first, so a 500 carrying a failure message reports only its code.
  if (status < 200 || status > 299) {
    return Error::make("服务器响应异常: HTTP " + std::to_string(status));
  }
  if (Error err = checkJSONLimits(body, kMaxJSONValues)) {
    return Error::wrap("服务器响应格式异常", err);
  }
  nlohmann::json reply;
  try {
    reply = nlohmann::json::parse(body.begin(), body.end());
  } catch (const nlohmann::json::exception& e) {
    // The parser quotes the panel's bytes: no control character of them
    // may reach the terminal.
    return Error::wrap("服务器响应格式异常", Error::make(sanitizeForTerminal(e.what())));
  }
  // A body of "null" yields an empty object.
  if (reply.is_null()) {
    out = nlohmann::json::object();
    return {};
  }
  if (!reply.is_object()) {
    return Error::wrap("服务器响应格式异常",
                       Error::make(std::string("json: cannot decode ") + reply.type_name() +
                                   " into an object"));
  }
  auto [failed, text] = responseFailed(reply);
  // On failure, `out` is left untouched.
  if (failed) return Error::make(text);
  out = std::move(reply);
  return {};
}

}  // namespace tarvelnost
