// The strict JSON reader: recursive descent, one flat vector of values, errors with their byte.
#include "tarn/verify/json_reader.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "tarn/hex.hpp"
#include "tarn/utf8.hpp"

namespace tarn::verify {
namespace {

// Turns JSON text into a flat vector of values in document order, then answers lookups on it by
// index and offset. parse checks size and UTF-8 before a Parser walks the bytes with one shared
// position, appending each container ahead of its children. Strings are kept as offset and length,
// either into the document or into a shared buffer of unescaped text, and a flag on the value
// picks which. The accessors rely on those offsets, so they need a successful parse first, and the
// next parse replaces the values they refer to.
constexpr bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

constexpr bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// How many bytes at the start of `text` are ASCII, eight at a time. Stored records are mostly
// ASCII; only the rest needs the full UTF-8 check, and it starts on a sequence boundary.
std::size_t ascii_prefix_length(std::string_view text) {
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    // The mask tests the top bit of all eight bytes at once, so the byte order of the machine does
    // not matter. A hit only says that some byte in the word is not ASCII; the loop below finds
    // which one, and also covers a tail shorter than eight bytes.
    if ((word & 0x8080808080808080ULL) != 0)
      break;
  }
  while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80)
    ++i;
  return i;
}

// Expects a code point that is not a surrogate; unicode_escape guarantees this. Example: 0x20ac
// takes the three-byte branch and gives e2 82 ac.
void append_utf8(std::string& out, std::uint32_t code_point) {
  if (code_point < 0x80) {
    out.push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (code_point >> 6)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3f)));
  } else if (code_point < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (code_point >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (code_point >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3f)));
  }
}

// One parse. Functions return false after recording the first error and its byte.
class Parser {
 public:
  Parser(std::string_view text, const JsonLimits& limits, std::vector<JsonValue>& values,
         std::string& unescaped)
      : s_(text), limits_(limits), values_(values), unescaped_(unescaped) {}

  // Accepts exactly one value with optional blanks around it, so "1 2" fails at the second number
  // and an empty text fails inside value.
  Result<void> run() {
    skip_blanks();
    if (!value(0))
      return failure();
    skip_blanks();
    if (pos_ != s_.size()) {
      error_ = "unexpected text after the value";
      return failure();
    }
    return ok();
  }

 private:
  // The reported byte is wherever pos_ stood when parsing stopped, so error paths must leave pos_
  // on the offending input.
  Result<void> failure() const {
    return fail(std::string(error_) + " at byte " + std::to_string(pos_));
  }

  bool stop(const char* what) {
    error_ = what;
    return false;
  }

  bool at_end() const { return pos_ >= s_.size(); }

  void skip_blanks() {
    while (pos_ < s_.size() && is_blank(s_[pos_]))
      ++pos_;
  }

  // Returns an index rather than a reference because later pushes may reallocate the vector. Must
  // run before the value's first byte is consumed, since begin is taken from pos_.
  std::uint32_t push(JsonKind kind) {
    const auto index = static_cast<std::uint32_t>(values_.size());
    JsonValue& v = values_.emplace_back();
    v.kind = kind;
    v.begin = static_cast<std::uint32_t>(pos_);
    return index;
  }

  // Call once the value's last byte is consumed and all its descendants are pushed. end is then
  // one past its text, and after is the index just past its whole subtree, which is how a sibling
  // is reached without visiting the children.
  void finish(std::uint32_t index) {
    JsonValue& v = values_[index];
    v.end = static_cast<std::uint32_t>(pos_);
    v.after = static_cast<std::uint32_t>(values_.size());
  }

  // depth counts the containers around this value. With max_depth 1, "[1]" passes because the
  // array runs at depth 1, while "[[1]]" fails at the inner bracket; the limit also bounds the
  // recursion.
  bool value(std::size_t depth) {
    if (at_end())
      return stop("unexpected end of text");
    switch (s_[pos_]) {
      case '{':
        return object(depth + 1);
      case '[':
        return array(depth + 1);
      case '"': {
        const std::uint32_t index = push(JsonKind::String);
        std::uint32_t offset = 0;
        std::uint32_t length = 0;
        bool unescaped = false;
        if (!string(offset, length, unescaped))
          return false;
        // The entry is looked up again by index, after string has filled the three locals.
        values_[index].text_offset = offset;
        values_[index].text_length = length;
        values_[index].text_unescaped = unescaped;
        finish(index);
        return true;
      }
      case 't':
        return literal("true", JsonKind::True);
      case 'f':
        return literal("false", JsonKind::False);
      case 'n':
        return literal("null", JsonKind::Null);
      default:
        if (s_[pos_] == '-' || is_digit(s_[pos_]))
          return number();
        return stop("unexpected character");
    }
  }

