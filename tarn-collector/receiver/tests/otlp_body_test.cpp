// The forms of an export body: the content header checks (with nothing accepted, and with each
// form accepted), gzip and zstd decoding within the byte limit, and OTLP/JSON against the messages
// the same exports give as protobuf.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "compression.hpp"
#include "opentelemetry/proto/collector/logs/v1/logs_service.pb.h"
#include "opentelemetry/proto/collector/metrics/v1/metrics_service.pb.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.pb.h"
#include "otlp_json_reference.hpp"
#include "tarn/otlp_body.hpp"

namespace tarn::receiver {
namespace {

using MetricsRequest = opentelemetry::proto::collector::metrics::v1::ExportMetricsServiceRequest;
using TracesRequest = opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest;
using LogsRequest = opentelemetry::proto::collector::logs::v1::ExportLogsServiceRequest;

// -- Content headers -------------------------------------------------------------------------

http::RequestHeaders headers_of(const std::vector<std::pair<std::string, std::string>>& fields) {
  // Takes a list of pairs and not a map, so that a case can give the same header twice and in a
  // fixed order, as "only the first type counts" does.
  http::RequestHeaders headers;
  for (const auto& [name, value] : fields)
    headers.add(name, value);
  return headers;
}

// Strings and not character pointers, so that the cases can append parameters and stray bytes to
// them with +.
const std::string kProto = "application/x-protobuf";
const std::string kJson = "application/json";

// With nothing accepted only uncompressed protobuf passes; every answer is a plain-text 415.
TEST(ContentHeaders, WithNothingAccepted) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> fields;
    std::optional<std::string_view> refusal;  // the 415 text, or nothing when the request passes
  };
  // Together the cases fix the rule. The first content type counts; it is compared byte for byte,
  // in lower case, and stands alone or directly before a semicolon. After that a tab may come,
  // while 0x01, 0x7f and non-ASCII bytes are refused. A Content-Encoding has to be absent or
  // exactly "identity", so an empty one is refused too. In "encoding checked first" the type is
  // missing as well, and the text for compression wins.
  const Case cases[] = {
      {"plain", {{"content-type", kProto}}, std::nullopt},
      {"parameter", {{"content-type", kProto + ";charset=x"}}, std::nullopt},
      {"tab in parameter", {{"content-type", kProto + ";\tq=1"}}, std::nullopt},
      {"name in capitals", {{"Content-Type", kProto}}, std::nullopt},
      {"identity", {{"content-encoding", "identity"}, {"content-type", kProto}}, std::nullopt},
      {"only the first type counts",
       {{"content-type", kProto}, {"content-type", kJson}},
       std::nullopt},
      {"type in capitals", {{"content-type", "APPLICATION/X-PROTOBUF"}}, kContentTypeText},
      {"trailing blank", {{"content-type", kProto + " "}}, kContentTypeText},
      {"blank before parameter", {{"content-type", kProto + " ;a=b"}}, kContentTypeText},
      {"json", {{"content-type", kJson}}, kContentTypeText},
      {"json with parameter", {{"content-type", kJson + "; charset=utf-8"}}, kContentTypeText},
      {"missing", {}, kContentTypeText},
      {"empty", {{"content-type", ""}}, kContentTypeText},
      {"prefix only", {{"content-type", "application/x-proto"}}, kContentTypeText},
      {"control byte", {{"content-type", kProto + ";a=\x01"}}, kContentTypeText},
      {"delete byte", {{"content-type", kProto + ";a=\x7f"}}, kContentTypeText},
      {"non-ASCII", {{"content-type", kProto + ";a=\xc3\xa9"}}, kContentTypeText},
      {"gzip", {{"content-encoding", "gzip"}, {"content-type", kProto}}, kCompressedText},
      {"zstd", {{"content-encoding", "zstd"}, {"content-type", kProto}}, kCompressedText},
      {"gzip json", {{"content-encoding", "gzip"}, {"content-type", kJson}}, kCompressedText},
      {"identity capitalised",
       {{"content-encoding", "Identity"}, {"content-type", kProto}},
       kCompressedText},
      {"empty encoding", {{"content-encoding", ""}, {"content-type", kProto}}, kCompressedText},
      {"encoding checked first", {{"content-encoding", "gzip"}}, kCompressedText},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto checked = check_content_headers(headers_of(c.fields), AcceptedContent{});
    if (!c.refusal) {
      ASSERT_TRUE(std::holds_alternative<BodyForm>(checked));
      EXPECT_EQ(std::get<BodyForm>(checked).encoding, BodyEncoding::identity);
      EXPECT_EQ(std::get<BodyForm>(checked).format, BodyFormat::protobuf);
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<http::HttpAnswer>(checked));
    const auto& answer = std::get<http::HttpAnswer>(checked);
    EXPECT_EQ(answer.status, 415u);
    // Spelled out rather than taken from a constant, so that a change to the constant's text would
    // be noticed here.
    EXPECT_EQ(answer.content_type, "text/plain; charset=utf-8");
    EXPECT_EQ(answer.body, *c.refusal);
    EXPECT_TRUE(answer.headers.empty());
  }
}

