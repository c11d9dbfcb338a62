// The canonical JSON writer: the exact text form of every stored record, of every hashed
// identity object and of every measured batch. No whitespace anywhere; members are written in
// the order the caller appends them (records in their field order, maps in bytewise key order).
// Each function appends to `out`. Pure; no protobuf, no hashing: the collector's diagnostic log
// uses the same string escaping.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarn::json {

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
// -0.0. Non-finite values must go through append_normalized_double (tarn-records).
void append_double(std::string& out, double value);
// The length of what append_double writes.
std::size_t double_length(double value);
void append_bool(std::string& out, bool value);

}  // namespace tarn::json
