// The canonical re-encoding of a parsed record: the record written again, member by member, with
// the collector's canonical JSON writer, following the layout of its kind. A value that does not
// fit the layout (a member missing or unknown, a text where a number belongs, a word outside its
// set) ends the encoding with a description of what and where.
#pragma once

#include <string>
#include <string_view>

#include "tarn/verify/json_reader.hpp"
#include "tarn/verify/object.hpp"

namespace tarn::verify::detail {

// Appends the canonical text of `record` as a record of `signal` to `out`. False when the
// record does not fit the layout; `layout_fault` then says what and where
// (e.g. "value.bucket_counts[]: expected an unsigned integer").
bool encode_record(const JsonReader& reader, const JsonValue& record, Signal signal,
                   std::string& out, std::string& layout_fault);

}  // namespace tarn::verify::detail
