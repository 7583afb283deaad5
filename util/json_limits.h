// Bounds on the shape of JSON text, checked before a parser sees it.
// Hostile peers send replies nested a hundred thousand levels deep, or
// megabytes of tiny values: a parsed tree costs many times its text (a
// block for every array, object and string), and the recursive dump of a
// deep tree overflows the stack.
#ifndef TARVELNOST_UTIL_JSON_LIMITS_H_
#define TARVELNOST_UTIL_JSON_LIMITS_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "util/error.h"

namespace tarvelnost {

// The deepest nesting of arrays and objects any JSON input may have (the
// program's own documents and the peers' replies nest a few levels).
inline constexpr size_t kMaxJSONDepth = 128;
// The most values (keys included) a reply read whole into a tree may hold:
// the panel's replies and the remote configuration are small records, the
// controller's delay test one number per member. The tree of the largest
// stays within some tens of megabytes.
inline constexpr size_t kMaxJSONValues = size_t{1} << 18;

// One pass over `text` outside strings: an error ("JSON 嵌套超过 128 层")
// when arrays and objects nest deeper than kMaxJSONDepth, or ("JSON 值超过
// 262144 个") when it holds more than `maxValues` values and keys (counted
// as arrays, objects, strings and commas, which every further value
// needs). Text that is not JSON otherwise passes: the parser judges it.
Error checkJSONLimits(std::string_view text, size_t maxValues = SIZE_MAX);

}  // namespace tarvelnost

#endif  // TARVELNOST_UTIL_JSON_LIMITS_H_
