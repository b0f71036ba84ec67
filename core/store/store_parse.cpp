/*
 * Parses the three stored JSON files into devices, records and config, strictly and in one forward
 * pass. Each parse function runs begin, one typed reader and end on a Parser; the first fault
 * stops the walk and becomes the returned error with its line and column. The typed readers look
 * up each key in a fixed table, and the index found there picks the member to fill and the bit
 * that marks the key as seen. Unknown keys are checked for valid JSON and skipped, while duplicate
 * known keys and missing required ones are faults.
 */
#include "core/store/store_parse.hpp"

#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "core/base/json_text.hpp"
#include "core/base/text.hpp"

namespace pelmar {

namespace {

// Only skip_value counts depth, because it alone recurses as deep as the input asks; the limit
// bounds the stack used for unknown values. The outermost skipped value has depth 0, so depth 200
// is still accepted and 201 is refused.
constexpr int kMaxDepth = 200;

// Sign and magnitude are kept apart so that each integer type can do its own range check
// afterwards. Once overflow is set, magnitude holds only the leading digits and must not be used.
struct Number {
  bool negative = false;
  bool integral = true;   // no fraction, no exponent
  bool overflow = false;  // magnitude beyond 64 bits
  uint64_t magnitude = 0;
};

// A single forward walk over the text; every reader returns false after recording the first
// fault (with its line and column) in error().
class Parser {
 public:
  // The parser keeps pointers into the text and copies nothing, so the text must outlive it.
  explicit Parser(std::string_view text) : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  std::string take_error() { return std::move(error_); }

  // Keeps only the first fault, so an outer reader can't cover a precise message with a vaguer
  // one. It always returns false, which lets readers write `return fail(...)`. The position is
  // worked out by rescanning from the start, so a valid file pays nothing for it.
  bool fail(const char* at, std::string_view what) {
    if (error_.empty()) {
      size_t line = 1, column = 1;
      for (const char* q = begin_; q < at && q < end_; ++q) {
        if (*q == '\n') {
          ++line;
          column = 1;
        } else if ((static_cast<unsigned char>(*q) & 0xC0) != 0x80) {
          ++column;
        }
      }
      error_ = fmt::format("{} at line {} column {}", what, line, column);
    }
    return false;
  }

  void ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  // Before the top-level value.
  bool begin() {
    // The length test comes first, so memcmp never reads past the end of a short file.
    if (end_ - p_ >= 3 && std::memcmp(p_, "\xEF\xBB\xBF", 3) == 0) {
      return fail(p_, "a byte order mark is not allowed");
    }
    ws();
    if (p_ == end_) return fail(p_, "the file holds no JSON value");
    return true;
  }

  // After the top-level value.
  bool end() {
    ws();
    if (p_ != end_) return fail(p_, "unexpected characters after the JSON value");
    return true;
  }

  // element() must consume exactly one value. An empty array is handled before the loop, so after
  // a comma another element is demanded: in `[1,]` the element reader meets `]` and reports the
  // fault.
  template <class Element>
  bool array(Element&& element) {
    if (p_ >= end_ || *p_ != '[') return fail(p_, "expected an array");
    ++p_;
    ws();
    if (p_ < end_ && *p_ == ']') {
      ++p_;
      return true;
    }
    for (;;) {
      ws();
      if (!element()) return false;
      ws();
      if (p_ >= end_) return fail(p_, "unexpected end of file in an array");
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ == ']') {
        ++p_;
        return true;
      }
      return fail(p_, "expected `,` or `]`");
    }
  }

