// Typed values, attributes, scope and resource objects, and the doubles in them.
#include <google/protobuf/stubs/logging.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "opentelemetry/proto/collector/metrics/v1/metrics_service.pb.h"
#include "tarn/record_conventions.hpp"

namespace {

namespace common = opentelemetry::proto::common::v1;
using opentelemetry::proto::resource::v1::Resource;

TEST(CanonicalJson, NonFiniteDoublesBecomeTexts) {
  EXPECT_EQ(tarn::normalize_double(std::nan("")), R"("NaN")");
  // A NaN with the sign bit set must give the same text as a plain one.
  EXPECT_EQ(tarn::normalize_double(-std::nan("")), R"("NaN")");
  EXPECT_EQ(tarn::normalize_double(HUGE_VAL), R"("+Infinity")");
  EXPECT_EQ(tarn::normalize_double(-HUGE_VAL), R"("-Infinity")");
  // A whole number keeps its fraction part, so a double does not look like an integer in the
  // stored text.
  EXPECT_EQ(tarn::normalize_double(2), "2.0");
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

// Appends without looking for an existing key, which is how the tests below build lists with
// repeated keys. The value is copied, so one value can be added to several lists.
void add(tarn::KeyValueList& list, const std::string& key, const common::AnyValue& value) {
  common::KeyValue* kv = list.Add();
  kv->set_key(key);
  *kv->mutable_value() = value;
}

// Covers each kind of value the converter writes, with the empty forms of array, map and bytes
// beside the filled ones, since those must keep their type and not turn into "empty".
TEST(TypedValue, EveryCase) {
  common::AnyValue array;
  *array.mutable_array_value()->add_values() = int_value(1);
  *array.mutable_array_value()->add_values() = string_value("x");
  // An element with no case set; it must appear as an empty value object and not be skipped.
  array.mutable_array_value()->add_values();
  common::AnyValue map;
  // "z" goes in before "a" while the expected text has "a" first, which shows that nested maps are
  // sorted too.
  add(*map.mutable_kvlist_value()->mutable_values(), "z", int_value(1));
  add(*map.mutable_kvlist_value()->mutable_values(), "a", string_value("b"));
  common::AnyValue empty_bytes;
  // Setting empty bytes still selects the bytes case, so the result has type "bytes" with an empty
  // text.
  empty_bytes.set_bytes_value("");
  common::AnyValue bytes;
  // The explicit length is needed because the first byte is zero: built from the literal alone,
  // the string would end there and be empty. The two bytes give "00ab".
  bytes.set_bytes_value(std::string("\x00\xab", 2));
  common::AnyValue boolean;
  boolean.set_bool_value(true);
  common::AnyValue nan;
  nan.set_double_value(std::nan(""));
  common::AnyValue one;
  one.set_double_value(1);
  common::AnyValue empty_array;
  // Calling the mutable accessor is what selects the array case; without it the value would have
  // no case and convert to "empty". The same holds for the map below.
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
    // Ends the test on a failure, so that the next line does not dereference a result without a
    // value.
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
  // Expected order by first byte: the empty key, Z (0x5A), v (0x76), z (0x7A), then 0xC3.
  // Comparing bytes as signed characters would wrongly put the last one near the front.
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

// The same 100 pairs go in once ascending and once descending. Only equality is checked, because
// byte order differs from number order here: "key10" sorts before "key2".
TEST(Attributes, OrderOfTheExportNeverShows) {
  tarn::KeyValueList forward;
  tarn::KeyValueList backward;
  for (int i = 0; i < 100; ++i) {
    add(forward, "key" + std::to_string(i), int_value(i));
    add(backward, "key" + std::to_string(99 - i), int_value(99 - i));
  }
  EXPECT_EQ(*tarn::normalize_attributes(forward), *tarn::normalize_attributes(backward));
}

// Short lists are sorted on the stack and long ones on the heap: both give the same object, and
// both refuse a repeated key wherever it stands.
TEST(Attributes, ListsOnEitherSideOfTheStackSortAlike) {
  // 31 and 32 members fit the stack array, while 33 and more take the heap branch; 32 and 33 pin
  // the boundary itself.
  for (int count : {31, 32, 33, 100, 5000}) {
    SCOPED_TRACE(count);
    tarn::KeyValueList forward;
    tarn::KeyValueList backward;
    std::string expected = "{";
    std::vector<std::string> keys;
    for (int i = 0; i < count; ++i)
      keys.push_back("k" + std::to_string(100000 + i));
    for (int i = 0; i < count; ++i) {
      add(forward, keys[i], int_value(i));
      // Descending keys make the insertion sort shift every earlier member each time, its longest
      // path.
      add(backward, keys[count - 1 - i], int_value(count - 1 - i));
      expected += (i > 0 ? "," : "") + ("\"" + keys[i] + "\":") + R"({"type":"integer","value":)" +
                  std::to_string(i) + "}";
    }
    expected += "}";
    EXPECT_EQ(*tarn::normalize_attributes(forward), expected);
    EXPECT_EQ(*tarn::normalize_attributes(backward), expected);

    // Repeats the first, middle and last key in turn. The extra member also moves the boundary: 31
    // becomes 32 and stays on the stack, 32 becomes 33 and goes to the heap.
    for (int at : {0, count / 2, count - 1}) {
      tarn::KeyValueList repeated = backward;
      add(repeated, keys[at], int_value(0));
      EXPECT_FALSE(tarn::normalize_attributes(repeated)) << at;
    }
  }
}

TEST(Attributes, RepeatedKeysFailAtAnyDepth) {
  // Builds a map whose two members are equal in key and value: a repeat is refused even when both
  // entries agree.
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
  // Two keys without values still count as a repeat, since the check looks at keys alone.
  without_values.Add()->set_key("a");
  without_values.Add()->set_key("a");
  tarn::KeyValueList nested_map;
  add(nested_map, "m", duplicated_map());
  tarn::KeyValueList nested_in_array;
  common::AnyValue array;
  *array.mutable_array_value()->add_values() = int_value(1);
  *array.mutable_array_value()->add_values() = duplicated_map();
  // The repeat sits in a map inside an array inside an attribute, so the failure must pass up
  // through each of these levels.
  add(nested_in_array, "a", array);
  tarn::KeyValueList many;
  // With the extra k17 the list has 51 members, so this repeat is found by the heap branch; the
  // short lists above use the stack branch.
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
  // Keys are compared byte for byte without case folding, so "a" and "A" are two different keys.
  add(letter_case, "a", int_value(1));
  add(letter_case, "A", int_value(1));
  EXPECT_TRUE(tarn::normalize_attributes(letter_case));
}

// A value nested as deep as the protobuf decoder lets through converts without trouble; one
// level more is refused by the decoder itself.
TEST(Attributes, NestingUpToTheDecoderLimit) {
  // Wraps a leaf `depth` times, in an array on even rounds and a map on odd ones, and returns the
  // encoded request. An array level adds two nested messages and a map level three, so a decoder
  // limit of 100 messages is met before depth 40, well inside the loop bound of 200.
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
  // The loop below runs into a parse that fails on purpose; this keeps protobuf's log output about
  // it quiet.
  google::protobuf::LogSilencer silence;
  int deepest = 0;
  for (int depth = 1; depth < 200; ++depth) {
    opentelemetry::proto::collector::metrics::v1::ExportMetricsServiceRequest parsed;
    // Stops at the first depth the decoder refuses, so `deepest` holds the last one that parsed.
    if (!parsed.ParseFromString(request_with_depth(depth)))
      break;
    deepest = depth;
  }
  // Guards against a vacuous pass: if parsing failed at a small depth for another reason, the
  // conversion below would prove little.
  ASSERT_GT(deepest, 30);
  opentelemetry::proto::collector::metrics::v1::ExportMetricsServiceRequest parsed;
  ASSERT_TRUE(parsed.ParseFromString(request_with_depth(deepest)));
  tarn::Result<std::string> json =
      tarn::normalize_resource(&parsed.resource_metrics(0).resource(), "");
  ASSERT_TRUE(json);
  // Finding the leaf shows that the recursion went all the way down.
  EXPECT_NE(json->find(R"({"type":"string","value":"leaf"})"), std::string::npos);
}

// Null objects still give every member, with empty or zero values, and the schema URL passed
// beside them is kept.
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
  // A reference with nothing set must still be written, with empty lists and texts, and not be
  // dropped.
  resource.add_entity_refs();
  EXPECT_EQ(*tarn::normalize_resource(&resource, "https://r"),
            R"({"attributes":{"service.name":{"type":"string","value":"api"}},)"
            R"("dropped_attributes_count":2,"entity_refs":[)"
            R"({"descriptionKeys":["d1","d2"],"idKeys":["service.name"],"schemaUrl":"https://e",)"
            R"("type":"service"},{"descriptionKeys":[],"idKeys":[],"schemaUrl":"","type":""}],)"
            R"("schema_url":"https://r"})");

  // Adds a second "service.name" to the resource that just converted, so the repeated key is the
  // one thing that can make it fail. The scope below gets the same treatment.
  add(*resource.mutable_attributes(), "service.name", string_value("api"));
  EXPECT_EQ(tarn::normalize_resource(&resource, "").error().text(), "duplicate OTLP attribute key");
  add(*scope.mutable_attributes(), "s", string_value("v"));
  EXPECT_EQ(tarn::normalize_scope(&scope, "").error().text(), "duplicate OTLP attribute key");
}

}  // namespace
