// OTLP/JSON read straight into the export message: simdjson's On-Demand parser walks the body
// once, and each member is set on the message through protobuf's reflection, found in a table of
// the message's fields made once from its descriptor (both names of each field, its oneof, and
// whether it is a trace or span identifier written in hexadecimal). No document is built and no
// text is written again.
//
// The values are read as protobuf's own JSON parser reads them, so that a body gives the message
// it always gave: integers from JSON numbers (exactly: the digits, never a double, unless the
// number has a fraction or an exponent or lies beyond 64 bits, and then only when it is a whole
// number in range) or from decimal text; doubles from numbers or text ("NaN", "Infinity",
// "-Infinity"); enums from numbers, from their names or from the text of a declared number (an
// unknown name leaves the field unset); booleans also from the texts protobuf takes ("true",
// "yes", "1", ...); bytes from base64 in either alphabet, strictly (the text must be what the
// bytes are written as, padding aside); null as an absent member; an object or
// a single value where a list is expected as a list of one; a member given twice set twice (the
// later value wins, a message is merged, a list is extended); two members of one oneof in one
// object refused.
#include <simdjson.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/stubs/strutil.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "opentelemetry/proto/collector/logs/v1/logs_service.pb.h"
#include "opentelemetry/proto/collector/metrics/v1/metrics_service.pb.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.pb.h"
#include "tarn/hex.hpp"
#include "tarn/otlp_body.hpp"

namespace tarn::receiver {
namespace {

namespace pb = google::protobuf;
namespace od = simdjson::ondemand;
using FieldType = pb::FieldDescriptor::CppType;

// The trace and span identifiers, which OTLP/JSON writes as hexadecimal text: the message, the
// field, and the bytes it holds.
struct IdField {
  std::string_view message;
  std::string_view field;
  std::size_t bytes;
};
constexpr std::array kIdFields = {
    IdField{"opentelemetry.proto.trace.v1.Span", "trace_id", 16},
    IdField{"opentelemetry.proto.trace.v1.Span", "span_id", 8},
    IdField{"opentelemetry.proto.trace.v1.Span", "parent_span_id", 8},
    IdField{"opentelemetry.proto.trace.v1.Span.Link", "trace_id", 16},
    IdField{"opentelemetry.proto.trace.v1.Span.Link", "span_id", 8},
    IdField{"opentelemetry.proto.logs.v1.LogRecord", "trace_id", 16},
    IdField{"opentelemetry.proto.logs.v1.LogRecord", "span_id", 8},
    IdField{"opentelemetry.proto.metrics.v1.Exemplar", "trace_id", 16},
    IdField{"opentelemetry.proto.metrics.v1.Exemplar", "span_id", 8},
};

struct MessageTable;

namespace common = opentelemetry::proto::common::v1;

// The members set through the messages' own accessors rather than reflection: the attributes
// (key and value) and their usual values, which make most of the members of every export.
enum class Direct : std::uint8_t {
  none,
  key_value_key,
  key_value_value,
  any_string,
  any_int,
};

struct FieldEntry {
  const pb::FieldDescriptor* field = nullptr;
  const MessageTable* message = nullptr;  // the table of a message field's type
  std::size_t id_bytes = 0;               // an identifier's bytes; 0 for any other field
  int oneof = -1;                         // the field's oneof (proto3 optional included)
  Direct direct = Direct::none;
};

Direct direct_of(const pb::FieldDescriptor& field) {
  const pb::Descriptor* owner = field.containing_type();
  if (owner == common::KeyValue::descriptor()) {
    if (field.number() == common::KeyValue::kKeyFieldNumber)
      return Direct::key_value_key;
    if (field.number() == common::KeyValue::kValueFieldNumber)
      return Direct::key_value_value;
  }
  if (owner == common::AnyValue::descriptor()) {
    if (field.number() == common::AnyValue::kStringValueFieldNumber)
      return Direct::any_string;
    if (field.number() == common::AnyValue::kIntValueFieldNumber)
      return Direct::any_int;
  }
  return Direct::none;
}

// The fields of one message type by name (the JSON name and the proto name), found by the
// name's length first: few names of a message share a length.
struct MessageTable {
  const pb::Reflection* reflection = nullptr;
  std::vector<std::vector<std::pair<std::string_view, FieldEntry>>> by_length;

