// The collector identity rule, date paths and object keys.
#include "tarn/object_key.hpp"

#include <charconv>

namespace tarn {

// With '/' and '.' ruled out, the identity stays one segment of an object key. record_object_key
// inserts it as given, so this check has to come first.
Result<void> validate_collector_id(std::string_view collector_id) {
  if (collector_id.empty() || collector_id.size() > 128)
    return fail("invalid collector identity");
  for (char c : collector_id) {
    const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                         (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!allowed)
      return fail("invalid collector identity");
  }
  return ok();
}

// Counts years from 1 March, which puts the leap day last. Day 0 gives era 4, doe 135080, yoe 369,
// doy 306 and mp 10: 1 January 1970.
std::string date_path(std::int64_t days_since_epoch) {
  // Howard Hinnant's civil_from_days.
  const std::int64_t z = days_since_epoch + 719468;
  // Division truncates toward zero, so negative days are shifted first to round down; this keeps
  // `doe` within 0..146096.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  // January and February close the March-based year, so they belong to the next calendar year.
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);

  std::string out;
  char digits[24];
  const std::int64_t magnitude = year < 0 ? -year : year;
  if (year < 0)
    out.push_back('-');
  char* end = std::to_chars(digits, digits + sizeof digits, magnitude).ptr;
  // Pads to at least four digits: year 1 becomes "0001", while 10000 keeps its five.
  for (std::ptrdiff_t pad = 4 - (end - digits); pad > 0; --pad)
    out.push_back('0');
  out.append(digits, end);
  const char rest[6] = {
      '/', static_cast<char>('0' + month / 10), static_cast<char>('0' + month % 10),
      '/', static_cast<char>('0' + day / 10),   static_cast<char>('0' + day % 10)};
  out.append(rest, 6);
  return out;
}

// Whole UTC days, rounded down: 1709596799999 falls on day 19786, and one millisecond later on day
// 19787.
std::string date_path_of_ms(std::uint64_t unix_ms) {
  return date_path(static_cast<std::int64_t>(unix_ms / 86400000));
}

// Joins prefix, date, collector and parts with '/'. With no parts, ".json" directly follows the
// collector identity.
std::string record_object_key(std::string_view prefix, std::uint64_t unix_ms,
                              std::string_view collector_id,
                              std::initializer_list<std::string_view> rest) {
  std::string key(prefix);
  key.push_back('/');
  key += date_path_of_ms(unix_ms);
  key.push_back('/');
  key += collector_id;
  for (std::string_view part : rest) {
    key.push_back('/');
    key += part;
  }
  key += ".json";
  return key;
}

}  // namespace tarn
