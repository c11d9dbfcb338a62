// The collector identity rule, date paths and object keys.
#include "tarn/object_key.hpp"

#include <charconv>
#include <cstring>

namespace tarn {

Result<void> validate_collector_id(std::string_view collector_id) {
  if (collector_id.empty() || collector_id.size() > 128)
    return fail("invalid collector identity");
  for (char c : collector_id) {
    // Explicit ASCII ranges keep the test independent of the locale; with '/' and '.' refused, an
    // accepted identity stays a single segment of an object key.
    const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                         (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!allowed)
      return fail("invalid collector identity");
  }
  return ok();
}

namespace {

// The date path of a day count, written into `out` (at least 26 bytes); returns its length.
std::size_t write_date_path(char* out, std::int64_t days_since_epoch) {
  // Howard Hinnant's civil_from_days.
  const std::int64_t z = days_since_epoch + 719468;
  // Division truncates toward zero, so negative values are shifted first to round down: z = -1
  // gives era -1, which keeps doe within 0..146096.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  // Takes out the leap days before dividing by 365; the last term holds the era's final day, doe
  // 146096, in year 399 instead of 400.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0, each run of five taking 153 days. Day count 0 gives doy 306, mp
  // 10, hence January 1, 1970.
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  // January and February close a March-based year, so they belong to the next calendar year.
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);

  char* w = out;
  char digits[24];
  const std::int64_t magnitude = year < 0 ? -year : year;
  if (year < 0)
    *w++ = '-';
  char* end = std::to_chars(digits, digits + sizeof digits, magnitude).ptr;
  // The sign is not counted in the padding: 33 becomes "0033", -5 becomes "-0005".
  for (std::ptrdiff_t pad = 4 - (end - digits); pad > 0; --pad)
    *w++ = '0';
  for (const char* d = digits; d < end; ++d)
    *w++ = *d;
  const char rest[6] = {
      '/', static_cast<char>('0' + month / 10), static_cast<char>('0' + month % 10),
      '/', static_cast<char>('0' + day / 10),   static_cast<char>('0' + day % 10)};
  for (char c : rest)
    *w++ = c;
  // No terminating NUL is written, so callers must use this length.
  return static_cast<std::size_t>(w - out);
}

constexpr std::size_t kDatePathRoom = 32;

}  // namespace

std::string date_path(std::int64_t days_since_epoch) {
  char text[kDatePathRoom];
  return std::string(text, write_date_path(text, days_since_epoch));
}

std::string date_path_of_ms(std::uint64_t unix_ms) {
  return date_path(static_cast<std::int64_t>(unix_ms / 86400000));
}

std::string record_object_key(std::string_view prefix, std::uint64_t unix_ms,
                              std::string_view collector_id,
                              std::initializer_list<std::string_view> rest) {
  char date[kDatePathRoom];
  const std::size_t date_length =
      write_date_path(date, static_cast<std::int64_t>(unix_ms / 86400000));
  // Must match the writes below byte for byte, since put does no bounds check: two slashes, five
  // bytes for ".json", and one slash per part of `rest`.
  std::size_t length = prefix.size() + 1 + date_length + 1 + collector_id.size() + 5;
  for (std::string_view part : rest)
    length += 1 + part.size();
  // One allocation: the key is written into its final size.
  std::string key(length, '\0');
  char* w = key.data();
  const auto put = [&w](std::string_view text) {
    std::memcpy(w, text.data(), text.size());
    w += text.size();
  };
  put(prefix);
  *w++ = '/';
  put({date, date_length});
  *w++ = '/';
  put(collector_id);
  for (std::string_view part : rest) {
    *w++ = '/';
    put(part);
  }
  put(".json");
  return key;
}

}  // namespace tarn