TEST(ContentHeaders, AcceptedEncodingsAndJson) {
  // Members not named in a designated initializer keep their defaults, and those accept nothing,
  // as the test above shows.
  constexpr AcceptedContent kGzip{.gzip = true};
  constexpr AcceptedContent kZstd{.zstd = true};
  constexpr AcceptedContent kAll{.gzip = true, .zstd = true, .json = true};
  constexpr AcceptedContent kJsonOnly{.json = true};
  struct Case {
    const char* name;
    AcceptedContent accepted;
    std::vector<std::pair<std::string, std::string>> fields;
    std::optional<BodyForm> form;  // nothing: refused with `text`
    std::string_view text = {};
  };
  // The encoding is judged first and the type second: with only gzip accepted, gzipped JSON passes
  // the first check and is refused with the text for the type. "gzip, zstd" is refused although
  // both are accepted, since the header value is compared as a whole; "GZIP" fails because case
  // counts.
  const Case cases[] = {
      {"gzip",
       kGzip,
       {{"content-encoding", "gzip"}, {"content-type", kProto}},
       BodyForm{BodyEncoding::gzip, BodyFormat::protobuf}},
      {"zstd not listed",
       kGzip,
       {{"content-encoding", "zstd"}, {"content-type", kProto}},
       std::nullopt,
       kCompressedText},
      {"zstd",
       kZstd,
       {{"content-encoding", "zstd"}, {"content-type", kProto}},
       BodyForm{BodyEncoding::zstd, BodyFormat::protobuf}},
      {"gzip in capitals",
       kAll,
       {{"content-encoding", "GZIP"}, {"content-type", kProto}},
       std::nullopt,
       kCompressedText},
      {"gzip list",
       kAll,
       {{"content-encoding", "gzip, zstd"}, {"content-type", kProto}},
       std::nullopt,
       kCompressedText},
      {"deflate",
       kAll,
       {{"content-encoding", "deflate"}, {"content-type", kProto}},
       std::nullopt,
       kCompressedText},
      {"encoding before type",
       kGzip,
       {{"content-encoding", "gzip"}},
       std::nullopt,
       kContentTypeText},
      {"json",
       kJsonOnly,
       {{"content-type", kJson}},
       BodyForm{BodyEncoding::identity, BodyFormat::json}},
      {"json with parameter",
       kJsonOnly,
       {{"content-type", kJson + "; charset=utf-8"}},
       BodyForm{BodyEncoding::identity, BodyFormat::json}},
      {"json in capitals",
       kJsonOnly,
       {{"content-type", "Application/JSON"}},
       std::nullopt,
       kContentTypeText},
      {"json not accepted", kGzip, {{"content-type", kJson}}, std::nullopt, kContentTypeText},
      {"protobuf still",
       kJsonOnly,
       {{"content-type", kProto}},
       BodyForm{BodyEncoding::identity, BodyFormat::protobuf}},
      {"zstd json",
       kAll,
       {{"content-encoding", "zstd"}, {"content-type", kJson}},
       BodyForm{BodyEncoding::zstd, BodyFormat::json}},
      {"gzip json, json not accepted",
       kGzip,
       {{"content-encoding", "gzip"}, {"content-type", kJson}},
       std::nullopt,
       kContentTypeText},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto checked = check_content_headers(headers_of(c.fields), c.accepted);
    if (c.form) {
      ASSERT_TRUE(std::holds_alternative<BodyForm>(checked));
      EXPECT_EQ(std::get<BodyForm>(checked).encoding, c.form->encoding);
      EXPECT_EQ(std::get<BodyForm>(checked).format, c.form->format);
    } else {
      ASSERT_TRUE(std::holds_alternative<http::HttpAnswer>(checked));
      EXPECT_EQ(std::get<http::HttpAnswer>(checked).status, 415u);
      EXPECT_EQ(std::get<http::HttpAnswer>(checked).body, c.text);
    }
  }
}

// -- Compressed bodies -----------------------------------------------------------------------

// Bytes that compress a little but not to nothing.
std::string sample(std::size_t size) {
  // Writes the multiples of a large constant modulo 1000003 as decimal text, so equal sizes give
  // equal bytes: sample(10) is "0,427799,8". Digits and commas leave a compressor something to
  // gain, while the scattered numbers give it few long repeats.
  std::string bytes;
  bytes.reserve(size);
  for (std::size_t i = 0; bytes.size() < size; ++i)
    bytes += std::to_string(i * 2654435761u % 1000003) + ",";
  // The loop adds whole numbers and may run past the size; cutting back makes the length exact,
  // which the cases at the limit and one byte over depend on.
  bytes.resize(size);
  return bytes;
}

