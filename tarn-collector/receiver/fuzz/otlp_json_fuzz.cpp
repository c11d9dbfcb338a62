// Fuzz target: an OTLP/JSON body of one signal (chosen by the first byte) decoded into its export
// message.
//
// Properties: nothing crashes; what is handed to protobuf's parser is JSON; a body that decodes
// gives a message that, written out again as OTLP/JSON by the tests' independent writer (hex
// identifiers over a whole document), decodes to the very same protobuf bytes.
#include <google/protobuf/stubs/logging.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "../tests/otlp_json_form.hpp"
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

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  google::protobuf::SetLogHandler(nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0)
    return 0;
  const Signal signal = static_cast<Signal>(data[0] % 3);
  const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);

  std::string rewritten;
  if (tarn::receiver::rewrite_otlp_json_ids(signal, body, rewritten))
    fuzz_require(nlohmann::json::accept(rewritten), "the rewritten body is JSON");

  auto message = message_of(signal);
  if (!tarn::receiver::parse_otlp_json(signal, body, *message))
    return 0;
  const std::string written = tarn::testing::otlp_json(*message);
  if (written.empty())
    return 0;  // protobuf cannot write it as JSON (a field it cannot print)
  auto again = message_of(signal);
  fuzz_require(tarn::receiver::parse_otlp_json(signal, written, *again),
               "OTLP/JSON written from a decoded message decodes");
  fuzz_require(again->SerializeAsString() == message->SerializeAsString(),
               "it decodes to the same message");
  return 0;
}