  // member(key, where the key starts) must consume the value. The key may live in a scratch
  // buffer that the next key overwrites.
  template <class Member>
  bool object(Member&& member) {
    if (p_ >= end_ || *p_ != '{') return fail(p_, "expected an object");
    ++p_;
    ws();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      return true;
    }
    for (;;) {
      ws();
      const char* keyAt = p_;
      std::string_view key;
      // As in array, a trailing comma is refused: after `{"a":1,` the loop comes back here and a
      // `}` is not a key.
      if (!read_key(key)) return false;
      ws();
      if (p_ >= end_ || *p_ != ':') return fail(p_, "expected `:`");
      ++p_;
      ws();
      if (!member(key, keyAt)) return false;
      ws();
      if (p_ >= end_) return fail(p_, "unexpected end of file in an object");
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ == '}') {
        ++p_;
        return true;
      }
      return fail(p_, "expected `,` or `}`");
    }
  }

  const char* here() const { return p_; }

  // Checks an unknown value fully without storing it, so files with extra keys still load but
  // broken JSON inside them does not. Numbers of any size pass, and duplicate keys inside skipped
  // objects are not looked for.
  bool skip_value(int depth = 0) {
    if (depth > kMaxDepth) return fail(p_, "values nested too deeply");
    if (p_ >= end_) return fail(p_, "unexpected end of file");
    switch (*p_) {
      case '{': return object([&](std::string_view, const char*) { return skip_value(depth + 1); });
      case '[': return array([&] { return skip_value(depth + 1); });
      case '"': return read_string(skip_scratch_);
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default: {
        if (*p_ == '-' || is_ascii_digit(*p_)) {
          Number n;
          return read_number(n);
        }
        return fail(p_, "unexpected character");
      }
    }
  }

  // On a mismatch nothing is consumed and no fault is recorded. The optional readers rely on this
  // to go on to the typed reader, whose message then names the key.
  bool null() {
    if (end_ - p_ >= 4 && std::memcmp(p_, "null", 4) == 0) {
      p_ += 4;
      return true;
    }
    return false;
  }

  // The start is remembered because integer() moves past the digits, and range faults should point
  // at the number itself. 4294967295 is accepted and 4294967296 is out of range; a minus sign is
  // refused even before 0.
  bool u32(std::string_view key, uint32_t& out) {
    const char* at = p_;
    Number n;
    if (!integer(key, n)) return false;
    if (n.negative) return fail(at, fmt::format("`{}` must not be negative", key));
    if (n.overflow || n.magnitude > std::numeric_limits<uint32_t>::max()) {
      return fail(at, fmt::format("`{}` is out of range", key));
    }
    out = static_cast<uint32_t>(n.magnitude);
    return true;
  }

  bool i64(std::string_view key, int64_t& out) {
    const char* at = p_;
    Number n;
    if (!integer(key, n)) return false;
    constexpr uint64_t kMaxPositive = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    // The negative range reaches one further than the positive: 9223372036854775808 is refused
    // without a sign but accepted with a minus.
    if (n.overflow || n.magnitude > kMaxPositive + (n.negative ? 1 : 0)) {
      return fail(at, fmt::format("`{}` is out of range", key));
    }
    if (!n.negative) {
      out = static_cast<int64_t>(n.magnitude);
    } else if (n.magnitude == kMaxPositive + 1) {
      out = std::numeric_limits<int64_t>::min();
    } else {
      out = -static_cast<int64_t>(n.magnitude);
    }
    return true;
  }

  bool opt_u32(std::string_view key, std::optional<uint32_t>& out) {
    if (null()) {
      out.reset();
      return true;
    }
    uint32_t v = 0;
    if (!u32(key, v)) return false;
    out = v;
    return true;
  }

  bool opt_i64(std::string_view key, std::optional<int64_t>& out) {
    if (null()) {
      out.reset();
      return true;
    }
    int64_t v = 0;
    if (!i64(key, v)) return false;
    out = v;
    return true;
  }

  bool text(std::string_view key, std::string& out) {
    if (p_ >= end_ || *p_ != '"') return fail(p_, fmt::format("`{}` must be a text", key));
    return read_string(out);
  }

  bool opt_text(std::string_view key, std::optional<std::string>& out) {
    if (null()) {
      out.reset();
      return true;
    }
    // The optional is filled in place, so the text is read straight into its final string. After a
    // fault it holds a partial text, which is dropped along with the whole parse result.
    out.emplace();
    return text(key, *out);
  }

  // null is not accepted here; the writer puts out true or false for these members.
  bool flag(std::string_view key, bool& out) {
    if (end_ - p_ >= 4 && std::memcmp(p_, "true", 4) == 0) {
      p_ += 4;
      out = true;
      return true;
    }
    if (end_ - p_ >= 5 && std::memcmp(p_, "false", 5) == 0) {
      p_ += 5;
      out = false;
      return true;
    }
    return fail(p_, fmt::format("`{}` must be true or false", key));
  }

 private:
  bool literal(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) >= word.size() && std::memcmp(p_, word.data(), word.size()) == 0) {
      p_ += word.size();
      return true;
    }
    return fail(p_, "unexpected character");
  }

  // The form decides, not the value: 1.0 and 1e3 are refused although both are whole numbers.
  bool integer(std::string_view key, Number& n) {
    const char* at = p_;
    if (p_ >= end_ || !(*p_ == '-' || is_ascii_digit(*p_))) return fail(at, fmt::format("`{}` must be an integer", key));
    if (!read_number(n)) return false;
    if (!n.integral) return fail(at, fmt::format("`{}` must be an integer without fraction or exponent", key));
    return true;
  }

  // Follows the JSON number grammar. Fraction and exponent are checked but not evaluated, they
  // only clear integral. Expects a fresh Number, since the magnitude is built up from zero.
  bool read_number(Number& n) {
    const char* at = p_;
    if (p_ < end_ && *p_ == '-') {
      n.negative = true;
      ++p_;
    }
    if (p_ >= end_ || !is_ascii_digit(*p_)) return fail(at, "invalid number");
    // A leading zero stands alone. In `012` the number ends after the 0, and the caller then meets
    // `1` where it expects a comma or a closing bracket.
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ < end_ && is_ascii_digit(*p_)) {
        constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
        auto d = static_cast<uint64_t>(*p_ - '0');
        // Tests before multiplying, since unsigned arithmetic would wrap silently. The maximum is
        // 18446744073709551615: with 1844674407370955161 read so far, a next digit of 5 still fits
        // and 6 overflows.
        if (n.magnitude > kMax / 10 || (n.magnitude == kMax / 10 && d > kMax % 10)) {
          // The magnitude stays frozen from here on, but the remaining digits are still consumed
          // so that parsing resumes after the number.
          n.overflow = true;
        } else if (!n.overflow) {
          n.magnitude = n.magnitude * 10 + d;
        }
        ++p_;
      }
    }
    if (p_ < end_ && *p_ == '.') {
      n.integral = false;
      ++p_;
      if (p_ >= end_ || !is_ascii_digit(*p_)) return fail(at, "invalid number");
      while (p_ < end_ && is_ascii_digit(*p_)) ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      n.integral = false;
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ >= end_ || !is_ascii_digit(*p_)) return fail(at, "invalid number");
      while (p_ < end_ && is_ascii_digit(*p_)) ++p_;
    }
    return true;
  }

  // Bytes that can be copied as they stand: ASCII from the space up, except the quote and the
  // backslash. Everything else needs a check or decoding in read_string.
  static bool plain(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

  // A key of plain bytes becomes a view into the input, without a copy. Otherwise p_ is still at
  // the opening quote, so read_string can start over and decode the key into key_scratch_.
  bool read_key(std::string_view& key) {
    if (p_ >= end_ || *p_ != '"') return fail(p_, "expected a key");
    const char* start = p_ + 1;
    const char* q = start;
    while (q < end_ && plain(static_cast<unsigned char>(*q))) ++q;
    if (q < end_ && *q == '"') {
      key = std::string_view(start, static_cast<size_t>(q - start));
      p_ = q + 1;
      return true;
    }
    if (!read_string(key_scratch_)) return false;
    key = key_scratch_;
    return true;
  }

  // p_ must be at the opening quote; callers test that. Replaces the old content of out, so a
  // reused scratch buffer needs no clearing. Plain stretches are copied as whole runs, and only
  // escapes and non-ASCII bytes are handled one by one.
  bool read_string(std::string& out) {
    ++p_;  // the opening quote
    const char* start = p_;
    while (p_ < end_ && plain(static_cast<unsigned char>(*p_))) ++p_;
    out.assign(start, static_cast<size_t>(p_ - start));
    for (;;) {
      if (p_ >= end_) return fail(p_, "unexpected end of file in a text");
      auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c == '\\') {
        if (!escape(out)) return false;
      } else if (c < 0x20) {
        return fail(p_, "a control character in a text");
      } else if (c >= 0x80) {
        // The sequence is checked against the end of the text, so a character cut off by the end
        // of the file is a fault. Its bytes are then copied unchanged.
        int n = utf8_sequence(reinterpret_cast<const unsigned char*>(p_), reinterpret_cast<const unsigned char*>(end_));
        if (n <= 0) return fail(p_, "invalid UTF-8");
        out.append(p_, static_cast<size_t>(n));
        p_ += n;
      } else {
        const char* run = p_;
        while (p_ < end_ && plain(static_cast<unsigned char>(*p_))) ++p_;
        out.append(run, static_cast<size_t>(p_ - run));
      }
    }
  }

  // Reads exactly four hex digits: 00E9 gives 14 * 16 + 9 = 233. It records no fault itself;
  // escape() does that, pointing at the backslash, as p_ may already have moved on when a digit is
  // bad.
  bool hex4(uint32_t& value) {
    if (end_ - p_ < 4) return false;
    value = 0;
    for (int i = 0; i < 4; ++i) {
      int d = hex_value(*p_++);
      if (d < 0) return false;
      value = value * 16 + static_cast<uint32_t>(d);
    }
    return true;
  }

  bool escape(std::string& out) {
    const char* at = p_;
    ++p_;
    if (p_ >= end_) return fail(p_, "unexpected end of file in a text");
    char c = *p_++;
    switch (c) {
      case '"': out.push_back('"'); return true;
      case '\\': out.push_back('\\'); return true;
      case '/': out.push_back('/'); return true;
      case 'b': out.push_back('\b'); return true;
      case 'f': out.push_back('\f'); return true;
      case 'n': out.push_back('\n'); return true;
      case 'r': out.push_back('\r'); return true;
      case 't': out.push_back('\t'); return true;
      case 'u': break;
      default: return fail(at, "invalid escape in a text");
    }
    uint32_t cp = 0;
    if (!hex4(cp)) return fail(at, "invalid escape in a text");
    // The low half of a surrogate pair is valid only after a high half, which the next branch
    // consumes together with it. Found here, it stands alone.
    if (cp >= 0xDC00 && cp <= 0xDFFF) return fail(at, "a lone surrogate in a text");
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      uint32_t low = 0;
      if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return fail(at, "a lone surrogate in a text");
      p_ += 2;
      if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return fail(at, "a lone surrogate in a text");
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    // Encodes the code point as UTF-8 in one to four bytes. 0xE9 takes two: 0xC0 | 3 = 0xC3 and
    // 0x80 | 0x29 = 0xA9. Surrogates can't reach this point, so the output stays valid UTF-8.
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
    return true;
  }

  // The start is kept only so that fail() can count lines and columns; reading moves p_ towards
  // end_.
  const char* begin_;
  const char* p_;
  const char* end_;
  // Empty means no fault so far; fail() uses that to keep the first message.
  std::string error_;
  std::string key_scratch_;
  std::string skip_scratch_;
};