using Compress = std::function<std::string(std::string_view)>;
// Ties an encoding to the function that produces it, so that each decoding case runs the same way
// for gzip and zstd.
struct Codec {
  const char* name;
  BodyEncoding encoding;
  Compress compress;
};
const Codec kCodecs[] = {
    {"gzip", BodyEncoding::gzip, [](std::string_view b) { return testing::gzip(b); }},
    {"zstd", BodyEncoding::zstd, [](std::string_view b) { return testing::zstd(b); }},
};

TEST(DecodeBody, WholeStreamsWithinTheLimit) {
  // The limit applies to decoded bytes and is itself allowed: 262,144 bytes decode, 262,145 are
  // too large.
  constexpr std::uint64_t kLimit = 256 * 1024;
  for (const Codec& codec : kCodecs) {
    SCOPED_TRACE(codec.name);
    struct Case {
      const char* name;
      std::string body;
      DecodeOutcome outcome;
      std::string decoded;
    };
    const std::string small = sample(1000);
    const std::string at_limit = sample(kLimit);
    const std::string over_limit = sample(kLimit + 1);
    // Both are complete streams, so joining them gives a valid body, and a cut in `b` leaves a
    // valid first stream before an invalid rest.
    const std::string a = codec.compress(small), b = codec.compress("second part");
    // Compressed empty content still has a header and an end, so it decodes to nothing, while a
    // body of no bytes holds no stream at all and is invalid. Four bytes are less than gzip's
    // ten-byte header and just the magic number of zstd. Cutting one byte off hits only the
    // trailer or checksum: all the content is there, and the body is refused all the same. Nor
    // does a valid first stream save a body whose second one is cut.
    const Case cases[] = {
        {"small", a, DecodeOutcome::decoded, small},
        {"empty content", codec.compress(""), DecodeOutcome::decoded, ""},
        {"exactly the limit", codec.compress(at_limit), DecodeOutcome::decoded, at_limit},
        {"one byte over", codec.compress(over_limit), DecodeOutcome::too_large, ""},
        // Two members (gzip) or frames (zstd) one after another are one body.
        {"two streams", a + b, DecodeOutcome::decoded, small + "second part"},
        {"no bytes at all", "", DecodeOutcome::invalid, ""},
        {"cut short by one byte", a.substr(0, a.size() - 1), DecodeOutcome::invalid, ""},
        {"cut in half", a.substr(0, a.size() / 2), DecodeOutcome::invalid, ""},
        {"header only", a.substr(0, 4), DecodeOutcome::invalid, ""},
        {"trailing garbage", a + "garbage", DecodeOutcome::invalid, ""},
        {"trailing zero byte", a + std::string(1, '\0'), DecodeOutcome::invalid, ""},
        {"second stream cut short", a + b.substr(0, b.size() - 2), DecodeOutcome::invalid, ""},
        // gzip carries a CRC-32; zstd a checksum when the sender adds one (as here).
        {"corrupt middle",
         [&] {
           // Changes the bytes from a third to half of the stream, away from its start and end, so
           // that the content is damaged and not the framing. XOR with a non-zero value is sure to
           // change each byte it touches.
           std::string corrupt = a;
           for (std::size_t i = corrupt.size() / 3; i < corrupt.size() / 2; ++i)
             corrupt[i] = static_cast<char>(corrupt[i] ^ 0x5a);
           return corrupt;
         }(),
         DecodeOutcome::invalid, ""},
        {"plain protobuf bytes", "\x0a\x02\x0a\x00", DecodeOutcome::invalid, ""},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const DecodedBody decoded = decode_body(codec.encoding, c.body, kLimit);
      EXPECT_EQ(decoded.outcome, c.outcome);
      // The bytes have to be empty whenever the outcome is not `decoded`, so that content read
      // before the error or the limit does not reach the caller.
      EXPECT_EQ(decoded.bytes, c.decoded);
    }
  }
}

// ru_maxrss is in KiB on Linux. It is a high-water mark that never falls, so the difference of two
// readings shows only growth beyond the earlier peak, not memory that was reused.
long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Bodies of a few MB that decode to gigabytes stop at the limit: the process's peak memory grows
// by about the limit, never by the gigabytes.
TEST(DecodeBody, BombsStopAtTheLimit) {
  constexpr std::uint64_t kLimit = 16 * 1024 * 1024;  // the largest max_request_bytes
  constexpr std::uint64_t kDecoded = 4ull * 1024 * 1024 * 1024;
  // Both bombs are made before the first reading, so the memory spent on making them does not
  // count as growth caused by decoding.
  const std::string bombs[] = {testing::gzip_bomb(kDecoded), testing::zstd_bomb(kDecoded)};
  const BodyEncoding encodings[] = {BodyEncoding::gzip, BodyEncoding::zstd};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i == 0 ? "gzip" : "zstd");
    const std::string& bomb = bombs[i];
    EXPECT_LT(bomb.size(), kLimit);  // it fits a request
    const long before = peak_rss_kib();
    const DecodedBody decoded = decode_body(encodings[i], bomb, kLimit);
    EXPECT_EQ(decoded.outcome, DecodeOutcome::too_large);
    EXPECT_TRUE(decoded.bytes.empty());
    const long growth_kib = peak_rss_kib() - before;
    // The bound is three times the limit, 3 * 16,384 = 49,152 KiB or 48 MiB; holding the whole
    // decoded content would take 4,194,304 KiB.
    EXPECT_LT(growth_kib, 3 * static_cast<long>(kLimit / 1024)) << "peak grew by KiB";
    std::printf("%s bomb: %zu bytes -> %llu decoded; peak RSS %ld KiB (+%ld KiB)\n",
                i == 0 ? "gzip" : "zstd", bomb.size(), static_cast<unsigned long long>(kDecoded),
                peak_rss_kib(), growth_kib);
  }
}

