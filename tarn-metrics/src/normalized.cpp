// Canonical JSON, typed values, attributes, scope and resource objects, hashes and identities.
#include <openssl/evp.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <memory_resource>

#include "tarn/record_conventions.hpp"

namespace tarn {

namespace common = opentelemetry::proto::common::v1;

namespace {

// How many bytes the JSON string form of each byte takes: 1 (as is), 2 (\n etc.), 6 (\u00xx).
constexpr std::array<std::uint8_t, 256> kEscapedLength = [] {
  std::array<std::uint8_t, 256> table{};
  // The counter is an int because an unsigned char would wrap at 255 and the loop would not end.
  for (int c = 0; c < 256; ++c)
    table[c] = c < 0x20 ? 6 : 1;
  // Runs second, so that the control characters with a short form replace their 6 by 2.
  for (unsigned char c : {'\b', '\f', '\n', '\r', '\t', '"', '\\'})
    table[c] = 2;
  return table;
}();

// Meant for bytes whose table entry is 2. The default branch returns the byte itself, which is
// right just for the quote and the backslash.
char short_escape(unsigned char c) {
  switch (c) {
    case '\b':
      return 'b';
    case '\f':
      return 'f';
    case '\n':
      return 'n';
    case '\r':
      return 'r';
    case '\t':
      return 't';
    default:
      return static_cast<char>(c);  // '"' and '\\'
  }
}

// Whether any of the eight bytes of `word` needs escaping (below 0x20, '"' or '\\'); exact.
bool needs_escape(std::uint64_t word) {
  // Multiplying kOnes by a byte value repeats that byte in all eight positions.
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  // Subtracting 1 sets the high bit of a zero byte, and `& ~v` discards bytes that had it already.
  // A borrow can mark a neighbouring byte wrongly, but only when a real zero byte lies below it,
  // so the answer for the whole word stays exact.
  auto has_zero_byte = [](std::uint64_t v) { return ((v - kOnes) & ~v & kHigh) != 0; };
  // The same trick with 0x20: 0x1f - 0x20 borrows and sets the high bit, while 0x41 - 0x20 = 0x21
  // does not. UTF-8 bytes from 0x80 up are removed by `& ~word`.
  const bool below_space = ((word - 0x20 * kOnes) & ~word & kHigh) != 0;
  // XOR with a repeated character turns its occurrences into zero bytes, which reduces both
  // searches to the zero test.
  return below_space || has_zero_byte(word ^ (0x22 * kOnes)) ||
         has_zero_byte(word ^ (0x5c * kOnes));
}

// How many bytes the escapes of `text` add to it. Eight bytes at a time while none needs one.
std::size_t escaped_extra_length(std::string_view text) {
  std::size_t extra = 0;
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    // Copying the bytes avoids an unaligned read. Their order within the word does not matter, as
    // the test asks about any of the eight.
    std::memcpy(&word, text.data() + i, 8);
    if (!needs_escape(word))
      continue;
    // Only a flagged word is counted byte by byte. A newline adds 1 and a control character
    // without a short form adds 5.
    for (std::size_t j = i; j < i + 8; ++j)
      extra += kEscapedLength[static_cast<unsigned char>(text[j])] - 1;
  }
  // Handles the last zero to seven bytes, which do not fill a word.
  for (; i < text.size(); ++i)
    extra += kEscapedLength[static_cast<unsigned char>(text[i])] - 1;
  return extra;
}

// A finite double as the canonical text; returns the length written into `buffer` (>= 32 bytes).
std::size_t format_double(double value, char* buffer) {
  // Shortest round-trip digits in scientific form: [-]d[.ddd]e(+|-)xx
  char scientific[40];
  // The value must be finite, since the parsing below expects digits and an exponent. The longest
  // form, such as -1.7976931348623157e+308, has 24 characters and fits the buffer.
  auto result = std::to_chars(scientific, scientific + sizeof scientific, value,
                              std::chars_format::scientific);
  const char* p = scientific;
  const char* end = result.ptr;
  char* out = buffer;
  if (*p == '-') {
    *out++ = '-';
    ++p;
  }
  // A double needs at most 17 significant digits to round-trip.
  char digits[20];
  int count = 0;
  while (p < end && *p != 'e') {
    if (*p != '.')
      digits[count++] = *p;
    ++p;
  }
  int exponent = 0;
  if (p < end) {
    ++p;  // 'e'
    // to_chars writes a sign in the exponent even when it is positive, so one character is skipped
    // in either case.
    bool negative = *p == '-';
    ++p;
    for (; p < end; ++p)
      exponent = exponent * 10 + (*p - '0');
    if (negative)
      exponent = -exponent;
  }
  // `exponent` is the power of ten of the first digit. The three plain branches place the decimal
  // point before, within or after the digits.
  if (exponent >= -5 && exponent <= 15) {
    if (exponent < 0) {
      *out++ = '0';
      *out++ = '.';
      // 0.00123 has digits 123 and exponent -3, so two zeros follow "0." before the digits.
      for (int i = 0; i < -exponent - 1; ++i)
        *out++ = '0';
      for (int i = 0; i < count; ++i)
        *out++ = digits[i];
    } else if (exponent < count - 1) {
      for (int i = 0; i < count; ++i) {
        *out++ = digits[i];
        // 12.5 has digits 125 and exponent 1, so the point goes after the digit at index 1.
        if (i == exponent)
          *out++ = '.';
      }
    } else {
      for (int i = 0; i < count; ++i)
        *out++ = digits[i];
      // 1500 has digits 15 and exponent 3, so 3 - 2 + 1 = 2 zeros follow, then ".0". Zero takes
      // this branch as well, with digit 0 and no padding, and gives "0.0".
      for (int i = 0; i < exponent - count + 1; ++i)
        *out++ = '0';
      *out++ = '.';
      *out++ = '0';
    }
  } else {
    *out++ = digits[0];
    // A single digit gets no fraction here: the result is "1e+16", not "1.0e+16".
    if (count > 1) {
      *out++ = '.';
      for (int i = 1; i < count; ++i)
        *out++ = digits[i];
    }
    *out++ = 'e';
    *out++ = exponent < 0 ? '-' : '+';
    // Writes the exponent without the leading zero that to_chars puts in its scientific form, so
    // 1e-07 becomes 1e-7.
    out = std::to_chars(out, out + 8, exponent < 0 ? -exponent : exponent).ptr;
  }
  return static_cast<std::size_t>(out - buffer);
}

void append_empty_value(std::string& out) {
  out += R"({"type":"empty","value":null})";
}

// Declared ahead because values and attribute lists call each other. Both writers return false for
// a duplicate key and for nothing else, leaving `out` half written.
bool write_value(std::string& out, const common::AnyValue& value);

// The attribute object of one list. The duplicate test looks the key up in the ordered map under
// construction before the value is converted. Small lists keep their map nodes on the stack.
bool write_attributes(std::string& out, const KeyValueList& attributes) {
  if (attributes.empty()) {
    out += "{}";
    return true;
  }
  std::array<std::byte, 1024> node_space;
  // Once the stack buffer is used up, the resource takes further blocks from the heap, so longer
  // lists still work. It must be declared before the map, which uses it until destroyed.
  std::pmr::monotonic_buffer_resource arena(node_space.data(), node_space.size());
  // Keys are views into `attributes`, so no key text is copied. Comparing string views orders them
  // by unsigned byte value, which gives the canonical member order.
  std::pmr::map<std::string_view, const common::AnyValue*> sorted(&arena);
  for (const common::KeyValue& attribute : attributes) {
    // A null pointer records that the attribute carries no value, which is later written as the
    // empty value object.
    auto [where, inserted] =
        sorted.try_emplace(attribute.key(), attribute.has_value() ? &attribute.value() : nullptr);
    // Duplicates of this list are found before any of it is written; those in nested maps surface
    // later, while the values are being written.
    if (!inserted)
      return false;
  }
  out.push_back('{');
  bool first = true;
  for (const auto& [key, value] : sorted) {
    if (!first)
      out.push_back(',');
    first = false;
    json::append_string(out, key);
    out.push_back(':');
    if (value == nullptr)
      append_empty_value(out);
    else if (!write_value(out, *value))
      return false;
  }
  out.push_back('}');
  return true;
}

// Nested arrays and maps recurse; the protobuf decoder's nesting limit (100 messages) bounds
// the depth of anything decoded, so the stack stays small.
bool write_value(std::string& out, const common::AnyValue& value) {
  // Each literal opens an object that the shared closing brace at the end completes. Members are
  // in key order, which is why "encoding" precedes "type" for bytes.
  switch (value.value_case()) {
    case common::AnyValue::kStringValue:
      out += R"({"type":"string","value":)";
      json::append_string(out, value.string_value());
      break;
    case common::AnyValue::kBoolValue:
      out += R"({"type":"boolean","value":)";
      json::append_bool(out, value.bool_value());
      break;
    case common::AnyValue::kIntValue:
      out += R"({"type":"integer","value":)";
      json::append_int(out, value.int_value());
      break;
    case common::AnyValue::kDoubleValue:
      out += R"({"type":"double","value":)";
      append_normalized_double(out, value.double_value());
      break;
    case common::AnyValue::kArrayValue: {
      out += R"({"type":"array","value":[)";
      bool first = true;
      // Array elements keep their given order, unlike map keys, which are sorted.
      for (const common::AnyValue& element : value.array_value().values()) {
        if (!first)
          out.push_back(',');
        first = false;
        if (!write_value(out, element))
          return false;
      }
      out.push_back(']');
      break;
    }
    case common::AnyValue::kKvlistValue:
      out += R"({"type":"map","value":)";
      if (!write_attributes(out, value.kvlist_value().values()))
        return false;
      break;
    case common::AnyValue::kBytesValue:
      out += R"({"encoding":"hex","type":"bytes","value":")";
      append_hex(out, value.bytes_value());
      out.push_back('"');
      break;
    default:
      // The empty value object is already complete, so this case returns early instead of reaching
      // the shared closing brace.
      append_empty_value(out);
      return true;
  }
  out.push_back('}');
  return true;
}

