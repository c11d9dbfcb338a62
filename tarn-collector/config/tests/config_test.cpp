/*
 * Exercises configuration loading at two levels: parse_config takes TOML text directly, while
 * load_config first checks the file's kind, size, mode and encoding. Nearly every case starts from
 * one minimal valid document and changes a line or two of it, so an error can be put down to that
 * change. A refusal has two texts: the short one read through error_text, and the longer one from
 * config_error_detail that names the file or key and its rule. Tables of cases pin both texts word
 * for word, and the ConfigKeys tests walk the config_keys() table itself, so a key added there is
 * tried without a new case here.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "tarn/config.hpp"
#include "tarn/config_keys.hpp"
#include "tarn/testing.hpp"

namespace tarn {
namespace {

// The [drevon] table comes last, and the helpers below depend on it: text put in front of this
// document sets top-level keys, while text added behind it falls inside [drevon]. The closing
// newline matters too, since appended lines would otherwise run on from the client_secret line.
constexpr std::string_view kMinimal = R"(collector_id = "node-1"
[drevon]
endpoint = "https://drevon.example"
tenant = "acme"
client_id = "collector"
client_secret = "s3cret"
)";

// Puts the lines in front because TOML assigns every key after a table header to that table;
// behind the document, `accept_json = true` would become a key of [drevon]. The added newline ends
// the caller's last line, so callers pass none, and an empty argument gives only a blank first
// line.
std::string with(std::string_view top_level_lines) {
  return std::string(top_level_lines) + "\n" + std::string(kMinimal);
}

// Folds success and failure into one string, so a table can list accepted and refused inputs side
// by side and a single comparison checks both. "(loaded)" is a marker of these tests, not a text
// from the loader.
std::string error_text(const Result<SharedConfig>& result) {
  return result ? std::string("(loaded)") : result.error().text();
}

TEST(LoadConfig, MinimalFileTakesDefaults) {
  auto config = parse_config(kMinimal, "test");
  ASSERT_TRUE(config) << config.error().text();
  // The first * takes the SharedConfig out of the Result, the second reaches the Config behind it.
  // The assertion above has to come first, because a failed Result holds no configuration.
  const Config& c = **config;
  EXPECT_EQ(c.drevon.endpoint, "https://drevon.example");
  EXPECT_EQ(c.drevon.tenant, "acme");
  EXPECT_EQ(c.drevon.bucket, "metrics");
  EXPECT_EQ(c.drevon.client_id, "collector");
  EXPECT_EQ(c.drevon.client_secret, "s3cret");
  EXPECT_EQ(c.collector_id, "node-1");
  EXPECT_EQ(socket_address_text(c.listen), "127.0.0.1:4318");
  EXPECT_EQ(c.host_interval_seconds, 30u);
  EXPECT_EQ(c.max_request_bytes, 4194304u);
  EXPECT_EQ(c.max_batch_points, 256u);
  EXPECT_EQ(c.max_batch_bytes, 262144u);
  EXPECT_EQ(c.max_inflight_requests, 4u);
  EXPECT_TRUE(c.collect_host);
  EXPECT_EQ(c.span_log_writes, SpanLogWrites::put);
  EXPECT_EQ(c.put_concurrency, 1u);
  EXPECT_FALSE(c.grpc_listen);
  EXPECT_FALSE(c.prometheus_listen);
  EXPECT_FALSE(c.accept_encodings.gzip);
  EXPECT_FALSE(c.accept_encodings.zstd);
  EXPECT_FALSE(c.accept_json);
  // No value means that the key was not given, which is different from any number; the key itself
  // accepts only 1 to 8192.
  EXPECT_EQ(c.max_export_records, std::nullopt);
  EXPECT_FALSE(c.spool_dir);
  // The spool limit has its default of 1 GiB even though no spool directory is set.
  EXPECT_EQ(c.spool_max_bytes, 1073741824u);
}

// Each case states all four settings, not just the one it sets, so a key that disturbed another
// would show. The records field is optional so that a missing limit and a limit of 1 compare as
// different.
TEST(ParseConfig, AcceptedContentAndExportRecordLimit) {
  struct Case {
    std::string lines;
    bool gzip;
    bool zstd;
    bool json;
    std::optional<uint64_t> records;
  };
  const Case cases[] = {
      {"accept_encodings = []", false, false, false, std::nullopt},
      {"accept_encodings = [\"gzip\"]", true, false, false, std::nullopt},
      {"accept_encodings = [\"zstd\"]", false, true, false, std::nullopt},
      {"accept_encodings = [\"zstd\", \"gzip\"]", true, true, false, std::nullopt},
      {"accept_json = true", false, false, true, std::nullopt},
      {"accept_json = false", false, false, false, std::nullopt},
      {"max_export_records = 1", false, false, false, 1},
      {"max_export_records = 8192", false, false, false, 8192},
      {"accept_encodings = [\"gzip\"]\naccept_json = true\nmax_export_records = 512", true, false,
       true, 512},
  };
  for (const Case& c : cases) {
    auto config = parse_config(with(c.lines), "test");
    // An assertion rather than an expectation, since the lines below dereference the result. It
    // ends the whole test, so later cases do not run after a refusal.
    ASSERT_TRUE(config) << c.lines << ": " << config.error().text();
    EXPECT_EQ((*config)->accept_encodings.gzip, c.gzip) << c.lines;
    EXPECT_EQ((*config)->accept_encodings.zstd, c.zstd) << c.lines;
    EXPECT_EQ((*config)->accept_json, c.json) << c.lines;
    EXPECT_EQ((*config)->max_export_records, c.records) << c.lines;
  }
}

// The two settings are independent: `put_concurrency = 16` alone leaves the mode at put, and the
// bulk mode alone leaves the concurrency at 1. The last case sets both.
TEST(ParseConfig, SpanAndLogWriteSettings) {
  struct Case {
    std::string lines;
    SpanLogWrites writes;
    uint64_t concurrency;
  };
  const Case cases[] = {
      {"span_log_writes = \"put\"", SpanLogWrites::put, 1},
      {"span_log_writes = \"bulk\"", SpanLogWrites::bulk, 1},
      {"put_concurrency = 16", SpanLogWrites::put, 16},
      {"span_log_writes = \"bulk\"\nput_concurrency = 3", SpanLogWrites::bulk, 3},
  };
  for (const Case& c : cases) {
    auto config = parse_config(with(c.lines), "test");
    ASSERT_TRUE(config) << c.lines << ": " << config.error().text();
    EXPECT_EQ((*config)->span_log_writes, c.writes) << c.lines;
    EXPECT_EQ((*config)->put_concurrency, c.concurrency) << c.lines;
  }
}

// The owner's bits are free (0400, 0600 and 0700 load), while a single bit for group or others is
// enough for refusal, even execute alone as in 0601. The 0644 case carries broken TOML: getting
// the permission text instead of a syntax error shows that the mode is tested before the content
// is parsed.
TEST(LoadConfig, FileChecksComeBeforeParsing) {
  testing::TempDir dir;
  struct Case {
    std::string name;
    int mode;
    std::string content;
    std::string expected;  // error text, or "(loaded)"
  };
  const std::string bad_toml = "this is = = not toml";
  const Case cases[] = {
      {"0600", 0600, std::string(kMinimal), "(loaded)"},
      {"0400", 0400, std::string(kMinimal), "(loaded)"},
      {"0700", 0700, std::string(kMinimal), "(loaded)"},
      {"0644", 0644, bad_toml, "configuration contains credentials; set permissions to 0600"},
      {"0640", 0640, std::string(kMinimal),
       "configuration contains credentials; set permissions to 0600"},
      {"0604", 0604, std::string(kMinimal),
       "configuration contains credentials; set permissions to 0600"},
      {"0601", 0601, std::string(kMinimal),
       "configuration contains credentials; set permissions to 0600"},
  };
  for (const Case& c : cases) {
    const std::string path = dir.write(c.name + ".toml", c.content, static_cast<mode_t>(c.mode));
    EXPECT_EQ(error_text(load_config(path)), c.expected) << c.name;
  }
}

TEST(LoadConfig, SizeBoundAndFileKinds) {
  testing::TempDir dir;
  // Builds a valid document of exactly `total` bytes by adding one long comment line. The minimal
  // text is 134 bytes, or 135 with the #, so a total of 65536 takes 65536 - 135 - 1 = 65400 x
  // characters, the 1 being kept for the newline. A total below 136 would wrap the unsigned
  // subtraction.
  const auto padded = [](size_t total) {
    std::string text(kMinimal);
    text += "#";
    text.append(total - text.size() - 1, 'x');
    text += "\n";
    return text;
  };
  // 65536 bytes is the largest size accepted, and one byte more is refused.
  EXPECT_TRUE(load_config(dir.write("exact.toml", padded(65536))));
  // Too large is refused even with open permissions: the size test comes first.
  EXPECT_EQ(error_text(load_config(dir.write("over.toml", padded(65537), 0644))),
            "invalid configuration file");
  // A directory and a device both exist but are not regular files. They share their short text
  // with the oversized file; only the detail text tells these cases apart.
  EXPECT_EQ(error_text(load_config(dir.path().string())), "invalid configuration file");
  EXPECT_EQ(error_text(load_config("/dev/null")), "invalid configuration file");

  // A missing file is reported with the system's reason instead of the general "invalid
  // configuration file". Only a part of the text is compared here.
  auto missing = load_config((dir.path() / "absent.toml").string());
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text().find("No such file"), std::string::npos);

  // A symbolic link (its own mode is 0777) to a 0600 regular file passes.
  const std::string target = dir.write("target.toml", kMinimal, 0600);
  // The link passes because the checks apply to the file it points to; judged by its own mode, it
  // would be refused like the 0644 file.
  const std::string link = (dir.path() / "link.toml").string();
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  EXPECT_TRUE(load_config(link));
}

TEST(LoadConfig, TextMustBeUtf8) {
  testing::TempDir dir;
  // The byte 0xE9 is an accented e in Latin-1, but in UTF-8 it opens a three-byte sequence, and
  // here a newline follows it. It stands in a TOML comment, so the encoding rule covers the whole
  // file and not just the values.
  const std::string path = dir.write("latin1.toml", with("# caf\xe9"), 0600);
  EXPECT_EQ(error_text(load_config(path)), "configuration is not valid UTF-8");
}

TEST(ParseConfig, ValidationOrderAndBounds) {
  // Shared by listen and grpc_listen, which follow the same rule; prometheus_listen has its own
  // wording for the same refusal.
  const std::string listen_error =
      "OTLP listener must bind loopback; remote unauthenticated exposure is unsupported";
  struct Case {
    std::string lines;
    std::string expected;
  };
  const Case cases[] = {
      // collector_id
      {"", "(loaded)"},
      {"collector_id = \"a\"", "(loaded)"},
      {"collector_id = \"" + std::string(128, 'x') + "\"", "(loaded)"},
      {"collector_id = \"A_b-9\"", "(loaded)"},
      {"collector_id = \"" + std::string(129, 'x') + "\"", "invalid collector identity"},
      {"collector_id = \"\"", "invalid collector identity"},
      {"collector_id = \"node.1\"", "invalid collector identity"},
      {"collector_id = \"n\xc3\xb6\"", "invalid collector identity"},
      // listen
      {"listen = \"127.0.0.2:9000\"", "(loaded)"},
      {"listen = \"127.255.255.254:1\"", "(loaded)"},
      {"listen = \"[::1]:4318\"", "(loaded)"},
      {"listen = \"0.0.0.0:4318\"", listen_error},
      {"listen = \"[::]:4318\"", listen_error},
      {"listen = \"[::ffff:127.0.0.1]:4318\"", listen_error},
      {"listen = \"10.0.0.1:4318\"", listen_error},
      {"listen = \"localhost:4318\"", "listen must be an IP socket address"},
      {"listen = \"127.0.0.1\"", "socket address needs a port"},
      {"listen = \"127.0.0.1:65536\"", "invalid port"},
      {"listen = \"127.0.0.1:\"", "invalid port"},
      {"listen = \"127.0.0.01:80\"", "listen must be an IP socket address"},
      {"listen = \"::1:4318\"", "listen must be an IP socket address"},
      {"listen = \"[fe80::1%1]:4318\"", "invalid IPv6 address"},
      // grpc_listen: the rule of listen
      {"grpc_listen = \"127.0.0.1:4317\"", "(loaded)"},
      {"grpc_listen = \"[::1]:4317\"", "(loaded)"},
      {"grpc_listen = \"127.0.0.1:0\"", "(loaded)"},
      {"grpc_listen = \"0.0.0.0:4317\"", listen_error},
      {"grpc_listen = \"192.168.1.2:4317\"", listen_error},
      {"grpc_listen = \"localhost:4317\"", "listen must be an IP socket address"},
      {"grpc_listen = \"127.0.0.1\"", "socket address needs a port"},
      // prometheus_listen: the rule of listen
      {"prometheus_listen = \"127.0.0.1:9464\"", "(loaded)"},
      {"prometheus_listen = \"[::1]:0\"", "(loaded)"},
      {"prometheus_listen = \"0.0.0.0:9464\"",
       "scrape listener must bind loopback; remote unauthenticated exposure is unsupported"},
      {"prometheus_listen = \"10.1.2.3:9464\"",
       "scrape listener must bind loopback; remote unauthenticated exposure is unsupported"},
      {"prometheus_listen = \"localhost:9464\"", "listen must be an IP socket address"},
      {"prometheus_listen = 9464", "`prometheus_listen` must be a string"},
      // ranges
      {"host_interval_seconds = 0", "invalid host interval"},
      {"host_interval_seconds = 1", "(loaded)"},
      {"host_interval_seconds = 3600", "(loaded)"},
      {"host_interval_seconds = 3601", "invalid host interval"},
      {"max_request_bytes = 1023", "invalid request byte limit"},
      {"max_request_bytes = 1024", "(loaded)"},
      {"max_request_bytes = 16777216", "(loaded)"},
      {"max_request_bytes = 16777217", "invalid request byte limit"},
      {"max_batch_points = 0", "invalid batch limits"},
      {"max_batch_points = 1", "(loaded)"},
      {"max_batch_points = 257", "invalid batch limits"},
      {"max_batch_bytes = 1023", "invalid batch limits"},
      {"max_batch_bytes = 262144", "(loaded)"},
      {"max_batch_bytes = 262145", "invalid batch limits"},
      {"max_inflight_requests = 0", "invalid request concurrency"},
      {"max_inflight_requests = 32", "(loaded)"},
      {"max_inflight_requests = 33", "invalid request concurrency"},
      {"put_concurrency = 0", "invalid put concurrency"},
      {"put_concurrency = 1", "(loaded)"},
      {"put_concurrency = 16", "(loaded)"},
      {"put_concurrency = 17", "invalid put concurrency"},
      {"span_log_writes = \"put\"", "(loaded)"},
      {"span_log_writes = \"bulk\"", "(loaded)"},
      {"span_log_writes = \"Bulk\"", "invalid span and log write mode"},
      {"span_log_writes = \"\"", "invalid span and log write mode"},
      {"max_export_records = 0", "invalid export record limit"},
      {"max_export_records = 8193", "invalid export record limit"},
      {"accept_encodings = [\"br\"]", "invalid accepted content encoding"},
      {"accept_encodings = [\"GZIP\"]", "invalid accepted content encoding"},
      {"accept_encodings = [\"gzip\", \"zstd\", \"gzip\"]", "invalid accepted content encoding"},
      {"spool_dir = \"/var/lib/tarn/spool\"", "(loaded)"},
      {"spool_dir = \"/\"", "(loaded)"},
      {"spool_dir = \"spool\"", "invalid spool directory"},
      {"spool_dir = \"\"", "invalid spool directory"},
      {"spool_dir = \"/var/lib/tarn/../spool\"", "invalid spool directory"},
      {"spool_dir = \"/var/lib/./spool\"", "invalid spool directory"},
      {"spool_dir = \"/var/lib/tarn/spool\\n\"", "invalid spool directory"},
      {"spool_max_bytes = 16777215", "invalid spool byte limit"},
      {"spool_max_bytes = 16777216", "(loaded)"},
      {"spool_max_bytes = 1099511627776", "(loaded)"},
      {"spool_max_bytes = 1099511627777", "invalid spool byte limit"},
      {"spool_max_bytes = 33554432", "(loaded)"},  // without spool_dir: kept, unused
      // order: collector identity before listen before ranges
      {"collector_id = \"\"\nlisten = \"0.0.0.0:1\"", "invalid collector identity"},
      {"listen = \"0.0.0.0:1\"\nmax_inflight_requests = 0", listen_error},
      {"host_interval_seconds = 0\nmax_request_bytes = 1", "invalid host interval"},
      // types
      {"max_batch_points = -1", "`max_batch_points` must be a non-negative integer"},
      {"max_batch_points = 1.5", "`max_batch_points` must be a non-negative integer"},
      {"max_batch_points = \"8\"", "`max_batch_points` must be a non-negative integer"},
      {"collect_host = 1", "`collect_host` must be a boolean"},
      {"listen = 4318", "`listen` must be a string"},
      {"span_log_writes = true", "`span_log_writes` must be a string"},
      {"grpc_listen = 4317", "`grpc_listen` must be a string"},
      {"put_concurrency = \"8\"", "`put_concurrency` must be a non-negative integer"},
      {"accept_encodings = \"gzip\"", "`accept_encodings` must be an array of strings"},
      {"accept_encodings = [1]", "`accept_encodings` must be an array of strings"},
      {"accept_json = \"yes\"", "`accept_json` must be a boolean"},
      {"max_export_records = -512", "`max_export_records` must be a non-negative integer"},
      {"spool_dir = 1", "`spool_dir` must be a string"},
      {"spool_max_bytes = -1", "`spool_max_bytes` must be a non-negative integer"},
      // keys
      {"colector_id = \"typo\"", "unknown configuration key `colector_id`"},
  };
  for (const Case& c : cases) {
    // Later keys of the minimal document would repeat collector_id: drop it when a case sets it.
    std::string text = with(c.lines);
    // The misspelt `colector_id` does not match this prefix, so that case keeps the valid identity
    // and fails only for its unknown key.
    if (c.lines.starts_with("collector_id")) {
      const std::string line = "collector_id = \"node-1\"\n";
      // No case sets "node-1" itself, so the first match is the line of the minimal document. The
      // searched text must stay equal to that line: if it were not found, erase would get npos and
      // throw.
      text.erase(text.find(line), line.size());
    }
    EXPECT_EQ(error_text(parse_config(text, "test")), c.expected) << c.lines;
  }
}

TEST(ParseConfig, DrevonTable) {
  // Extra keys inside [drevon] are ignored; bucket may be set.
  auto config = parse_config(std::string(kMinimal) + "bucket = \"b2\"\nregion = \"x\"\n", "t");
  ASSERT_TRUE(config) << config.error().text();
  EXPECT_EQ((*config)->drevon.bucket, "b2");

  // Three ways to lack the connection settings: no table at all, a drevon that is an integer, and
  // a table that holds only its tenant. Just the refusal is checked here; the detail tests below
  // pin the wording.
  EXPECT_FALSE(parse_config("collector_id = \"a\"\n", "t"));  // no [drevon]
  EXPECT_FALSE(parse_config("collector_id = \"a\"\ndrevon = 1\n", "t"));
  EXPECT_FALSE(parse_config("collector_id = \"a\"\n[drevon]\ntenant = \"t\"\n", "t"));
  // A key given twice is a TOML error.
  EXPECT_FALSE(parse_config(with("collect_host = true\ncollect_host = false"), "t"));
  // Empty connection strings are accepted here; the start sequence refuses them.
  auto empty = parse_config(
      "collector_id = \"a\"\n[drevon]\nendpoint = \"\"\ntenant = \"\"\nclient_id = \"\"\n"
      "client_secret = \"\"\n",
      "t");
  EXPECT_TRUE(empty);

  // True is the default, so only an explicit false shows that the key is read.
  auto off = parse_config(with("collect_host = false"), "t");
  ASSERT_TRUE(off);
  EXPECT_FALSE((*off)->collect_host);
}

// Swaps the six characters of node-1 for the given identity and leaves the surrounding quotes in
// place. The identity therefore goes in as the inside of a TOML string, and one with a quote or
// backslash would need its own escapes.
std::string with_collector_id(std::string_view id) {
  std::string text(kMinimal);
  return text.replace(text.find("node-1"), 6, id);
}

// The counterpart of error_text for the longer text, with the same "(loaded)" marker for success.
std::string detail_of(const Result<SharedConfig>& result) {
  return result ? std::string("(loaded)") : config_error_detail(result.error());
}

// The group and others bits are merged before they are put into words: 0640 and 0644 both read as
// "may read it", and 0601 still says "group or others" although only others have the bit. The
// octal mode in front gives the exact value.
TEST(ConfigErrorDetail, NamesTheFileCheckThatFailed) {
  testing::TempDir dir;
  struct Case {
    std::string name;
    int mode;
    std::string expected;
  };
  const Case cases[] = {
      {"0644", 0644, "file mode 0644: group or others may read it"},
      {"0640", 0640, "file mode 0640: group or others may read it"},
      {"0620", 0620, "file mode 0620: group or others may write it"},
      {"0601", 0601, "file mode 0601: group or others may execute it"},
      {"0666", 0666, "file mode 0666: group or others may read or write it"},
      {"0777", 0777, "file mode 0777: group or others may read, write or execute it"},
  };
  for (const Case& c : cases) {
    const std::string path = dir.write(c.name + ".toml", kMinimal, static_cast<mode_t>(c.mode));
    EXPECT_EQ(detail_of(load_config(path)), c.expected) << c.name;
  }
  const std::string missing = (dir.path() / "absent.toml").string();
  EXPECT_EQ(detail_of(load_config(missing)), "file " + missing + ": No such file or directory");
  EXPECT_EQ(detail_of(load_config(dir.path().string())),
            "file " + dir.path().string() + ": not a regular file");
  // The file is one long comment with mode 0644, so it breaks both the size and the mode rule. The
  // detail speaks of the size, in agreement with the order of the checks.
  const std::string large = dir.write("large.toml", std::string(65537, '#'), 0644);
  EXPECT_EQ(detail_of(load_config(large)), "file " + large + ": 65537 bytes, more than 65536");
  const std::string latin1 = dir.write("latin1.toml", with("# caf\xe9"));
  EXPECT_EQ(detail_of(load_config(latin1)), "file " + latin1 + ": not UTF-8 text");
}

TEST(ConfigErrorDetail, NamesTheKeyAndTheRule) {
  // The example port in this sentence differs by key: 4318 for listen, 4317 for grpc_listen and
  // 9464 for prometheus_listen.
  const std::string address_rule =
      "listen: must be an IP address and a port, such as 127.0.0.1:4318 or [::1]:4318 (no host "
      "names)";
  // Holds a whole document instead of lines for with(), because the cases on missing keys and
  // tables must leave out parts that the minimal document always has.
  struct Case {
    std::string text;
    std::string expected;
  };
  // When several connection keys are missing, the first one is named: a table with only a tenant
  // reports drevon.endpoint, not client_id or client_secret. A wrong type can also come before a
  // missing key, as with `tenant = 7` in a table that lacks both client keys.
  const Case cases[] = {
      {with("host_interval_seconds = 0"), "host_interval_seconds: must be from 1 to 3600"},
      {with("max_request_bytes = 16777217"), "max_request_bytes: must be from 1024 to 16777216"},
      {with("max_batch_points = 257"), "max_batch_points: must be from 1 to 256"},
      {with("max_batch_bytes = 1023"), "max_batch_bytes: must be from 1024 to 262144"},
      {with("max_inflight_requests = 33"), "max_inflight_requests: must be from 1 to 32"},
      {with("put_concurrency = 17"), "put_concurrency: must be from 1 to 16"},
      {with("spool_max_bytes = 1024"), "spool_max_bytes: must be from 16777216 to 1099511627776"},
      {with("spool_dir = \"var/spool\""),
       "spool_dir: must be an absolute path without . or .. components"},
      {with("span_log_writes = \"batch\""), "span_log_writes: must be \"put\" or \"bulk\""},
      {with("span_log_writes = 1"), "span_log_writes: must be a string"},
      {with("grpc_listen = \"0.0.0.0:4317\""),
       "grpc_listen: must be a loopback address, 127.x.y.z or [::1]"},
      {with("grpc_listen = \"localhost:4317\""),
       "grpc_listen: must be an IP address and a port, such as 127.0.0.1:4317 or [::1]:4317 (no "
       "host names)"},
      {with("prometheus_listen = \"0.0.0.0:9464\""),
       "prometheus_listen: must be a loopback address, 127.x.y.z or [::1]"},
      {with("prometheus_listen = \"localhost:9464\""),
       "prometheus_listen: must be an IP address and a port, such as 127.0.0.1:9464 or "
       "[::1]:9464 (no host names)"},
      {with("max_batch_points = -1"), "max_batch_points: must be a non-negative integer"},
      {with("max_export_records = 8193"), "max_export_records: must be from 1 to 8192"},
      {with("max_export_records = true"), "max_export_records: must be a non-negative integer"},
      {with("accept_encodings = [\"deflate\"]"),
       "accept_encodings: each entry must be \"gzip\" or \"zstd\""},
      {with("accept_encodings = [\"zstd\", \"zstd\"]"),
       "accept_encodings: \"zstd\" is listed twice"},
      {with("accept_encodings = [[\"gzip\"]]"), "accept_encodings: must be an array of strings"},
      {with("accept_json = 1"), "accept_json: must be a boolean"},
      {with("collect_host = \"yes\""), "collect_host: must be a boolean"},
      {with("listen = \"0.0.0.0:4318\""), "listen: must be a loopback address, 127.x.y.z or [::1]"},
      {with("listen = \"localhost:4318\""), address_rule},
      {with("listen = 4318"), "listen: must be a string"},
      {with("colector_id = \"typo\""), "colector_id: not a configuration key"},
      {with_collector_id("node.1"),
       "collector_id: must be 1 to 128 bytes, each an ASCII letter, an ASCII digit, _ or -"},
      {"collector_id = \"a\"\n", "[drevon]: required table, missing"},
      {"collector_id = \"a\"\ndrevon = 1\n", "[drevon]: must be a table"},
      {"collector_id = \"a\"\n[drevon]\ntenant = \"t\"\n", "drevon.endpoint: required, missing"},
      {"collector_id = \"a\"\n[drevon]\nendpoint = \"e\"\ntenant = \"t\"\nclient_id = \"c\"\n",
       "drevon.client_secret: required, missing"},
      {"collector_id = \"a\"\n[drevon]\nendpoint = \"e\"\ntenant = 7\n",
       "drevon.tenant: must be a string"},
      {"[drevon]\nendpoint = \"e\"\ntenant = \"t\"\nclient_id = \"c\"\nclient_secret = \"s\"\n",
       "collector_id: required, missing"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(detail_of(parse_config(c.text, "test")), c.expected) << c.text;
}

// A document of `kMinimal` with `line` set in the key's own table.
std::string with_key_line(const ConfigKey& key, const std::string& value) {
  // The value is pasted in as raw TOML, so a caller who wants a string must include the quotes.
  // Whatever line the minimal document has for the key is removed, since a repeated key would fail
  // as a TOML error before the rule under test is reached.
  const std::string name(key.name);
  if (name.starts_with("drevon.")) {
    std::string text(kMinimal);
    // Drops the seven characters of "drevon.", because inside the table the key is written bare:
    // drevon.tenant becomes tenant.
    const std::string bare = name.substr(7);
    // The leading newline ties the match to the start of a line. A key that the minimal document
    // does not set, such as bucket, is not found, and then nothing is erased.
    const size_t line = text.find("\n" + bare + " = ");
    // `line` is the newline before the key, so erasing starts one past it and the count takes in
    // the key's own newline. For tenant these are positions 68 and 84, and the 16 characters of
    // `tenant = "acme"` with its newline go.
    if (line != std::string::npos)
      text.erase(line + 1, text.find('\n', line + 1) - line);
    return text + bare + " = " + value + "\n";
  }
  std::string text = with(name + " = " + value);
  if (name == "collector_id") {
    const std::string line = "collector_id = \"node-1\"\n";
    // Searches from the end because the new line stands in front and might have the very same
    // text; the copy to remove is the later one, from the minimal document.
    text.erase(text.rfind(line), line.size());
  }
  return text;
}

// The value an integer key's member holds after a load.
std::optional<uint64_t> integer_value(const Config& config, const ConfigKey& key) {
  // The field is a variant of pointers to members, one alternative for each member type. get_if
  // gives a pointer to the stored member pointer, or null for another type, so `config.**member`
  // first follows that pointer and then applies the member pointer to the configuration. A key
  // that is not an integer gives nullopt, as does an optional integer that is unset.
  if (const auto* member = std::get_if<uint64_t Config::*>(&key.field))
    return config.**member;
  if (const auto* member = std::get_if<std::optional<uint64_t> Config::*>(&key.field))
    return config.**member;
  return std::nullopt;
}

TEST(ConfigKeys, EveryRangeHoldsAtItsEdgesAndRefusesPastThem) {
  // Counts the keys tried, so that the test fails instead of passing without a check if no key has
  // a range rule.
  size_t ranged = 0;
  for (const ConfigKey& key : config_keys()) {
    if (key.rule != KeyRule::range)
      continue;
    ++ranged;
    const std::string rule = std::string(key.name) + ": must be from " +
                             std::to_string(key.lowest) + " to " + std::to_string(key.highest);
    // Loading is not enough: the value must also arrive in the member that the key points to. For
    // put_concurrency, 1 and 16 must load and be read back unchanged.
    for (const uint64_t edge : {key.lowest, key.highest}) {
      auto loaded = parse_config(with_key_line(key, std::to_string(edge)), "test");
      ASSERT_TRUE(loaded) << key.name << " = " << edge << ": " << detail_of(loaded);
      EXPECT_EQ(integer_value(**loaded, key), edge) << key.name;
    }
    // One past each end: for put_concurrency these are 17 and 0, both refused with the key's short
    // text and with the detail "must be from 1 to 16". A lowest value of 0 has no unsigned
    // neighbour below it, hence the condition. The upper neighbour must still fit a TOML integer,
    // which is signed with 64 bits.
    std::vector<uint64_t> outside = {key.highest + 1};
    if (key.lowest > 0)
      outside.push_back(key.lowest - 1);
    for (const uint64_t value : outside) {
      auto refused = parse_config(with_key_line(key, std::to_string(value)), "test");
      EXPECT_EQ(error_text(refused), key.refused) << key.name << " = " << value;
      EXPECT_EQ(detail_of(refused), rule) << key.name << " = " << value;
    }
  }
  EXPECT_GT(ranged, 0u);
}

TEST(ConfigKeys, EveryKeyRefusesAValueOfAnotherTypeByName) {
  for (const ConfigKey& key : config_keys()) {
    // A TOML date is none of the types a key takes.
    const std::string detail = detail_of(parse_config(with_key_line(key, "1979-05-27"), "test"));
    // Only the start is compared, because the rest names the expected type and differs by key. The
    // full dotted name must appear, such as drevon.tenant.
    EXPECT_TRUE(detail.starts_with(std::string(key.name) + ": must be ")) << detail;
  }
}

// Checks a Config that never went through the parser. A default outside its own range would fail
// here, even though no document sets it.
TEST(ConfigKeys, TheDefaultsKeepEveryRule) {
  const Config defaults;
  for (const ConfigKey& key : config_keys()) {
    // The identity and the connection fields have no default but the one refused.
    if (key.required)
      continue;
    EXPECT_TRUE(keeps_rule(defaults, key)) << key.name;
  }
}

TEST(ConfigKeys, NamesAreFoundAndUnique) {
  // Compares addresses, so the lookup must return this very entry. If two entries shared a name,
  // the lookup could return only one of them and the other would fail.
  for (const ConfigKey& key : config_keys())
    EXPECT_EQ(find_config_key(key.name), &key) << key.name;
  // Keys are found by their full dotted name alone: neither the table's name nor a bare key inside
  // it is an entry.
  EXPECT_EQ(find_config_key("drevon"), nullptr);
  EXPECT_EQ(find_config_key("endpoint"), nullptr);
}

TEST(ConfigErrorDetail, TomlSyntaxGivesThePlaceButNoQuotedValue) {
  const std::string secret = "distinctive-Secret-7f3a9c";
  const std::string documents[] = {
      "collector_id = \"a\"\n[drevon]\nclient_secret = " + secret + "\n",
      "collector_id = \"a\"\n[drevon]\nclient_secret = \"" + secret + "\n",
      "collector_id = \"a\"\n[drevon]\nclient_secret = 7" + secret + "\n",
      "collector_id = \"a\"\n[drevon]\nclient_secret = \"" + secret + "\"\nclient_secret = \"" +
          secret + "\"\n",
  };
  for (const std::string& document : documents) {
    const std::string detail = detail_of(parse_config(document, "test"));
    EXPECT_TRUE(detail.starts_with("TOML syntax, line 3, column ") ||
                detail.starts_with("TOML syntax, line 4, column "))
        << detail;
    // Looks for the tail of the secret only, so a message that quoted just its last part would be
    // caught as well.
    EXPECT_EQ(detail.find("7f3a9c"), std::string::npos) << detail;
  }
  // With no value at stake, the description of the error is kept after the place. The key takes
  // columns 1 to 12 and a space column 13, so the quote found instead of = is in column 14.
  EXPECT_EQ(detail_of(parse_config("collector_id \"a\"\n", "test")),
            "TOML syntax, line 1, column 14: Error while parsing key-value pair: expected '=', "
            "saw '\"'");
}

// Parsing and printing must give back the same text, including the brackets that keep an IPv6
// address apart from its port.
TEST(SocketAddress, TextForm) {
  EXPECT_EQ(socket_address_text(*parse_socket_address("127.0.0.1:4318")), "127.0.0.1:4318");
  EXPECT_EQ(socket_address_text(*parse_socket_address("[::1]:80")), "[::1]:80");
}

}  // namespace
}  // namespace tarn
