// Content hashes and record identifiers: lowercase hexadecimal SHA-256 digests of canonical JSON.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

namespace tarn {

// SHA-256 of `bytes` as 64 lowercase hexadecimal characters.
std::string content_hash(std::string_view bytes);

// SHA-256 of the concatenation of `parts`, without building it.
std::string content_hash(std::initializer_list<std::string_view> parts);

// Gives a record its content-derived identifier. `record_json` is the complete canonical JSON of
// the record with its record_id member holding the empty string; `record_id_at` is the offset of
// that string's closing quote. Returns the text with content_hash(record_json) in place.
std::string assign_record_id(std::string record_json, std::size_t record_id_at);
// The same identifier for a record written with 64 placeholder bytes at `record_id_at` (between
// the quotes of its record_id member): the hash covers the text without them, that is the
// record with an empty record_id, and the placeholder is overwritten. Saves moving the text.
std::string assign_reserved_record_id(std::string record_json, std::size_t record_id_at);

}  // namespace tarn