  bool literal(std::string_view word, JsonKind kind) {
    const std::string_view rest = s_.substr(pos_, word.size());
    // substr clamps at the end of the text, so a cut-off "tru" reports the end of text while
    // "trux" reports an unexpected character.
    if (rest != word)
      return stop(rest.size() < word.size() && word.starts_with(rest) ? "unexpected end of text"
                                                                      : "unexpected character");
    const std::uint32_t index = push(kind);
    pos_ += word.size();
    finish(index);
    return true;
  }

  bool object(std::size_t depth) {
    if (depth > limits_.max_depth)
      return stop("nesting too deep");
    const std::uint32_t index = push(JsonKind::Object);
    ++pos_;
    skip_blanks();
    std::uint32_t count = 0;
    // A text that ends right after the brace falls into the loop, which reports the end.
    if (!at_end() && s_[pos_] == '}') {
      ++pos_;
    } else {
      for (;;) {
        if (at_end())
          return stop("unexpected end of text");
        // Also reached after a comma, which is why a trailing comma as in {"a":1,} is refused
        // here.
        if (s_[pos_] != '"')
          return stop("expected a member name");
        std::uint32_t key_offset = 0;
        std::uint32_t key_length = 0;
        bool key_unescaped = false;
        if (!string(key_offset, key_length, key_unescaped))
          return false;
        skip_blanks();
        if (at_end())
          return stop("unexpected end of text");
        if (s_[pos_] != ':')
          return stop("expected ':'");
        ++pos_;
        skip_blanks();
        // The name is read before its value has an entry, so it waits in locals. The value will
        // land at the current size of the vector, and this index stays right however many
        // descendants follow it.
        const auto member = static_cast<std::uint32_t>(values_.size());
        if (!value(depth))
          return false;
        values_[member].key_offset = key_offset;
        values_[member].key_length = key_length;
        values_[member].key_unescaped = key_unescaped;
        ++count;
        skip_blanks();
        if (at_end())
          return stop("unexpected end of text");
        if (s_[pos_] == '}') {
          ++pos_;
          break;
        }
        if (s_[pos_] != ',')
          return stop("expected ',' or '}'");
        ++pos_;
        skip_blanks();
      }
    }
    // Counts direct members only; nested values are covered by after instead.
    values_[index].size = count;
    finish(index);
    return true;
  }

  bool array(std::size_t depth) {
    if (depth > limits_.max_depth)
      return stop("nesting too deep");
    const std::uint32_t index = push(JsonKind::Array);
    ++pos_;
    skip_blanks();
    std::uint32_t count = 0;
    if (!at_end() && s_[pos_] == ']') {
      ++pos_;
    } else {
      for (;;) {
        // After a comma a value is mandatory, so "[1,]" fails here on the closing bracket.
        if (!value(depth))
          return false;
        ++count;
        skip_blanks();
        if (at_end())
          return stop("unexpected end of text");
        if (s_[pos_] == ']') {
          ++pos_;
          break;
        }
        if (s_[pos_] != ',')
          return stop("expected ',' or ']'");
        ++pos_;
        skip_blanks();
      }
    }
    values_[index].size = count;
    finish(index);
    return true;
  }

