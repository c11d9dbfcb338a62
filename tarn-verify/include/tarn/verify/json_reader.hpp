// A small, strict, bounded JSON reader for stored records.
//
// It accepts exactly the JSON grammar (RFC 8259) over well-formed UTF-8: no comments, no trailing
// commas, no leading zeros, no literals but null, true and false, no control characters inside
// strings, no unpaired surrogate escapes. Blanks between tokens are JSON and are accepted; that
// stored records have none is the canonical-form check's business, not the reader's.
//
// Bounds: a text of at most `max_bytes`, nesting of at most `max_depth` arrays and objects, and
// numbers that fit what the collector writes: an integer without fraction or exponent must fit a
// signed or unsigned 64-bit integer, any other number must be a finite double.
//
// The values of one parse live in one flat vector in document order; an array's or object's
// children follow it, each value knows the index after its subtree. One reader is reused for
// many documents: parse() replaces the previous document and keeps the storage.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tarn/error.hpp"

namespace tarn::verify {

enum class JsonKind : std::uint8_t { Null, False, True, Number, String, Array, Object };

struct JsonValue {
  JsonKind kind = JsonKind::Null;
  // Number: written as an integer (no fraction, no exponent); `integer` or `unsigned_integer`
  // holds it. Otherwise `real` holds the number.
  bool is_integer = false;
  // An integer below zero (held in `integer`); integers from zero up are in `unsigned_integer`.
  bool negative = false;
  // Whether the string value or the member key had escapes: its text is then in the reader's
  // own storage instead of the document.
  bool text_unescaped = false;
  bool key_unescaped = false;
  // The value's bytes in the document: [begin, end).
  std::uint32_t begin = 0;
  std::uint32_t end = 0;
  // Index of the first value after this one's subtree.
  std::uint32_t after = 0;
  // Arrays and objects: number of elements or members.
  std::uint32_t size = 0;
  // The member key of a value inside an object, and the text of a string value: offsets into
  // the document, or into the reader's storage when unescaped.
  std::uint32_t key_offset = 0;
  std::uint32_t key_length = 0;
  std::uint32_t text_offset = 0;
  std::uint32_t text_length = 0;
  std::int64_t integer = 0;
  std::uint64_t unsigned_integer = 0;
  double real = 0;
};

struct JsonLimits {
  std::size_t max_bytes = 1 << 20;
  std::size_t max_depth = 256;
};

class JsonReader {
 public:
  explicit JsonReader(JsonLimits limits = {}) : limits_(limits) {}

  // Reads one JSON text (a value with optional blanks around it). `text` must stay alive and
  // unchanged while values of this parse are used. The error's text says what is wrong and at
  // which byte, e.g. "unexpected end of text at byte 120".
  Result<void> parse(std::string_view text);

  // The document's top value; only after a successful parse.
  const JsonValue& root() const { return values_.front(); }

  // Member key of a value inside an object.
  std::string_view key(const JsonValue& value) const;
  // The unescaped text of a string value.
  std::string_view text(const JsonValue& value) const;
  // The value's own bytes in the document.
  std::string_view raw(const JsonValue& value) const {
    return document_.substr(value.begin, value.end - value.begin);
  }
  std::string_view document() const { return document_; }

  // The first member of `object` with this key, or null (also when `object` is no object).
  const JsonValue* find(const JsonValue& object, std::string_view key) const;

  // Iteration over the elements of an array or the members of an object.
  class Iterator {
   public:
    Iterator(const JsonValue* values, std::uint32_t index) : values_(values), index_(index) {}
    const JsonValue& operator*() const { return values_[index_]; }
    const JsonValue* operator->() const { return &values_[index_]; }
    Iterator& operator++() {
      index_ = values_[index_].after;
      return *this;
    }
    bool operator==(const Iterator& other) const { return index_ == other.index_; }

   private:
    const JsonValue* values_;
    std::uint32_t index_;
  };
  struct Children {
    Iterator first;
    Iterator last;
    Iterator begin() const { return first; }
    Iterator end() const { return last; }
  };
  Children children(const JsonValue& container) const;

 private:
  JsonLimits limits_;
  std::string_view document_;
  std::vector<JsonValue> values_;
  std::string unescaped_;
};

}  // namespace tarn::verify
