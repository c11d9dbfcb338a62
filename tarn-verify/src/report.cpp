// The report as text and as JSON. File names are bytes: both forms show them as valid UTF-8
// without control characters, so that no name can disturb a terminal or the JSON document.
#include <algorithm>
#include <cstdio>

#include "tarn/canonical_json.hpp"
#include "tarn/utf8.hpp"
#include "tarn/verify/buckets.hpp"
#include "tarn/verify/tree.hpp"

namespace tarn::verify {
namespace {

// `text` as valid UTF-8 with control characters written \xNN.
std::string printable(std::string_view text) {
  // Made valid first, so that in the loop a byte from 0x80 up is part of a longer character and
  // can pass unchanged.
  const std::string valid = utf8_lossy(text);
  std::string out;
  out.reserve(valid.size());
  for (char c : valid) {
    // Where char is signed, a byte such as 0xc3 is negative and would pass for a control character
    // in the test below.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      // Room for the backslash, the x, two digits and the terminating zero: a newline becomes
      // \x0a.
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      out += escaped;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The quotes around the text are written here too, which is why the literals of the callers stop
// at the colon.
void append_json_text(std::string& out, std::string_view text) {
  json::append_string(out, utf8_lossy(text));
}

std::string padded(std::string_view text, std::size_t width, bool right) {
  std::string out;
  // Compared before subtracting, because the difference is unsigned and would wrap for a text
  // longer than the width; such a text is kept whole. "7" at width 3, right-aligned, gets two
  // spaces before it.
  const std::size_t pad = width > text.size() ? width - text.size() : 0;
  if (right)
    out.append(pad, ' ');
  out.append(text);
  if (!right)
    out.append(pad, ' ');
  return out;
}

std::string verdict(const TreeReport& report) {
  if (report.verified())
    return "verified";
  // Without this case an empty tree would read "FAILED (0 of 0 objects)", which does not tell why
  // it failed.
  if (report.objects == 0)
    return "FAILED (no objects found)";
  return "FAILED (" + std::to_string(report.failed) + " of " + std::to_string(report.objects) +
         " objects)";
}

}  // namespace

std::string render_text(const TreeReport& report, std::string_view directory) {
  std::string out = "tarn-verify " + printable(directory) + "\n";

  // All rows are gathered before any is written, since a column's width depends on its longest
  // cell. The heading is a row like the others, so it counts towards the widths.
  std::vector<std::array<std::string, 5>> rows;
  rows.push_back({"signal", "day", "collector", "objects", "failed"});
  for (const GroupCount& group : report.groups) {
    // The signal needs no printable: group_of_directory sets it to a signal's name or to "other",
    // never to text from a path.
    rows.push_back({group.signal, printable(group.day), printable(group.collector),
                    std::to_string(group.objects), std::to_string(group.failed)});
  }
  std::array<std::size_t, 5> widths{};
  for (const auto& row : rows) {
    for (std::size_t i = 0; i < row.size(); ++i)
      widths[i] = std::max(widths[i], row[i].size());
  }
  for (const auto& row : rows) {
    std::string line;
    // The first three columns are words and align left; from index 3 on they are counts and align
    // right, so that their digits line up.
    for (std::size_t i = 0; i < row.size(); ++i)
      line += "  " + padded(row[i], widths[i], i >= 3);
    out += line + "\n";
  }

  out += std::to_string(report.objects) + " objects, " + std::to_string(report.failed) +
         " failed, " + std::to_string(report.skipped_temporary) +
         " temporary files of the store skipped\n";
  if (report.failed > 0) {
    out += "failures by reason:";
    // The index is the numeric value of the Reason, as in Tally::count, so kReasonCount has to
    // cover every Reason in use.
    for (std::size_t i = 0; i < kReasonCount; ++i) {
      if (report.failures_by_reason[i] > 0) {
        out += " " + std::string(reason_word(static_cast<Reason>(i))) + " " +
               std::to_string(report.failures_by_reason[i]);
      }
    }
    // The list is capped by Tally::keep_failure while failed counts every failure, so the first
    // number can be smaller than the second.
    out += "\nfirst failures in path order (" + std::to_string(report.first_failures.size()) +
           " of " + std::to_string(report.failed) + "):\n";
    for (const FailedPath& failed : report.first_failures) {
      out += "  " + printable(failed.path) + ": " + std::string(reason_text(failed.failure.reason));
      if (!failed.failure.detail.empty())
        out += " (" + printable(failed.failure.detail) + ")";
      out += "\n";
    }
  }
  out += "result: " + verdict(report) + "\n";
  return out;
}

// The document is put together in a fixed order from literals that carry the punctuation. It ends
// in one newline, which render_buckets_json relies on when it embeds the text.
std::string render_json(const TreeReport& report, std::string_view directory) {
  std::string out = R"({"directory":)";
  append_json_text(out, directory);
  out += R"(,"verified":)";
  json::append_bool(out, report.verified());
  out += R"(,"objects":)";
  json::append_uint(out, report.objects);
  out += R"(,"failed":)";
  json::append_uint(out, report.failed);
  out += R"(,"skipped_temporary_files":)";
  json::append_uint(out, report.skipped_temporary);
  out += R"(,"groups":[)";
  bool first = true;
  for (const GroupCount& group : report.groups) {
    // The comma goes before each item but the first, so an empty list stays "[]" and two groups
    // are joined by one comma.
    if (!first)
      out.push_back(',');
    first = false;
    out += R"({"signal":)";
    append_json_text(out, group.signal);
    out += R"(,"day":)";
    append_json_text(out, group.day);
    out += R"(,"collector":)";
    append_json_text(out, group.collector);
    out += R"(,"objects":)";
    json::append_uint(out, group.objects);
    out += R"(,"failed":)";
    json::append_uint(out, group.failed);
    out.push_back('}');
  }
  out += R"(],"failures_by_reason":{)";
  first = true;
  for (std::size_t i = 0; i < kReasonCount; ++i) {
    // Skipped before the comma is considered, so a reason without failures leaves no stray comma.
    // With no failures at all the object is "{}".
    if (report.failures_by_reason[i] == 0)
      continue;
    if (!first)
      out.push_back(',');
    first = false;
    append_json_text(out, reason_word(static_cast<Reason>(i)));
    out.push_back(':');
    json::append_uint(out, report.failures_by_reason[i]);
  }
  out += R"(},"first_failures":[)";
  first = true;
  for (const FailedPath& failed : report.first_failures) {
    if (!first)
      out.push_back(',');
    first = false;
    out += R"({"path":)";
    append_json_text(out, failed.path);
    out += R"(,"reason":)";
    // The JSON form carries reason_word, the same word that keys failures_by_reason, where the
    // text form lists reason_text.
    append_json_text(out, reason_word(failed.failure.reason));
    // Present even when empty, so each listed failure has the same three members; the text form
    // leaves an empty detail out.
    out += R"(,"detail":)";
    append_json_text(out, failed.failure.detail);
    out.push_back('}');
  }
  out += "]}\n";
  return out;
}

namespace {

std::string bucket_path(std::string_view directory, std::string_view bucket) {
  std::string path(directory);
  // A slash is added only where one is missing: "store" and "store/" with bucket "b" both give
  // "store/b". An empty directory gives "b", not "/b".
  if (!path.empty() && path.back() != '/')
    path.push_back('/');
  return path + std::string(bucket);
}

}  // namespace

std::string render_buckets_text(const std::vector<BucketReport>& buckets,
                                std::string_view directory) {
  std::string out = "tarn-verify " + printable(directory) + ": " + std::to_string(buckets.size()) +
                    (buckets.size() == 1 ? " bucket" : " buckets") + "\n";
  std::size_t width = 0;
  // Measured on the printable form, since that is what gets padded: a control character in a name
  // takes four characters there.
  for (const BucketReport& bucket : buckets)
    width = std::max(width, printable(bucket.bucket).size());
  std::size_t failed = 0;
  for (const BucketReport& bucket : buckets) {
    out += "  " + padded(printable(bucket.bucket), width, false) + "  ";
    // There is no report to read in this case, so the bucket shows its error and counts as failed.
    if (!bucket.report) {
      out += "cannot be walked: " + printable(bucket.report.error().text()) + "\n";
      ++failed;
      continue;
    }
    const TreeReport& report = *bucket.report;
    out += std::to_string(report.objects) + " objects, " + std::to_string(report.failed) +
           " failed: " + verdict(report) + "\n";
    // Counts buckets, not objects. A bucket without objects adds one here although its own failed
    // count is 0.
    failed += report.verified() ? 0 : 1;
  }
  if (failed == 0) {
    out += "result: verified\n";
    return out;
  }
  out += "result: FAILED (" + std::to_string(failed) + " of " + std::to_string(buckets.size()) +
         (buckets.size() == 1 ? " bucket" : " buckets") + ")\n";
  out += "the failures of a bucket, one by one:\n";
  for (const BucketReport& bucket : buckets) {
    // The same test as in the first loop, so the buckets listed here are those counted in failed.
    // Each line is a command that checks that bucket alone and shows its failures.
    if (!bucket.report || !bucket.report->verified())
      out += "  tarn-verify " + printable(bucket_path(directory, bucket.bucket)) + "\n";
  }
  return out;
}

std::string render_buckets_json(const std::vector<BucketReport>& buckets,
                                std::string_view directory) {
  std::string out = R"({"directory":)";
  append_json_text(out, directory);
  out += R"(,"verified":)";
  // main takes its exit status from the same function, so the document and the status agree.
  json::append_bool(out, all_verified(buckets));
  out += R"(,"buckets":[)";
  bool first = true;
  for (const BucketReport& bucket : buckets) {
    if (!first)
      out.push_back(',');
    first = false;
    out += R"({"bucket":)";
    append_json_text(out, bucket.bucket);
    if (bucket.report) {
      // The bucket's full path is passed as the directory, so the embedded report names the folder
      // it belongs to.
      std::string report = render_json(*bucket.report, bucket_path(directory, bucket.bucket));
      report.pop_back();  // its final newline
      out += R"(,"report":)" + report;
    } else {
      // Each bucket has either "report" or "error", never both; a reader can tell by the member
      // which case it is.
      out += R"(,"error":)";
      append_json_text(out, bucket.report.error().text());
    }
    out.push_back('}');
  }
  out += "]}\n";
  return out;
}

std::string ambiguous_root_text(const BucketSearch& search, std::string_view directory) {
  std::string out = printable(directory) +
                    " is no bucket, and beside the buckets below it lie entries that are none:";
  // Caps the entries named in the message: of 8 others, five are named and "(and 3 more)" follows.
  constexpr std::size_t kListed = 5;
  for (std::size_t i = 0; i < search.others.size() && i < kListed; ++i)
    out += " " + printable(search.others[i]);
  if (search.others.size() > kListed)
    out += " (and " + std::to_string(search.others.size() - kListed) + " more)";
  out += "\ngive the folder of one bucket (the folder that holds metrics/, trace/ or logs/):\n";
  // The buckets are not capped: each gets a command line that can be used in place of the refused
  // one.
  for (const std::string& bucket : search.buckets)
    out += "  tarn-verify " + printable(bucket_path(directory, bucket)) + "\n";
  return out;
}

}  // namespace tarn::verify
