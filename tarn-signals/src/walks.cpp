// The one walk over a traces or logs export, resource group by resource group, scope group by
// scope group, record by record, in export order; and what is built on it.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "record_builders.hpp"
#include "tarn/record_conventions.hpp"
#include "tarn/signals.hpp"

namespace tarn {

namespace {

namespace trace = opentelemetry::proto::trace::v1;
namespace logs = opentelemetry::proto::logs::v1;

// A `Walk` describes one signal:
//   Walk::Record                                   the stored record kind
//   Walk::scope_groups(resource_group)             the scope groups of one resource group
//   Walk::items(scope_group)                       the OTLP records of one scope group
//   Walk::build(item, collector_id, resource_json, scope_json) -> Result<Walk::Record>
struct SpanWalk {
  using Record = SpanRecord;
  static const auto& scope_groups(const trace::ResourceSpans& group) { return group.scope_spans(); }
  static const auto& items(const trace::ScopeSpans& group) { return group.spans(); }
  static constexpr auto build = &detail::span_record;
};

struct LogWalk {
  using Record = LogEntry;
  static const auto& scope_groups(const logs::ResourceLogs& group) { return group.scope_logs(); }
  static const auto& items(const logs::ScopeLogs& group) { return group.log_records(); }
  static constexpr auto build = &detail::log_entry;
};

// Checks the collector identity, then builds each resource object, each scope object and each
// record in turn and hands the record to `visit`. Every record gets its own copy of the resource
// and scope text. The first failure, of a build or of `visit`, ends the walk; nothing built is
// kept here, so what stays in memory is what `visit` keeps.
template <class Walk, class ResourceGroups, class Visit>
Result<void> walk_records(const ResourceGroups& resource_groups, std::string_view collector_id,
                          const Visit& visit) {
  if (Result<void> valid = validate_collector_id(collector_id); !valid)
    return valid;
  for (const auto& resource_group : resource_groups) {
    Result<std::string> resource =
        normalize_resource(resource_group.has_resource() ? &resource_group.resource() : nullptr,
                           resource_group.schema_url());
    if (!resource)
      return unexpected(std::move(resource).error());
    for (const auto& scope_group : Walk::scope_groups(resource_group)) {
      Result<std::string> scope = normalize_scope(
          scope_group.has_scope() ? &scope_group.scope() : nullptr, scope_group.schema_url());
      if (!scope)
        return unexpected(std::move(scope).error());
      for (const auto& item : Walk::items(scope_group)) {
        Result<typename Walk::Record> record = Walk::build(item, collector_id, *resource, *scope);
        if (!record)
          return unexpected(std::move(record).error());
        if (Result<void> visited = visit(std::move(*record)); !visited)
          return visited;
      }
    }
  }
  return ok();
}

// How many records the export holds, without building any.
template <class Walk, class ResourceGroups>
std::uint64_t count_records(const ResourceGroups& resource_groups) {
  std::uint64_t count = 0;
  for (const auto& resource_group : resource_groups)
    for (const auto& scope_group : Walk::scope_groups(resource_group))
      count += static_cast<std::uint64_t>(Walk::items(scope_group).size());
  return count;
}

// Every record of the export in order, or the first failure and none.
template <class Walk, class ResourceGroups>
Result<std::vector<typename Walk::Record>> collect_records(const ResourceGroups& resource_groups,
                                                           std::string_view collector_id) {
  using Record = typename Walk::Record;
  std::vector<Record> records;
  records.reserve(count_records<Walk>(resource_groups));
  Result<void> walked =
      walk_records<Walk>(resource_groups, collector_id, [&records](Record record) -> Result<void> {
        records.push_back(std::move(record));
        return ok();
      });
  if (!walked)
    return unexpected(std::move(walked).error());
  return records;
}

}  // namespace

Result<void> walk_spans(const ResourceSpansList& resource_spans, std::string_view collector_id,
                        const SpanVisitor& visit) {
  return walk_records<SpanWalk>(resource_spans, collector_id, visit);
}

Result<void> walk_logs(const ResourceLogsList& resource_logs, std::string_view collector_id,
                       const LogVisitor& visit) {
  return walk_records<LogWalk>(resource_logs, collector_id, visit);
}

std::uint64_t span_count(const ResourceSpansList& resource_spans) {
  return count_records<SpanWalk>(resource_spans);
}

std::uint64_t log_record_count(const ResourceLogsList& resource_logs) {
  return count_records<LogWalk>(resource_logs);
}

Result<std::vector<SpanRecord>> normalize_spans(const ResourceSpansList& resource_spans,
                                                std::string_view collector_id) {
  return collect_records<SpanWalk>(resource_spans, collector_id);
}

Result<std::vector<LogEntry>> normalize_logs(const ResourceLogsList& resource_logs,
                                             std::string_view collector_id) {
  return collect_records<LogWalk>(resource_logs, collector_id);
}

}  // namespace tarn