TEST(DecodeBody, ZstdWindowBeyondTheBoundIsTooLarge) {
  // A frame whose window (128 MiB, level 22 without a known size) is more than any limit needs.
  ZSTD_CCtx* context = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(context, ZSTD_c_windowLog, 27);
  std::string out(ZSTD_CStreamOutSize() * 4, '\0');
  ZSTD_inBuffer in{"abc", 3, 0};
  ZSTD_outBuffer o{out.data(), out.size(), 0};
  // Streamed: the content size is not known when the frame header is written.
  ASSERT_FALSE(ZSTD_isError(ZSTD_compressStream2(context, &o, &in, ZSTD_e_continue)));
  // The frame is ended by a call of its own. Had the first call been given ZSTD_e_end, zstd would
  // have known the content to be three bytes long and written a far smaller window. A result of 0
  // means that the frame is complete and flushed.
  ZSTD_inBuffer none{nullptr, 0, 0};
  ASSERT_EQ(ZSTD_compressStream2(context, &o, &none, ZSTD_e_end), 0u);
  ZSTD_freeCCtx(context);
  // o.pos counts the bytes written by both calls; the rest of the buffer is zeros that would
  // follow the frame as trailing garbage.
  out.resize(o.pos);
  // The content is three bytes, far below the 4 MiB limit, so the outcome comes from the window in
  // the frame header. It is too_large and not invalid, because the frame itself is well formed.
  EXPECT_EQ(decode_body(BodyEncoding::zstd, out, 4 * 1024 * 1024).outcome,
            DecodeOutcome::too_large);
}

// -- OTLP/JSON -------------------------------------------------------------------------------

const std::string kTraceHex = "5B8EFFF798038103D269B633813FC60C";
// Sixteen digits for eight bytes, as the 32 of kTraceHex stand for sixteen. Both values also occur
// spelled out in kSpanMembers, where replaced() looks for them, so they have to change together.
const std::string kSpanHex = "EEE19B7EC3C1B174";

// Reads two digits at a time and expects an even number of them. stoi takes either case, so "EE"
// and "ee" both give the byte 0xee.
std::string bytes_of_hex(std::string_view hex) {
  std::string bytes;
  for (std::size_t i = 0; i < hex.size(); i += 2)
    bytes += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return bytes;
}

// The span the traces cases below describe, as protobuf.
TracesRequest expected_span(
    const std::function<void(opentelemetry::proto::trace::v1::Span&)>& adjust = {}) {
  // Resource and scope match the frame that span_json() writes, and the span matches kSpanMembers;
  // a value changed in one place has to be changed in the other.
  TracesRequest request;
  auto* resource_spans = request.add_resource_spans();
  auto* attribute = resource_spans->mutable_resource()->add_attributes();
  attribute->set_key("service.name");
  attribute->mutable_value()->set_string_value("shop");
  auto* scope_spans = resource_spans->add_scope_spans();
  scope_spans->mutable_scope()->set_name("lib");
  auto* span = scope_spans->add_spans();
  span->set_trace_id(bytes_of_hex(kTraceHex));
  span->set_span_id(bytes_of_hex(kSpanHex));
  span->set_parent_span_id(bytes_of_hex("eee19b7ec3c1b173"));
  span->set_name("GET /");
  span->set_kind(opentelemetry::proto::trace::v1::Span::SPAN_KIND_SERVER);
  span->set_start_time_unix_nano(1544712660000000000ull);
  // Ends in 1, which a double cannot keep, as its neighbours here are 256 apart. The JSON in
  // kSpanMembers gives this time as a bare number, so the comparison proves that numbers are read
  // as integers.
  span->set_end_time_unix_nano(1544712661000000001ull);
  auto* link = span->add_links();
  link->set_trace_id(bytes_of_hex("00000000000000000000000000000001"));
  link->set_span_id(bytes_of_hex("abcdefabcdefabcd"));
  span->mutable_status()->set_code(opentelemetry::proto::trace::v1::Status::STATUS_CODE_ERROR);
  // Runs on the finished span, so that a case can clear or add to the common values and states
  // only its difference.
  if (adjust)
    adjust(*span);
  return request;
}

// Puts the members into the frame as they are, unchecked, so that a case can also make documents
// that have to be refused.
std::string span_json(std::string_view span_members) {
  return R"({"resourceSpans":[{"resource":{"attributes":[{"key":"service.name","value":{"stringValue":"shop"}}]},"scopeSpans":[{"scope":{"name":"lib"},"spans":[{)" +
         std::string(span_members) + "}]}]}]}";
}

