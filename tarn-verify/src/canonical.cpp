// The layouts of the three stored record kinds and of the objects inside them, written with the
// collector's canonical JSON writer.
#include "canonical.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "tarn/canonical_json.hpp"
#include "tarn/object_key.hpp"
#include "tarn/record_kind.hpp"

namespace tarn::verify::detail {
namespace {

// The limits handed to unsigned_of and signed_of. JSON numbers are read as 64-bit values whatever
// the member, so a 32-bit member such as flags needs its own limit to be refused when too large.
constexpr std::uint64_t kMaxU32 = 0xffffffffu;
constexpr std::uint64_t kMaxU64 = ~std::uint64_t{0};
constexpr std::int64_t kMinI32 = -2147483648LL;
constexpr std::int64_t kMaxI32 = 2147483647LL;
constexpr std::int64_t kMinI64 = INT64_MIN;
constexpr std::int64_t kMaxI64 = INT64_MAX;

using Words = std::initializer_list<std::string_view>;

// A Words is only a view of an array. This one lives as long as the program, so writers may hold
// it; a braced list given to words_of lives only until the end of the full expression.
constexpr Words kNonFinite = {"NaN", "+Infinity", "-Infinity"};

// Checks the layout of a parsed record and writes it in canonical form in a single pass. Each
// writer either appends the text of its value to out_ and returns true, or records the fault
// through fail() and returns false, which every caller passes straight up. Values in an unusual
// but valid form are normalized instead of refused, so the difference shows when the output is
// compared with the original bytes. After a failure out_ holds a partial text and path_ is not
// unwound, so an Encoder serves one record.
class Encoder {
 public:
  Encoder(const JsonReader& reader, std::string& out, std::string& fault)
      : reader_(reader), out_(out), fault_(fault) {}

  bool record(const JsonValue& v, Signal signal) {
    switch (signal) {
      case Signal::metrics:
        return metric_point(v);
      case Signal::traces:
        return span(v);
      case Signal::logs:
        return log_record(v);
    }
    // Reached only for a Signal value outside the three cases. The switch has no default, so a
    // compiler can warn when a new signal is not handled.
    return fail("unknown record kind");
  }

 private:
  // ---- Objects with fixed members -------------------------------------------------------------

  // Writes an object's members in the order they are asked for, looking each up by name, and
  // finally checks that the object has no other member. After the first failure the calls do
  // nothing and close() returns false, so a layout reads as one call per member.
  class Members {
   public:
    // Keeps a reference to `object`, which must outlive this table. The brace is written only for
    // an object; for any other value ok_ turns false and the layout calls that follow do nothing.
    Members(Encoder& e, const JsonValue& object)
        : e_(e), object_(object), next_(e.reader_.children(object).begin()) {
      if (object.kind != JsonKind::Object) {
        ok_ = e_.fail("expected an object");
        return;
      }
      e_.out_.push_back('{');
    }

    // Runs `write` on the member called `name` and appends the pair. The name is kept as a view in
    // path_ and names_, so it must outlive the call; the layouts pass literals.
    template <class Write>
    Members& operator()(std::string_view name, Write&& write) {
      if (!ok_)
        return *this;
      // Members come in the asked order in canonical text: try the next one before searching.
      const JsonValue* member = nullptr;
      // next_ moves only on a hit. With layout a, b, c and input b, a, c: a is found by search, b
      // is a hit and moves next_ to a, and c is found by search. The output is a, b, c, so the
      // wrong order shows in the byte comparison and is no layout fault.
      const auto end = e_.reader_.children(object_).end();
      if (next_ != end && e_.reader_.key(*next_) == name) {
        member = &*next_;
        ++next_;
      } else {
        member = e_.reader_.find(object_, name);
        if (member == nullptr) {
          // The name goes into the message because path_ still ends at the enclosing object, e.g.
          // "resource: missing member "schema_url"".
          ok_ = e_.fail("missing member \"" + std::string(name) + "\"");
          return *this;
        }
      }
      if (count_ > 0)
        e_.out_.push_back(',');
      json::append_string(e_.out_, name);
      e_.out_.push_back(':');
      // Pushed before the writer runs, so that a fault inside the value is reported under this
      // member's name.
      e_.path_.push_back(name);
      ok_ = write(*member);
      if (ok_)
        e_.path_.pop_back();
      // The names serve only the message in close(). The longest layout, the span, has 24 members
      // and fits the 32 slots; a longer one would still be counted correctly, but its last names
      // would be reported as unexpected.
      if (count_ < names_.size())
        names_[count_] = name;
      ++count_;
      return *this;
    }

