// Typed values, attributes, scope and resource objects.
#include <algorithm>
#include <array>
#include <cmath>
#include <string_view>
#include <utility>
#include <vector>

#include "tarn/record_conventions.hpp"

namespace tarn {

namespace common = opentelemetry::proto::common::v1;

namespace {

// Serves both an attribute without a value and an AnyValue with no case set, so the two give the
// same text.
void append_empty_value(std::string& out) {
  out += R"({"type":"empty","value":null})";
}

// Declared ahead because write_attributes and write_value call each other. Both append to `out`
// and return false for one reason, a repeated key; a false result from any depth is passed
// straight up, leaving the text unfinished.
bool write_value(std::string& out, const common::AnyValue& value);

// The attribute object of one list: the members sorted by key (bytewise), a repeated key refused
// before any value is converted. Lists of up to 32 attributes are sorted on the stack.
bool write_attributes(std::string& out, const KeyValueList& attributes) {
  if (attributes.empty()) {
    out += "{}";
    return true;
  }
  using Member = std::pair<std::string_view, const common::AnyValue*>;
  // Members hold views of the keys and pointers to the values, so sorting moves small pairs and
  // copies no key or value. They stay valid as long as the list is not changed.
  std::array<Member, 32> on_stack;
  std::vector<Member> on_heap;
  const auto count = static_cast<std::size_t>(attributes.size());
  const auto member_of = [&](std::size_t i) {
    const common::KeyValue& attribute = attributes[static_cast<int>(i)];
    // The null pointer keeps "no value given" until the writing loop, which turns it into the
    // empty value object.
    return Member{attribute.key(), attribute.has_value() ? &attribute.value() : nullptr};
  };
  // Points at whichever storage holds the sorted members, so that one writing loop serves both
  // branches.
  Member* members = on_stack.data();
  if (count <= on_stack.size()) {
    for (std::size_t i = 0; i < count; ++i) {
      const Member member = member_of(i);
      // Insertion sort: the lists are short, and mostly come sorted or nearly so.
      std::size_t at = i;
      // Keys compare as unsigned bytes. With a, c already placed and b arriving, c moves to slot
      // 2, a is not greater than b, and b lands in slot 1. The comparison is strict, so the shift
      // stops right behind an equal key.
      while (at > 0 && member.first < members[at - 1].first) {
        members[at] = members[at - 1];
        --at;
      }
      // The members before `at` are already sorted and distinct, so an equal key can stand only
      // directly before the slot found.
      if (at > 0 && members[at - 1].first == member.first)
        return false;  // a repeated key
      members[at] = member;
    }
  } else {
    // A long list (a sender may send hundreds of thousands) is sorted in n log n.
    on_heap.reserve(count);
    for (std::size_t i = 0; i < count; ++i)
      on_heap.push_back(member_of(i));
    const auto by_key = [](const Member& a, const Member& b) { return a.first < b.first; };
    // The sort is not stable, which does not matter: two members with equal keys are refused
    // below, so their relative order cannot reach the output.
    std::sort(on_heap.begin(), on_heap.end(), by_key);
    const auto same_key = [](const Member& a, const Member& b) { return a.first == b.first; };
    // After sorting, equal keys are neighbours, so a single pass finds any repeat.
    if (std::adjacent_find(on_heap.begin(), on_heap.end(), same_key) != on_heap.end())
      return false;  // a repeated key
    // Taken after the last push_back; growing the vector later would leave this pointer dangling.
    members = on_heap.data();
  }
  out.push_back('{');
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0)
      out.push_back(',');
    json::append_string(out, members[i].first);
    out.push_back(':');
    // Keys of this list are known to be distinct by now, but a nested map can still fail here,
    // after part of the object has been written.
    if (members[i].second == nullptr)
      append_empty_value(out);
    else if (!write_value(out, *members[i].second))
      return false;
  }
  out.push_back('}');
  return true;
}

// Nested arrays and maps recurse; the protobuf decoder's nesting limit (100 messages) bounds
// the depth of anything decoded, so the stack stays small.
bool write_value(std::string& out, const common::AnyValue& value) {
  // Each named case writes its object without the closing brace, which the shared push_back after
  // the switch adds. The default case writes a complete object and therefore returns early.
  switch (value.value_case()) {
    case common::AnyValue::kStringValue:
      out += R"({"type":"string","value":)";
      json::append_string(out, value.string_value());
      break;
    case common::AnyValue::kBoolValue:
      out += R"({"type":"boolean","value":)";
      json::append_bool(out, value.bool_value());
      break;
    case common::AnyValue::kIntValue:
      out += R"({"type":"integer","value":)";
      json::append_int(out, value.int_value());
      break;
    case common::AnyValue::kDoubleValue:
      out += R"({"type":"double","value":)";
      append_normalized_double(out, value.double_value());
      break;
    case common::AnyValue::kArrayValue: {
      out += R"({"type":"array","value":[)";
      bool first = true;
      for (const common::AnyValue& element : value.array_value().values()) {
        if (!first)
          out.push_back(',');
        first = false;
        // Elements keep the order of the export; only map keys are sorted. An empty array gives
        // "value":[].
        if (!write_value(out, element))
          return false;
      }
      out.push_back(']');
      break;
    }
    case common::AnyValue::kKvlistValue:
      out += R"({"type":"map","value":)";
      // A map's value is a full attribute object, so sorting and the refusal of repeated keys
      // apply again at each level.
      if (!write_attributes(out, value.kvlist_value().values()))
        return false;
      break;
    case common::AnyValue::kBytesValue:
      // "encoding" comes first because members stand in bytewise order. In every typed value
      // object "value" is the last member, and the log body rendering relies on that when it cuts
      // the value out.
      out += R"({"encoding":"hex","type":"bytes","value":")";
      append_hex(out, value.bytes_value());
      out.push_back('"');
      break;
    // Reached when no case is set, and for any case this switch does not name.
    default:
      append_empty_value(out);
      return true;
  }
  out.push_back('}');
  return true;
}