  void add(std::string_view name, const FieldEntry& entry) {
    if (by_length.size() <= name.size())
      by_length.resize(name.size() + 1);
    for (const auto& [known, unused] : by_length[name.size()]) {
      if (known == name)
        return;  // the JSON name and the proto name are the same
    }
    by_length[name.size()].emplace_back(name, entry);
  }
  const FieldEntry* find(std::string_view name) const {
    if (name.size() >= by_length.size())
      return nullptr;
    for (const auto& [known, entry] : by_length[name.size()]) {
      // Names are short: a plain loop beats a call to memcmp.
      std::size_t i = 0;
      while (i < name.size() && known[i] == name[i])
        ++i;
      if (i == name.size())
        return &entry;
    }
    return nullptr;
  }
};

// The tables of a message type and of every message type below it.
class Tables {
 public:
  const MessageTable& add(const pb::Descriptor* descriptor) {
    auto [where, added] = tables_.try_emplace(descriptor);
    if (!added)
      return *where->second;
    where->second = std::make_unique<MessageTable>();
    MessageTable& table = *where->second;
    table.reflection =
        pb::MessageFactory::generated_factory()->GetPrototype(descriptor)->GetReflection();
    for (int i = 0; i < descriptor->field_count(); ++i) {
      const pb::FieldDescriptor* field = descriptor->field(i);
      FieldEntry entry;
      entry.field = field;
      if (const pb::OneofDescriptor* oneof = field->containing_oneof())
        entry.oneof = oneof->index();
      for (const IdField& id : kIdFields) {
        if (id.message == descriptor->full_name() && id.field == field->name())
          entry.id_bytes = id.bytes;
      }
      if (field->cpp_type() == FieldType::CPPTYPE_MESSAGE)
        entry.message = &add(field->message_type());
      entry.direct = direct_of(*field);
      table.add(field->json_name(), entry);
      table.add(field->name(), entry);
    }
    return table;
  }
  const MessageTable* find(const pb::Descriptor* descriptor) const {
    const auto where = tables_.find(descriptor);
    return where == tables_.end() ? nullptr : where->second.get();
  }

