// The collector's earlier OTLP/JSON reader, kept for the tests and fuzz targets only: the trace
// and span identifiers rewritten from hexadecimal to base64 in one pass of nlohmann's SAX reader,
// then protobuf's own JSON parser over the rewritten text. The reader the collector uses
// (parse_otlp_json) must give the message this gives for every body this takes.
#pragma once

#include <google/protobuf/message.h>
#include <google/protobuf/util/json_util.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "tarn/canonical_json.hpp"
#include "tarn/hex.hpp"
#include "tarn/otlp_body.hpp"
#include "tarn/signal.hpp"

namespace tarn::testing {
namespace reference_json {

using receiver::kMaxJsonDepth;

// Where identifiers are: the objects of an export are nodes, reached from the one above through
// a field (its lowerCamelCase and its protocol name), directly or as the elements of an array.
enum Node : std::uint8_t {
  kNone,  // anything else; nothing below it is rewritten
  kTracesRoot,
  kLogsRoot,
  kMetricsRoot,
  kResourceSpans,
  kScopeSpans,
  kSpan,
  kLink,
  kResourceLogs,
  kScopeLogs,
  kLogRecord,
  kResourceMetrics,
  kScopeMetrics,
  kMetric,
  kMetricData,  // gauge, sum, histogram, exponentialHistogram, summary
  kDataPoint,
  kExemplar,
};

struct Step {
  Node from;
  std::string_view camel;
  std::string_view snake;
  Node to;
};

inline constexpr std::array kSteps = {
    Step{kTracesRoot, "resourceSpans", "resource_spans", kResourceSpans},
    Step{kResourceSpans, "scopeSpans", "scope_spans", kScopeSpans},
    Step{kScopeSpans, "spans", "spans", kSpan},
    Step{kSpan, "links", "links", kLink},
    Step{kLogsRoot, "resourceLogs", "resource_logs", kResourceLogs},
    Step{kResourceLogs, "scopeLogs", "scope_logs", kScopeLogs},
    Step{kScopeLogs, "logRecords", "log_records", kLogRecord},
    Step{kMetricsRoot, "resourceMetrics", "resource_metrics", kResourceMetrics},
    Step{kResourceMetrics, "scopeMetrics", "scope_metrics", kScopeMetrics},
    Step{kScopeMetrics, "metrics", "metrics", kMetric},
    Step{kMetric, "gauge", "gauge", kMetricData},
    Step{kMetric, "sum", "sum", kMetricData},
    Step{kMetric, "histogram", "histogram", kMetricData},
    Step{kMetric, "exponentialHistogram", "exponential_histogram", kMetricData},
    Step{kMetric, "summary", "summary", kMetricData},
    Step{kMetricData, "dataPoints", "data_points", kDataPoint},
    Step{kDataPoint, "exemplars", "exemplars", kExemplar},
};

struct IdField {
  Node node;
  std::string_view camel;
  std::string_view snake;
  std::size_t bytes;
};

inline constexpr std::array kIdFields = {
    IdField{kSpan, "traceId", "trace_id", 16},
    IdField{kSpan, "spanId", "span_id", 8},
    IdField{kSpan, "parentSpanId", "parent_span_id", 8},
    IdField{kLink, "traceId", "trace_id", 16},
    IdField{kLink, "spanId", "span_id", 8},
    IdField{kLogRecord, "traceId", "trace_id", 16},
    IdField{kLogRecord, "spanId", "span_id", 8},
    IdField{kExemplar, "traceId", "trace_id", 16},
    IdField{kExemplar, "spanId", "span_id", 8},
};

inline Node step(Node from, std::string_view key) {
  for (const Step& s : kSteps) {
    if (s.from == from && (key == s.camel || key == s.snake))
      return s.to;
  }
  return kNone;
}

// Bytes of the identifier `key` of a `node` object, or 0 when it is no identifier.
inline std::size_t id_bytes(Node node, std::string_view key) {
  for (const IdField& f : kIdFields) {
    if (f.node == node && (key == f.camel || key == f.snake))
      return f.bytes;
  }
  return 0;
}

// Appends the base64 form (with padding) of the identifier written as `hex`, in quotes; false
// when `hex` is neither empty nor 2 x `bytes` hexadecimal digits.
inline bool append_id_as_base64(std::string& out, std::string_view hex, std::size_t bytes) {
  if (!hex.empty() && hex.size() != 2 * bytes)
    return false;
  std::array<unsigned char, 16> raw{};
  for (std::size_t i = 0; i < hex.size() / 2; ++i) {
    const int high = hex_digit_value(hex[2 * i]);
    const int low = hex_digit_value(hex[2 * i + 1]);
    if (high < 0 || low < 0)
      return false;
    raw[i] = static_cast<unsigned char>(high * 16 + low);
  }
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::size_t count = hex.size() / 2;
  out += '"';
  for (std::size_t i = 0; i < count; i += 3) {
    const unsigned chunk = (unsigned{raw[i]} << 16) |
                           (i + 1 < count ? unsigned{raw[i + 1]} << 8 : 0u) |
                           (i + 2 < count ? unsigned{raw[i + 2]} : 0u);
    out += kAlphabet[(chunk >> 18) & 63];
    out += kAlphabet[(chunk >> 12) & 63];
    out += i + 1 < count ? kAlphabet[(chunk >> 6) & 63] : '=';
    out += i + 2 < count ? kAlphabet[chunk & 63] : '=';
  }
  out += '"';
  return true;
}

// The SAX handler: writes the document again as it is read, with the identifiers rewritten.
class IdRewriter {
 public:
  IdRewriter(Node root, std::string& out) : root_(root), out_(out) {}