// Files this program wrote hold the keys in their fixed order, so the key after the previous
// one is tried first.
template <size_t N>
int key_index(const std::string_view (&keys)[N], std::string_view key, int& next) {
  // After a hit, next points behind the matched key. If lastRecord (2) is followed by syncTime,
  // the guess at 3 misses, the loop finds 5 and next becomes 6. An unknown key leaves next as it
  // was, so one extra key does not upset the order.
  if (next < static_cast<int>(N) && keys[next] == key) return next++;
  for (size_t i = 0; i < N; ++i) {
    if (keys[i] == key) {
      next = static_cast<int>(i) + 1;
      return static_cast<int>(i);
    }
  }
  return -1;
}

// Marks key i as seen; a second sighting in one object is a fault.
bool first_sighting(Parser& ps, uint32_t& seen, int i, std::string_view name, const char* at) {
  // One bit per table index, so a key table may hold at most 32 names.
  uint32_t bit = 1u << i;
  if (seen & bit) return ps.fail(at, fmt::format("duplicate key `{}`", name));
  seen |= bit;
  return true;
}

// Reports the first missing key in table order. Bit i of required stands for keys[i].
template <size_t N>
bool require(Parser& ps, uint32_t seen, uint32_t required, const std::string_view (&keys)[N], const char* at) {
  for (size_t i = 0; i < N; ++i) {
    if ((required & (1u << i)) && !(seen & (1u << i))) return ps.fail(at, fmt::format("missing key `{}`", keys[i]));
  }
  return true;
}

