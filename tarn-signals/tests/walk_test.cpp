// The walk over traces and logs exports: export order across resource and scope groups, records
// handed over before a later failure, the visitor's own failure, and the record counts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "opentelemetry/proto/collector/logs/v1/logs_service.pb.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.pb.h"
#include "tarn/signals.hpp"

namespace {

using TracesRequest = opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest;
using LogsRequest = opentelemetry::proto::collector::logs::v1::ExportLogsServiceRequest;

constexpr std::uint64_t kTime = 1709596800000000000ULL;

// Two resources of two scopes of two spans; each scope is followed by one without spans and each
// resource by one without scopes. Span n (1 to 8, in export order) has the span identifier
// 0x0202020202020202 with its last byte n; span 5 is the first of resource_spans(2).
TracesRequest eight_spans() {
  TracesRequest request;
  int n = 0;
  for (int r = 0; r < 2; ++r) {
    auto* resource = request.add_resource_spans();
    for (int s = 0; s < 2; ++s) {
      auto* scope = resource->add_scope_spans();
      for (int i = 0; i < 2; ++i) {
        auto* span = scope->add_spans();
        span->set_trace_id(std::string(16, '\x01'));
        span->set_span_id(std::string(7, '\x02') + static_cast<char>(++n));
        span->set_start_time_unix_nano(kTime);
        span->set_end_time_unix_nano(kTime);
      }
      resource->add_scope_spans();
    }
    request.add_resource_spans();
  }
  return request;
}

std::vector<std::string> visited_span_ids(const TracesRequest& request, int stop_after = 0) {
  std::vector<std::string> ids;
  const tarn::Result<void> walked =
      tarn::walk_spans(request.resource_spans(), "c1", [&](tarn::SpanRecord record) {
        ids.push_back(record.span_id.substr(14));
        if (stop_after != 0 && static_cast<int>(ids.size()) == stop_after)
          return tarn::Result<void>(tarn::fail("stop"));
        return tarn::ok();
      });
  ids.push_back(walked ? "<end>" : walked.error().text());
  return ids;
}

TEST(Walk, SpansInExportOrderAcrossResourceAndScopeGroups) {
  const TracesRequest request = eight_spans();
  EXPECT_EQ(tarn::span_count(request.resource_spans()), 8u);
  EXPECT_EQ(visited_span_ids(request),
            (std::vector<std::string>{"01", "02", "03", "04", "05", "06", "07", "08", "<end>"}));
  // The records handed over are the records normalize_spans keeps.
  const auto records = tarn::normalize_spans(request.resource_spans(), "c1");
  ASSERT_TRUE(records);
  std::vector<std::string> jsons;
  ASSERT_TRUE(tarn::walk_spans(request.resource_spans(), "c1", [&](tarn::SpanRecord record) {
    jsons.push_back(record.json);
    return tarn::ok();
  }));
  ASSERT_EQ(jsons.size(), records->size());
  for (std::size_t i = 0; i < jsons.size(); ++i)
    EXPECT_EQ(jsons[i], (*records)[i].json) << i;
}

TEST(Walk, StopsAtTheFirstFailureOfTheBuildOrOfTheVisitor) {
  TracesRequest request = eight_spans();
  // The visitor's failure is the walk's failure; nothing after it is built.
  EXPECT_EQ(visited_span_ids(request, 3), (std::vector<std::string>{"01", "02", "03", "stop"}));
  // A span that cannot become a record ends the walk there; the records before it were handed
  // over (keeping them or not is the visitor's business).
  request.mutable_resource_spans(2)->mutable_scope_spans(0)->mutable_spans(0)->set_span_id("");
  EXPECT_EQ(visited_span_ids(request),
            (std::vector<std::string>{"01", "02", "03", "04", "invalid span id"}));
  // An invalid collector identity comes before any record.
  int visits = 0;
  const tarn::Result<void> walked =
      tarn::walk_spans(request.resource_spans(), "c.1", [&visits](tarn::SpanRecord) {
        ++visits;
        return tarn::ok();
      });
  ASSERT_FALSE(walked);
  EXPECT_EQ(walked.error().text(), "invalid collector identity");
  EXPECT_EQ(visits, 0);
}

TEST(Walk, LogRecordsInExportOrderAcrossResourceAndScopeGroups) {
  LogsRequest request;
  for (int r = 0; r < 2; ++r) {
    auto* resource = request.add_resource_logs();
    resource->add_scope_logs();
    for (int s = 0; s < 2; ++s) {
      auto* scope = resource->add_scope_logs();
      for (int i = 0; i < 2; ++i) {
        auto* log = scope->add_log_records();
        log->set_time_unix_nano(kTime);
        log->mutable_body()->set_int_value(r * 4 + s * 2 + i);
      }
    }
  }
  EXPECT_EQ(tarn::log_record_count(request.resource_logs()), 8u);
  const auto entries = tarn::normalize_logs(request.resource_logs(), "c1");
  ASSERT_TRUE(entries);
  std::vector<std::string> visited;
  ASSERT_TRUE(tarn::walk_logs(request.resource_logs(), "c1", [&visited](tarn::LogEntry entry) {
    visited.push_back(entry.json);
    return tarn::ok();
  }));
  ASSERT_EQ(visited.size(), 8u);
  for (std::size_t i = 0; i < visited.size(); ++i) {
    EXPECT_EQ(visited[i], (*entries)[i].json) << i;
    EXPECT_NE(visited[i].find(R"("body_text":")" + std::to_string(i) + '"'), std::string::npos)
        << visited[i];
  }
}

}  // namespace
