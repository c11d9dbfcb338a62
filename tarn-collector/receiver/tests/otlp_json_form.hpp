// Writing OTLP/JSON as senders do, for tests and fuzz targets, independently of how the
// collector reads it: protobuf's JSON form turned into OTLP/JSON over a whole document.
#pragma once

#include <google/protobuf/message.h>
#include <google/protobuf/util/json_util.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

namespace tarn::testing {

// OTLP/JSON as senders write it: protobuf's JSON form (lowerCamelCase, 64-bit integers as text,
// enums as integers), with the identifiers turned from base64 into upper-case hexadecimal.
// Written here over a document, independently of the collector's one-pass reading.
inline std::string otlp_json(const google::protobuf::Message& message) {
  std::string text;
  google::protobuf::util::JsonPrintOptions options;
  options.always_print_enums_as_ints = true;
  if (!google::protobuf::util::MessageToJsonString(message, &text, options).ok())
    return {};
  nlohmann::json document = nlohmann::json::parse(text);
  const auto to_hex = [](nlohmann::json& object) {
    static const std::string kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (const char* key : {"traceId", "spanId", "parentSpanId"}) {
      if (!object.contains(key))
        continue;
      std::string bits, hex;
      for (char c : object[key].get<std::string>()) {
        if (c == '=')
          break;
        const auto v = kAlphabet.find(c);
        for (int b = 5; b >= 0; --b)
          bits += ((v >> b) & 1) ? '1' : '0';
      }
      for (std::size_t i = 0; i + 8 <= bits.size(); i += 8) {
        char digits[3];
        std::snprintf(digits, sizeof digits, "%02X", std::stoi(bits.substr(i, 8), nullptr, 2));
        hex += digits;
      }
      object[key] = hex;
    }
  };
  const auto each = [](nlohmann::json& parent, const char* key, const auto& visit) {
    if (parent.contains(key))
      for (nlohmann::json& element : parent[key])
        visit(element);
  };
  each(document, "resourceSpans", [&](auto& rs) {
    each(rs, "scopeSpans", [&](auto& ss) {
      each(ss, "spans", [&](auto& span) {
        to_hex(span);
        each(span, "links", to_hex);
      });
    });
  });
  each(document, "resourceLogs",
       [&](auto& rl) { each(rl, "scopeLogs", [&](auto& sl) { each(sl, "logRecords", to_hex); }); });
  each(document, "resourceMetrics", [&](auto& rm) {
    each(rm, "scopeMetrics", [&](auto& sm) {
      each(sm, "metrics", [&](auto& metric) {
        for (const char* kind : {"gauge", "sum", "histogram", "exponentialHistogram"}) {
          if (metric.contains(kind))
            each(metric[kind], "dataPoints",
                 [&](auto& point) { each(point, "exemplars", to_hex); });
        }
      });
    });
  });
  return document.dump();
}

}  // namespace tarn::testing