    // Must end every layout: it writes the closing brace, and it is the only place where surplus
    // members are noticed. Its result also carries any earlier failure.
    bool close() {
      if (!ok_)
        return false;
      // Each name asked for was found and the names of a layout are distinct, so equal counts
      // leave no room for another member. Five members against four asked means one is unknown or
      // repeated.
      if (object_.size != count_) {
        // A member beyond the layout, or one given twice.
        const auto known = names_.begin() + std::min<std::size_t>(count_, names_.size());
        // Looks for a key the layout did not ask for. If every key is known, the surplus can only
        // be a repetition.
        for (const JsonValue& member : e_.reader_.children(object_)) {
          const std::string_view key = e_.reader_.key(member);
          if (std::find(names_.begin(), known, key) == known)
            return e_.fail("unexpected member \"" + std::string(key) + "\"");
        }
        return e_.fail("a member given twice");
      }
      e_.out_.push_back('}');
      return true;
    }

   private:
    Encoder& e_;
    const JsonValue& object_;
    // The member expected next when the input is in layout order; it spares a search by name for
    // each member.
    JsonReader::Iterator next_;
    bool ok_ = true;
    // Members written so far. It decides whether a comma is due and is compared with the object's
    // size at the end.
    std::size_t count_ = 0;
    std::array<std::string_view, 32> names_{};
  };

  // ---- Failures -------------------------------------------------------------------------------

  bool fail(std::string what) {
    // Joins the path with dots, except before "[]": the path events, [], name gives
    // "events[].name: expected a text". A fault of the record itself has no prefix. An earlier
    // message is replaced.
    fault_.clear();
    for (std::size_t i = 0; i < path_.size(); ++i) {
      if (i > 0 && path_[i] != "[]")
        fault_.push_back('.');
      fault_ += path_[i];
    }
    if (!fault_.empty())
      fault_ += ": ";
    fault_ += what;
    return false;
  }

  // ---- Scalars --------------------------------------------------------------------------------

  bool text(const JsonValue& v) {
    if (v.kind != JsonKind::String)
      return fail("expected a text");
    // The text is escaped anew by the canonical writer, so an input that escaped it differently is
    // not refused here but comes out with different bytes.
    json::append_string(out_, reader_.text(v));
    return true;
  }

  // Accepts only one of the given words, compared exactly and with case.
  bool word(const JsonValue& v, Words words) {
    if (v.kind != JsonKind::String)
      return fail("expected a text");
    const std::string_view t = reader_.text(v);
    if (std::find(words.begin(), words.end(), t) == words.end())
      return fail("unexpected word \"" + std::string(t) + "\"");
    json::append_string(out_, t);
    return true;
  }

  bool collector(const JsonValue& v) {
    if (!text(v))
      return false;
    // The text has already been appended at this point; that does no harm, since the output of a
    // failed record is not used.
    if (!validate_collector_id(reader_.text(v)))
      return fail("not a valid collector identity");
    return true;
  }

  // Lowercase hexadecimal text of bytes: `digits` of them (any even number when 0), or "" when
  // `empty_allowed`; all zeros refused when `nonzero`.
  bool hex(const JsonValue& v, std::size_t digits, bool empty_allowed, bool nonzero) {
    if (v.kind != JsonKind::String)
      return fail("expected hexadecimal text");
    const std::string_view t = reader_.text(v);
    // The empty text is settled before the length and zero tests, so a member of 32 digits can
    // also allow "", as a log record's trace_id does.
    if (t.empty()) {
      if (!empty_allowed)
        return fail("empty identifier");
    } else {
      // With digits 0 only whole bytes are required: "0aff" passes and "abc" does not. Otherwise
      // the length must match exactly.
      if (digits != 0 ? t.size() != digits : t.size() % 2 != 0)
        return fail("hexadecimal text of the wrong length");
      // Stays true only while every digit is '0'; it matters only where `nonzero` is asked for, as
      // in a span's own identifiers.
      bool all_zero = true;
      for (char c : t) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
          return fail("not lowercase hexadecimal text");
        all_zero = all_zero && c == '0';
      }
      if (nonzero && all_zero)
        return fail("an all-zero identifier");
    }
    json::append_string(out_, t);
    return true;
  }