 private:
  std::unordered_map<const pb::Descriptor*, std::unique_ptr<MessageTable>> tables_;
};

// The tables of the three export requests and everything they hold, made at the first use and
// only read afterwards.
const Tables& tables() {
  static const Tables made = [] {
    Tables all;
    all.add(
        opentelemetry::proto::collector::metrics::v1::ExportMetricsServiceRequest::descriptor());
    all.add(opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest::descriptor());
    all.add(opentelemetry::proto::collector::logs::v1::ExportLogsServiceRequest::descriptor());
    return all;
  }();
  return made;
}

// ---------------------------------------------------------------------------------------------
// Values

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// The text of a JSON number, checked against the JSON grammar:
// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool number_token(od::value& value, std::string_view& token) {
  token = value.raw_json_token();
  while (!token.empty() && (token.back() == ' ' || token.back() == '\t' || token.back() == '\n' ||
                            token.back() == '\r'))
    token.remove_suffix(1);
  std::size_t i = 0;
  const std::size_t n = token.size();
  auto digits = [&] {
    const std::size_t from = i;
    while (i < n && is_digit(token[i]))
      ++i;
    return i > from;
  };
  if (i < n && token[i] == '-')
    ++i;
  if (i < n && token[i] == '0')
    ++i;
  else if (!digits())
    return false;
  if (i < n && token[i] == '.') {
    ++i;
    if (!digits())
      return false;
  }
  if (i < n && (token[i] == 'e' || token[i] == 'E')) {
    ++i;
    if (i < n && (token[i] == '+' || token[i] == '-'))
      ++i;
    if (!digits())
      return false;
  }
  return i == n;
}

// A JSON number as protobuf's JSON parser holds it: a whole number of 64 bits when it is written
// as one (no fraction, no exponent) and fits, else a double (refused beyond the double range).
struct Number {
  enum class Kind { signed_integer, unsigned_integer, floating } kind = Kind::floating;
  std::int64_t signed_value = 0;
  std::uint64_t unsigned_value = 0;
  double floating_value = 0;
};

bool parse_double(std::string_view text, double& out) {
  const std::string terminated(text);
  char* end = nullptr;
  out = std::strtod(terminated.c_str(), &end);
  if (end == terminated.c_str())
    return false;
  while (*end == ' ' || *end == '\t' || *end == '\n' || *end == '\r' || *end == '\f' ||
         *end == '\v')
    ++end;
  return *end == '\0';
}

bool read_number(od::value& value, Number& number) {
  std::string_view token;
  if (!number_token(value, token))
    return false;
  if (token.find_first_of(".eE") == std::string_view::npos) {
    const char* end = token.data() + token.size();
    if (token.front() == '-') {
      const auto [at, error] = std::from_chars(token.data(), end, number.signed_value);
      if (error == std::errc() && at == end) {
        number.kind = Number::Kind::signed_integer;
        return true;
      }
    } else {
      const auto [at, error] = std::from_chars(token.data(), end, number.unsigned_value);
      if (error == std::errc() && at == end) {
        number.kind = Number::Kind::unsigned_integer;
        return true;
      }
    }
  }
  // std::from_chars rounds as strtod does (simdjson 3.0.1's own reading is wrong for some numbers
  // of more than 19 digits); strtod decides what lies beyond the range of from_chars (an underflow
  // reads as 0, as protobuf reads it; an overflow is refused).
  number.kind = Number::Kind::floating;
  const char* end = token.data() + token.size();
  const auto [at, error] = std::from_chars(token.data(), end, number.floating_value);
  if (error == std::errc() && at == end)
    return std::isfinite(number.floating_value);
  return parse_double(token, number.floating_value) && std::isfinite(number.floating_value);
}

template <class Int>
bool in_range(std::int64_t value, Int& out) {
  if (value < static_cast<std::int64_t>(std::numeric_limits<Int>::min()) ||
      (std::numeric_limits<Int>::max() <= std::numeric_limits<std::int64_t>::max() &&
       value > static_cast<std::int64_t>(std::numeric_limits<Int>::max())))
    return false;
  out = static_cast<Int>(value);
  return true;
}

template <class Int>
bool in_range(std::uint64_t value, Int& out) {
  if (value > static_cast<std::uint64_t>(std::numeric_limits<Int>::max()))
    return false;
  out = static_cast<Int>(value);
  return true;
}

// A double that is a whole number within the range of Int, exactly.
template <class Int>
bool whole_in_range(double value, Int& out) {
  // 2^(digits of Int): one past the largest value; the smallest is -2^digits or 0.
  const double limit = std::ldexp(1.0, std::numeric_limits<Int>::digits);
  const double lowest = std::numeric_limits<Int>::is_signed ? -limit : 0.0;
  if (!(value >= lowest && value < limit) || std::trunc(value) != value)
    return false;
  out = static_cast<Int>(value);
  return true;
}

// Decimal text as protobuf reads it: an optional sign, then digits only.
template <class Int>
bool integer_text(std::string_view text, Int& out) {
  if (text.empty() || text.front() == ' ' || text.back() == ' ')
    return false;
  const bool negative = text.front() == '-';
  if (negative || text.front() == '+')
    text.remove_prefix(1);
  if (text.empty() || (negative && !std::numeric_limits<Int>::is_signed))
    return false;
  std::uint64_t magnitude = 0;
  const auto [at, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (error != std::errc() || at != text.data() + text.size() || text.front() == '+' ||
      text.front() == '-')
    return false;
  if (!negative)
    return in_range(magnitude, out);
  if constexpr (std::numeric_limits<Int>::is_signed) {
    const auto largest = static_cast<std::uint64_t>(std::numeric_limits<Int>::max()) + 1;
    if (magnitude > largest)
      return false;
    out = static_cast<Int>(0 - magnitude);  // the two's complement of the magnitude
    return true;
  }
  return false;
}

template <class Int>
bool read_integer(od::value& value, Int& out) {
  od::json_type type;
  if (value.type().get(type))
    return false;
  if (type == od::json_type::string) {
    std::string_view text;
    return !value.get_string().get(text) && integer_text(text, out);
  }
  if (type != od::json_type::number)
    return false;
  Number number;
  if (!read_number(value, number))
    return false;
  switch (number.kind) {
    case Number::Kind::signed_integer:
      return in_range(number.signed_value, out);
    case Number::Kind::unsigned_integer:
      return in_range(number.unsigned_value, out);
    case Number::Kind::floating:
      break;
  }
  return whole_in_range(number.floating_value, out);
}

bool read_double(od::value& value, double& out) {
  od::json_type type;
  if (value.type().get(type))
    return false;
  if (type == od::json_type::string) {
    std::string_view text;
    if (value.get_string().get(text))
      return false;
    if (text == "NaN") {
      out = std::numeric_limits<double>::quiet_NaN();
      return true;
    }
    if (text == "Infinity" || text == "-Infinity") {
      out = text.front() == '-' ? -std::numeric_limits<double>::infinity()
                                : std::numeric_limits<double>::infinity();
      return true;
    }
    if (text.empty() || text.front() == ' ' || text.back() == ' ')
      return false;
    return parse_double(text, out) && std::isfinite(out);
  }
  if (type != od::json_type::number)
    return false;
  Number number;
  if (!read_number(value, number))
    return false;
  switch (number.kind) {
    case Number::Kind::signed_integer:
      out = static_cast<double>(number.signed_value);
      return true;
    case Number::Kind::unsigned_integer:
      out = static_cast<double>(number.unsigned_value);
      return true;
    case Number::Kind::floating:
      break;
  }
  out = number.floating_value;
  return true;
}

bool read_float(od::value& value, float& out) {
  double wide = 0;
  if (!read_double(value, wide))
    return false;
  if (std::isfinite(wide) && std::fabs(wide) > std::numeric_limits<float>::max())
    return false;
  out = static_cast<float>(wide);
  return true;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    if (x != b[i])
      return false;
  }
  return true;
}

bool read_bool(od::value& value, bool& out) {
  od::json_type type;
  if (value.type().get(type))
    return false;
  if (type == od::json_type::boolean)
    return !value.get_bool().get(out);
  if (type != od::json_type::string)
    return false;
  std::string_view text;
  if (value.get_string().get(text))
    return false;
  for (std::string_view word : {"true", "t", "yes", "y", "1"}) {
    if (ascii_iequals(text, word)) {
      out = true;
      return true;
    }
  }
  for (std::string_view word : {"false", "f", "no", "n", "0"}) {
    if (ascii_iequals(text, word)) {
      out = false;
      return true;
    }
  }
  return false;
}

// An enum value: its number, or its name, or the text of one of its declared numbers. An
// unknown name is no value (`known` false), and the member is left unset.
bool read_enum(od::value& value, const pb::EnumDescriptor& type_of_enum, int& out, bool& known) {
  known = true;
  od::json_type type;
  if (value.type().get(type))
    return false;
  if (type != od::json_type::string)
    return read_integer(value, out);
  std::string_view text;
  if (value.get_string().get(text))
    return false;
  if (const pb::EnumValueDescriptor* named = type_of_enum.FindValueByName(std::string(text))) {
    out = named->number();
    return true;
  }
  std::int32_t number = 0;
  if (integer_text(text, number) && type_of_enum.FindValueByNumber(number) != nullptr) {
    out = number;
    return true;
  }
  known = false;
  return true;
}

// A bytes member: an identifier from hexadecimal text of exactly `id_bytes` bytes (or empty),
// any other bytes from base64 (either alphabet, as protobuf's JSON parser takes it).
bool read_bytes(std::string_view text, std::size_t id_bytes, std::string& out) {
  if (id_bytes == 0) {
    // protobuf's strict reading: the text, without its padding, must be what the bytes are
    // written as, in the alphabet that read them.
    const std::string_view unpadded = text.substr(0, text.find_last_not_of('=') + 1);
    std::string written;
    if (pb::WebSafeBase64Unescape(text, &out)) {
      pb::WebSafeBase64Escape(out, &written);
      return written == unpadded;
    }
    if (pb::Base64Unescape(text, &out)) {
      pb::Base64Escape(reinterpret_cast<const unsigned char*>(out.data()),
                       static_cast<int>(out.size()), &written, false);
      return written == unpadded;
    }
    return false;
  }
  if (!text.empty() && text.size() != 2 * id_bytes)
    return false;
  static constexpr std::array<std::int8_t, 256> kDigits = [] {
    std::array<std::int8_t, 256> digits{};
    for (int c = 0; c < 256; ++c)
      digits[static_cast<std::size_t>(c)] =
          static_cast<std::int8_t>(hex_digit_value(static_cast<char>(c)));
    return digits;
  }();
  out.resize(text.size() / 2);
  int invalid = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int high = kDigits[static_cast<unsigned char>(text[2 * i])];
    const int low = kDigits[static_cast<unsigned char>(text[2 * i + 1])];
    invalid |= high | low;  // negative once any digit is not one
    out[i] = static_cast<char>(high * 16 + low);
  }
  return invalid >= 0;
}

