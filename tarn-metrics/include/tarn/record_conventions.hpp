// The text form and building blocks shared by every stored record: canonical JSON, typed value,
// attribute, scope and resource objects, hexadecimal text, content hashes, record identifiers,
// the collector identity rule and the date path of object keys.
//
// Normalized objects are handed around as their canonical JSON text: an attribute object is
// rendered once, in key order, and copied into every record that holds it.
//
// Every operation is pure. Failures carry one of the fixed texts below and nothing else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include <google/protobuf/repeated_ptr_field.h>

#include "opentelemetry/proto/common/v1/common.pb.h"
#include "opentelemetry/proto/resource/v1/resource.pb.h"
#include "tarn/error.hpp"
#include "tarn/hex.hpp"

namespace tarn {

using KeyValueList = google::protobuf::RepeatedPtrField<opentelemetry::proto::common::v1::KeyValue>;

// The largest canonical JSON text of one stored record.
inline constexpr std::size_t kMaxRecordBytes = 262144;

// ---------------------------------------------------------------------------------------------
// Canonical JSON writer. Each function appends to `out`.
namespace json {

// A JSON string: `"` and `\` escaped with a backslash, \b \f \n \r \t, other bytes below 0x20
// as \u00xx (lowercase), every other byte (including `/`, 0x7f and UTF-8) unchanged.
void append_string(std::string& out, std::string_view text);
// The length of what append_string writes, quotes included.
std::size_t string_length(std::string_view text);
// The quoted decimal text of an instant ("123"), as stored in members ending `_ns`.
void append_decimal_text(std::string& out, std::uint64_t value);
void append_int(std::string& out, std::int64_t value);
void append_uint(std::string& out, std::uint64_t value);
// A finite double: shortest round-trip digits, plain notation for decimal exponents -5..15
// (always with a fraction, "1.0"), otherwise d.ddde+N / d.ddde-N. Zero is 0.0, negative zero
// -0.0. Non-finite values must go through append_normalized_double instead.
void append_double(std::string& out, double value);
// The length of what append_double writes.
std::size_t double_length(double value);
void append_bool(std::string& out, bool value);

}  // namespace json

// ---------------------------------------------------------------------------------------------
// Values and attributes.

// The JSON text of a double in a stored record: the number, or the JSON string "NaN",
// "+Infinity" or "-Infinity".
std::string normalize_double(double value);
void append_normalized_double(std::string& out, double value);

// The typed value object of one AnyValue, e.g. {"type":"boolean","value":true}.
// Failure: "duplicate OTLP attribute key" from a nested map at any depth.
Result<std::string> normalize_value(const opentelemetry::proto::common::v1::AnyValue& value);

// The attribute object of a KeyValue list: keys in bytewise order, each the typed value object
// of its value ({"type":"empty","value":null} when absent).
// Failure: "duplicate OTLP attribute key" for a key given twice in one list at any depth.
Result<std::string> normalize_attributes(const KeyValueList& attributes);

// The same objects appended to `out`; on failure `out` holds an unfinished text that the caller
// discards.
Result<void> append_value(std::string& out,
                          const opentelemetry::proto::common::v1::AnyValue& value);
Result<void> append_attributes(std::string& out, const KeyValueList& attributes);

// The scope object of an instrumentation scope (null when absent) and the schema URL of the
// scope container. Failure: the attribute failure.
Result<std::string> normalize_scope(
    const opentelemetry::proto::common::v1::InstrumentationScope* scope,
    std::string_view schema_url);

// The resource object of a resource (null when absent) and the schema URL of the resource
// container, with its entity references. Failure: the attribute failure.
Result<std::string> normalize_resource(const opentelemetry::proto::resource::v1::Resource* resource,
                                       std::string_view schema_url);

// ---------------------------------------------------------------------------------------------
// Identifiers and hashes.

// SHA-256 of `bytes` as 64 lowercase hexadecimal characters.
std::string content_hash(std::string_view bytes);

// SHA-256 of the concatenation of `parts`, without building it.
std::string content_hash(std::initializer_list<std::string_view> parts);

// Gives a record its content-derived identifier. `record_json` is the complete canonical JSON of
// the record with its record_id member holding the empty string; `record_id_at` is the offset of
// that string's closing quote. Returns the text with content_hash(record_json) in place.
std::string assign_record_id(std::string record_json, std::size_t record_id_at);
// The same identifier for a record written with 64 placeholder bytes at `record_id_at` (between
// the quotes of its record_id member): the hash covers the text without them, that is the
// record with an empty record_id, and the placeholder is overwritten. Saves moving the text.
std::string assign_reserved_record_id(std::string record_json, std::size_t record_id_at);

// 1 to 128 bytes of A-Z, a-z, 0-9, '_' and '-'. Failure: "invalid collector identity".
Result<void> validate_collector_id(std::string_view collector_id);

// ---------------------------------------------------------------------------------------------
// Dates of object keys.

// The proleptic Gregorian UTC date of a day count since 1970-01-01, as "YYYY/MM/DD" (year
// zero-padded to at least four digits).
std::string date_path(std::int64_t days_since_epoch);
// The date path of an instant in milliseconds since the epoch.
std::string date_path_of_ms(std::uint64_t unix_ms);

}  // namespace tarn