  // A string at pos_ (its opening quote). Without escapes its text is the document's own bytes;
  // with escapes it is written unescaped into the reader's storage.
  bool string(std::uint32_t& offset, std::uint32_t& length, bool& unescaped) {
    const std::size_t start = ++pos_;
    // Plain run up to the closing quote, the first escape or a control character.
    while (pos_ < s_.size()) {
      const auto c = static_cast<unsigned char>(s_[pos_]);
      // A control character also leaves this loop; it is reported by the slower loop below, not
      // here.
      if (c == '"' || c == '\\' || c < 0x20)
        break;
      ++pos_;
    }
    if (at_end())
      return stop("unexpected end of text");
    if (s_[pos_] == '"') {
      offset = static_cast<std::uint32_t>(start);
      length = static_cast<std::uint32_t>(pos_ - start);
      unescaped = false;
      ++pos_;
      return true;
    }
    // Names and texts share this buffer, one after another. Offsets stay valid when it grows,
    // where pointers or views into it would not.
    const std::size_t out_start = unescaped_.size();
    // Carries over the plain bytes already scanned: for a\nb the "a" is copied here and the loop
    // resumes at the backslash.
    unescaped_.append(s_.data() + start, pos_ - start);
    for (;;) {
      if (at_end())
        return stop("unexpected end of text");
      const auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        break;
      }
      if (c < 0x20)
        return stop("control character in a string");
      if (c != '\\') {
        // Bytes of multi-byte characters pass through one at a time, which is sound because parse
        // has already checked the whole text as UTF-8.
        unescaped_.push_back(static_cast<char>(c));
        ++pos_;
        continue;
      }
      if (pos_ + 1 >= s_.size())
        return stop("unexpected end of text");
      const char e = s_[pos_ + 1];
      switch (e) {
        case '"':
        case '\\':
        case '/':
          unescaped_.push_back(e);
          break;
        case 'b':
          unescaped_.push_back('\b');
          break;
        case 'f':
          unescaped_.push_back('\f');
          break;
        case 'n':
          unescaped_.push_back('\n');
          break;
        case 'r':
          unescaped_.push_back('\r');
          break;
        case 't':
          unescaped_.push_back('\t');
          break;
        case 'u': {
          std::uint32_t code_point = 0;
          if (!unicode_escape(code_point))
            return false;
          append_utf8(unescaped_, code_point);
          continue;  // unicode_escape moved past the escape
        }
        default:
          return stop("invalid escape");
      }
      pos_ += 2;
    }
    offset = static_cast<std::uint32_t>(out_start);
    length = static_cast<std::uint32_t>(unescaped_.size() - out_start);
    unescaped = true;
    return true;
  }

  // Four hexadecimal digits after "\u" at pos_; a high surrogate must be followed by an escaped
  // low surrogate. Moves past everything it read.
  bool hex4(std::uint32_t& unit) {
    // Six bytes are the backslash, the "u" and four digits. pos_ never exceeds the size, so the
    // subtraction cannot wrap.
    if (s_.size() - pos_ < 6)
      return stop("unexpected end of text");
    unit = 0;
    for (std::size_t i = 2; i < 6; ++i) {
      const int d = hex_digit_value(s_[pos_ + i]);
      if (d < 0)
        return stop("invalid escape");
      unit = unit * 16 + static_cast<std::uint32_t>(d);
    }
    // Moves only on success, so an invalid digit is reported at the backslash of its escape.
    pos_ += 6;
    return true;
  }

  bool unicode_escape(std::uint32_t& code_point) {
    std::uint32_t high = 0;
    if (!hex4(high))
      return false;
    // A low surrogate may only come second, so meeting one first is an error.
    if (high >= 0xdc00 && high <= 0xdfff)
      return stop("unpaired surrogate escape");
    if (high < 0xd800 || high > 0xdbff) {
      code_point = high;
      return true;
    }
    if (s_.size() - pos_ < 2 || s_[pos_] != '\\' || s_[pos_ + 1] != 'u')
      return stop("unpaired surrogate escape");
    std::uint32_t low = 0;
    if (!hex4(low))
      return false;
    if (low < 0xdc00 || low > 0xdfff)
      return stop("unpaired surrogate escape");
    code_point = 0x10000 + ((high - 0xd800) << 10) + (low - 0xdc00);
    return true;
  }

  // Requires at least one digit, which rejects "-", "1." and "1e".
  bool digits() {
    if (at_end())
      return stop("unexpected end of text");
    if (!is_digit(s_[pos_]))
      return stop("expected a digit");
    while (pos_ < s_.size() && is_digit(s_[pos_]))
      ++pos_;
    return true;
  }

  // Checks the grammar first and converts afterwards. Only text without fraction and exponent
  // counts as an integer, so 1.0 and 1e2 are stored as real.
  bool number() {
    const std::uint32_t index = push(JsonKind::Number);
    const std::size_t start = pos_;
    const bool negative = s_[pos_] == '-';
    if (negative)
      ++pos_;
    if (at_end())
      return stop("unexpected end of text");
    if (s_[pos_] == '0') {
      ++pos_;
      // A zero must stand alone before the fraction or exponent: 0.5 passes, 01 does not.
      if (pos_ < s_.size() && is_digit(s_[pos_]))
        return stop("leading zero in a number");
    } else if (!digits()) {
      return false;
    }
    const std::size_t integer_end = pos_;
    bool is_integer = true;
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      is_integer = false;
      if (!digits())
        return false;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      is_integer = false;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-'))
        ++pos_;
      if (!digits())
        return false;
    }
    // This reference stays good to the end of the method because nothing is pushed in between.
    JsonValue& v = values_[index];
    v.is_integer = is_integer;
    v.negative = negative;
    if (is_integer) {
      std::uint64_t magnitude = 0;
      for (std::size_t i = start + (negative ? 1 : 0); i < integer_end; ++i) {
        const auto digit = static_cast<std::uint64_t>(s_[i] - '0');
        // Tests before multiplying, so the sum cannot wrap. At magnitude 1844674407370955161 a
        // next digit 5 just reaches the 64-bit maximum and is accepted; a 6 is refused.
        if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
          return stop("number out of range");
        magnitude = magnitude * 10 + digit;
      }
      if (negative) {
        constexpr std::uint64_t kMostNegative = std::uint64_t{1} << 63;
        if (magnitude > kMostNegative)
          return stop("number out of range");
        // The magnitude 2^63 has no positive signed counterpart to negate, so the minimum is
        // assigned directly. "-0" gives integer 0 with negative still set.
        v.integer = magnitude == kMostNegative ? std::numeric_limits<std::int64_t>::min()
                                               : -static_cast<std::int64_t>(magnitude);
      } else {
        v.unsigned_integer = magnitude;
        // Above the signed maximum this value turns negative; unsigned_integer holds the exact
        // number.
        v.integer = static_cast<std::int64_t>(magnitude);
      }
    } else {
      double real = 0;
      const auto [end, error] = std::from_chars(s_.data() + start, s_.data() + pos_, real);
      // Conversion must consume the whole number and give a finite result, so 1e400 is an error
      // rather than infinity.
      if (error != std::errc() || end != s_.data() + pos_ || !std::isfinite(real))
        return stop("number out of range");
      v.real = real;
    }
    finish(index);
    return true;
  }

  // Parser borrows the text, limits and output containers, so all of them must outlive it.
  std::string_view s_;
  const JsonLimits& limits_;
  std::vector<JsonValue>& values_;
  std::string& unescaped_;
  std::size_t pos_ = 0;
  const char* error_ = "";
};

}  // namespace

