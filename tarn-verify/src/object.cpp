// The checks of one stored object, in the order the header lists them.
#include "tarn/verify/object.hpp"

#include <array>

#include "canonical.hpp"
#include "tarn/canonical_json.hpp"
#include "tarn/content_hash.hpp"
#include "tarn/object_key.hpp"
#include "tarn/record_kind.hpp"
#include "tarn/stored_object.hpp"

namespace tarn::verify {

// Decides whether the bytes of one object fit the key they are stored under, and returns the first
// failure found or nothing. The key is split into its parts, which select the record kind; the
// bytes are then parsed, checked for that kind, encoded again and compared with the result. The
// later checks depend on this order: they look members up without null tests and hash raw pieces
// of the document, which is sound once the encoder has accepted the record and its text equals the
// bytes. The reader and the text buffer are shared state reused from call to call, so a verifier
// serves one call at a time.
static_assert(kMaxObjectBytes == kMaxRecordBytes, "the largest object is the largest record");

namespace {

Failure failure(Reason reason, std::string detail = {}) {
  return Failure{reason, std::move(detail)};
}

// The value of decimal text already checked by the encoder.
std::uint64_t decimal_value(std::string_view text) {
  // Neither digits nor range are tested here, so text that the encoder has not accepted must not
  // be passed in. "120" goes through 1 and 12 to 120.
  std::uint64_t value = 0;
  for (char c : text)
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  return value;
}

// The value of an unsigned integer member already checked (and canonical, so an integer token).
std::uint64_t unsigned_value(const JsonValue& v) {
  return v.unsigned_integer;
}

std::string quoted(std::string_view text) {
  // Written as a JSON string, so quotes or control characters inside a value cannot be mistaken
  // for part of the message around it.
  std::string out;
  json::append_string(out, text);
  return out;
}

// Checks that the record carries the kind and schema version of its key prefix.
std::optional<Failure> check_kind(const JsonReader& reader, const JsonValue& root, Signal signal) {
  // Runs before the encoder has vetted the record, so a member may be missing or of another type,
  // and both lookups are tested for null. Checking the kind first gives a misplaced record a clear
  // message instead of a layout fault.
  const RecordKind& kind = record_kind(signal);
  const std::string expected = "the key prefix " + std::string(kind.key_prefix) + "/ holds \"" +
                               std::string(kind.record_signal) + "\" records of schema_version " +
                               std::to_string(kind.schema_version);
  if (root.kind != JsonKind::Object)
    return failure(Reason::WrongKind, expected + "; this is not a JSON object");
  const JsonValue* signal_member = reader.find(root, "signal");
  const JsonValue* version = reader.find(root, "schema_version");
  std::string found;
  if (signal_member == nullptr || signal_member->kind != JsonKind::String)
    found = "no signal";
  else
    found = "signal " + quoted(reader.text(*signal_member));
  // The raw token is shown rather than a parsed number, so the message repeats the version just as
  // the object has it.
  if (version == nullptr || version->kind != JsonKind::Number)
    found += " and no schema_version";
  else
    found += " and schema_version " + std::string(reader.raw(*version));
  const bool signal_fits = signal_member != nullptr && signal_member->kind == JsonKind::String &&
                           reader.text(*signal_member) == kind.record_signal;
  // A version written in another number form ("3.0") is the canonical check's to report.
  const bool version_fits =
      version != nullptr && version->kind == JsonKind::Number &&
      (version->is_integer ? !version->negative && version->unsigned_integer == kind.schema_version
                           : version->real == static_cast<double>(kind.schema_version));
  // With a schema version of 3, the tokens 3 and 3.0 pass here, while -3, 4 and "3" in quotes do
  // not.
  if (signal_fits && version_fits)
    return std::nullopt;
  return failure(Reason::WrongKind, expected + "; this one has " + found);
}

std::string differs_at(std::string_view canonical, std::string_view bytes) {
  // The offset counts from 0. When one text is a prefix of the other, the loop stops at the
  // shorter length: {"a":1} followed by a line break differs from byte 7.
  std::size_t i = 0;
  while (i < canonical.size() && i < bytes.size() && canonical[i] == bytes[i])
    ++i;
  return "differs from its canonical text from byte " + std::to_string(i);
}

// ---- Members that derive from one another ----------------------------------------------------

class Record {
 public:
  // Keeps references to the reader and its root, so a Record must not be used after the reader
  // parses another document.
  Record(const JsonReader& reader, const JsonValue& root) : reader_(reader), root_(root) {}