// ---------------------------------------------------------------------------------------------
// Messages

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// A member's name: where it lies in the text when it holds no escape (its end found back from
// its value, past the colon), else unescaped.
bool key_of(od::field& field, od::value& value, std::string_view& key) {
  const char* raw = field.key().raw();
  const char* end = value.raw_json_token().data() - 1;
  while (is_blank(*end))
    --end;
  --end;  // the colon
  while (is_blank(*end))
    --end;
  // `end` is the closing quote.
  key = std::string_view(raw, static_cast<std::size_t>(end - raw));
  if (key.find('\\') == std::string_view::npos)
    return true;
  return !field.unescaped_key().get(key);
}

// Reads objects into messages. `depth` is the nesting of the value at hand, the document's own
// object being at depth 1.
class Reader {
 public:
  bool message(od::object object, pb::Message& message, const MessageTable& table,
               std::size_t depth) {
    std::uint64_t oneofs_set = 0;
    for (auto item : object) {
      od::field field;
      std::string_view key;
      if (std::move(item).get(field))
        return false;
      od::value value = field.value();
      // protobuf's JSON parser takes an empty name for the list a message is in: refused.
      if (!key_of(field, value, key) || key.empty())
        return false;
      const FieldEntry* entry = table.find(key);
      if (entry == nullptr) {
        if (!skip(value, depth + 1))
          return false;
        continue;
      }
      bool null = false;
      if (value.is_null().get(null))
        return false;
      if (null)
        continue;  // an absent member
      if (entry->oneof >= 0) {
        const std::uint64_t bit = std::uint64_t{1} << (entry->oneof % 64);
        if ((oneofs_set & bit) != 0)
          return false;  // a second member of one oneof
        oneofs_set |= bit;
      }
      if (!this->member(value, message, table, *entry, depth + 1))
        return false;
    }
    return true;
  }