  // This and the similar functions below bind the parameters of a check and return a writer taking
  // just the value, the form that Members, list and nullable call. The writers hold `this`, so
  // they must not outlive the encoder.
  auto hex_of(std::size_t digits, bool empty_allowed, bool nonzero) {
    return [this, digits, empty_allowed, nonzero](const JsonValue& v) {
      return hex(v, digits, empty_allowed, nonzero);
    };
  }

  // The decimal text of an instant in nanoseconds, e.g. "1700000000123456789".
  bool decimal_text(const JsonValue& v) {
    if (v.kind != JsonKind::String)
      return fail("expected decimal text");
    const std::string_view t = reader_.text(v);
    if (t.empty())
      return fail("expected decimal text");
    // The text is turned into a number and written again from it. Leading zeros are lost on the
    // way, so "007" comes out as 7 and differs from the original.
    std::uint64_t value = 0;
    for (char c : t) {
      if (c < '0' || c > '9')
        return fail("expected decimal text");
      const auto digit = static_cast<std::uint64_t>(c - '0');
      // Tests before multiplying, as unsigned overflow would wrap silently. For
      // 18446744073709551615 the last step has value 1844674407370955161 and digit 5, and (max -
      // 5) / 10 is that same value, so it passes; with digit 6 the quotient is one less and the
      // text is refused.
      if (value > (kMaxU64 - digit) / 10)
        return fail("decimal text beyond 64 bits");
      value = value * 10 + digit;
    }
    json::append_decimal_text(out_, value);
    return true;
  }

  bool unsigned_integer(const JsonValue& v, std::uint64_t max) {
    if (v.kind != JsonKind::Number)
      return fail("expected an unsigned integer");
    std::uint64_t value = 0;
    if (v.is_integer) {
      // A zero with a minus sign gets through and is written as plain 0, so the sign is left to
      // the byte comparison.
      if (v.negative && v.integer != 0)
        return fail("expected an unsigned integer");
      value = v.negative ? 0 : v.unsigned_integer;
    } else {
      // An integral value written as a double ("1.0"): its canonical text differs.
      if (v.real < 0 || v.real >= 18446744073709551616.0 || std::trunc(v.real) != v.real)
        return fail("expected an unsigned integer");
      // The range test has to come first, because converting a double outside the target range is
      // undefined. The bound is 2^64 itself with >=, since the largest 64-bit integer has no exact
      // double.
      value = static_cast<std::uint64_t>(v.real);
    }
    if (value > max)
      return fail("integer out of range");
    json::append_uint(out_, value);
    return true;
  }

  auto unsigned_of(std::uint64_t max) {
    return [this, max](const JsonValue& v) { return unsigned_integer(v, max); };
  }

  bool signed_integer(const JsonValue& v, std::int64_t min, std::int64_t max) {
    if (v.kind != JsonKind::Number)
      return fail("expected an integer");
    std::int64_t value = 0;
    if (v.is_integer) {
      // v.integer cannot hold a positive value above the signed maximum, so 9223372036854775808 is
      // refused before that field is read.
      if (!v.negative && v.unsigned_integer > static_cast<std::uint64_t>(kMaxI64))
        return fail("integer out of range");
      value = v.integer;
    } else {
      // The bounds are uneven because -2^63 fits a signed 64-bit integer and 2^63 does not. Both
      // are exact doubles, so the comparison is exact too, and it must precede the conversion.
      if (v.real < -9223372036854775808.0 || v.real >= 9223372036854775808.0 ||
          std::trunc(v.real) != v.real)
        return fail("expected an integer");
      value = static_cast<std::int64_t>(v.real);
    }
    if (value < min || value > max)
      return fail("integer out of range");
    json::append_int(out_, value);
    return true;
  }