// Keeps the order and any repeats of the list, so two messages that differ in either give
// different texts and hashes.
void append_string_list(std::string& out,
                        const google::protobuf::RepeatedPtrField<std::string>& texts) {
  out.push_back('[');
  bool first = true;
  for (const std::string& text : texts) {
    if (!first)
      out.push_back(',');
    first = false;
    json::append_string(out, text);
  }
  out.push_back(']');
}

Error duplicate_key() {
  return Error("duplicate OTLP attribute key");
}

const EVP_MD* sha256() {
  // Fetched once, on first use, and kept for the life of the process, which spares a lookup for
  // each hash. The result can be null, which sha256_of tests.
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

struct DigestContextDeleter {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

}  // namespace

// ---------------------------------------------------------------------------------------------

namespace json {

void append_string(std::string& out, std::string_view text) {
  // One pass to size the text, one to write it in place.
  const std::size_t escaped = escaped_extra_length(text);
  // An offset is kept rather than a pointer because resize may move the buffer. For the same
  // reason `text` must not point into `out`.
  const std::size_t start = out.size();
  out.resize(start + text.size() + escaped + 2);
  char* w = out.data() + start;
  *w++ = '"';
  if (escaped == 0) {
    std::memcpy(w, text.data(), text.size());
    w += text.size();
  } else {
    for (char c : text) {
      // A plain char can be negative and would then index outside the table.
      const auto byte = static_cast<unsigned char>(c);
      switch (kEscapedLength[byte]) {
        case 1:
          *w++ = c;
          break;
        case 2:
          *w++ = '\\';
          *w++ = short_escape(byte);
          break;
        default:
          *w++ = '\\';
          *w++ = 'u';
          *w++ = '0';
          *w++ = '0';
          write_hex(w, &byte, 1);
          w += 2;
      }
    }
  }
  *w = '"';
}

std::size_t string_length(std::string_view text) {
  // Has to equal what append_string adds, since split_metric_batches bounds batches by it. The
  // three bytes a"b give 3 + 1 + 2 = 6.
  return text.size() + escaped_extra_length(text) + 2;
}

void append_decimal_text(std::string& out, std::uint64_t value) {
  out.push_back('"');
  append_uint(out, value);
  out.push_back('"');
}

void append_int(std::string& out, std::int64_t value) {
  // 24 bytes are enough for the longest value, -9223372036854775808, with 20 characters.
  char buffer[24];
  out.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, value).ptr);
}

