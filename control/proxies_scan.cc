#include "control/proxies_scan.h"

#include <emmintrin.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <limits>
#include <unordered_map>

#include "control/group_policy.h"
#include "control/reply_text.h"
#include "util/json_limits.h"

namespace tarvelnost {
namespace {

// A string of the reply as it stands there (without its quotes).
struct RawText {
  const char* data = nullptr;
  size_t size = 0;
  bool escaped = false;  // holds escapes: must be decoded before use
};

// What the quick scan keeps of one entry of the dictionary. The texts are
// copies (the reply may arrive in pieces that do not stay).
struct IndexEntry {
  RawText key, name, type, now;
  int list = -1;  // the kept member list, -1 when none was kept
  bool hasMembers = false;
  bool hasHistory = false;
  int64_t delay = 0;  // of the latest test
};

// The first of '"', '\\' and `third` at or after `p`, or `end`.
const char* findEither(const char* p, const char* end, char third) {
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i other = _mm_set1_epi8(third);
  while (end - p >= 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                               _mm_cmpeq_epi8(v, other));
    if (int mask = _mm_movemask_epi8(hit)) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
  while (p < end && *p != '"' && *p != '\\' && *p != third) ++p;
  return p;
}

// The first '"', '\\' or control byte at or after `p`, or `end`; sixteen
// bytes at a time (SSE2 is part of every x86-64 processor).
const char* stringStop(const char* p, const char* end) {
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i control = _mm_set1_epi8(0x1f);
  while (end - p >= 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                               _mm_cmpeq_epi8(_mm_min_epu8(v, control), v));
    if (int mask = _mm_movemask_epi8(hit)) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
  while (p < end && *p != '"' && *p != '\\' && static_cast<unsigned char>(*p) >= 0x20) ++p;
  return p;
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Bit i set where byte i of the 64 at `p` is `c`.
uint64_t byteMask(const char* p, char c) {
  const __m128i wanted = _mm_set1_epi8(c);
  uint64_t mask = 0;
  for (int k = 0; k < 4; ++k) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    auto bits = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, wanted)));
    mask |= static_cast<uint64_t>(bits) << (16 * k);
  }
  return mask;
}

// Bit i is the parity of bits 0..i of `x`.
uint64_t prefixParity(uint64_t x) {
  for (int shift = 1; shift < 64; shift *= 2) x ^= x << shift;
  return x;
}

// A check of the whole reply that keeps, without decoding anything, only
// each entry's short fields and the member lists that may be read. It
// accepts a strict subset of what the full reader accepts, with the same
// meaning: anything malformed, mistyped or merely unusual (a surrogate
// escape, a number that might not fit, an escaped field name) makes it give
// up, and the full reader then decides and words the error. Nesting is kept
// on the heap.
//
// The reply may come whole or in pieces as it arrives. Pieces are read up
// to just before the last ',' outside a string, where a value has always
// just ended, and the scan resumes there when more has come: only the
// unread rest, and a member list being kept, stay in memory, so a large
// reply never touches more memory than a few of its pieces.
class QuickScan {
 public:
  // `wanted`: the group the choice starts from. With `keepAllLists`, every
  // member list is kept; otherwise GLOBAL's, the wanted group's and the
  // preferred names' are, and the others only until one of those has shown
  // up with a list (the choice falls on another group only when none of
  // them qualifies).
  QuickScan(std::string_view wanted, bool keepAllLists)
      : wanted_(wanted), keepAll_(keepAllLists) {}