 private:
  bool member(od::value& value, pb::Message& message, const MessageTable& table,
              const FieldEntry& entry, std::size_t depth) {
    od::json_type type;
    if (value.type().get(type))
      return false;
    if (type != od::json_type::array)
      return element(value, message, table, entry, depth);  // a list of one, where one is expected
    if (!entry.field->is_repeated() || depth > kMaxJsonDepth)
      return false;
    od::array array;
    if (value.get_array().get(array))
      return false;
    for (auto item : array) {
      od::value element_value;
      bool null = false;
      od::json_type element_type;
      if (std::move(item).get(element_value) || element_value.is_null().get(null))
        return false;
      if (null)
        continue;
      if (element_value.type().get(element_type) || element_type == od::json_type::array)
        return false;  // a list in a list
      if (!element(element_value, message, table, entry, depth + 1))
        return false;
    }
    return true;
  }

  // One value of a member: the member itself, or one element of its list.
  bool element(od::value& value, pb::Message& message, const MessageTable& table,
               const FieldEntry& entry, std::size_t depth) {
    const pb::FieldDescriptor* field = entry.field;
    const pb::Reflection& reflection = *table.reflection;
    switch (entry.direct) {
      case Direct::key_value_key: {
        std::string_view text;
        if (value.get_string().get(text))
          return false;
        static_cast<common::KeyValue&>(message).set_key(std::string(text));
        return true;
      }
      case Direct::key_value_value: {
        od::object object;
        if (depth > kMaxJsonDepth || value.get_object().get(object))
          return false;
        return this->message(object, *static_cast<common::KeyValue&>(message).mutable_value(),
                             *entry.message, depth);
      }
      case Direct::any_string: {
        std::string_view text;
        if (value.get_string().get(text))
          return false;
        static_cast<common::AnyValue&>(message).set_string_value(std::string(text));
        return true;
      }
      case Direct::any_int: {
        std::int64_t number = 0;
        if (!read_integer(value, number))
          return false;
        static_cast<common::AnyValue&>(message).set_int_value(number);
        return true;
      }
      case Direct::none:
        break;
    }
    const bool repeated = field->is_repeated();
    switch (field->cpp_type()) {
      case FieldType::CPPTYPE_MESSAGE: {
        od::object object;
        if (depth > kMaxJsonDepth || value.get_object().get(object))
          return false;
        pb::Message* child = repeated ? reflection.AddMessage(&message, field)
                                      : reflection.MutableMessage(&message, field);
        return this->message(object, *child, *entry.message, depth);
      }
      case FieldType::CPPTYPE_STRING: {
        std::string_view text;
        if (value.get_string().get(text))
          return false;
        std::string bytes;
        if (field->type() == pb::FieldDescriptor::TYPE_BYTES) {
          if (!read_bytes(text, entry.id_bytes, bytes))
            return false;
        } else {
          bytes.assign(text);
        }
        if (repeated)
          reflection.AddString(&message, field, std::move(bytes));
        else
          reflection.SetString(&message, field, std::move(bytes));
        return true;
      }
      case FieldType::CPPTYPE_INT32:
        return put<std::int32_t>(value, message, reflection, field, &read_integer<std::int32_t>,
                                 &pb::Reflection::SetInt32, &pb::Reflection::AddInt32);
      case FieldType::CPPTYPE_INT64:
        return put<std::int64_t>(value, message, reflection, field, &read_integer<std::int64_t>,
                                 &pb::Reflection::SetInt64, &pb::Reflection::AddInt64);
      case FieldType::CPPTYPE_UINT32:
        return put<std::uint32_t>(value, message, reflection, field, &read_integer<std::uint32_t>,
                                  &pb::Reflection::SetUInt32, &pb::Reflection::AddUInt32);
      case FieldType::CPPTYPE_UINT64:
        return put<std::uint64_t>(value, message, reflection, field, &read_integer<std::uint64_t>,
                                  &pb::Reflection::SetUInt64, &pb::Reflection::AddUInt64);
      case FieldType::CPPTYPE_DOUBLE:
        return put<double>(value, message, reflection, field, &read_double,
                           &pb::Reflection::SetDouble, &pb::Reflection::AddDouble);
      case FieldType::CPPTYPE_FLOAT:
        return put<float>(value, message, reflection, field, &read_float, &pb::Reflection::SetFloat,
                          &pb::Reflection::AddFloat);
      case FieldType::CPPTYPE_BOOL:
        return put<bool>(value, message, reflection, field, &read_bool, &pb::Reflection::SetBool,
                         &pb::Reflection::AddBool);
      case FieldType::CPPTYPE_ENUM: {
        int number = 0;
        bool known = true;
        if (!read_enum(value, *field->enum_type(), number, known))
          return false;
        if (known) {
          repeated ? reflection.AddEnumValue(&message, field, number)
                   : reflection.SetEnumValue(&message, field, number);
        }
        return true;
      }
    }
    return false;
  }