  // Dereferences the lookup without a null test. This holds because a Record is built after
  // encode_record has accepted the layout; a name the encoder does not require must not be looked
  // up this way.
  const JsonValue& at(std::string_view name) const { return *reader_.find(root_, name); }
  const JsonValue& at(const JsonValue& object, std::string_view name) const {
    return *reader_.find(object, name);
  }
  std::string_view text(std::string_view name) const { return reader_.text(at(name)); }
  std::uint64_t number(std::string_view name) const { return unsigned_value(at(name)); }
  // Nanosecond times are held as decimal strings, millisecond times as JSON numbers; hence the two
  // accessors.
  std::uint64_t nanoseconds(std::string_view name) const { return decimal_value(text(name)); }

  const JsonReader& reader() const { return reader_; }

 private:
  const JsonReader& reader_;
  const JsonValue& root_;
};

// Returns an optional, so the checks can return its result directly.
std::optional<Failure> inconsistent(std::string detail) {
  return failure(Reason::Inconsistent, std::move(detail));
}

std::optional<Failure> milliseconds_fit(const Record& r, std::string_view ms_name,
                                        std::uint64_t nanoseconds, std::string_view ns_name) {
  // The division drops the remainder: 1999999 ns must be stored as 1 ms, not 2.
  if (r.number(ms_name) != nanoseconds / 1000000)
    return inconsistent(std::string(ms_name) + " is not " + std::string(ns_name) +
                        " in whole milliseconds");
  return std::nullopt;
}

std::optional<Failure> metric_point_consistency(const Record& r) {
  // The encoder has vetted the members one by one; what follows tests how they relate, and stops
  // at the first disagreement.
  const std::uint64_t time = r.nanoseconds("timestamp_ns");
  if (time == 0)
    return inconsistent("timestamp_ns is 0");
  if (auto f = milliseconds_fit(r, "timestamp_ms", time, "timestamp_ns"))
    return f;
  const JsonValue& start = r.at("start_timestamp_ns");
  // An unknown start has one accepted form, null. A "0" would be a second spelling of the same
  // fact and give the record another hash.
  if (start.kind != JsonKind::Null && decimal_value(r.reader().text(start)) == 0)
    return inconsistent("start_timestamp_ns is \"0\" instead of null");
  const std::uint64_t flags = r.number("flags");
  const bool recorded = r.at("recorded").kind == JsonKind::True;
  // Bit 0 set means no recorded value: flags 1 requires recorded false, flags 0 or 2 require true.
  if (recorded != ((flags & 1) == 0))
    return inconsistent("recorded does not follow flags bit 0");

  const JsonValue& metric = r.at("metric");
  const JsonValue& value = r.at("value");
  const std::string_view kind = r.reader().text(r.at(metric, "kind"));
  const std::string_view temporality = r.reader().text(r.at(metric, "temporality"));
  const bool monotonic = r.at(metric, "monotonic").kind == JsonKind::True;
  const std::string_view type = r.reader().text(r.at(value, "type"));
  const bool number_kind = kind == "gauge" || kind == "sum";
  const bool number_type = type == "integer" || type == "double" || type == "missing";
  // A gauge or sum takes one of the three number types. For the other kinds the type must be the
  // same word as the kind, so a histogram point needs a value of type histogram.
  if (number_kind ? !number_type : type != kind)
    return inconsistent("a " + std::string(kind) + " point with a value of type " + quoted(type));
  if ((kind == "gauge" || kind == "summary") && temporality != "unspecified")
    return inconsistent("a " + std::string(kind) + " with temporality " + quoted(temporality));
  if (kind != "sum" && monotonic)
    return inconsistent("a monotonic " + std::string(kind));
  // Since recorded already agrees with the flags, testing it here is the same as testing bit 0.
  if (type == "missing" && recorded)
    return inconsistent("a point without value whose flags bit 0 is clear");
  if (type == "histogram") {
    const std::uint32_t counts = r.at(value, "bucket_counts").size;
    const std::uint32_t bounds = r.at(value, "explicit_bounds").size;
    // The bounds separate the buckets, so 3 bounds need 4 counts. Both lists may also be empty,
    // and a single count without bounds passes as one bucket.
    if (!(counts == bounds + 1 || (counts == 0 && bounds == 0)))
      return inconsistent("histogram bucket counts do not fit its bounds");
  }
  if (kind == "summary" && r.at("exemplars").size != 0)
    return inconsistent("a summary point with exemplars");
  return std::nullopt;
}

std::optional<Failure> span_consistency(const Record& r) {
  const std::uint64_t start = r.nanoseconds("start_ns");
  const std::uint64_t end = r.nanoseconds("end_ns");
  // Must come before the subtraction below, which would wrap around in unsigned arithmetic if the
  // end lay before the start. Equal times are valid and give a duration of 0.
  if (start == 0 || start > end)
    return inconsistent("start_ns and end_ns are not a valid time range");
  if (auto f = milliseconds_fit(r, "start_ms", start, "start_ns"))
    return f;
  if (auto f = milliseconds_fit(r, "end_ms", end, "end_ns"))
    return f;
  // A span from 5000000 to 7500000 ns has start_ms 5, end_ms 7 and duration_ns 2500000; the
  // duration comes from the nanoseconds, not from the rounded milliseconds.
  if (r.number("duration_ns") != end - start)
    return inconsistent("duration_ns is not end_ns - start_ns");
  return std::nullopt;
}

std::optional<Failure> log_consistency(const Record& r) {
  const std::uint64_t time = r.nanoseconds("timestamp_ns");
  const std::uint64_t observed = r.nanoseconds("observed_timestamp_ns");
  if (time == 0 && observed == 0)
    return inconsistent("both timestamp_ns and observed_timestamp_ns are 0");
  // A log without its own time, timestamp_ns 0, takes its milliseconds from the observed time.
  // check_key later derives the date from this timestamp_ms, so the same fallback decides the day
  // of the key.
  if (auto f = milliseconds_fit(r, "timestamp_ms", time != 0 ? time : observed,
                                time != 0 ? "timestamp_ns" : "observed_timestamp_ns"))
    return f;
  // body_text: "" without body; a text value itself; any other value's canonical JSON.
  const JsonValue& body = r.at("body");
  std::string_view expected;
  if (body.kind != JsonKind::Null) {
    const JsonValue& value = r.at(body, "value");
    // The raw slice can stand for the canonical JSON because the whole document has already been
    // found equal to its canonical text.
    expected = value.kind == JsonKind::String ? r.reader().text(value) : r.reader().raw(value);
  }
  if (r.text("body_text") != expected)
    return inconsistent("body_text is not the text of body");
  return std::nullopt;
}

// ---- Identities -------------------------------------------------------------------------------

std::optional<Failure> check_record_id(const JsonReader& reader, const Record& r) {
  // The token's range includes its quotes. With begin 10 and end 76, the first piece ends with the
  // opening quote at byte 10 and the second starts with the closing quote at byte 75, which leaves
  // out the 64 digits between them.
  const JsonValue& id = r.at("record_id");
  const std::string_view document = reader.document();
  // The record with the empty text as its record_id: everything but the 64 digits.
  const std::string hash =
      content_hash({document.substr(0, id.begin + 1), document.substr(id.end - 1)});
  if (hash != reader.text(id))
    return failure(Reason::RecordIdMismatch, "the content hashes to " + hash);
  return std::nullopt;
}

std::optional<Failure> check_series_id(const JsonReader& reader, const Record& r) {
  // Builds the text of a small JSON object from raw slices of the record, with its names in
  // alphabetical order, and hashes the pieces without parsing anything again. Time and value are
  // not part of it, so points that differ just in those share a series_id. A change to a name, the
  // order or the punctuation changes the hash of every series.
  const JsonValue& metric = r.at("metric");
  const auto raw = [&](const JsonValue& v) { return reader.raw(v); };
  const std::string hash = content_hash({
      R"({"attributes":)",
      raw(r.at("attributes")),
      R"(,"collector":)",
      raw(r.at("collector_id")),
      R"(,"kind":)",
      raw(r.at(metric, "kind")),
      R"(,"monotonic":)",
      raw(r.at(metric, "monotonic")),
      R"(,"name":)",
      raw(r.at(metric, "name")),
      R"(,"resource":)",
      raw(r.at("resource")),
      R"(,"scope":)",
      raw(r.at("scope")),
      R"(,"temporality":)",
      raw(r.at(metric, "temporality")),
      R"(,"unit":)",
      raw(r.at(metric, "unit")),
      "}",
  });
  if (hash != r.text("series_id"))
    return failure(Reason::SeriesIdMismatch, "the series identity hashes to " + hash);
  return std::nullopt;
}

// ---- The key against the content ------------------------------------------------------------

std::optional<Failure> check_key(const KeyPath& key, const Record& r) {
  // A span is filed under the day it ended, a log or metric point under its timestamp_ms.
  const std::uint64_t ms = r.number(key.signal == Signal::traces ? "end_ms" : "timestamp_ms");
  const std::string date = date_path_of_ms(ms);
  std::string key_date;
  key_date.append(key.year).append("/").append(key.month).append("/").append(key.day);
  // Compared as text, so the key must write the date in the same form as date_path_of_ms, not
  // merely name the same day.
  if (key_date != date)
    return failure(Reason::KeyDateMismatch,
                   "the key's date is " + key_date + ", the record's time gives " + date);
  if (key.collector != r.text("collector_id"))
    return failure(Reason::KeyCollectorMismatch,
                   "the record's collector_id is " + quoted(r.text("collector_id")));
  if (key.signal == Signal::traces) {
    if (key.id != r.text("trace_id"))
      return failure(Reason::KeyIdMismatch,
                     "the record's trace_id is " + quoted(r.text("trace_id")));
    if (key.span_id != r.text("span_id"))
      return failure(Reason::KeyIdMismatch, "the record's span_id is " + quoted(r.text("span_id")));
  } else if (key.id != r.text("record_id")) {
    return failure(Reason::KeyIdMismatch,
                   "the record's record_id is " + quoted(r.text("record_id")));
  }
  return std::nullopt;
}

// The word is the short form for counts and the JSON report; the text is the phrase used in lines
// meant for people.
struct ReasonNames {
  std::string_view word;
  std::string_view text;
};

// Indexed by the numeric value of Reason, so the rows must stay in the order of its enumerators. A
// missing row would go unnoticed by the compiler and leave an empty entry at the end.
constexpr std::array<ReasonNames, kReasonCount> kReasonNames = {{
    {"symbolic_link", "a symbolic link (not followed)"},
    {"not_regular_file", "not a regular file"},
    {"unreadable", "cannot be read"},
    {"too_large", "larger than the largest record"},
    {"not_an_object_key", "not an object key"},
    {"not_json", "not JSON"},
    {"wrong_kind", "record kind or schema version does not match the key prefix"},
    {"bad_layout", "does not have the record layout"},
    {"not_canonical", "not canonical JSON"},
    {"inconsistent", "members disagree"},
    {"record_id_mismatch", "record_id is not the hash of the content"},
    {"series_id_mismatch", "series_id is not the hash of the series identity"},
    {"key_date_mismatch", "the key's date path does not match the record's time"},
    {"key_collector_mismatch", "the key's collector does not match the record"},
    {"key_id_mismatch", "the key's identifier does not match the record"},
}};

}  // namespace

std::string_view reason_word(Reason reason) {
  return kReasonNames[static_cast<std::size_t>(reason)].word;
}

std::string_view reason_text(Reason reason) {
  return kReasonNames[static_cast<std::size_t>(reason)].text;
}

// The parts returned are views into the key, so the key's text must outlive the KeyPath. The date
// and identifiers are not judged here; check_key compares them with the record.
std::optional<KeyPath> parse_key_path(std::string_view key) {
  constexpr std::string_view kSuffix = ".json";
  // The longest valid key has 8 segments; a key with more than 9 is refused in the loop, before it
  // can write past the array.
  std::array<std::string_view, 9> segments{};
  std::size_t count = 0;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = key.find('/', start);
    const std::string_view segment =
        key.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // Refuses an empty key, a slash at either end and a doubled slash.
    if (segment.empty() || count == segments.size())
      return std::nullopt;
    segments[count++] = segment;
    if (slash == std::string_view::npos)
      break;
    start = slash + 1;
  }
  std::string_view& file = segments[count - 1];
  if (!file.ends_with(kSuffix) || file.size() == kSuffix.size())
    return std::nullopt;
  // The reference shortens the stored segment itself, so the last identifier below comes out
  // without its suffix.
  file.remove_suffix(kSuffix.size());