  // A piece of the reply, in order.
  void feed(std::string_view piece) {
    if (failed_) return;
    size_t from = pinned_ ? listStart_ : pos_;
    if (from > 0 && window_.size() + piece.size() > window_.capacity()) {
      // Room for the piece by dropping what has been read.
      window_.erase(0, from);
      pos_ -= from;
      scanned_ -= from;
      cut_ -= from;
      if (pinned_) listStart_ -= from;
    }
    window_.append(piece);
    if (!started_) {
      // A reply that does not open with an object (or null) is left to the
      // full reader at once, rather than held while it lasts.
      // White space before it is dropped as it comes.
      size_t first = window_.find_first_not_of(" \t\r\n");
      if (first == std::string::npos) {
        window_.clear();
        return;
      }
      started_ = true;
      if (window_[first] != '{' && window_[first] != 'n') {
        failed_ = true;
        std::string().swap(window_);
        return;
      }
    }
    track();
    if (cut_ > pos_ && step(window_.data() + cut_) == Step::giveUp) failed_ = true;
  }
  // The whole reply as one piece, taken over (see text()).
  void feedWhole(std::string&& body) {
    window_ = std::move(body);
    // On the heap even when short, so that the texts pointing into it stay
    // valid when it moves on to the dictionary.
    window_.reserve(sizeof(std::string));
    whole_ = true;
  }
  // True when the reply was complete and within the subset.
  bool finish() {
    if (failed_) return false;
    final_ = true;
    return step(window_.data() + window_.size()) == Step::done;
  }
  // The reply given to feedWhole, unchanged.
  std::string& text() { return window_; }

  // The start of kept member list `i` (its '['), NUL-terminated and ours
  // to decode in place.
  char* list(int i) { return lists_[static_cast<size_t>(i)]; }
  // Hands the copies the entries point into to `out`.
  void keepTexts(proxyDictionary& out) {
    for (auto& block : blocks_) out.keep(std::move(block));
    for (auto& copy : listCopies_) out.keep(std::move(copy));
    blocks_.clear();
    listCopies_.clear();
  }

  std::deque<IndexEntry> entries;

 private:
  enum class Step { more, done, giveUp };

  Step step(const char* end) {
    p_ = window_.data() + pos_;
    end_ = end;
    Step result = run();
    pos_ = static_cast<size_t>(p_ - window_.data());
    return result;
  }

  // Where the scan may stop in what has arrived: just before the last
  // ',' outside a string.
  void track() {
    const char* base = window_.data();
    const char* p = base + scanned_;
    const char* end = base + window_.size();
    while (p < end) {
      // Sixty-four bytes at a time while there is no backslash: a bit
      // for each quote, a running parity of them for "inside a string".
      if (!escape_ && end - p >= 64 && byteMask(p, '\\') == 0) {
        uint64_t inside = prefixParity(byteMask(p, '"')) ^ (inString_ ? ~uint64_t{0} : 0);
        if (uint64_t commas = byteMask(p, ',') & ~inside) {
          cut_ = static_cast<size_t>(p - base) + 63 - static_cast<size_t>(__builtin_clzll(commas));
        }
        inString_ = (inside >> 63) != 0;
        p += 64;
        continue;
      }
      if (escape_) {
        escape_ = false;
        ++p;
        continue;
      }
      p = findEither(p, end, inString_ ? '"' : ',');
      if (p == end) break;
      if (*p == '\\') {
        escape_ = inString_;
      } else if (*p == '"') {
        inString_ = !inString_;
      } else {
        cut_ = static_cast<size_t>(p - base);
      }
      ++p;
    }
    scanned_ = window_.size();
  }