  auto signed_of(std::int64_t min, std::int64_t max) {
    return [this, min, max](const JsonValue& v) { return signed_integer(v, min, max); };
  }

  bool boolean(const JsonValue& v) {
    if (v.kind == JsonKind::True)
      out_ += "true";
    else if (v.kind == JsonKind::False)
      out_ += "false";
    else
      return fail("expected true or false");
    return true;
  }

  bool null(const JsonValue& v) {
    if (v.kind != JsonKind::Null)
      return fail("expected null");
    out_ += "null";
    return true;
  }

  // A finite double. An integer written where a double belongs ("1" for "1.0") comes out in the
  // double's form and so fails the comparison with the original.
  bool real(const JsonValue& v) {
    if (v.kind != JsonKind::Number)
      return fail("expected a number");
    // Negative integers are taken from the signed field and others from the unsigned one, so that
    // values above the signed maximum keep their size.
    const double value = !v.is_integer ? v.real
                         : v.negative  ? static_cast<double>(v.integer)
                                       : static_cast<double>(v.unsigned_integer);
    json::append_double(out_, value);
    return true;
  }

  // A double of a stored record: a number, or "NaN", "+Infinity", "-Infinity".
  bool normalized(const JsonValue& v) {
    // A quoted value must be one of the three words: "Infinity" without a sign or a quoted "1.5"
    // is refused.
    if (v.kind == JsonKind::String)
      return word(v, kNonFinite);
    return real(v);
  }

  // Null stands for an absent value, but the member itself must still be present: Members refuses
  // an object that leaves it out.
  template <class Write>
  bool nullable(const JsonValue& v, Write&& write) {
    if (v.kind == JsonKind::Null) {
      out_ += "null";
      return true;
    }
    return write(v);
  }

  template <class Write>
  auto nullable_of(Write write) {
    return [this, write](const JsonValue& v) { return nullable(v, write); };
  }

  // An empty list is accepted and written as "[]". Elements keep their order, and one "[]" stands
  // in the path for all of them, so a fault does not tell the index.
  template <class Write>
  bool list(const JsonValue& v, Write&& write) {
    if (v.kind != JsonKind::Array)
      return fail("expected a list");
    out_.push_back('[');
    bool first = true;
    path_.push_back("[]");
    for (const JsonValue& element : reader_.children(v)) {
      if (!first)
        out_.push_back(',');
      first = false;
      if (!write(element))
        return false;
    }
    path_.pop_back();
    out_.push_back(']');
    return true;
  }

  template <class Write>
  auto list_of(Write write) {
    return [this, write](const JsonValue& v) { return list(v, write); };
  }

  // The writer copies the view and not the words, so with a braced list it must be called within
  // the same full expression, as the m(...) calls do. Kept in a variable for later, it would read
  // a dead array.
  auto words_of(Words words) {
    return [this, words](const JsonValue& v) { return word(v, words); };
  }

  // Member writers by name, for the Members table.
  auto as_text() {
    return [this](const JsonValue& v) { return text(v); };
  }
  auto as_decimal_text() {
    return [this](const JsonValue& v) { return decimal_text(v); };
  }
  auto as_boolean() {
    return [this](const JsonValue& v) { return boolean(v); };
  }
  auto as_normalized() {
    return [this](const JsonValue& v) { return normalized(v); };
  }
  auto as_attributes() {
    return [this](const JsonValue& v) { return attributes(v); };
  }
  auto as_resource() {
    return [this](const JsonValue& v) { return resource(v); };
  }
  auto as_scope() {
    return [this](const JsonValue& v) { return scope(v); };
  }
  auto as_collector() {
    return [this](const JsonValue& v) { return collector(v); };
  }
  // For a record's signal this is a true check. In the typed layouts `expected` is the type just
  // read from the same object, and the call serves mainly to write the member in its place.
  auto fixed(std::string_view expected) {
    return [this, expected](const JsonValue& v) { return word(v, {expected}); };
  }