// One time is given as text and the other as a number, and the link's span id is in mixed case, so
// the plain case already covers these variants.
const std::string kSpanMembers =
    R"("traceId":"5B8EFFF798038103D269B633813FC60C","spanId":"EEE19B7EC3C1B174",)"
    R"("parentSpanId":"eee19b7ec3c1b173","name":"GET /","kind":2,)"
    R"("startTimeUnixNano":"1544712660000000000","endTimeUnixNano":1544712661000000001,)"
    R"("links":[{"traceId":"00000000000000000000000000000001","spanId":"abcdefABCDEFabcd"}],)"
    R"("status":{"code":2})";

// Changes only the first occurrence, and case counts, so the span id in capitals is not confused
// with the parent's. If `from` is missing the test fails, since a case would otherwise run on
// unchanged text and test nothing.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

TEST(OtlpJson, TracesAsTheSameMessageAsProtobuf) {
  struct Case {
    const char* name;
    std::string json;
    std::optional<TracesRequest> expected;  // nothing: refused
  };
  // Written out in full, since here the member names differ as well. Compared with kSpanMembers
  // the two times swap their forms, start as a number and end as text, and the kind is given by
  // name.
  const std::string snake =
      R"({"resource_spans":[{"resource":{"attributes":[{"key":"service.name","value":{"string_value":"shop"}}]},"scope_spans":[{"scope":{"name":"lib"},"spans":[{"trace_id":"5b8efff798038103d269b633813fc60c","span_id":"eee19b7ec3c1b174","parent_span_id":"EEE19B7EC3C1B173","name":"GET /","kind":"SPAN_KIND_SERVER","start_time_unix_nano":1544712660000000000,"end_time_unix_nano":"1544712661000000001","links":[{"trace_id":"00000000000000000000000000000001","span_id":"abcdefabcdefabcd"}],"status":{"code":2}}]}]}]})";
  // The base64 case holds the same eight bytes as kSpanHex; protobuf's own JSON mapping would take
  // it for a bytes field, but OTLP writes trace and span ids in hexadecimal. Other bytes fields
  // stay base64, as bytesValue shows. A trace id needs exactly 32 digits unless it is empty or
  // null: 31 and 33 are refused, and so are a G or a blank among 32 characters. The traceId "zz"
  // is put into a resource, which has no such field, so it is ignored and not checked.
  const Case cases[] = {
      {"camelCase, upper-case hex, int64 as text and as number", span_json(kSpanMembers),
       expected_span()},
      {"snake_case, lower-case hex, enum by name", snake, expected_span()},
      {"unknown fields at every level, an unknown traceId among them",
       replaced(replaced(span_json(kSpanMembers + R"(,"droppedFutureField":{"a":[1,{"b":null}]})"),
                         R"({"resource":{)", R"({"schemaUrlX":1,"resource":{"traceId":"zz",)"),
                R"("scopeSpans")", R"("unknownList":[[["x"]]],"scopeSpans")"),
       expected_span()},
      {"empty identifiers are empty bytes",
       span_json(replaced(replaced(kSpanMembers, R"("eee19b7ec3c1b173")", R"("")"),
                          R"("abcdefABCDEFabcd")", R"("")")),
       expected_span([](auto& span) {
         span.clear_parent_span_id();
         span.mutable_links(0)->clear_span_id();
       })},
      {"null identifier is the default",
       span_json(replaced(kSpanMembers, R"("eee19b7ec3c1b173")", "null")),
       expected_span([](auto& span) { span.clear_parent_span_id(); })},
      {"attribute values: int64 as text and number, bytes stay base64, double",
       span_json(kSpanMembers +
                 R"(,"attributes":[{"key":"i","value":{"intValue":"-9007199254740993"}},)"
                 R"({"key":"j","value":{"intValue":9223372036854775807}},)"
                 R"({"key":"b","value":{"bytesValue":"AQI="}},)"
                 R"({"key":"d","value":{"doubleValue":1.5e-3}}])"),
       expected_span([](auto& span) {
         // Adds the attributes in the order of the JSON, because the comparison is of serialized
         // bytes and those keep the order of a list.
         auto add = [&](const char* key) {
           auto* kv = span.add_attributes();
           kv->set_key(key);
           return kv->mutable_value();
         };
         // Neither integer survives a double: -9007199254740993 would become -9007199254740992,
         // and 9223372036854775807, the largest int64, would round up to 2^63 and no longer fit.
         add("i")->set_int_value(-9007199254740993ll);
         add("j")->set_int_value(9223372036854775807ll);
         add("b")->set_bytes_value(std::string("\x01\x02", 2));
         add("d")->set_double_value(1.5e-3);
       })},
      {"trace id one digit short",
       span_json(replaced(kSpanMembers, kTraceHex, kTraceHex.substr(1))), std::nullopt},
      {"trace id one digit long", span_json(replaced(kSpanMembers, kTraceHex, kTraceHex + "0")),
       std::nullopt},
      {"span id as base64", span_json(replaced(kSpanMembers, kSpanHex, "7uGbfsPBsXQ=")),
       std::nullopt},
      {"trace id with a non-hex letter",
       span_json(replaced(kSpanMembers, kTraceHex, "5G8EFFF798038103D269B633813FC60C")),
       std::nullopt},
      {"trace id with a blank",
       span_json(replaced(kSpanMembers, kTraceHex, "5B8EFFF798038103D269B633813FC60 ")),
       std::nullopt},
      {"link span id too short", span_json(replaced(kSpanMembers, "abcdefABCDEFabcd", "abcd")),
       std::nullopt},
      {"parent span id as a number",
       span_json(replaced(kSpanMembers, R"("eee19b7ec3c1b173")", "17")), std::nullopt},
      {"time as a fraction", span_json(replaced(kSpanMembers, "1544712661000000001", "1.5")),
       std::nullopt},
      {"not JSON", "{\"resourceSpans\":[", std::nullopt},
      {"trailing bytes", span_json(kSpanMembers) + " x", std::nullopt},
      {"an array at the top", "[]", std::nullopt},
      {"nested too deep", std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']'),
       std::nullopt},
      {"empty document", "{}", TracesRequest()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TracesRequest parsed;
    const bool ok = parse_otlp_json(Signal::traces, c.json, parsed);
    ASSERT_EQ(ok, c.expected.has_value()) << c.json;
    // Comparing serialized bytes also shows a field that was kept as unknown, or set where the
    // protobuf form leaves it out.
    if (ok)
      EXPECT_EQ(parsed.SerializeAsString(), c.expected->SerializeAsString())
          << parsed.DebugString();
  }
}