  Step run() {
    Target& pending = pending_;
    bool& wantValue = wantValue_;
    for (;;) {
      if (wantValue) {
        space();
        if (p_ == end_) return final_ ? Step::giveUp : Step::more;
        char c = *p_;
        if (c == '{' || c == '[') {
          Role role;
          // Deeper nesting is left to the full reader, which refuses it.
          if (stack_.size() >= kMaxJSONDepth) return Step::giveUp;
          if (!open(pending, c == '[', role)) return Step::giveUp;
          ++p_;
          stack_.push_back({role, c == '['});
          space();
          if (p_ < end_ && *p_ == (c == '[' ? ']' : '}')) {
            ++p_;
            close();
          } else if (c == '[') {
            pending = element(role);
            continue;
          } else {
            if (!key(role, pending)) return Step::giveUp;
            continue;
          }
        } else if (!scalar(pending)) {
          return Step::giveUp;
        }
      }
      // A value has ended: what follows it.
      wantValue = false;
      space();
      if (stack_.empty()) {
        if (p_ != end_) return Step::giveUp;
        return final_ ? Step::done : Step::more;
      }
      if (p_ == end_) return final_ ? Step::giveUp : Step::more;
      Frame f = stack_.back();
      char c = *p_++;
      if (c == ',' && f.role == Role::all) {
        // The members of a list, most of a large reply, in a tight loop;
        // anything but a name (null) goes the general way.
        bool afterComma = true;
        for (;;) {
          space();
          if (p_ == end_ || *p_ != '"') break;
          RawText member;
          if (!string(member)) return Step::giveUp;
          current().hasMembers = true;
          afterComma = false;
          space();
          if (p_ == end_ || *p_ != ',') break;
          ++p_;
          afterComma = true;
        }
        // After a comma a value must follow (read the general way);
        // after a name, what follows it is looked at as after any value.
        wantValue = afterComma;
        pending = Target::member;
        continue;
      }
      if (c == ',') {
        wantValue = true;
        if (f.array) {
          pending = element(f.role);
        } else {
          space();
          if (!key(f.role, pending)) return Step::giveUp;
        }
      } else if (c == (f.array ? ']' : '}')) {
        close();
      } else {
        return Step::giveUp;
      }
    }
  }

  enum class Target { root, dictionary, entry, name, type, now, all, member, history, historyItem,
                      delay, skip };
  enum class Role : uint8_t { root, dictionary, entry, all, history, historyItem, skip };
  struct Frame {
    Role role;
    bool array;
  };

  void space() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  // An object or array for `target`: the role of its contents.
  bool open(Target target, bool array, Role& role) {
    if (array) {
      switch (target) {
        case Target::all:
          current().hasMembers = false;
          current().list = -1;
          listStart_ = static_cast<size_t>(p_ - window_.data());
          pinned_ = wantsList(current().key);
          role = Role::all;
          return true;
        case Target::history:
          current().hasHistory = false;
          current().delay = 0;
          role = Role::history;
          return true;
        case Target::skip: role = Role::skip; return true;
        default: return false;
      }
    }
    switch (target) {
      case Target::root: role = Role::root; return true;
      case Target::dictionary: role = Role::dictionary; return true;
      case Target::entry: newEntry(); role = Role::entry; return true;
      case Target::historyItem: historyItem(); role = Role::historyItem; return true;
      case Target::skip: role = Role::skip; return true;
      default: return false;
    }
  }

  // Leaves the innermost container; a member list being kept is copied
  // out whole (or, when the reply came whole, kept where it stands).
  void close() {
    if (stack_.back().role == Role::all && pinned_) {
      char* start = window_.data() + listStart_;
      if (whole_) {
        lists_.push_back(start);
      } else {
        auto copy = std::make_unique<std::string>(start, static_cast<size_t>(p_ - start));
        lists_.push_back(copy->data());
        listCopies_.push_back(std::move(copy));
      }
      current().list = static_cast<int>(lists_.size() - 1);
      pinned_ = false;
    }
    stack_.pop_back();
  }

  // Whether the member list of the entry under `key` is kept.
  bool wantsList(const RawText& key) {
    if (keepAll_ || key.escaped) return true;
    std::string_view k(key.data, key.size);
    if (k == "GLOBAL") return true;
    bool named = !wanted_.empty() && k == wanted_;
    for (const char* name : kPreferredGroupNames) named = named || k == name;
    if (named) {
      keepOthers_ = false;
      return true;
    }
    return keepOthers_;
  }

