// The verdict on one stored object: its key path and its bytes, checked against each other and
// against the collector's own rules for the record kind its key names.
//
// Checks, in this order; the first that fails is the object's failure reason:
//   1. the key path has the shape of an object key (prefix "metrics/v3/", "trace/v2/" or
//      "logs/v2/", the date segments, the collector segment, the identity segments, ".json");
//   2. the bytes are JSON (strict reader, bounded depth and size);
//   3. the record carries the kind and schema version of its key prefix;
//   4. the record has its kind's layout: every member, no other, each of its type and form;
//   5. the bytes are canonical JSON: written again with the collector's canonical writer (record
//      members in their fixed order, map members in key order, the collector's number, string
//      and decimal-text forms) they come out identical;
//   6. members that derive from one another agree (e.g. timestamp_ms and timestamp_ns, a span's
//      duration, a log's body_text and body, a metric point's value type and kind);
//   7. record_id (metric points and log records) is the content hash of the record written with
//      an empty record_id, and a metric point's series_id is the content hash of its series
//      identity;
//   8. the key path matches the content: the date path of the record's time, the collector
//      identity, the record_id (or, for a span, the trace and span identifiers).
//
// Spans carry no content hash: for them a change that keeps the JSON canonical, the layout, the
// derived members and the key intact (a different span name, say) cannot be detected.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tarn/signal.hpp"
#include "tarn/verify/json_reader.hpp"

namespace tarn::verify {

// The largest stored object: the largest canonical record text.
inline constexpr std::size_t kMaxObjectBytes = 262144;
// The deepest nesting the reader accepts. The collector's protobuf decoder refuses messages
// nested more than 100 deep, so no stored record comes near it.
inline constexpr std::size_t kMaxJsonDepth = 256;

// Why an object (or an entry of the stored tree) failed.
enum class Reason : std::uint8_t {
  SymbolicLink,          // a symbolic link, never followed
  NotRegularFile,        // a device, FIFO or socket
  Unreadable,            // opening or reading failed (the detail names the error)
  TooLarge,              // more bytes than the largest record
  NotAnObjectKey,        // the path is not an object key of any record kind
  NotJson,               // the strict reader refused the bytes
  WrongKind,             // signal or schema_version differ from the key prefix
  BadLayout,             // a member missing, unknown, repeated, or of the wrong type or form
  NotCanonical,          // valid, but not the bytes the canonical writer gives
  Inconsistent,          // members that derive from one another disagree
  RecordIdMismatch,      // record_id is not the content hash of the record
  SeriesIdMismatch,      // series_id is not the content hash of the series identity
  KeyDateMismatch,       // the key's date path is not the date of the record's time
  KeyCollectorMismatch,  // the key's collector segment is not the record's collector_id
  KeyIdMismatch,         // the key's record_id, trace or span segment differs from the record's
};
inline constexpr std::size_t kReasonCount = 15;

// A short word for reports and JSON output, e.g. "record_id_mismatch".
std::string_view reason_word(Reason reason);
// A short phrase, e.g. "record_id is not the hash of the content".
std::string_view reason_text(Reason reason);

struct Failure {
  Reason reason;
  std::string detail;  // what exactly, e.g. the member or the byte; may be empty
};

// The parts of an object key, as views into the key.
struct KeyPath {
  Signal signal;
  std::string_view year, month, day;  // the date segments, as written
  std::string_view collector;
  // metric points and log records: the record_id segment; spans: the trace_id segment.
  std::string_view id;
  std::string_view span_id;  // spans only
};

// The parts of `key`, or nothing when it is not shaped like an object key: one of the three
// prefixes, three date segments, a collector segment, the identity segment(s) (a span has a
// trace and a span segment) and ".json" at the end; no segment empty. The segments' contents
// are compared with the record later.
std::optional<KeyPath> parse_key_path(std::string_view key);

// Checks objects one after another, reusing its buffers; one per thread.
class ObjectVerifier {
 public:
  ObjectVerifier();

  // Nothing when the object verifies; otherwise the first failing check (see above).
  std::optional<Failure> verify(std::string_view key, std::string_view bytes);
  // The same, for a key already parsed.
  std::optional<Failure> verify(const KeyPath& key, std::string_view bytes);

 private:
  JsonReader reader_;
  std::string canonical_;
};

}  // namespace tarn::verify
