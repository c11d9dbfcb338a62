// The three kinds of stored record, one row each: the signal they come from, the prefix of
// their object keys, and the `signal` and `schema_version` members every record of the kind
// starts with. The record builders and the verifier read these rows; nothing else spells them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tarn/signal.hpp"

namespace tarn {

struct RecordKind {
  Signal signal;
  // The first two segments of every object key of the kind, e.g. "metrics/v3".
  std::string_view key_prefix;
  // The record's `signal` member, e.g. "metric".
  std::string_view record_signal;
  // The record's `schema_version` member.
  std::uint64_t schema_version;
};

// In the order of Signal, so that a kind is found by the signal's value.
inline constexpr std::array<RecordKind, kSignalCount> kRecordKinds = {{
    {Signal::metrics, "metrics/v3", "metric", 3},
    {Signal::traces, "trace/v2", "span", 2},
    {Signal::logs, "logs/v2", "log", 2},
}};

constexpr const RecordKind& record_kind(Signal signal) {
  return kRecordKinds[static_cast<std::size_t>(signal)];
}

// The kind whose key prefix is `prefix` exactly, or null.
constexpr const RecordKind* record_kind_of_prefix(std::string_view prefix) {
  for (const RecordKind& kind : kRecordKinds) {
    if (kind.key_prefix == prefix)
      return &kind;
  }
  return nullptr;
}

namespace detail {

// The opening of a record as the canonical writer gives it, built once at compile time.
struct RecordHead {
  std::array<char, 64> text{};
  std::size_t size = 0;

  constexpr void append(std::string_view part) {
    for (char c : part)
      text[size++] = c;
  }
};

constexpr RecordHead record_head_of(const RecordKind& kind) {
  RecordHead head;
  head.append(R"({"schema_version":)");
  char digits[20] = {};
  std::size_t count = 0;
  std::uint64_t version = kind.schema_version;
  do {
    digits[count++] = static_cast<char>('0' + version % 10);
    version /= 10;
  } while (version != 0);
  while (count > 0)
    head.text[head.size++] = digits[--count];
  head.append(R"(,"signal":")");
  head.append(kind.record_signal);
  head.append(R"(")");
  return head;
}

inline constexpr std::array<RecordHead, kSignalCount> kRecordHeads = {
    record_head_of(kRecordKinds[0]), record_head_of(kRecordKinds[1]),
    record_head_of(kRecordKinds[2])};

}  // namespace detail

// The first two members of every record of the kind, as the canonical writer writes them
// (the words need no escaping): {"schema_version":3,"signal":"metric"  (no comma, no brace).
constexpr std::string_view record_head(Signal signal) {
  const detail::RecordHead& head = detail::kRecordHeads[static_cast<std::size_t>(signal)];
  return {head.text.data(), head.size};
}

static_assert(record_kind(Signal::metrics).signal == Signal::metrics &&
                  record_kind(Signal::traces).signal == Signal::traces &&
                  record_kind(Signal::logs).signal == Signal::logs,
              "kRecordKinds is in the order of Signal");

}  // namespace tarn
