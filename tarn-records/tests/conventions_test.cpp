// Canonical JSON text, typed values, attributes, scope and resource objects, hashes, collector
// identities, date paths and object keys.
#include <google/protobuf/stubs/logging.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include "opentelemetry/proto/collector/metrics/v1/metrics_service.pb.h"
#include "tarn/record_conventions.hpp"

namespace {

namespace common = opentelemetry::proto::common::v1;
using opentelemetry::proto::resource::v1::Resource;

std::string double_text(double value) {
  std::string out;
  tarn::json::append_double(out, value);
  EXPECT_EQ(out.size(), tarn::json::double_length(value)) << out;
  return out;
}

TEST(CanonicalJson, DoubleText) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {100, "100.0"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {1e21, "1e+21"},
      {1e-6, "1e-6"},
      {1e-5, "0.00001"},
      {0.000123, "0.000123"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {1.2345678901234567e15, "1234567890123456.8"},
      {1.2345e16, "1.2345e+16"},
      {5e-324, "5e-324"},
      {1.5e300, "1.5e+300"},
      {1e-7, "1e-7"},
      {1.25e-7, "1.25e-7"},
      {0.5, "0.5"},
      {12.5, "12.5"},
      {250, "250.0"},
      {1, "1.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {-1e-300, "-1e-300"},
      {1700000000123.0, "1700000000123.0"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {0.30000000000000004, "0.30000000000000004"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(double_text(c.value), c.text) << c.text;
}

TEST(CanonicalJson, NonFiniteDoublesBecomeTexts) {
  EXPECT_EQ(tarn::normalize_double(std::nan("")), R"("NaN")");
  EXPECT_EQ(tarn::normalize_double(-std::nan("")), R"("NaN")");
  EXPECT_EQ(tarn::normalize_double(HUGE_VAL), R"("+Infinity")");
  EXPECT_EQ(tarn::normalize_double(-HUGE_VAL), R"("-Infinity")");
  EXPECT_EQ(tarn::normalize_double(2), "2.0");
}

TEST(CanonicalJson, StringEscapes) {
  const struct {
    std::string text;
    std::string json;
  } cases[] = {
      {"plain", R"("plain")"},
      {"a\tb\"c\xc3\xa9", "\"a\\tb\\\"c\xc3\xa9\""},
      {std::string("\x1f", 1), R"("\u001f")"},
      {std::string("\0", 1), R"("\u0000")"},
      {"\b\f\n\r", R"("\b\f\n\r")"},
      {"back\\slash", R"("back\\slash")"},
      {"/ and \x7f", "\"/ and \x7f\""},
      {"\x01\x0b", R"("\u0001\u000b")"},
      {"", R"("")"},
  };
  for (const auto& c : cases) {
    std::string out;
    tarn::json::append_string(out, c.text);
    EXPECT_EQ(out, c.json);
    EXPECT_EQ(tarn::json::string_length(c.text), out.size());
  }
}

// Every byte value at every position of texts longer than one eight-byte word, against a plain
// byte-by-byte escaper.
TEST(CanonicalJson, StringEscapesAtEveryPosition) {
  auto reference = [](const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (c < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", c);
            out += escape;
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
    }
    return out + "\"";
  };
  for (int byte = 0; byte < 256; ++byte) {
    for (std::size_t at = 0; at < 19; ++at) {
      std::string text = "abcdefghijklmnopqr\xc3";
      text[at] = static_cast<char>(byte);
      std::string out;
      tarn::json::append_string(out, text);
      ASSERT_EQ(out, reference(text)) << byte << " at " << at;
      ASSERT_EQ(tarn::json::string_length(text), out.size());
    }
  }
}

TEST(CanonicalJson, Integers) {
  std::string out;
  tarn::json::append_int(out, std::numeric_limits<std::int64_t>::min());
  out.push_back(',');
  tarn::json::append_uint(out, std::numeric_limits<std::uint64_t>::max());
  out.push_back(',');
  tarn::json::append_int(out, 0);
  out.push_back(',');
  tarn::json::append_decimal_text(out, 1700000000123456789ULL);
  EXPECT_EQ(out, R"(-9223372036854775808,18446744073709551615,0,"1700000000123456789")");
}

common::AnyValue string_value(const std::string& text) {
  common::AnyValue value;
  value.set_string_value(text);
  return value;
}

common::AnyValue int_value(std::int64_t n) {
  common::AnyValue value;
  value.set_int_value(n);
  return value;
}

void add(tarn::KeyValueList& list, const std::string& key, const common::AnyValue& value) {
  common::KeyValue* kv = list.Add();
  kv->set_key(key);
  *kv->mutable_value() = value;
}

TEST(TypedValue, EveryCase) {
  common::AnyValue array;
  *array.mutable_array_value()->add_values() = int_value(1);
  *array.mutable_array_value()->add_values() = string_value("x");
  array.mutable_array_value()->add_values();
  common::AnyValue map;
  add(*map.mutable_kvlist_value()->mutable_values(), "z", int_value(1));
  add(*map.mutable_kvlist_value()->mutable_values(), "a", string_value("b"));
  common::AnyValue empty_bytes;
  empty_bytes.set_bytes_value("");
  common::AnyValue bytes;
  bytes.set_bytes_value(std::string("\x00\xab", 2));
  common::AnyValue boolean;
  boolean.set_bool_value(true);
  common::AnyValue nan;
  nan.set_double_value(std::nan(""));
  common::AnyValue one;
  one.set_double_value(1);
  common::AnyValue empty_array;
  empty_array.mutable_array_value();
  common::AnyValue empty_map;
  empty_map.mutable_kvlist_value();

  const struct {
    common::AnyValue value;
    const char* json;
  } cases[] = {
      {string_value("hi"), R"({"type":"string","value":"hi"})"},
      {boolean, R"({"type":"boolean","value":true})"},
      {int_value(1), R"({"type":"integer","value":1})"},
      {int_value(-7), R"({"type":"integer","value":-7})"},
      {one, R"({"type":"double","value":1.0})"},
      {nan, R"({"type":"double","value":"NaN"})"},
      {array,
       R"({"type":"array","value":[{"type":"integer","value":1},{"type":"string","value":"x"},)"
       R"({"type":"empty","value":null}]})"},
      {empty_array, R"({"type":"array","value":[]})"},
      {map,
       R"({"type":"map","value":{"a":{"type":"string","value":"b"},"z":{"type":"integer","value":1}}})"},
      {empty_map, R"({"type":"map","value":{}})"},
      {empty_bytes, R"({"encoding":"hex","type":"bytes","value":""})"},
      {bytes, R"({"encoding":"hex","type":"bytes","value":"00ab"})"},
      {common::AnyValue(), R"({"type":"empty","value":null})"},
  };
  for (const auto& c : cases) {
    tarn::Result<std::string> json = tarn::normalize_value(c.value);
    ASSERT_TRUE(json);
    EXPECT_EQ(*json, c.json);
  }
}

TEST(Attributes, WrittenInBytewiseKeyOrder) {
  tarn::KeyValueList list;
  add(list, "b", int_value(1));
  add(list, "a", int_value(2));
  EXPECT_EQ(*tarn::normalize_attributes(list),
            R"({"a":{"type":"integer","value":2},"b":{"type":"integer","value":1}})");

  tarn::KeyValueList mixed;
  add(mixed, "\xc3\xa9", int_value(1));  // é sorts after every ASCII key
  add(mixed, "z", int_value(2));
  add(mixed, "Z", int_value(3));
  add(mixed, "", int_value(4));
  mixed.Add()->set_key("v");  // no value
  EXPECT_EQ(*tarn::normalize_attributes(mixed),
            R"({"":{"type":"integer","value":4},"Z":{"type":"integer","value":3},)"
            R"("v":{"type":"empty","value":null},"z":{"type":"integer","value":2},)"
            "\"\xc3\xa9\":{\"type\":\"integer\",\"value\":1}}");
  EXPECT_EQ(*tarn::normalize_attributes(tarn::KeyValueList()), "{}");
}

TEST(Attributes, OrderOfTheExportNeverShows) {
  tarn::KeyValueList forward;
  tarn::KeyValueList backward;
  for (int i = 0; i < 100; ++i) {
    add(forward, "key" + std::to_string(i), int_value(i));
    add(backward, "key" + std::to_string(99 - i), int_value(99 - i));
  }
  EXPECT_EQ(*tarn::normalize_attributes(forward), *tarn::normalize_attributes(backward));
}

TEST(Attributes, RepeatedKeysFailAtAnyDepth) {
  auto duplicated_map = [] {
    common::AnyValue map;
    add(*map.mutable_kvlist_value()->mutable_values(), "k", int_value(1));
    add(*map.mutable_kvlist_value()->mutable_values(), "k", int_value(1));
    return map;
  };
  tarn::KeyValueList same_value;
  add(same_value, "a", int_value(1));
  add(same_value, "a", int_value(1));
  tarn::KeyValueList without_values;
  without_values.Add()->set_key("a");
  without_values.Add()->set_key("a");
  tarn::KeyValueList nested_map;
  add(nested_map, "m", duplicated_map());
  tarn::KeyValueList nested_in_array;
  common::AnyValue array;
  *array.mutable_array_value()->add_values() = int_value(1);
  *array.mutable_array_value()->add_values() = duplicated_map();
  add(nested_in_array, "a", array);
  tarn::KeyValueList many;
  for (int i = 0; i < 50; ++i)
    add(many, "k" + std::to_string(i), int_value(i));
  add(many, "k17", int_value(0));

  for (const tarn::KeyValueList* list :
       {&same_value, &without_values, &nested_map, &nested_in_array, &many}) {
    tarn::Result<std::string> json = tarn::normalize_attributes(*list);
    ASSERT_FALSE(json);
    EXPECT_EQ(json.error().text(), "duplicate OTLP attribute key");
  }
  EXPECT_FALSE(tarn::normalize_value(duplicated_map()));

  tarn::KeyValueList letter_case;
  add(letter_case, "a", int_value(1));
  add(letter_case, "A", int_value(1));
  EXPECT_TRUE(tarn::normalize_attributes(letter_case));
}

// A value nested as deep as the protobuf decoder lets through converts without trouble; one
// level more is refused by the decoder itself.
TEST(Attributes, NestingUpToTheDecoderLimit) {
  auto request_with_depth = [](int depth) {
    common::AnyValue value = string_value("leaf");
    for (int i = 0; i < depth; ++i) {
      common::AnyValue outer;
      if (i % 2 == 0) {
        *outer.mutable_array_value()->add_values() = value;
      } else {
        add(*outer.mutable_kvlist_value()->mutable_values(), "k", value);
      }
      value = outer;
    }
    opentelemetry::proto::collector::metrics::v1::ExportMetricsServiceRequest request;
    add(*request.add_resource_metrics()->mutable_resource()->mutable_attributes(), "deep", value);
    return request.SerializeAsString();
  };
  google::protobuf::LogSilencer silence;
  int deepest = 0;
  for (int depth = 1; depth < 200; ++depth) {
    opentelemetry::proto::collector::metrics::v1::ExportMetricsServiceRequest parsed;
    if (!parsed.ParseFromString(request_with_depth(depth)))
      break;
    deepest = depth;
  }
  ASSERT_GT(deepest, 30);
  opentelemetry::proto::collector::metrics::v1::ExportMetricsServiceRequest parsed;
  ASSERT_TRUE(parsed.ParseFromString(request_with_depth(deepest)));
  tarn::Result<std::string> json =
      tarn::normalize_resource(&parsed.resource_metrics(0).resource(), "");
  ASSERT_TRUE(json);
  EXPECT_NE(json->find(R"({"type":"string","value":"leaf"})"), std::string::npos);
}

TEST(ScopeAndResource, AbsentObjects) {
  EXPECT_EQ(*tarn::normalize_scope(nullptr, "https://s"),
            R"({"attributes":{},"dropped_attributes_count":0,"name":"","schema_url":"https://s",)"
            R"("version":""})");
  EXPECT_EQ(*tarn::normalize_resource(nullptr, "u"),
            R"({"attributes":{},"dropped_attributes_count":0,"entity_refs":[],"schema_url":"u"})");
}

TEST(ScopeAndResource, FullObjects) {
  common::InstrumentationScope scope;
  scope.set_name("lib");
  scope.set_version("1.2");
  scope.set_dropped_attributes_count(3);
  add(*scope.mutable_attributes(), "s", string_value("v"));
  EXPECT_EQ(*tarn::normalize_scope(&scope, ""),
            R"({"attributes":{"s":{"type":"string","value":"v"}},"dropped_attributes_count":3,)"
            R"("name":"lib","schema_url":"","version":"1.2"})");

  Resource resource;
  add(*resource.mutable_attributes(), "service.name", string_value("api"));
  resource.set_dropped_attributes_count(2);
  common::EntityRef* ref = resource.add_entity_refs();
  ref->set_type("service");
  ref->set_schema_url("https://e");
  ref->add_id_keys("service.name");
  ref->add_description_keys("d1");
  ref->add_description_keys("d2");
  resource.add_entity_refs();
  EXPECT_EQ(*tarn::normalize_resource(&resource, "https://r"),
            R"({"attributes":{"service.name":{"type":"string","value":"api"}},)"
            R"("dropped_attributes_count":2,"entity_refs":[)"
            R"({"descriptionKeys":["d1","d2"],"idKeys":["service.name"],"schemaUrl":"https://e",)"
            R"("type":"service"},{"descriptionKeys":[],"idKeys":[],"schemaUrl":"","type":""}],)"
            R"("schema_url":"https://r"})");

  add(*resource.mutable_attributes(), "service.name", string_value("api"));
  EXPECT_EQ(tarn::normalize_resource(&resource, "").error().text(), "duplicate OTLP attribute key");
  add(*scope.mutable_attributes(), "s", string_value("v"));
  EXPECT_EQ(tarn::normalize_scope(&scope, "").error().text(), "duplicate OTLP attribute key");
}

TEST(Identifiers, HexAndContentHash) {
  EXPECT_EQ(tarn::hex_text(""), "");
  EXPECT_EQ(tarn::hex_text(std::string("\x00\xab\x10\xff", 4)), "00ab10ff");
  EXPECT_EQ(tarn::content_hash(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(tarn::content_hash("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Identifiers, RecordIdIsTheHashOfTheRecordWithAnEmptyId) {
  const std::string empty_id = R"({"schema_version":2,"signal":"log","record_id":"","x":1})";
  const std::size_t at = empty_id.find(R"("",)") + 1;
  const std::string record = tarn::assign_record_id(empty_id, at);
  EXPECT_EQ(record, R"({"schema_version":2,"signal":"log","record_id":")" +
                        tarn::content_hash(empty_id) + R"(","x":1})");
  EXPECT_EQ(tarn::assign_record_id(empty_id, at), record);
}

TEST(Identifiers, CollectorIdentity) {
  const struct {
    std::string id;
    bool valid;
  } cases[] = {
      {std::string(128, 'a'), true},
      {std::string(129, 'a'), false},
      {"", false},
      {"node.1", false},
      {"Node_1-x9", true},
      {"a b", false},
      {"\xc3\xa9", false},
      {"-", true},
      {"a/b", false},
  };
  for (const auto& c : cases) {
    tarn::Result<void> result = tarn::validate_collector_id(c.id);
    EXPECT_EQ(result.has_value(), c.valid) << c.id;
    if (!result)
      EXPECT_EQ(result.error().text(), "invalid collector identity");
  }
}

TEST(DatePath, ProlepticGregorianDates) {
  const struct {
    std::int64_t days;
    const char* path;
  } cases[] = {
      {0, "1970/01/01"},        {-1, "1969/12/31"},      {19782, "2024/02/29"},
      {19783, "2024/03/01"},    {11016, "2000/02/29"},   {2932896, "9999/12/31"},
      {2932897, "10000/01/01"}, {-719162, "0001/01/01"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tarn::date_path(c.days), c.path) << c.days;
  EXPECT_EQ(tarn::date_path_of_ms(1700000000123ULL), "2023/11/14");
  EXPECT_EQ(tarn::date_path_of_ms(1709596800000ULL), "2024/03/05");
  EXPECT_EQ(tarn::date_path_of_ms(1709596799999ULL), "2024/03/04");
  EXPECT_EQ(tarn::date_path_of_ms(std::numeric_limits<std::uint64_t>::max() / 1000000),
            "2554/07/21");
}

TEST(ObjectKey, PrefixDateCollectorAndParts) {
  EXPECT_EQ(tarn::record_object_key("trace/v2", 1709596800000ULL, "c1", {"0a0b", "c0d0"}),
            "trace/v2/2024/03/05/c1/0a0b/c0d0.json");
  EXPECT_EQ(tarn::record_object_key("logs/v2", 1709596799999ULL, "node-1", {"ff00"}),
            "logs/v2/2024/03/04/node-1/ff00.json");
  EXPECT_EQ(tarn::record_object_key("metrics/v3", 0, "c1", {"00"}),
            "metrics/v3/1970/01/01/c1/00.json");
}

}  // namespace