  // The prefix is the first two segments; a span's key has two identity segments, the others one.
  if (count < 2)
    return std::nullopt;
  // The prefix is cut from the key with the slash between its two segments: lengths 4 and 2 give
  // the first 7 characters.
  const RecordKind* kind =
      record_kind_of_prefix(key.substr(0, segments[0].size() + 1 + segments[1].size()));
  // Two prefix segments, three for the date, the collector and one identifier make 7; a span's
  // second identifier makes 8.
  if (kind == nullptr || count != (kind->signal == Signal::traces ? 8u : 7u))
    return std::nullopt;
  KeyPath path{};
  path.signal = kind->signal;
  path.year = segments[2];
  path.month = segments[3];
  path.day = segments[4];
  path.collector = segments[5];
  path.id = segments[6];
  if (path.signal == Signal::traces)
    path.span_id = segments[7];
  return path;
}

ObjectVerifier::ObjectVerifier()
    : reader_(JsonLimits{.max_bytes = kMaxObjectBytes, .max_depth = kMaxJsonDepth}) {
  // Room for the largest object is taken once. Clearing the string keeps it, so encoding one
  // object after another need not allocate again.
  canonical_.reserve(kMaxObjectBytes);
}

std::optional<Failure> ObjectVerifier::verify(std::string_view key, std::string_view bytes) {
  const std::optional<KeyPath> path = parse_key_path(key);
  if (!path)
    return failure(Reason::NotAnObjectKey);
  return verify(*path, bytes);
}