  // ---- Values, attributes, resource and scope -------------------------------------------------

  // An attribute object: a map from any key to a typed value object, written in key order.
  bool attributes(const JsonValue& v) {
    if (v.kind != JsonKind::Object)
      return fail("expected an attribute object");
    // Keys must rise strictly, so a repeated key also clears the flag and is caught on the sorting
    // path. Canonical text, the usual case, is written without building a list.
    bool ascending = true;
    std::string_view previous;
    bool first = true;
    for (const JsonValue& member : reader_.children(v)) {
      const std::string_view key = reader_.key(member);
      if (!first && !(previous < key)) {
        ascending = false;
        break;
      }
      previous = key;
      first = false;
    }
    if (ascending)
      return attribute_members(reader_.children(v));
    // Keys out of order are no layout fault: for c, a the members are written as a, c, and the
    // text then differs from the original. Pointers are sorted so that the values stay where they
    // are.
    std::vector<const JsonValue*> sorted;
    sorted.reserve(v.size);
    for (const JsonValue& member : reader_.children(v))
      sorted.push_back(&member);
    std::stable_sort(sorted.begin(), sorted.end(), [this](const JsonValue* a, const JsonValue* b) {
      return reader_.key(*a) < reader_.key(*b);
    });
    // After sorting, equal keys are neighbours, so one pass over adjacent pairs finds every
    // repetition.
    for (std::size_t i = 1; i < sorted.size(); ++i) {
      if (reader_.key(*sorted[i - 1]) == reader_.key(*sorted[i]))
        return fail("attribute key \"" + std::string(reader_.key(*sorted[i])) + "\" given twice");
    }
    return attribute_members(sorted);
  }

  // Takes either the reader's own range of values or the sorted list of pointers; the as_value
  // overloads make both look the same. The keys must already be distinct and in order.
  template <class Range>
  bool attribute_members(const Range& members) {
    out_.push_back('{');
    bool first = true;
    for (const auto& entry : members) {
      const JsonValue& member = as_value(entry);
      if (!first)
        out_.push_back(',');
      first = false;
      const std::string_view key = reader_.key(member);
      json::append_string(out_, key);
      out_.push_back(':');
      path_.push_back(key);
      // A value of type map leads back to attributes(), and an array to typed_value. This
      // recursion has no limit of its own and relies on the depth limit of the reader.
      if (!typed_value(member))
        return false;
      path_.pop_back();
    }
    out_.push_back('}');
    return true;
  }

  static const JsonValue& as_value(const JsonValue& v) { return v; }
  static const JsonValue& as_value(const JsonValue* v) { return *v; }

  // A typed value object: {"type":...,"value":...}, bytes with "encoding":"hex" first.
  bool typed_value(const JsonValue& v) {
    if (v.kind != JsonKind::Object)
      return fail("expected a typed value object");
    // The type is looked up ahead of the table because it decides which members follow; it is
    // written later, when its turn in the order comes.
    const JsonValue* type = reader_.find(v, "type");
    if (type == nullptr || type->kind != JsonKind::String)
      return fail("a typed value object without a type");
    const std::string_view t = reader_.text(*type);
    Members m(*this, v);
    if (t == "bytes") {
      m("encoding", fixed("hex"));
      m("type", fixed(t));
      m("value", hex_of(0, true, false));
      return m.close();
    }
    // Common to all types but bytes. The value member is required even for type empty, where it
    // must be null.
    m("type", fixed(t));
    if (t == "string")
      m("value", as_text());
    else if (t == "boolean")
      m("value", as_boolean());
    else if (t == "integer")
      m("value", signed_of(kMinI64, kMaxI64));
    else if (t == "double")
      m("value", as_normalized());
    else if (t == "array")
      m("value", list_of([this](const JsonValue& e) { return typed_value(e); }));
    else if (t == "map")
      m("value", as_attributes());
    else if (t == "empty")
      m("value", [this](const JsonValue& e) { return null(e); });
    else
      return fail("unknown value type \"" + std::string(t) + "\"");
    return m.close();
  }