// The position of a name is its case number in read_device, its bit in seen and its bit in the
// required mask. Inserting or moving a name means changing all of these together, and the writer's
// order too if the quick match is to keep working.
constexpr std::string_view kDeviceKeys[] = {"deviceNum", "deviceID", "lastRecord", "lastTime",
                                            "lastDay",   "syncTime", "syncAt"};

// The first eight names are required by the mask 0xFF in read_record; syncTime sits last, outside
// it, because the writer omits it when absent.
constexpr std::string_view kRecordKeys[] = {"deviceNum", "recordNum",  "chnlNum", "enteredBib", "microseconds",
                                            "acquired",  "recordType", "status",  "syncTime"};

constexpr std::string_view kConfigKeys[] = {"maxDevices",  "selectedPortPath", "manualPort",   "apiUrl",
                                            "clubUUID",    "clubName",         "devicePin",    "installId",
                                            "alwaysOnTop", "lastClockSync",    "modemNetwork", "wasRunning",
                                            "theme"};

bool read_device(Parser& ps, Device& d) {
  uint32_t seen = 0;
  int next = 0;
  bool ok = ps.object([&](std::string_view key, const char* at) {
    int i = key_index(kDeviceKeys, key, next);
    if (i < 0) return ps.skip_value();
    // From here on the table's name is used and not the key, which may lie in the parser's scratch
    // buffer.
    std::string_view name = kDeviceKeys[i];
    if (!first_sighting(ps, seen, i, name, at)) return false;
    switch (i) {
      case 0: return ps.u32(name, d.deviceNum);
      case 1: return ps.opt_text(name, d.deviceID);
      case 2: return ps.opt_u32(name, d.lastRecord);
      case 3: return ps.opt_text(name, d.lastTime);
      case 4: return ps.opt_text(name, d.lastDay);
      case 5: return ps.opt_text(name, d.syncTime);
      default: return ps.opt_i64(name, d.syncAt);
    }
  });
  // Only deviceNum (bit 0) is required. After a successful object() the closing brace has just
  // been consumed, so one step back makes the fault point at that brace.
  return ok && require(ps, seen, 0x1, kDeviceKeys, ps.here() - 1);
}