  // A copy of a text of the reply that stays when the reply's bytes go.
  RawText copy(const RawText& text) {
    if (whole_) return text;
    constexpr size_t kBlock = 64 << 10;
    if (blocks_.empty() || blocks_.back()->capacity() - blocks_.back()->size() < text.size) {
      blocks_.push_back(std::make_unique<std::string>());
      blocks_.back()->reserve(std::max(kBlock, text.size));
    }
    std::string& block = *blocks_.back();
    size_t at = block.size();
    block.append(text.data, text.size);
    return {block.data() + at, text.size, text.escaped};
  }
  RawText copyField(const RawText& text) {
    // A proxy's name is nearly always its key: one copy serves both.
    const RawText& key = current().key;
    if (text.size == key.size && text.escaped == key.escaped &&
        std::memcmp(text.data, key.data, text.size) == 0) {
      return key;
    }
    return copy(text);
  }

  Target element(Role role) {
    switch (role) {
      case Role::all: return Target::member;
      case Role::history: return Target::historyItem;
      default: return Target::skip;
    }
  }

  // A member name and its colon; sets what its value is for.
  bool key(Role role, Target& pending) {
    RawText k;
    if (p_ == end_ || *p_ != '"' || !string(k)) return false;
    space();
    if (p_ == end_ || *p_++ != ':') return false;
    if (role == Role::dictionary) {
      key_ = k;
      pending = Target::entry;
      return true;
    }
    if (role == Role::skip) {
      pending = Target::skip;
      return true;
    }
    // A field name spelt with escapes would need decoding to be matched.
    if (k.escaped) return false;
    switch (role) {
      case Role::root: pending = is(k, "proxies") ? Target::dictionary : Target::skip; break;
      case Role::entry:
        pending = is(k, "name")      ? Target::name
                  : is(k, "type")    ? Target::type
                  : is(k, "now")     ? Target::now
                  : is(k, "all")     ? Target::all
                  : is(k, "history") ? Target::history
                                     : Target::skip;
        break;
      case Role::historyItem: pending = is(k, "delay") ? Target::delay : Target::skip; break;
      default: pending = Target::skip; break;
    }
    return true;
  }

  // Compares with a literal of known length (inlined: most keys differ in
  // length from every field name).
  template <size_t N>
  static bool is(const RawText& k, const char (&name)[N]) {
    return k.size == N - 1 && std::memcmp(k.data, name, N - 1) == 0;
  }

  bool scalar(Target target) {
    char c = *p_;
    if (c == '"') {
      RawText text;
      if (!string(text)) return false;
      switch (target) {
        case Target::name: current().name = copyField(text); return true;
        case Target::type: current().type = copyField(text); return true;
        case Target::now: current().now = copyField(text); return true;
        case Target::member: current().hasMembers = true; return true;
        case Target::skip: return true;
        default: return false;
      }
    }
    if (c == 'n') {
      if (!literal("null")) return false;
      switch (target) {
        case Target::entry: newEntry(); return true;  // an empty proxy
        case Target::member: current().hasMembers = true; return true;
        case Target::historyItem: historyItem(); return true;
        default: return true;  // null leaves a field as it was
      }
    }
    if (c == 't' || c == 'f') return literal(c == 't' ? "true" : "false") && target == Target::skip;
    if (c == '-' || (c >= '0' && c <= '9')) {
      if (target == Target::delay) return integer(current().delay);
      return target == Target::skip && number();
    }
    return false;
  }