void append_uint(std::string& out, std::uint64_t value) {
  char buffer[24];
  out.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, value).ptr);
}

void append_double(std::string& out, double value) {
  char buffer[48];
  out.append(buffer, format_double(value, buffer));
}

std::size_t double_length(double value) {
  // Formats the number and discards the text, so the length cannot drift from append_double.
  char buffer[48];
  return format_double(value, buffer);
}

void append_bool(std::string& out, bool value) {
  out += value ? "true" : "false";
}

}  // namespace json

// ---------------------------------------------------------------------------------------------

void append_normalized_double(std::string& out, double value) {
  // NaN has to be tested first: its comparisons below are false, so it would fall through to
  // append_double, which requires a finite value. HUGE_VAL is positive infinity.
  if (std::isnan(value))
    out += R"("NaN")";
  else if (value >= HUGE_VAL)
    out += R"("+Infinity")";
  else if (value <= -HUGE_VAL)
    out += R"("-Infinity")";
  else
    json::append_double(out, value);
}

std::string normalize_double(double value) {
  std::string out;
  append_normalized_double(out, value);
  return out;
}

Result<void> append_value(std::string& out, const common::AnyValue& value) {
  // A duplicate key is the one reason for false, so the failure text can be fixed here.
  if (!write_value(out, value))
    return unexpected(duplicate_key());
  return ok();
}