// Writes the texts in their given order, repeats included; an empty list gives [].
void append_string_list(std::string& out,
                        const google::protobuf::RepeatedPtrField<std::string>& texts) {
  out.push_back('[');
  bool first = true;
  for (const std::string& text : texts) {
    if (!first)
      out.push_back(',');
    first = false;
    json::append_string(out, text);
  }
  out.push_back(']');
}

// The internal writers report a plain bool; the public functions turn false into this one error.
Error duplicate_key() {
  return Error("duplicate OTLP attribute key");
}

}  // namespace

void append_normalized_double(std::string& out, double value) {
  // NaN must be tested first: its comparisons with HUGE_VAL are false, so it would otherwise reach
  // append_double as if it were a number. The sign of a NaN is dropped.
  if (std::isnan(value))
    out += R"("NaN")";
  else if (value >= HUGE_VAL)
    out += R"("+Infinity")";
  else if (value <= -HUGE_VAL)
    out += R"("-Infinity")";
  else
    json::append_double(out, value);
}

std::string normalize_double(double value) {
  std::string out;
  append_normalized_double(out, value);
  return out;
}

// Adds at the end of `out` and leaves earlier text in place, so a caller can build a whole record
// in one buffer.
Result<void> append_value(std::string& out, const common::AnyValue& value) {
  if (!write_value(out, value))
    return unexpected(duplicate_key());
  return ok();
}

Result<void> append_attributes(std::string& out, const KeyValueList& attributes) {
  if (!write_attributes(out, attributes))
    return unexpected(duplicate_key());
  return ok();
}

Result<std::string> normalize_value(const common::AnyValue& value) {
  std::string out;
  if (!write_value(out, value))
    return unexpected(duplicate_key());
  return out;
}

Result<std::string> normalize_attributes(const KeyValueList& attributes) {
  std::string out;
  if (!write_attributes(out, attributes))
    return unexpected(duplicate_key());
  return out;
}

Result<std::string> normalize_scope(const common::InstrumentationScope* scope,
                                    std::string_view schema_url) {
  // An absent scope takes the same path as a default one, so both give identical text for the same
  // schema URL. The shared instance is only read.
  static const common::InstrumentationScope kAbsent;
  const common::InstrumentationScope& source = scope != nullptr ? *scope : kAbsent;
  std::string out = R"({"attributes":)";
  if (!write_attributes(out, source.attributes()))
    return unexpected(duplicate_key());
  // The member names are written by hand in bytewise order: attributes, dropped_attributes_count,
  // name, schema_url, version. A new member belongs at its sorted place, or the text is no longer
  // in key order.
  out += R"(,"dropped_attributes_count":)";
  json::append_uint(out, source.dropped_attributes_count());
  out += R"(,"name":)";
  json::append_string(out, source.name());
  out += R"(,"schema_url":)";
  json::append_string(out, schema_url);
  out += R"(,"version":)";
  json::append_string(out, source.version());
  out.push_back('}');
  return out;
}

Result<std::string> normalize_resource(const opentelemetry::proto::resource::v1::Resource* resource,
                                       std::string_view schema_url) {
  // As in normalize_scope, a null resource reads as one with no attributes, a zero count and no
  // entity references.
  static const opentelemetry::proto::resource::v1::Resource kAbsent;
  const auto& source = resource != nullptr ? *resource : kAbsent;
  std::string out = R"({"attributes":)";
  if (!write_attributes(out, source.attributes()))
    return unexpected(duplicate_key());
  out += R"(,"dropped_attributes_count":)";
  json::append_uint(out, source.dropped_attributes_count());
  out += R"(,"entity_refs":[)";
  bool first = true;
  // References are written in export order, not sorted, so the same references in another order
  // give a different text.
  for (const common::EntityRef& ref : source.entity_refs()) {
    if (!first)
      out.push_back(',');
    first = false;
    // Inside a reference the member names are in camel case, unlike the surrounding object, and
    // again stand in bytewise order.
    out += R"({"descriptionKeys":)";
    append_string_list(out, ref.description_keys());
    out += R"(,"idKeys":)";
    append_string_list(out, ref.id_keys());
    out += R"(,"schemaUrl":)";
    json::append_string(out, ref.schema_url());
    out += R"(,"type":)";
    json::append_string(out, ref.type());
    out.push_back('}');
  }
  out += R"(],"schema_url":)";
  json::append_string(out, schema_url);
  out.push_back('}');
  return out;
}

}  // namespace tarn