  // The order of the keys within the two lists is kept as found, not sorted.
  bool entity_ref(const JsonValue& v) {
    Members m(*this, v);
    m("descriptionKeys", list_of(as_text()));
    m("idKeys", list_of(as_text()));
    m("schemaUrl", as_text());
    m("type", as_text());
    return m.close();
  }

  bool resource(const JsonValue& v) {
    Members m(*this, v);
    m("attributes", as_attributes());
    m("dropped_attributes_count", unsigned_of(kMaxU32));
    m("entity_refs", list_of([this](const JsonValue& e) { return entity_ref(e); }));
    m("schema_url", as_text());
    return m.close();
  }

  bool scope(const JsonValue& v) {
    Members m(*this, v);
    m("attributes", as_attributes());
    m("dropped_attributes_count", unsigned_of(kMaxU32));
    m("name", as_text());
    m("schema_url", as_text());
    m("version", as_text());
    return m.close();
  }

  // ---- Metric points --------------------------------------------------------------------------

  bool metric_description(const JsonValue& v) {
    // All members are required for every kind, so a gauge carries monotonic and temporality as
    // well. Only the words are tested here, not whether they suit the kind or the point's value.
    Members m(*this, v);
    m("description", as_text());
    m("kind", words_of({"gauge", "sum", "histogram", "exponential_histogram", "summary"}));
    m("metadata", as_attributes());
    m("monotonic", as_boolean());
    m("name", as_text());
    m("temporality", words_of({"unspecified", "delta", "cumulative"}));
    m("unit", as_text());
    return m.close();
  }

  bool buckets(const JsonValue& v) {
    Members m(*this, v);
    m("bucket_counts", list_of(unsigned_of(kMaxU64)));
    m("offset", signed_of(kMinI32, kMaxI32));
    return m.close();
  }

  bool quantile(const JsonValue& v) {
    Members m(*this, v);
    m("quantile", as_normalized());
    m("value", as_normalized());
    return m.close();
  }

  // The point value object; its type member says which layout it has.
  bool point_value(const JsonValue& v) {
    if (v.kind != JsonKind::Object)
      return fail("expected a point value object");
    const JsonValue* type = reader_.find(v, "type");
    if (type == nullptr || type->kind != JsonKind::String)
      return fail("a point value object without a type");
    const std::string_view t = reader_.text(*type);
    Members m(*this, v);
    // These three types share one layout in which the unused members are null, e.g.
    // {"double":null,"integer":5,"special":null,"type":"integer"}.
    if (t == "integer" || t == "double" || t == "missing") {
      m("double", nullable_of([this](const JsonValue& e) { return real(e); }));
      m("integer", nullable_of(signed_of(kMinI64, kMaxI64)));
      m("special", nullable_of(words_of(kNonFinite)));
      m("type", fixed(t));
      // close() must come first: it is true only if all members were found, and number_value_shape
      // uses the results of find without testing for null.
      return m.close() && number_value_shape(v, t);
    }
    if (t == "histogram") {
      m("bucket_counts", list_of(unsigned_of(kMaxU64)));
      m("count", unsigned_of(kMaxU64));
      m("explicit_bounds", list_of(as_normalized()));
      m("max", nullable_of(as_normalized()));
      m("min", nullable_of(as_normalized()));
      m("sum", nullable_of(as_normalized()));
      m("type", fixed(t));
      return m.close();
    }
    if (t == "exponential_histogram") {
      // Either side of the histogram may be null; when present, both have the same layout.
      const auto bucket_object = [this](const JsonValue& e) { return buckets(e); };
      m("count", unsigned_of(kMaxU64));
      m("max", nullable_of(as_normalized()));
      m("min", nullable_of(as_normalized()));
      m("negative", nullable_of(bucket_object));
      m("positive", nullable_of(bucket_object));
      m("scale", signed_of(kMinI32, kMaxI32));
      m("sum", nullable_of(as_normalized()));
      m("type", fixed(t));
      m("zero_count", unsigned_of(kMaxU64));
      m("zero_threshold", as_normalized());
      return m.close();
    }
    if (t == "summary") {
      m("count", unsigned_of(kMaxU64));
      m("quantile_values", list_of([this](const JsonValue& e) { return quantile(e); }));
      // Unlike the sum of the histograms, this one may not be null.
      m("sum", as_normalized());
      m("type", fixed(t));
      return m.close();
    }
    return fail("unknown point value type \"" + std::string(t) + "\"");
  }