Result<void> append_attributes(std::string& out, const KeyValueList& attributes) {
  if (!write_attributes(out, attributes))
    return unexpected(duplicate_key());
  return ok();
}

Result<std::string> normalize_value(const common::AnyValue& value) {
  std::string out;
  if (!write_value(out, value))
    return unexpected(duplicate_key());
  return out;
}

Result<std::string> normalize_attributes(const KeyValueList& attributes) {
  std::string out;
  if (!write_attributes(out, attributes))
    return unexpected(duplicate_key());
  return out;
}

Result<std::string> normalize_scope(const common::InstrumentationScope* scope,
                                    std::string_view schema_url) {
  // An absent scope is written exactly like an empty one, so the two cannot be told apart in the
  // record. The schema URL still comes from the argument.
  static const common::InstrumentationScope kAbsent;
  const common::InstrumentationScope& source = scope != nullptr ? *scope : kAbsent;
  // Members are written by hand in bytewise key order. A new one must go in its sorted place, or
  // the text is no longer canonical.
  std::string out = R"({"attributes":)";
  if (!write_attributes(out, source.attributes()))
    return unexpected(duplicate_key());
  out += R"(,"dropped_attributes_count":)";
  json::append_uint(out, source.dropped_attributes_count());
  out += R"(,"name":)";
  json::append_string(out, source.name());
  out += R"(,"schema_url":)";
  json::append_string(out, schema_url);
  out += R"(,"version":)";
  json::append_string(out, source.version());
  out.push_back('}');
  return out;
}

Result<std::string> normalize_resource(const opentelemetry::proto::resource::v1::Resource* resource,
                                       std::string_view schema_url) {
  static const opentelemetry::proto::resource::v1::Resource kAbsent;
  const auto& source = resource != nullptr ? *resource : kAbsent;
  std::string out = R"({"attributes":)";
  if (!write_attributes(out, source.attributes()))
    return unexpected(duplicate_key());
  out += R"(,"dropped_attributes_count":)";
  json::append_uint(out, source.dropped_attributes_count());
  out += R"(,"entity_refs":[)";
  bool first = true;
  // Entity references stay in message order, and their members are again in key order.
  for (const common::EntityRef& ref : source.entity_refs()) {
    if (!first)
      out.push_back(',');
    first = false;
    out += R"({"descriptionKeys":)";
    append_string_list(out, ref.description_keys());
    out += R"(,"idKeys":)";
    append_string_list(out, ref.id_keys());
    out += R"(,"schemaUrl":)";
    json::append_string(out, ref.schema_url());
    out += R"(,"type":)";
    json::append_string(out, ref.type());
    out.push_back('}');
  }
  out += R"(],"schema_url":)";
  json::append_string(out, schema_url);
  out.push_back('}');
  return out;
}

// ---------------------------------------------------------------------------------------------

namespace {

// SHA-256 of the concatenated parts, as 32 raw bytes.
void sha256_of(std::initializer_list<std::string_view> parts, unsigned char* digest) {
  // One digest context per thread, reset for every hash.
  thread_local std::unique_ptr<EVP_MD_CTX, DigestContextDeleter> context(EVP_MD_CTX_new());
  unsigned int digest_length = 0;
  // Initializing resets the thread's context, so nothing of an earlier hash leaks in. After a
  // first failure the `ok &&` chain skips the remaining calls.
  bool ok = sha256() != nullptr && context != nullptr &&
            EVP_DigestInit_ex2(context.get(), sha256(), nullptr) == 1;
  for (std::string_view part : parts)
    ok = ok && EVP_DigestUpdate(context.get(), part.data(), part.size()) == 1;
  ok = ok && EVP_DigestFinal_ex(context.get(), digest, &digest_length) == 1 && digest_length == 32;
  // Only a broken OpenSSL installation or exhausted memory fails here; there is no digest to
  // give and no sound way on.
  if (!ok)
    std::abort();
}

}  // namespace

