// Typed values, attributes, scope and resource objects.
#include <array>
#include <cmath>
#include <map>
#include <memory_resource>

#include "tarn/record_conventions.hpp"

namespace tarn {

namespace common = opentelemetry::proto::common::v1;

namespace {

// Turns OTLP values, attribute lists, scopes and resources into JSON text by appending to one
// string as the message tree is walked. Two mutually recursive writers do the work: the list
// writer sorts keys and hands values to the value writer, which comes back to it for nested maps.
// They report failure as a bare false, which the public functions turn into the duplicate-key
// error. Object members are written by hand in bytewise name order, so a new member has to be put
// at its sorted place.
void append_empty_value(std::string& out) {
  out += R"({"type":"empty","value":null})";
}

bool write_value(std::string& out, const common::AnyValue& value);

// The attribute object of one list. The duplicate test looks the key up in the ordered map under
// construction before the value is converted. Small lists keep their map nodes on the stack.
bool write_attributes(std::string& out, const KeyValueList& attributes) {
  // An empty list skips setting up the buffer and map below.
  if (attributes.empty()) {
    out += "{}";
    return true;
  }
  // Declared before the arena, which is declared before the map, so destruction runs in the
  // reverse order and the nodes never outlive their memory. Nodes that no longer fit in the 1024
  // bytes come from the default heap resource. A nested map has its own buffer in its own stack
  // frame.
  std::array<std::byte, 1024> node_space;
  std::pmr::monotonic_buffer_resource arena(node_space.data(), node_space.size());
  // Holds views of the keys and pointers to the values, not copies, so the list must stay
  // unchanged until the loop below is done. Comparing string_view keys treats bytes as unsigned,
  // which puts non-ASCII keys after ASCII ones.
  std::pmr::map<std::string_view, const common::AnyValue*> sorted(&arena);
  for (const common::KeyValue& attribute : attributes) {
    // A missing value is kept as a null pointer, so its key still takes part in the duplicate
    // test.
    auto [where, inserted] =
        sorted.try_emplace(attribute.key(), attribute.has_value() ? &attribute.value() : nullptr);
    if (!inserted)
      return false;
  }
  // Nothing is written until the whole list has passed the duplicate test; a duplicate in a nested
  // map, however, is found after part of the text is already in out.
  out.push_back('{');
  bool first = true;
  for (const auto& [key, value] : sorted) {
    if (!first)
      out.push_back(',');
    first = false;
    json::append_string(out, key);
    out.push_back(':');
    if (value == nullptr)
      append_empty_value(out);
    else if (!write_value(out, *value))
      return false;
  }
  out.push_back('}');
  return true;
}

// Nested arrays and maps recurse; the protobuf decoder's nesting limit (100 messages) bounds
// the depth of anything decoded, so the stack stays small.
bool write_value(std::string& out, const common::AnyValue& value) {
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
        if (!write_value(out, element))
          return false;
      }
      // Closes the array alone; the brace of the typed object comes from the shared line after the
      // switch.
      out.push_back(']');
      break;
    }
    case common::AnyValue::kKvlistValue:
      out += R"({"type":"map","value":)";
      if (!write_attributes(out, value.kvlist_value().values()))
        return false;
      break;
    case common::AnyValue::kBytesValue:
      // The opening quote is part of this literal and the closing one is added below, as
      // hexadecimal digits need no JSON escaping. Bytes 00 ab give "00ab".
      out += R"({"encoding":"hex","type":"bytes","value":")";
      append_hex(out, value.bytes_value());
      out.push_back('"');
      break;
    default:
      // Returns early because this text already has its closing brace; a break would add a second
      // one.
      append_empty_value(out);
      return true;
  }
  out.push_back('}');
  return true;
}

// Keeps the order and any repeats of the given list, unlike attribute keys, which are sorted and
// must be unique.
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

Error duplicate_key() {
  return Error("duplicate OTLP attribute key");
}

}  // namespace

// JSON has no literal for NaN or the infinities, so these become quoted texts. NaN needs its own
// test because both comparisons are false for it and it would fall through to the number branch.
void append_normalized_double(std::string& out, double value) {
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

Result<void> append_value(std::string& out, const common::AnyValue& value) {
  // False from the writers has a single meaning, a repeated key; another kind of failure would
  // need a richer return type.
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
  // The text is built in a local string, so a failure discards the unfinished part and the caller
  // sees just the error.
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
  // A default message stands in for a null scope, so an absent scope and an empty one give the
  // same text for the same schema URL.
  static const common::InstrumentationScope kAbsent;
  const common::InstrumentationScope& source = scope != nullptr ? *scope : kAbsent;
  std::string out = R"({"attributes":)";
  if (!write_attributes(out, source.attributes()))
    return unexpected(duplicate_key());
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
  static const opentelemetry::proto::resource::v1::Resource kAbsent;
  const auto& source = resource != nullptr ? *resource : kAbsent;
  std::string out = R"({"attributes":)";
  if (!write_attributes(out, source.attributes()))
    return unexpected(duplicate_key());
  out += R"(,"dropped_attributes_count":)";
  json::append_uint(out, source.dropped_attributes_count());
  out += R"(,"entity_refs":[)";
  bool first = true;
  // References are written in message order and with camelCase member names, unlike the snake_case
  // names of the enclosing object.
  for (const common::EntityRef& ref : source.entity_refs()) {
    if (!first)
      out.push_back(',');
    first = false;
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
