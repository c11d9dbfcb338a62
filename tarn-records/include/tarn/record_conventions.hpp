// The text form and building blocks shared by every stored record: canonical JSON, typed value,
// attribute, scope and resource objects, hexadecimal text, content hashes, record identifiers,
// record kinds, the collector identity rule, object keys and the stored object. This header
// declares the values and attributes, which need the OTLP messages, and includes the rest from
// tarn-json and tarn-error (canonical_json.hpp, content_hash.hpp, record_kind.hpp,
// object_key.hpp, stored_object.hpp, hex.hpp), so one include serves every record kind.
//
// Normalized objects are handed around as their canonical JSON text: an attribute object is
// rendered once, in key order, and copied into every record that holds it.
//
// Every operation is pure. Failures carry one of the fixed texts below and nothing else.
#pragma once

#include <string>
#include <string_view>

#include <google/protobuf/repeated_ptr_field.h>

#include "opentelemetry/proto/common/v1/common.pb.h"
#include "opentelemetry/proto/resource/v1/resource.pb.h"
#include "tarn/canonical_json.hpp"
#include "tarn/content_hash.hpp"
#include "tarn/error.hpp"
#include "tarn/hex.hpp"
#include "tarn/object_key.hpp"
#include "tarn/record_kind.hpp"
#include "tarn/stored_object.hpp"

namespace tarn {

using KeyValueList = google::protobuf::RepeatedPtrField<opentelemetry::proto::common::v1::KeyValue>;

// ---------------------------------------------------------------------------------------------
// Values and attributes.

// The JSON text of a double in a stored record: the number, or the JSON string "NaN",
// "+Infinity" or "-Infinity".
std::string normalize_double(double value);
void append_normalized_double(std::string& out, double value);

// The typed value object of one AnyValue, e.g. {"type":"boolean","value":true}.
// Failure: "duplicate OTLP attribute key" from a nested map at any depth.
Result<std::string> normalize_value(const opentelemetry::proto::common::v1::AnyValue& value);

// The attribute object of a KeyValue list: keys in bytewise order, each the typed value object
// of its value ({"type":"empty","value":null} when absent).
// Failure: "duplicate OTLP attribute key" for a key given twice in one list at any depth.
Result<std::string> normalize_attributes(const KeyValueList& attributes);

// The same objects appended to `out`; on failure `out` holds an unfinished text that the caller
// discards.
Result<void> append_value(std::string& out,
                          const opentelemetry::proto::common::v1::AnyValue& value);
Result<void> append_attributes(std::string& out, const KeyValueList& attributes);

// The scope object of an instrumentation scope (null when absent) and the schema URL of the
// scope container. Failure: the attribute failure.
Result<std::string> normalize_scope(
    const opentelemetry::proto::common::v1::InstrumentationScope* scope,
    std::string_view schema_url);

// The resource object of a resource (null when absent) and the schema URL of the resource
// container, with its entity references. Failure: the attribute failure.
Result<std::string> normalize_resource(const opentelemetry::proto::resource::v1::Resource* resource,
                                       std::string_view schema_url);

}  // namespace tarn