  // Reads one scalar with `read` and sets the member to it, or adds it to the member's list.
  template <class T>
  static bool put(od::value& value, pb::Message& message, const pb::Reflection& reflection,
                  const pb::FieldDescriptor* field, bool (*read)(od::value&, T&),
                  void (pb::Reflection::*set)(pb::Message*, const pb::FieldDescriptor*, T) const,
                  void (pb::Reflection::*add)(pb::Message*, const pb::FieldDescriptor*, T) const) {
    T number{};
    if (!read(value, number))
      return false;
    (reflection.*(field->is_repeated() ? add : set))(&message, field, number);
    return true;
  }

  // Reads the value of a member that is not in the message, keeping nothing: it must be JSON
  // within the depth bound, and its numbers within the range of a double.
  bool skip(od::value& value, std::size_t depth) {
    od::json_type type;
    if (value.type().get(type))
      return false;
    switch (type) {
      case od::json_type::object: {
        od::object object;
        if (depth > kMaxJsonDepth || value.get_object().get(object))
          return false;
        for (auto item : object) {
          od::field field;
          std::string_view key;
          if (std::move(item).get(field) || field.unescaped_key().get(key))
            return false;
          od::value inner = field.value();
          if (!skip(inner, depth + 1))
            return false;
        }
        return true;
      }
      case od::json_type::array: {
        od::array array;
        if (depth > kMaxJsonDepth || value.get_array().get(array))
          return false;
        for (auto item : array) {
          od::value inner;
          if (std::move(item).get(inner) || !skip(inner, depth + 1))
            return false;
        }
        return true;
      }
      case od::json_type::number: {
        Number number;
        return read_number(value, number);
      }
      case od::json_type::string: {
        std::string_view text;
        return !value.get_string().get(text);
      }
      case od::json_type::boolean: {
        bool flag = false;
        return !value.get_bool().get(flag);
      }
      case od::json_type::null: {
        bool null = false;
        return !value.is_null().get(null) && null;
      }
    }
    return false;
  }
};

// Documents up to this size are read with the loop thread's parser, which keeps its buffers for
// the next; a larger one gets a parser of its own, freed with it.
constexpr std::size_t kKeptParserBytes = 256 * 1024;

}  // namespace

bool parse_otlp_json(Signal /*signal*/, std::string body, google::protobuf::Message& message) {
  const MessageTable* table = tables().find(message.GetDescriptor());
  if (table == nullptr)
    return false;
  // The parser reads SIMDJSON_PADDING bytes past the end of the text.
  body.reserve(body.size() + simdjson::SIMDJSON_PADDING);
  thread_local od::parser kept;
  std::optional<od::parser> own;
  od::parser& parser = body.size() <= kKeptParserBytes ? kept : own.emplace();
  od::document document;
  od::object root;
  if (parser.iterate(body.data(), body.size(), body.capacity()).get(document) ||
      document.get_object().get(root))
    return false;
  Reader reader;
  if (!reader.message(root, message, *table, 1))
    return false;
  // Nothing may follow the document's object.
  const char* rest = nullptr;
  return document.current_location().get(rest) != simdjson::SUCCESS;
}

}  // namespace tarn::receiver
