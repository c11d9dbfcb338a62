// Fuzz target: an OTLP/JSON body of one signal decoded into its export message, against the
// collector's earlier reader (the identifiers rewritten, then protobuf's JSON parser; kept in
// tests/otlp_json_reference.hpp).
//
// A first byte below 128 makes the rest a JSON body of the signal (first byte % 3); from 128 on
// the rest is the protobuf encoding of an export request of that signal, which, when it decodes,
// is written as OTLP/JSON by the tests' independent writer (hex identifiers over a whole
// document): a body that is valid OTLP/JSON by construction.
//
// Properties: nothing crashes; a body the reader takes, the earlier reader takes too (except for
// a body nested deeper than the earlier reader's own parser allowed, which only the depth bound
// judges now, and identifiers in the exemplars of summary points, which have none, and which the
// earlier reader checked all the same); a body both take gives both the very same protobuf bytes;
// a valid body is taken by both; a body that decodes gives a message that, written out again as
// OTLP/JSON, decodes to the very same bytes.
#include <google/protobuf/stubs/logging.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "../tests/otlp_json_form.hpp"
#include "../tests/otlp_json_reference.hpp"
#include "opentelemetry/proto/collector/logs/v1/logs_service.pb.h"
#include "opentelemetry/proto/collector/metrics/v1/metrics_service.pb.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.pb.h"
#include "tarn/fuzzing.hpp"
#include "tarn/otlp_body.hpp"

using tarn::Signal;
using tarn::testing::fuzz_require;

namespace {

std::unique_ptr<google::protobuf::Message> message_of(Signal signal) {
  switch (signal) {
    case Signal::metrics:
      return std::make_unique<
          opentelemetry::proto::collector::metrics::v1::ExportMetricsServiceRequest>();
    case Signal::traces:
      return std::make_unique<
          opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest>();
    case Signal::logs:
      break;
  }
  return std::make_unique<opentelemetry::proto::collector::logs::v1::ExportLogsServiceRequest>();
}

// The deepest nesting of arrays and objects in a JSON text (brackets inside strings left out).
std::size_t nesting(std::string_view text) {
  std::size_t depth = 0;
  std::size_t deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == '}' || c == ']') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

// The nesting protobuf's own JSON parser allowed the earlier reader.
constexpr std::size_t kEarlierParserDepth = 100;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  google::protobuf::SetLogHandler(nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0)
    return 0;
  const Signal signal = static_cast<Signal>(data[0] % 3);
  const bool from_protobuf = data[0] >= 128;
  std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (from_protobuf) {
    auto decoded = message_of(signal);
    if (!decoded->ParseFromString(body))
      return 0;
    body = tarn::testing::otlp_json(*decoded);
    if (body.empty())
      return 0;  // protobuf cannot write it as JSON (a field it cannot print)
  }

  auto message = message_of(signal);
  auto earlier = message_of(signal);
  const bool read = tarn::receiver::parse_otlp_json(signal, body, *message);
  const bool read_before = tarn::testing::reference_parse_otlp_json(signal, body, *earlier);
  if (from_protobuf)
    fuzz_require(read && read_before, "OTLP/JSON written from a message is read by both readers");
  if (!read)
    return 0;
  // The earlier reader also refused what only its own parser's nesting limit or its reading of
  // identifiers in members the message lacks refused: exemplars of summary points, which have
  // none.
  const bool earlier_refused_more =
      nesting(body) > kEarlierParserDepth || body.find("summary") != std::string::npos;
  if (!earlier_refused_more)
    fuzz_require(read_before, "a body the reader takes, the earlier reader took");
  if (read_before) {
    fuzz_require(message->SerializeAsString() == earlier->SerializeAsString(),
                 "both readers give the same message");
  }

  const std::string written = tarn::testing::otlp_json(*message);
  if (written.empty())
    return 0;
  auto again = message_of(signal);
  fuzz_require(tarn::receiver::parse_otlp_json(signal, written, *again),
               "OTLP/JSON written from a decoded message decodes");
  fuzz_require(again->SerializeAsString() == message->SerializeAsString(),
               "it decodes to the same message");
  return 0;
}