TEST(OtlpJson, DeepUnknownValuesWithinTheBoundAreIgnored) {
  // Just within the bound, in an unknown field: protobuf's own nesting limit decides.
  const std::string inner(40, '[');
  // Forty lists inside one object make 41 levels. No message has a member x, so its value is
  // skipped, but it still has to be well-formed JSON.
  TracesRequest parsed;
  EXPECT_TRUE(
      parse_otlp_json(Signal::traces, "{\"x\":" + inner + std::string(40, ']') + "}", parsed));
}

// Covers the identifiers that the traces cases do not reach, those of log records and of metric
// exemplars, first read correctly and then refused for their length.
TEST(OtlpJson, LogAndExemplarIdentifiers) {
  LogsRequest logs;
  auto* record = logs.add_resource_logs()->add_scope_logs()->add_log_records();
  record->set_time_unix_nano(1544712660000000000ull);
  record->set_severity_number(opentelemetry::proto::logs::v1::SEVERITY_NUMBER_INFO);
  record->mutable_body()->set_string_value("hello");
  record->set_trace_id(bytes_of_hex(kTraceHex));
  record->set_span_id(bytes_of_hex(kSpanHex));

  MetricsRequest metrics;
  auto* metric = metrics.add_resource_metrics()->add_scope_metrics()->add_metrics();
  metric->set_name("m");
  auto* point = metric->mutable_sum()->add_data_points();
  point->set_time_unix_nano(1544712660000000000ull);
  point->set_as_int(-3);
  metric->mutable_sum()->set_aggregation_temporality(
      opentelemetry::proto::metrics::v1::AGGREGATION_TEMPORALITY_CUMULATIVE);
  auto* exemplar = point->add_exemplars();
  exemplar->set_as_double(0.5);
  exemplar->set_trace_id(bytes_of_hex(kTraceHex));
  exemplar->set_span_id(bytes_of_hex(kSpanHex));

  const std::string log_json =
      R"({"resourceLogs":[{"scopeLogs":[{"logRecords":[{"timeUnixNano":"1544712660000000000",)"
      R"("severityNumber":9,"body":{"stringValue":"hello"},"traceId":")" +
      kTraceHex + R"(","spanId":")" + kSpanHex + R"("}]}]}]})";
  // Mixes snake_case and camelCase in one document, even within the exemplar, where traceId stands
  // beside span_id, so a reader must not settle on one style for the whole body.
  const std::string metric_json =
      R"({"resource_metrics":[{"scope_metrics":[{"metrics":[{"name":"m","sum":{"dataPoints":[)"
      R"({"timeUnixNano":1544712660000000000,"asInt":"-3","exemplars":[{"asDouble":0.5,)"
      R"("traceId":")" +
      kTraceHex + R"(","span_id":")" + kSpanHex + R"("}]}],"aggregationTemporality":2}}]}]}]})";

  LogsRequest parsed_logs;
  ASSERT_TRUE(parse_otlp_json(Signal::logs, log_json, parsed_logs));
  EXPECT_EQ(parsed_logs.SerializeAsString(), logs.SerializeAsString());
  MetricsRequest parsed_metrics;
  ASSERT_TRUE(parse_otlp_json(Signal::metrics, metric_json, parsed_metrics));
  EXPECT_EQ(parsed_metrics.SerializeAsString(), metrics.SerializeAsString());

  // The same identifiers of the wrong length are refused in each place.
  LogsRequest refused_logs;
  // "ab" is one byte where eight are needed, and the "0" below is half a byte where sixteen are.
  // Both are hexadecimal, so it is the length that is refused.
  EXPECT_FALSE(parse_otlp_json(Signal::logs, replaced(log_json, kSpanHex, "ab"), refused_logs));
  MetricsRequest refused_metrics;
  EXPECT_FALSE(
      parse_otlp_json(Signal::metrics, replaced(metric_json, kTraceHex, "0"), refused_metrics));
}

