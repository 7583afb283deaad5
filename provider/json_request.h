// Readers of decoded panel replies and profiles (untyped JSON values), the
// judgement of the panel's reply envelope and the short Chinese messages for
// the commonest transport failures.
#ifndef TARVELNOST_PROVIDER_JSON_REQUEST_H_
#define TARVELNOST_PROVIDER_JSON_REQUEST_H_

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "provider/http_transport.h"
#include "util/error.h"

namespace tarvelnost {

// The member `key` of `value` when `value` is an object holding it, else
// nullptr (absent).
const nlohmann::json* member(const nlohmann::json& value, std::string_view key);

// The first value that is a string with non-blank text, trimmed; absent
// (nullptr), null, numbers, booleans, objects and arrays are skipped. Empty
// text when there is none.
std::string firstString(std::initializer_list<const nlohmann::json*> values);
// firstString over the members `keys` of `object`, in that order.
std::string firstString(const nlohmann::json& object, std::initializer_list<std::string_view> keys);
// The first text that is non-blank after trimming, trimmed; else empty.
std::string firstNonEmpty(std::initializer_list<std::string_view> texts);

// The first non-blank of `message`, `msg`, `error` of `object`; else `def`.
std::string message(const nlohmann::json& object, std::string_view def);

// (failed, text): a reply fails when its `status` is "fail" in any case or
// its `success` is the boolean false; the text is message(reply, "请求失败").
// null is never a failure.
std::pair<bool, std::string> responseFailed(const nlohmann::json& reply);

// The reply's `data` when that is an object, otherwise the reply itself.
const nlohmann::json& dataMap(const nlohmann::json& reply);

// Pieces of `text` cut at line feed, carriage return, tab, space, ",",
// "，" (U+FF0C) and "|"; empty pieces dropped.
std::vector<std::string> splitURLs(std::string_view text);

// absent/null: empty; array: one text per element (strings as they are,
// others in their JSON text form); string: splitURLs; anything else: its
// JSON text form alone. `value` may be nullptr (absent).
std::vector<std::string> readStringList(const nlohmann::json* value);
inline std::vector<std::string> readStringList(const nlohmann::json& value) {
  return readStringList(&value);
}

// Judges a panel reply: a status outside 200-299 is "服务器响应异常: HTTP %d"
// (the body unread); a body that is not a JSON object or null is
// "服务器响应格式异常: %w"; a failure envelope is its message alone. On
// success `out` holds the object (an empty one for null).
Error judgeReply(int status, std::string_view body, nlohmann::json& out);

// A transport failure as the user sees it: a time-out becomes
// "请求超时，请检查网络后重试", a name that cannot be resolved
// "暂时无法连接服务器，请检查网络或稍后重试"; anything else is `error`
// unchanged.
Error friendlyNetworkError(NetworkFailure failure, Error error);

}  // namespace tarvelnost

#endif  // TARVELNOST_PROVIDER_JSON_REQUEST_H_