  // Which of double, integer and special a gauge or sum value carries follows from its type.
  bool number_value_shape(const JsonValue& v, std::string_view type) {
    const bool has_double = reader_.find(v, "double")->kind != JsonKind::Null;
    const bool has_integer = reader_.find(v, "integer")->kind != JsonKind::Null;
    const bool has_special = reader_.find(v, "special")->kind != JsonKind::Null;
    // For type double exactly one of double and special is set: 1.5 goes into double, while NaN
    // leaves double null and puts "NaN" into special. Type integer sets only integer, and missing
    // sets none.
    bool fits = false;
    if (type == "integer")
      fits = has_integer && !has_double && !has_special;
    else if (type == "double")
      fits = !has_integer && has_double != has_special;
    else
      fits = !has_integer && !has_double && !has_special;
    if (!fits)
      return fail("double, integer and special do not fit type \"" + std::string(type) + "\"");
    return true;
  }

  bool exemplar_value(const JsonValue& v) {
    if (v.kind != JsonKind::Object)
      return fail("expected an exemplar value object");
    const JsonValue* type = reader_.find(v, "type");
    if (type == nullptr || type->kind != JsonKind::String)
      return fail("an exemplar value without a type");
    const std::string_view t = reader_.text(*type);
    // Unlike a point value, an exemplar carries only the member named by its type, e.g.
    // {"double":1.5,"type":"double"}. A non-finite value stands as a word in double itself, with
    // no special member.
    Members m(*this, v);
    if (t == "double")
      m("double", as_normalized());
    else if (t == "integer")
      m("integer", signed_of(kMinI64, kMaxI64));
    else
      return fail("unknown exemplar value type \"" + std::string(t) + "\"");
    m("type", fixed(t));
    return m.close();
  }

  bool exemplar(const JsonValue& v) {
    Members m(*this, v);
    m("filtered_attributes", as_attributes());
    // Exemplar identifiers may be empty, of any even length or all zeros, unlike those of a span.
    m("span_id", hex_of(0, true, false));
    m("timestamp_ns", as_decimal_text());
    m("trace_id", hex_of(0, true, false));
    m("value", nullable_of([this](const JsonValue& e) { return exemplar_value(e); }));
    return m.close();
  }

  // The top-level members follow a fixed order that is not alphabetical. The order of these calls
  // is the order of the output, so moving one makes every stored record of this kind differ from
  // its canonical text.
  bool metric_point(const JsonValue& v) {
    Members m(*this, v);
    // Any unsigned number fits the layout; which version belongs to the kind is not decided here.
    m("schema_version", unsigned_of(kMaxU64));
    m("signal", fixed(record_kind(Signal::metrics).record_signal));
    // Only the form is checked, 64 lowercase digits; comparing it with the hash of the content is
    // a separate step.
    m("record_id", hex_of(64, false, false));
    m("collector_id", as_collector());
    m("series_id", hex_of(64, false, false));
    m("timestamp_ms", unsigned_of(kMaxU64));
    m("timestamp_ns", as_decimal_text());
    m("start_timestamp_ns", nullable_of(as_decimal_text()));
    m("metric", [this](const JsonValue& e) { return metric_description(e); });
    m("value", [this](const JsonValue& e) { return point_value(e); });
    m("resource", as_resource());
    m("scope", as_scope());
    m("attributes", as_attributes());
    m("flags", unsigned_of(kMaxU32));
    m("recorded", as_boolean());
    m("exemplars", list_of([this](const JsonValue& e) { return exemplar(e); }));
    return m.close();
  }

  // ---- Spans ----------------------------------------------------------------------------------

  bool span_status(const JsonValue& v) {
    Members m(*this, v);
    m("code", words_of({"unset", "ok", "error"}));
    m("message", as_text());
    return m.close();
  }

  bool span_event(const JsonValue& v) {
    Members m(*this, v);
    m("attributes", as_attributes());
    m("dropped_attributes_count", unsigned_of(kMaxU32));
    m("name", as_text());
    m("timestamp_ns", as_decimal_text());
    return m.close();
  }

