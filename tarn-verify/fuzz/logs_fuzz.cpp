// Fuzz target: a logs export from its protobuf bytes to stored objects: decode, normalize
// every log record, encode it and name its object.
//
// Properties: nothing crashes; a request that normalizes gives one record per log record; every
// object passes the independent verifier of stored objects.
#include <google/protobuf/stubs/logging.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "opentelemetry/proto/collector/logs/v1/logs_service.pb.h"
#include "tarn/fuzzing.hpp"
#include "tarn/signals.hpp"
#include "tarn/verify/object.hpp"

using tarn::testing::fuzz_require;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  google::protobuf::SetLogHandler(nullptr);  // invalid UTF-8 in a string field logs otherwise
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  opentelemetry::proto::collector::logs::v1::ExportLogsServiceRequest request;
  if (!request.ParseFromArray(data, static_cast<int>(size)))
    return 0;
  auto records = tarn::normalize_logs(request.resource_logs(), "fuzz-1");
  if (!records)
    return 0;
  fuzz_require(records->size() == tarn::log_record_count(request.resource_logs()),
               "one record per log record");
  static tarn::verify::ObjectVerifier verifier;
  for (const tarn::LogEntry& record : *records) {
    const std::string json = tarn::encode_log_entry(record);
    const std::string key = tarn::log_object_key(record);
    const auto failure = verifier.verify(key, json);
    if (failure) {
      std::fprintf(stderr, "%s: %s\n%s\n%s\n",
                   std::string(tarn::verify::reason_word(failure->reason)).c_str(),
                   failure->detail.c_str(), key.c_str(), json.c_str());
    }
    fuzz_require(!failure, "a stored log record passes the verifier");
  }
  return 0;
}