std::optional<Failure> ObjectVerifier::verify(const KeyPath& key, std::string_view bytes) {
  // The size is tested before parsing, so an oversized object is reported as such and not as a
  // JSON fault.
  if (bytes.size() > kMaxObjectBytes)
    return failure(Reason::TooLarge, std::to_string(bytes.size()) + " bytes");
  if (Result<void> parsed = reader_.parse(bytes); !parsed)
    return failure(Reason::NotJson, parsed.error().text());
  const JsonValue& root = reader_.root();
  if (auto f = check_kind(reader_, root, key.signal))
    return f;

  canonical_.clear();
  std::string fault;
  // On success canonical_ holds the record's one accepted spelling; on failure the fault says what
  // the layout lacks.
  if (!detail::encode_record(reader_, root, key.signal, canonical_, fault))
    return failure(Reason::BadLayout, std::move(fault));
  if (canonical_ != bytes)
    return failure(Reason::NotCanonical, differs_at(canonical_, bytes));

  const Record record(reader_, root);
  std::optional<Failure> found;
  // Consistency comes before the hashes, so a record whose members disagree is reported for that,
  // even if its hash also fails. Spans have no hash check in this switch; their key is made of
  // trace_id and span_id.
  switch (key.signal) {
    case Signal::metrics:
      found = metric_point_consistency(record);
      if (!found)
        found = check_record_id(reader_, record);
      if (!found)
        found = check_series_id(reader_, record);
      break;
    case Signal::traces:
      found = span_consistency(record);
      break;
    case Signal::logs:
      found = log_consistency(record);
      if (!found)
        found = check_record_id(reader_, record);
      break;
  }
  if (found)
    return found;
  // The key comes last, so a key mismatch is reported for a record that has passed the checks
  // above.
  return check_key(key, record);
}

}  // namespace tarn::verify