// scratch is lent by the caller so that the status text of every record reuses one buffer.
bool read_record(Parser& ps, Record& r, std::string& scratch) {
  uint32_t seen = 0;
  int next = 0;
  bool ok = ps.object([&](std::string_view key, const char* at) {
    int i = key_index(kRecordKeys, key, next);
    if (i < 0) return ps.skip_value();
    std::string_view name = kRecordKeys[i];
    if (!first_sighting(ps, seen, i, name, at)) return false;
    switch (i) {
      case 0: return ps.u32(name, r.deviceNum);
      case 1: return ps.u32(name, r.recordNum);
      case 2: return ps.text(name, r.chnlNum);
      case 3: return ps.text(name, r.enteredBib);
      case 4: return ps.i64(name, r.microseconds);
      case 5: return ps.i64(name, r.acquired);
      case 6: return ps.text(name, r.recordType);
      case 7: {
        // Remembered before the text is consumed, so an unknown status is reported at its value
        // and not behind it.
        const char* valueAt = ps.here();
        if (!ps.text(name, scratch)) return false;
        if (scratch == "local") {
          r.status = RecordStatus::Local;
        } else if (scratch == "synced") {
          r.status = RecordStatus::Synced;
        } else if (scratch == "skipped") {
          r.status = RecordStatus::Skipped;
        } else {
          return ps.fail(valueAt, "`status` must be \"local\", \"synced\" or \"skipped\"");
        }
        return true;
      }
      default: return ps.opt_i64(name, r.syncTime);
    }
  });
  return ok && require(ps, seen, 0xFF, kRecordKeys, ps.here() - 1);
}

