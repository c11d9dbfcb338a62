// Where a record is stored: the collector identity rule, the date path and the one shape of
// every object key, "<prefix>/YYYY/MM/DD/<collector_id>/<rest>.json".
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "tarn/error.hpp"

namespace tarn {

// 1 to 128 bytes of A-Z, a-z, 0-9, '_' and '-'. Failure: "invalid collector identity".
Result<void> validate_collector_id(std::string_view collector_id);

// The proleptic Gregorian UTC date of a day count since 1970-01-01, as "YYYY/MM/DD" (year
// zero-padded to at least four digits).
std::string date_path(std::int64_t days_since_epoch);
// The date path of an instant in milliseconds since the epoch.
std::string date_path_of_ms(std::uint64_t unix_ms);

// "<prefix>/YYYY/MM/DD/<collector_id>/<rest...>.json": the date is the UTC date of `unix_ms`,
// the parts of `rest` are joined with '/'. Writes the texts as given; the callers pass a checked
// collector identity and hexadecimal identifiers.
std::string record_object_key(std::string_view prefix, std::uint64_t unix_ms,
                              std::string_view collector_id,
                              std::initializer_list<std::string_view> rest);

}  // namespace tarn