// Only the joined bytes count: the parts "ab", "c" hash like "a", "bc". Callers that need the
// boundaries to matter must put separators in the text.
std::string content_hash(std::initializer_list<std::string_view> parts) {
  unsigned char digest[32];
  sha256_of(parts, digest);
  std::string out(64, '0');
  write_hex(out.data(), digest, 32);
  return out;
}

std::string content_hash(std::string_view bytes) {
  // The braces select the overload for a list of parts; without them the function would call
  // itself.
  return content_hash({bytes});
}

std::string assign_record_id(std::string record_json, std::size_t record_id_at) {
  // The hash must be taken before the insertion, while the record_id member is still empty.
  const std::string record_id = content_hash(record_json);
  record_json.insert(record_id_at, record_id);
  return record_json;
}

std::string assign_reserved_record_id(std::string record_json, std::size_t record_id_at) {
  const std::string_view text = record_json;
  unsigned char digest[32];
  // Hashes the text on both sides of the placeholder, so its content has no influence and the
  // result equals that of assign_record_id for the same record. The text must reach at least to
  // record_id_at + 64, otherwise substr throws.
  sha256_of({text.substr(0, record_id_at), text.substr(record_id_at + 64)}, digest);
  // Overwrites in place and after hashing; the length stays the same and `text` remains a valid
  // view.
  write_hex(record_json.data() + record_id_at, digest, 32);
  return record_json;
}

Result<void> validate_collector_id(std::string_view collector_id) {
  if (collector_id.empty() || collector_id.size() > 128)
    return fail("invalid collector identity");
  for (char c : collector_id) {
    // The ranges are spelled out so that the locale plays no part. Refusing '/' keeps the identity
    // a single segment of the object key.
    const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                         (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!allowed)
      return fail("invalid collector identity");
  }
  return ok();
}

// ---------------------------------------------------------------------------------------------

std::string date_path(std::int64_t days_since_epoch) {
  // Howard Hinnant's civil_from_days.
  const std::int64_t z = days_since_epoch + 719468;
  // Eras are blocks of 400 years with 146,097 days. Subtracting 146096 from a negative z makes the
  // division round down rather than toward zero.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  // The year within the era, 0 to 399; the three corrections account for leap days, which come
  // every 4 years except in most centuries.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  // Days are counted from 1 March, which puts the leap day at the end of the year. Day 0 of the
  // epoch gives doy 306.
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Month index with 0 for March and 11 for February; doy 306 gives (5 * 306 + 2) / 153 = 10,
  // which is January.
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  // January and February close a year that began in March, so they belong to the next calendar
  // year: 369 + 4 * 400 + 1 = 1970 for day 0.
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);

  std::string out;
  char digits[24];
  // The sign is written separately so that the padding counts digits alone: year -5 becomes
  // "-0005".
  const std::int64_t magnitude = year < 0 ? -year : year;
  if (year < 0)
    out.push_back('-');
  char* end = std::to_chars(digits, digits + sizeof digits, magnitude).ptr;
  // Years of four or more digits make the pad zero or negative, and the loop does nothing.
  for (std::ptrdiff_t pad = 4 - (end - digits); pad > 0; --pad)
    out.push_back('0');
  out.append(digits, end);
  const char rest[6] = {
      '/', static_cast<char>('0' + month / 10), static_cast<char>('0' + month % 10),
      '/', static_cast<char>('0' + day / 10),   static_cast<char>('0' + day % 10)};
  out.append(rest, 6);
  return out;
}

std::string date_path_of_ms(std::uint64_t unix_ms) {
  // The division drops the time of day, so 0 to 86,399,999 ms all fall on 1970/01/01. The quotient
  // of any 64-bit input is far below the signed limit, so the cast keeps its value.
  return date_path(static_cast<std::int64_t>(unix_ms / 86400000));
}

}  // namespace tarn