  bool null() { return value("null"); }
  bool boolean(bool v) { return value(v ? "true" : "false"); }
  bool number_integer(std::int64_t v) { return number(v); }
  bool number_unsigned(std::uint64_t v) { return number(v); }
  bool number_float(double /*value*/, const std::string& text) { return value(text); }
  bool string(std::string& text) {
    before_value();
    if (id_bytes_ != 0)
      return append_id_as_base64(out_, text, id_bytes_);
    json::append_string(out_, text);
    return true;
  }
  bool binary(nlohmann::json::binary_t& /*bytes*/) { return false; }  // not in JSON text
  bool start_object(std::size_t /*elements*/) { return open('{'); }
  bool end_object() { return close('}'); }
  bool start_array(std::size_t /*elements*/) { return open('['); }
  bool end_array() { return close(']'); }
  bool key(std::string& name) {
    Frame& frame = frames_.back();
    if (frame.members++ > 0)
      out_ += ',';
    json::append_string(out_, name);
    out_ += ':';
    next_ = step(frame.node, name);
    id_bytes_ = id_bytes(frame.node, name);
    after_key_ = true;
    return true;
  }
  bool parse_error(std::size_t /*position*/, const std::string& /*token*/,
                   const nlohmann::detail::exception& /*error*/) {
    return false;
  }

 private:
  struct Frame {
    Node node;  // an object's node; an array's element node
    bool array;
    std::size_t members = 0;
  };

  // The separator before a value, and the node the value takes.
  Node before_value() {
    Node node = kNone;
    if (frames_.empty()) {
      node = root_;
    } else if (frames_.back().array) {
      if (frames_.back().members++ > 0)
        out_ += ',';
      node = frames_.back().node;
      id_bytes_ = 0;  // an array of identifiers is not an identifier
    } else {
      node = after_key_ ? next_ : kNone;
    }
    after_key_ = false;
    return node;
  }
  bool value(std::string_view text) {
    before_value();
    out_ += text;
    return true;
  }
  template <class Integer>
  bool number(Integer v) {
    before_value();
    char digits[24];
    const auto [end, error] = std::to_chars(digits, digits + sizeof digits, v);
    out_.append(digits, end);
    return error == std::errc();
  }
  bool open(char bracket) {
    const bool in_array = !frames_.empty() && frames_.back().array;
    const Node node = before_value();
    if (frames_.size() >= kMaxJsonDepth)
      return false;
    // The elements of an array take the node its field leads to; an array in an array leads
    // nowhere.
    const Node own = bracket == '[' && in_array ? kNone : node;
    frames_.push_back(Frame{own, bracket == '['});
    id_bytes_ = 0;
    out_ += bracket;
    return true;
  }
  bool close(char bracket) {
    frames_.pop_back();
    out_ += bracket;
    return true;
  }

  Node root_;
  std::string& out_;
  std::vector<Frame> frames_;
  Node next_ = kNone;         // the node of the value after the last key
  std::size_t id_bytes_ = 0;  // the identifier bytes of the value after the last key
  bool after_key_ = false;
};

}  // namespace reference_json

// The JSON text protobuf's parser reads for an OTLP/JSON body: the same document with every
// identifier rewritten as base64; false when the body is refused.
inline bool rewrite_otlp_json_ids(Signal signal, std::string_view body, std::string& out) {
  using namespace reference_json;
  out.clear();
  out.reserve(body.size() + body.size() / 8);
  const Node root = signal == Signal::traces ? kTracesRoot
                    : signal == Signal::logs ? kLogsRoot
                                             : kMetricsRoot;
  IdRewriter rewriter(root, out);
  try {
    return nlohmann::json::sax_parse(body, &rewriter, nlohmann::json::input_format_t::json,
                                     /*strict=*/true, /*ignore_comments=*/false);
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

// The earlier reader: the rewrite, then protobuf's JSON parser (unknown fields ignored).
inline bool reference_parse_otlp_json(Signal signal, std::string_view body,
                                      google::protobuf::Message& message) {
  std::string rewritten;
  if (!rewrite_otlp_json_ids(signal, body, rewritten))
    return false;
  google::protobuf::util::JsonParseOptions options;
  options.ignore_unknown_fields = true;
  return google::protobuf::util::JsonStringToMessage(rewritten, &message, options).ok();
}

}  // namespace tarn::testing