Result<void> JsonReader::parse(std::string_view text) {
  values_.clear();
  unescaped_.clear();
  document_ = {};
  // Keeping the text below the 32-bit maximum makes the narrowing casts in Parser lossless: each
  // value takes at least one byte of text, and unescaping never lengthens a string.
  if (text.size() > limits_.max_bytes || text.size() >= std::numeric_limits<std::uint32_t>::max())
    return fail("text longer than " + std::to_string(limits_.max_bytes) + " bytes");
  if (!is_valid_utf8(text.substr(ascii_prefix_length(text))))
    return fail("not well-formed UTF-8");
  Parser parser(text, limits_, values_, unescaped_);
  Result<void> result = parser.run();
  if (!result) {
    // Drops the partly built values, so a failed parse leaves none behind; document_ is still
    // empty at this point.
    values_.clear();
    return result;
  }
  document_ = text;
  return result;
}

// Meaningful for object members, since the parser sets a name only on those.
std::string_view JsonReader::key(const JsonValue& value) const {
  const std::string_view base = value.key_unescaped ? std::string_view(unescaped_) : document_;
  return base.substr(value.key_offset, value.key_length);
}

std::string_view JsonReader::text(const JsonValue& value) const {
  const std::string_view base = value.text_unescaped ? std::string_view(unescaped_) : document_;
  return base.substr(value.text_offset, value.text_length);
}

const JsonValue* JsonReader::find(const JsonValue& object, std::string_view wanted) const {
  if (object.kind != JsonKind::Object)
    return nullptr;
  for (const JsonValue& member : children(object)) {
    if (key(member) == wanted)
      return &member;
  }
  return nullptr;
}

// The container must be the element inside values_, not a copy, because its index comes from its
// address. In {"a":[1,2],"b":3} the array is at 1 with after 4, where the value of b sits, and the
// object's range runs from 1 to 5.
JsonReader::Children JsonReader::children(const JsonValue& container) const {
  const auto index = static_cast<std::uint32_t>(&container - values_.data());
  const bool has_children =
      (container.kind == JsonKind::Array || container.kind == JsonKind::Object) &&
      container.size > 0;
  // Scalars and empty containers start at their own end, which gives an empty range.
  const std::uint32_t first = has_children ? index + 1 : container.after;
  return {Iterator(values_.data(), first), Iterator(values_.data(), container.after)};
}

}  // namespace tarn::verify
