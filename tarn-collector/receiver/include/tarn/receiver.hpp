// The OTLP export handlers: each takes the already-read body of one export, checks its content
// headers, decodes and normalizes it, has the record sink store every record, and answers.
//
//   200 "application/x-protobuf", empty body   every record of the request is stored ("{}" as
//                                               "application/json" for an OTLP/JSON request)
//   415                                         content headers (check_content_headers in
//                                               tarn/otlp_body.hpp: what the configuration
//                                               accepts; by default uncompressed protobuf only)
//   400                                         the body cannot be decompressed, decoded or
//                                               normalized
//   413                                         more spans or log records than
//                                               max_export_records (when set, else
//                                               max_batch_points); a compressed body that
//                                               decodes to more than max_request_bytes
//   503                                         a record could not be encoded or stored; the
//                                               sender should send the identical request again
//
// With a spool, "stored" means accepted by the store or appended to the spool and on disk
// (tarn/record_writer.hpp); 503 then means the store failed for good, or the spool is full or
// its disk failed.
//
// Nothing of a request refused with 400, 413 or 415 is written. After a 503 the objects stored
// before the failure stay stored; because keys derive from the records' content, the repeated
// request rewrites the same objects. Only a 503 is logged: one ERROR event "Export failed;
// request not acknowledged" with the signal and the failure category.
//
// Wiring into the router:
//
//   auto state = std::make_shared<const tarn::receiver::ReceiverState>(
//       tarn::receiver::ReceiverState{sink, config});
//   auto router = tarn::http::make_router(config, tarn::receiver::make_export_handlers(state));
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "tarn/config.hpp"
#include "tarn/drevon.hpp"
#include "tarn/http.hpp"
#include "tarn/record_writer.hpp"

namespace tarn::receiver {

// What every handler works with, shared by all requests and read-only: the store sink, the
// configuration (collector_id, the limits, what content is accepted, how records are written)
// and, with spool_dir, the spool (null without one).
struct ReceiverState {
  std::shared_ptr<DrevonSink> sink;
  SharedConfig config;
  std::shared_ptr<SpoolRoute> spool = nullptr;
};

// Content type of the success answer.
inline constexpr std::string_view kProtobufContentType = "application/x-protobuf";

// Answer texts of the metrics handler.
inline constexpr std::string_view kInvalidMetricsText = "invalid OTLP protobuf";
inline constexpr std::string_view kInvalidMetricDataText = "invalid or oversized metric data";
inline constexpr std::string_view kMetricsNotStoredText =
    "metric persistence failed; retry identical request";

// Answer texts of the traces handler.
inline constexpr std::string_view kInvalidTracesText = "invalid OTLP traces protobuf";
inline constexpr std::string_view kInvalidSpanText = "invalid or oversized OTLP span";
inline constexpr std::string_view kTooManySpansText = "too many spans in request";
inline constexpr std::string_view kTracesNotStoredText =
    "trace persistence failed; retry identical request";

// Answer texts of the logs handler.
inline constexpr std::string_view kInvalidLogsText = "invalid OTLP logs protobuf";
inline constexpr std::string_view kInvalidLogRecordText = "invalid or oversized OTLP log record";
inline constexpr std::string_view kTooManyLogRecordsText = "too many log records in request";
inline constexpr std::string_view kLogsNotStoredText =
    "log persistence failed; retry identical request";

// POST "/v1/metrics": an ExportMetricsServiceRequest, cut into metric batches and written in
// bulk groups. There is no limit on the number of data points.
boost::asio::awaitable<http::HttpAnswer> export_metrics(const ReceiverState& state,
                                                        const http::RequestHeaders& headers,
                                                        std::string body);

// POST "/v1/traces": an ExportTraceServiceRequest; every span is written as one object, in
// export order, one after another.
boost::asio::awaitable<http::HttpAnswer> export_traces(const ReceiverState& state,
                                                       const http::RequestHeaders& headers,
                                                       std::string body);

// POST "/v1/logs": an ExportLogsServiceRequest; every log record is written as one object, in
// export order, one after another.
boost::asio::awaitable<http::HttpAnswer> export_logs(const ReceiverState& state,
                                                     const http::RequestHeaders& headers,
                                                     std::string body);

// The three handlers for make_router. Each keeps `state` alive for as long as it exists and for
// as long as any request it started runs. The state (and its sink) must not be null.
http::ExportHandlers make_export_handlers(std::shared_ptr<const ReceiverState> state);

// How the configuration says spans and log records are written (span_log_writes,
// put_concurrency and the batch limits): the rule of the handlers and of the spool's drainer.
SpanLogWriting span_log_writing(const Config& config);

}  // namespace tarn::receiver