  bool literal(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) {
      return false;
    }
    p_ += word.size();
    return true;
  }

  // Digits in a run, at most `limit` of them; false for none or too many.
  bool digits(size_t limit, size_t& count) {
    const char* start = p_;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    count = static_cast<size_t>(p_ - start);
    return count > 0 && count <= limit;
  }

  // A number whose value surely fits a double: at most 18 significant
  // digits and a two-digit exponent.
  bool number() {
    if (*p_ == '-') ++p_;
    if (p_ == end_) return false;
    size_t whole = 0, fraction = 0, exponent = 0;
    if (*p_ == '0') {
      ++p_;
      whole = 1;
    } else if (!digits(18, whole)) {
      return false;
    }
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      if (!digits(18 - std::min<size_t>(whole, 18), fraction)) return false;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!digits(2, exponent)) return false;
    }
    return true;
  }

  // An integer of at most 18 digits (so within 64 bits), nothing else.
  bool integer(int64_t& out) {
    bool negative = *p_ == '-';
    if (negative) ++p_;
    const char* start = p_;
    size_t count = 0;
    if (p_ < end_ && *p_ == '0') {
      ++p_;
      count = 1;
    } else if (!digits(18, count)) {
      return false;
    }
    if (p_ < end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return false;
    int64_t v = 0;
    for (const char* d = start; d < p_; ++d) v = v * 10 + (*d - '0');
    out = negative ? -v : v;
    return true;
  }

  // A string starting at its opening quote.
  bool string(RawText& out) {
    ++p_;
    out = {p_, 0, false};
    for (;;) {
      p_ = stringStop(p_, end_);
      if (p_ == end_) return false;
      char c = *p_;
      if (c == '"') break;
      if (c != '\\') return false;  // a raw control character
      out.escaped = true;
      if (end_ - p_ < 2) return false;
      char e = p_[1];
      if (e == 'u') {
        if (end_ - p_ < 6 || !isHex(p_[2]) || !isHex(p_[3]) || !isHex(p_[4]) || !isHex(p_[5])) {
          return false;
        }
        // Surrogates must come in pairs: the full reader checks those.
        if ((p_[2] == 'd' || p_[2] == 'D') && !(p_[3] >= '0' && p_[3] <= '7')) return false;
        p_ += 6;
      } else if (std::strchr("\"\\/bfnrt", e) && e != '\0') {
        p_ += 2;
      } else {
        return false;
      }
    }
    out.size = static_cast<size_t>(p_ - out.data);
    ++p_;
    return true;
  }

  void newEntry() {
    entries.emplace_back();
    entries.back().key = copy(key_);
  }
  void historyItem() {
    current().hasHistory = true;
    current().delay = 0;
  }
  IndexEntry& current() { return entries.back(); }

  std::string wanted_;
  bool keepAll_;
  bool keepOthers_ = true;
  // The reply's bytes not yet read, from offset pos_ on (and from
  // listStart_ while a kept list is open).
  std::string window_;
  size_t pos_ = 0;
  size_t scanned_ = 0;   // what track() has seen
  size_t cut_ = 0;       // where the scan may stop
  bool inString_ = false;
  bool escape_ = false;
  size_t listStart_ = 0;
  bool pinned_ = false;  // a kept list is open
  bool whole_ = false;
  bool started_ = false;
  bool final_ = false;
  bool failed_ = false;
  // The scan's state between pieces.
  Target pending_ = Target::root;
  bool wantValue_ = true;
  const char* p_ = nullptr;
  const char* end_ = nullptr;
  std::vector<Frame> stack_;
  RawText key_;
  std::vector<std::unique_ptr<std::string>> blocks_;
  std::vector<std::unique_ptr<std::string>> listCopies_;
  std::vector<char*> lists_;
};

// Decodes one string or member list of the reply (already checked).
class DecodeHandler : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, DecodeHandler> {
 public:
  explicit DecodeHandler(std::vector<std::string_view>& out) : out_(out) {}
  bool Null() {
    out_.emplace_back();
    return true;
  }
  bool String(const char* s, rapidjson::SizeType n, bool) {
    out_.emplace_back(s, n);
    return true;
  }
  bool StartArray() { return true; }
  bool EndArray(rapidjson::SizeType) { return true; }
  bool Default() { return false; }

 private:
  std::vector<std::string_view>& out_;
};

// Decodes, in place, the string or array that starts at `at`.
std::vector<std::string_view> decodeInPlace(char* at) {
  std::vector<std::string_view> out;
  DecodeHandler handler(out);
  rapidjson::InsituStringStream stream(at);
  rapidjson::Reader reader;
  reader.Parse<rapidjson::kParseInsituFlag | rapidjson::kParseIterativeFlag |
               rapidjson::kParseStopWhenDoneFlag>(stream, handler);
  return out;
}