  bool span_link(const JsonValue& v) {
    Members m(*this, v);
    m("attributes", as_attributes());
    m("dropped_attributes_count", unsigned_of(kMaxU32));
    m("flags", unsigned_of(kMaxU32));
    m("span_id", hex_of(0, true, false));
    m("trace_id", hex_of(0, true, false));
    m("trace_state", as_text());
    return m.close();
  }

  bool span(const JsonValue& v) {
    Members m(*this, v);
    m("schema_version", unsigned_of(kMaxU64));
    m("signal", fixed(record_kind(Signal::traces).record_signal));
    m("collector_id", as_collector());
    // A span's own identifiers must have the full length and not be all zeros, as they also form
    // part of its object key.
    m("trace_id", hex_of(32, false, true));
    m("span_id", hex_of(16, false, true));
    // May be empty, for a span without a parent.
    m("parent_span_id", hex_of(16, true, false));
    m("trace_state", as_text());
    m("name", as_text());
    m("kind", words_of({"unspecified", "internal", "server", "client", "producer", "consumer"}));
    m("start_ms", unsigned_of(kMaxU64));
    m("end_ms", unsigned_of(kMaxU64));
    m("start_ns", as_decimal_text());
    m("end_ns", as_decimal_text());
    // A JSON number, whereas the instants in nanoseconds are decimal texts. That it equals the end
    // minus the start is not tested here.
    m("duration_ns", unsigned_of(kMaxU64));
    m("status", [this](const JsonValue& e) { return span_status(e); });
    m("resource", as_resource());
    m("scope", as_scope());
    m("attributes", as_attributes());
    m("events", list_of([this](const JsonValue& e) { return span_event(e); }));
    m("links", list_of([this](const JsonValue& e) { return span_link(e); }));
    m("flags", unsigned_of(kMaxU32));
    m("dropped_attributes_count", unsigned_of(kMaxU32));
    m("dropped_events_count", unsigned_of(kMaxU32));
    m("dropped_links_count", unsigned_of(kMaxU32));
    return m.close();
  }

  // ---- Log records ----------------------------------------------------------------------------

  bool log_record(const JsonValue& v) {
    Members m(*this, v);
    m("schema_version", unsigned_of(kMaxU64));
    m("signal", fixed(record_kind(Signal::logs).record_signal));
    m("record_id", hex_of(64, false, false));
    m("collector_id", as_collector());
    m("timestamp_ms", unsigned_of(kMaxU64));
    m("timestamp_ns", as_decimal_text());
    m("observed_timestamp_ns", as_decimal_text());
    m("severity_number", signed_of(kMinI32, kMaxI32));
    m("severity_text", as_text());
    m("body_text", as_text());
    m("body", nullable_of([this](const JsonValue& e) { return typed_value(e); }));
    // Either empty or of full length, since a log record need not belong to a trace.
    m("trace_id", hex_of(32, true, false));
    m("span_id", hex_of(16, true, false));
    m("flags", unsigned_of(kMaxU32));
    m("resource", as_resource());
    m("scope", as_scope());
    m("attributes", as_attributes());
    m("dropped_attributes_count", unsigned_of(kMaxU32));
    m("event_name", as_text());
    return m.close();
  }

  // The encoder owns neither the reader nor the two strings; all three must outlive it. Text is
  // appended to out_ without clearing it first.
  const JsonReader& reader_;
  std::string& out_;
  std::string& fault_;
  // Where the encoder is: member names, attribute keys and "[]" for list elements.
  std::vector<std::string_view> path_;
};

}  // namespace

// True means that the layout fits, not that the input was canonical: the caller still has to
// compare `out` with the original bytes. `out` should be empty on entry, and `layout_fault` is
// written only on failure, so an old message survives a success.
bool encode_record(const JsonReader& reader, const JsonValue& record, Signal signal,
                   std::string& out, std::string& layout_fault) {
  Encoder encoder(reader, out, layout_fault);
  return encoder.record(record, signal);
}

}  // namespace tarn::verify::detail