// -- The reader against the earlier one ------------------------------------------------------

// Bodies both readers must read alike: the fuzz target's seeds, among them the OpenTelemetry
// protocol's own example requests (otlp-example-*), each led by a byte naming its signal (its
// value % 3); and variations of the value forms protobuf's JSON parser takes.
TEST(OtlpJson, GivesTheMessageOfTheEarlierReader) {
  std::vector<std::pair<std::string, std::string>> bodies;
  for (const auto& entry : std::filesystem::directory_iterator(TARN_JSON_CORPUS)) {
    std::ifstream file(entry.path(), std::ios::binary);
    bodies.emplace_back(entry.path().filename().string(),
                        std::string(std::istreambuf_iterator<char>(file), {}));
  }
  // Without a minimum, an empty corpus directory would let the test pass on the variations alone.
  ASSERT_GE(bodies.size(), 8u);
  const std::string point_members = R"("timeUnixNano":"1544712660000000000")";
  const auto gauge = [&](std::string_view members) {
    // The zero byte is built with a count, because a literal "\0" would be taken as an empty
    // string and the signal byte would be lost.
    return std::string(1, '\0') +
           R"({"resourceMetrics":[{"scopeMetrics":[{"metrics":[{"name":"m","gauge":{"dataPoints":[{)" +
           std::string(members) + "}]}}]}]}]}";
  };
  const auto bytes_attribute = [](std::string_view base64) {
    return std::string(1, '\1') +
           R"({"resourceSpans":[{"resource":{"attributes":[{"key":"b","value":{"bytesValue":")" +
           std::string(base64) + R"("}}]}}]})";
  };
  // The names say what is unusual about a body, not whether it is accepted; the reference reader
  // decides that at run time. Several numbers sit at the edge of a type: 1e-400 is below the
  // smallest double, about 4.9e-324, 1.7976931348623159e308 is just above the largest, and 1.9e19
  // exceeds the 18446744073709551615 of an unsigned 64-bit time. The H in "AQH=" leaves bits set
  // that belong to no whole byte.
  const std::vector<std::pair<std::string, std::string>> variations = {
      {"integers as text, with a sign, and as whole doubles",
       gauge(point_members + R"(,"asInt":"+17","flags":2.0,"startTimeUnixNano":1e3)")},
      {"a double as text, exponent, integer and negative zero",
       gauge(point_members +
             R"(,"asDouble":"1.5e2","exemplars":[{"asDouble":-0},{"asDouble":-0.0},)"
             R"({"asDouble":"-Infinity"},{"asDouble":"NaN"},{"asInt":-9}])")},
      {"doubles of many digits, beyond the range and below it",
       gauge(point_members +
             R"(,"exemplars":[{"asDouble":0.111111111111111111112},)"
             R"({"asDouble":1.00000000000000011102230246251565404236316680908203125},)"
             R"({"asDouble":1e-400},{"asDouble":4.9e-324}])")},
      {"a double beyond the range", gauge(point_members + R"(,"asDouble":1.7976931348623159e308)")},
      {"an integer beyond 64 bits as a double",
       gauge(point_members + R"(,"asDouble":123456789012345678901234567890)")},
      {"a whole double for an integer beyond the range", gauge(R"("timeUnixNano":1.9e19)")},
      {"a fraction for an integer", gauge(R"("timeUnixNano":1.5)")},
      {"a negative unsigned integer", gauge(R"("timeUnixNano":"-1")")},
      {"a blank around decimal text", gauge(R"("timeUnixNano":" 1")")},
      {"a number beyond the doubles in an unknown member",
       gauge(point_members + R"(,"future":[1e400])")},
      {"two members of one oneof", gauge(point_members + R"(,"asInt":"1","asDouble":2)")},
      {"an optional member twice",
       std::string(1, '\0') +
           R"({"resourceMetrics":[{"scopeMetrics":[{"metrics":[{"name":"h","histogram":{"dataPoints":[{"sum":1,"sum":2}]}}]}]}]})"},
      {"a member twice, a message merged, a list extended",
       std::string(1, '\1') +
           R"({"resourceSpans":[{"scopeSpans":[{"spans":[{"name":"a","name":"b","status":{"code":1},)"
           R"("status":{"message":"m"},"events":[{"name":"e"}],"events":[{"name":"f"}]}]}]}]})"},
      {"an object and a single value where lists are expected",
       std::string(1, '\1') +
           R"({"resourceSpans":{"scopeSpans":[{"spans":{"name":"s","traceId":"5B8EFFF798038103D269B633813FC60C"}}]}})"},
      {"enum names, known and unknown, and numbers as text",
       std::string(1, '\1') +
           R"({"resourceSpans":[{"scopeSpans":[{"spans":[{"kind":"SPAN_KIND_CLIENT","status":{"code":"7"}},)"
           R"({"kind":"SPAN_KIND_FUTURE"},{"kind":"3"},{"kind":4.0}]}]}]})"},
      {"booleans as text and bytes in both base64 alphabets",
       std::string(1, '\0') +
           R"({"resourceMetrics":[{"resource":{"attributes":[{"key":"a","value":{"bytesValue":"-_8"}},)"
           R"({"key":"b","value":{"bytesValue":"+/8="}},{"key":"c","value":{"boolValue":"yes"}}]},)"
           R"("scopeMetrics":[{"metrics":[{"name":"s","sum":{"isMonotonic":"T"}}]}]}]})"},
      {"base64 without padding", bytes_attribute("AQI")},
      {"base64 with two paddings", bytes_attribute("AQI==")},
      {"base64 with bits left over", bytes_attribute("AQH=")},
      {"base64 with a stray character", bytes_attribute("AQI.")},
      {"escapes in names and texts",
       std::string(1, '\2') +
           R"({"resource\u004cogs":[{"scopeLogs":[{"logRecords":[{"body":{"stringValue":"a\u00e9\ud83d\ude00\n"}}]}]}]})"},
      {"null members and elements",
       std::string(1, '\2') +
           R"({"resourceLogs":[null,{"resource":null,"scopeLogs":[{"logRecords":[{"traceId":null,"body":null}]}]}]})"},
      {"a string for a message", std::string(1, '\2') + R"({"resourceLogs":["x"]})"},
      {"a list for a single member",
       std::string(1, '\2') + R"({"resourceLogs":[{"schemaUrl":["x"]}]})"},
      {"a number for a text", std::string(1, '\2') + R"({"resourceLogs":[{"schemaUrl":5}]})"},
      {"two documents", std::string(1, '\2') + R"({}{})"},
  };
  bodies.insert(bodies.end(), variations.begin(), variations.end());
  for (const auto& [name, body] : bodies) {
    SCOPED_TRACE(name);
    ASSERT_FALSE(body.empty());
    // Goes through unsigned char, since a plain char may be negative and would give a negative
    // remainder; 0xff has to count as 255, and 255 % 3 = 0 selects metrics. The cast relies on
    // Signal numbering metrics, traces and logs from 0.
    const Signal signal = static_cast<Signal>(static_cast<unsigned char>(body[0]) % 3);
    const std::string json = body.substr(1);
    std::unique_ptr<google::protobuf::Message> read;
    std::unique_ptr<google::protobuf::Message> read_before;
    switch (signal) {
      case Signal::metrics:
        read = std::make_unique<MetricsRequest>();
        read_before = std::make_unique<MetricsRequest>();
        break;
      case Signal::traces:
        read = std::make_unique<TracesRequest>();
        read_before = std::make_unique<TracesRequest>();
        break;
      case Signal::logs:
        read = std::make_unique<LogsRequest>();
        read_before = std::make_unique<LogsRequest>();
        break;
    }
    const bool ok = parse_otlp_json(signal, json, *read);
    // The readers have to agree on refusals as well. The assertion ends the whole test at the
    // first disagreement, so later bodies are then not tried.
    ASSERT_EQ(ok, testing::reference_parse_otlp_json(signal, json, *read_before)) << json;
    // Bytes tell more than values here: they keep 0.0 and -0.0 apart and let two NaNs of the same
    // bits count as equal, and the variations contain both kinds.
    if (ok)
      EXPECT_EQ(read->SerializeAsString(), read_before->SerializeAsString()) << read->DebugString();
  }
}

// What the earlier reader took by accident, through protobuf's JSON parser, is refused: a member
// without a name, which that parser took for another element of the list its message is in (a
// message of the list's type written into the one at hand), and a list in a list, which it
// flattened without reading the identifiers in it as hexadecimal.
TEST(OtlpJson, RefusesWhatTheEarlierReaderTookByAccident) {
  const std::string cases[] = {
      R"({"resourceSpans":[{"":{}}]})",
      R"({"resourceSpans":[[{"scopeSpans":[]}]]})",
  };
  for (const std::string& json : cases) {
    TracesRequest before;
    // Holds the reference reader to its old behaviour: should it begin to refuse these bodies, the
    // difference this test records would be gone.
    EXPECT_TRUE(testing::reference_parse_otlp_json(Signal::traces, json, before)) << json;
    TracesRequest parsed;
    EXPECT_FALSE(parse_otlp_json(Signal::traces, json, parsed)) << json;
  }
}

}  // namespace
}  // namespace tarn::receiver