// The dictionary of a finished quick scan for the choice with `wanted`, or
// nullopt when the choice needs a member list the scan did not keep.
std::optional<proxyDictionary> buildChosen(QuickScan& scan, std::string_view wanted) {
  proxyDictionary out;
  // Texts with escapes are decoded into copies, so that the reply's own
  // bytes stay as they are until the member lists are decoded.
  auto decoded = [&](const RawText& raw) -> std::string_view {
    if (!raw.escaped) return {raw.data, raw.size};
    auto copy = std::make_unique<std::string>();
    copy->reserve(raw.size + 2);
    copy->append("\"").append(raw.data, raw.size).append("\"");
    std::vector<std::string_view> one = decodeInPlace(copy->data());
    std::string_view view = one.empty() ? std::string_view() : one.front();
    out.keep(std::move(copy));
    return view;
  };
  // Which member list each record has: kept (its index), not kept, or
  // none; the latest entry under a repeated name is the one kept, as in
  // the full reader.
  constexpr int kNone = -1, kNotKept = -2;
  std::unordered_map<proxy*, int> lists;
  out.reserve(scan.entries.size());
  lists.reserve(scan.entries.size());
  for (const IndexEntry& e : scan.entries) {
    proxy p;
    p.Name = decoded(e.name);
    p.Type = decoded(e.type);
    p.Now = decoded(e.now);
    // Until the choice is made, a list with members is one empty name.
    if (e.hasMembers) p.All.emplace_back();
    if (e.hasHistory) p.History.push_back({e.delay});
    proxy& slot = out.insert(decoded(e.key), std::move(p));
    lists[&slot] = !e.hasMembers ? kNone : e.list >= 0 ? e.list : kNotKept;
  }
  // Only the lists read from here on are decoded, in place: GLOBAL's
  // (whose order the choice follows) and the chosen group's. The others
  // are left empty.
  auto decodeList = [&](proxy* p) {
    auto it = p ? lists.find(p) : lists.end();
    if (it == lists.end() || it->second == kNone) return true;
    if (it->second == kNotKept) return false;
    p->All = decodeInPlace(scan.list(it->second));
    it->second = kNone;
    return true;
  };
  if (!decodeList(out.find("GLOBAL"))) return std::nullopt;
  // (A record of `out`, which is ours to change.)
  if (!decodeList(const_cast<proxy*>(chooseProxyGroup(out, wanted)))) return std::nullopt;
  for (auto& [p, list] : lists) {
    if (list != kNone) p->All.clear();
  }
  return out;
}

}  // namespace

Result<proxyDictionary> parseProxiesFor(std::string body, std::string_view wanted) {
  if (blankBody(body)) return proxyDictionary();
  TRY(rejectNul(body));
  QuickScan scan(wanted, /*keepAllLists=*/true);
  scan.feedWhole(std::move(body));
  if (!scan.finish()) return parseProxies(std::move(scan.text()));
  std::optional<proxyDictionary> out = buildChosen(scan, wanted);
  if (!out) return parseProxies(std::move(scan.text()));  // (every list is kept)
  // The records point into the reply, which moves to the dictionary with
  // its bytes where they are.
  out->keep(std::make_unique<std::string>(std::move(scan.text())));
  return std::move(*out);
}

struct proxiesStreamReader::Impl {
  Impl(std::string_view w) : wanted(w), scan(w, /*keepAllLists=*/false) {}
  std::string wanted;
  QuickScan scan;
};

proxiesStreamReader::proxiesStreamReader(std::string_view wanted)
    : impl_(std::make_unique<Impl>(wanted)) {}

proxiesStreamReader::~proxiesStreamReader() = default;

void proxiesStreamReader::feed(std::string_view piece) { impl_->scan.feed(piece); }

std::optional<proxyDictionary> proxiesStreamReader::finish() {
  if (!impl_->scan.finish()) return std::nullopt;
  std::optional<proxyDictionary> out = buildChosen(impl_->scan, impl_->wanted);
  if (out) impl_->scan.keepTexts(*out);
  return out;
}

}  // namespace tarvelnost