// No key is required: `{}` is a valid config, and members without a key keep their initial values.
bool read_config(Parser& ps, Config& c) {
  uint32_t seen = 0;
  int next = 0;
  return ps.object([&](std::string_view key, const char* at) {
    int i = key_index(kConfigKeys, key, next);
    if (i < 0) return ps.skip_value();
    std::string_view name = kConfigKeys[i];
    if (!first_sighting(ps, seen, i, name, at)) return false;
    switch (i) {
      case 0: return ps.opt_u32(name, c.maxDevices);
      case 1: return ps.opt_text(name, c.selectedPortPath);
      case 2: return ps.opt_text(name, c.manualPort);
      case 3: return ps.opt_text(name, c.apiUrl);
      case 4: return ps.opt_text(name, c.clubUUID);
      case 5: return ps.opt_text(name, c.clubName);
      case 6: return ps.opt_text(name, c.devicePin);
      case 7: return ps.opt_text(name, c.installId);
      case 8: return ps.flag(name, c.alwaysOnTop);
      case 9: return ps.opt_i64(name, c.lastClockSync);
      case 10: return ps.opt_u32(name, c.modemNetwork);
      case 11: return ps.flag(name, c.wasRunning);
      default: return ps.opt_text(name, c.theme);
    }
  });
}

}  // namespace

Result<std::vector<Device>> parse_devices(std::string_view text) {
  Parser ps(text);
  std::vector<Device> devices;
  // Each element is added first and then filled in place, which saves a move. A fault leaves a
  // half-filled last element, but the whole list is then dropped for the error. `[]` gives an
  // empty list, while an empty file is a fault.
  bool ok = ps.begin() && ps.array([&] { return read_device(ps, devices.emplace_back()); }) && ps.end();
  if (!ok) return fail(ps.take_error());
  return devices;
}

Result<std::vector<Record>> parse_records(std::string_view text) {
  Parser ps(text);
  std::vector<Record> records;
  // About 170 bytes per stored record: reserve once instead of regrowing a large list.
  records.reserve(text.size() / 160 + 1);
  std::string scratch;
  bool ok = ps.begin() && ps.array([&] { return read_record(ps, records.emplace_back(), scratch); }) && ps.end();
  if (!ok) return fail(ps.take_error());
  return records;
}

Result<Config> parse_config(std::string_view text) {
  Parser ps(text);
  Config config;
  // end() is part of the check, so a complete config followed by leftover text is rejected as a
  // whole.
  bool ok = ps.begin() && read_config(ps, config) && ps.end();
  if (!ok) return fail(ps.take_error());
  return config;
}

}  // namespace pelmar
