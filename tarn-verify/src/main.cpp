// tarn-verify [--json] [--jobs N] DIR: checks every stored object under DIR, a bucket, or each
// bucket below DIR when it is a store's root or a tenant's folder.
// Exit status: 0 everything verified (at least one object in each bucket), 1 anything failed or
// nothing found, 2 usage error, DIR unreadable, or buckets below DIR beside other entries.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tarn/verify/buckets.hpp"
#include "tarn/verify/spool.hpp"
#include "tarn/verify/tree.hpp"

namespace {

// Written to standard output by --help and to standard error by usage_error. The default of 4
// threads named here repeats the clamp in main and has to change with it.
constexpr std::string_view kUsage =
    "usage: tarn-verify [--json] [--jobs N] DIR\n"
    "       tarn-verify --spool DIR\n"
    "Checks every stored object under DIR (a store's directory of one tenant and bucket, or a\n"
    "copy of a bucket): JSON form, canonical text, record kind, record_id and series_id, and the\n"
    "key path against the content. Given a development store's root or a tenant's folder, it\n"
    "checks each bucket below it, a line per bucket.\n"
    "  --json    print the report as one JSON document\n"
    "  --spool   DIR is a spool directory: check every entry's frame and checksum, and each\n"
    "            entry's key against its body as for stored objects\n"
    "  --jobs N  worker threads that read and check files (default: up to 4, one per core;\n"
    "            0 checks on the walking thread)\n"
    "Exit status: 0 all verified, 1 a failure or no object found (in any bucket), 2 usage\n"
    "error, DIR unreadable, or DIR holding buckets beside entries that are none.\n";

constexpr int kVerified = 0;
constexpr int kFailed = 1;
// Wider than its name: main also returns it when DIR cannot be opened or listed, and when buckets
// lie beside other entries.
constexpr int kUsageError = 2;

// A single write may take only part of the text, so the loop drops what was accepted and offers
// the rest: of 10 bytes with 4 taken, 6 go into the next call.
void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      // A signal came before anything was written, so the same text is offered again.
      if (errno == EINTR)
        continue;
      // Any other error gives up the rest of the text without telling the caller. The exit status
      // therefore speaks of the verification, not of the output.
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Returns the status as well, so that main can report and leave in one statement.
int usage_error(std::string_view what) {
  write_all(STDERR_FILENO, "tarn-verify: " + std::string(what) + "\n");
  write_all(STDERR_FILENO, kUsage);
  return kUsageError;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);  // a closed output is a failed write, not the end of the process

  bool as_json = false;
  bool spool = false;
  // hardware_concurrency may return 0 when the count is unknown; the clamp makes that 1, and 16
  // cores become 4. An explicit --jobs replaces this value and may exceed it.
  unsigned jobs = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
  std::string directory;
  bool have_directory = false;
  bool options_done = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Everything after the first "--" is taken as the directory, so one named "--json" can be
    // given as "-- --json".
    if (!options_done && arg == "--") {
      options_done = true;
    } else if (!options_done && arg == "--help") {
      write_all(STDOUT_FILENO, kUsage);
      return kVerified;
    } else if (!options_done && arg == "--spool") {
      spool = true;
    } else if (!options_done && arg == "--json") {
      as_json = true;
    } else if (!options_done && arg == "--jobs") {
      if (i + 1 >= argc)
        return usage_error("--jobs needs a number");
      // Stepping i here keeps the loop from taking the number for the directory.
      const std::string_view value = argv[++i];
      unsigned parsed = 0;
      // The whole argument has to be the number: "8x" stops before the x and is refused, "-1"
      // fails because an unsigned value takes no minus sign, and an empty text holds no digits.
      const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), parsed);
      if (error != std::errc() || end != value.data() + value.size() || parsed > 64)
        return usage_error("--jobs takes a number from 0 to 64");
      jobs = parsed;
    } else if (!options_done && arg.starts_with("-") && arg != "-") {
      return usage_error("unknown option " + std::string(arg));
    } else if (have_directory) {
      return usage_error("give exactly one directory");
    } else {
      directory = arg;
      have_directory = true;
    }
  }
  // An empty argument sets have_directory too, so the text is tested as well.
  if (!have_directory || directory.empty())
    return usage_error("give the directory to verify");

  if (spool) {
    // Tested after the loop, so the order in which the two options were given does not matter.
    if (as_json)
      return usage_error("--spool reports as text only");
    const auto report = tarn::verify::verify_spool(directory);
    if (!report) {
      write_all(STDERR_FILENO, "tarn-verify: " + directory + ": " + report.error().text() + "\n");
      return kUsageError;
    }
    write_all(STDOUT_FILENO, tarn::verify::render_spool_text(*report, directory));
    return report->verified() ? kVerified : kFailed;
  }

  tarn::verify::TreeOptions options;
  options.jobs = jobs;
  // Progress goes to a terminal only; standard error redirected to a file gets no such lines.
  if (::isatty(STDERR_FILENO) == 1) {
    options.on_progress = [](const tarn::verify::Progress& progress) {
      // The carriage return makes each line overwrite the one before. The last one ends in a
      // newline, so that what follows starts on its own line.
      write_all(STDERR_FILENO, "\rtarn-verify: " + std::to_string(progress.files_checked) +
                                   " files checked, " + std::to_string(progress.failed) +
                                   " failed" + (progress.done ? "\n" : ""));
    };
  }

  // A store's root or a tenant's folder: each bucket below it. A folder that is a bucket, or
  // below which no bucket lies, is walked as it is.
  const auto search = tarn::verify::find_buckets(directory);
  // A search that failed also goes on to verify_tree below, which then answers for the directory
  // itself.
  if (search && !search->is_bucket && !search->buckets.empty()) {
    // Refused before any bucket is walked, so no verdict is given for a folder with entries that
    // were not checked.
    if (!search->others.empty()) {
      write_all(STDERR_FILENO,
                "tarn-verify: " + tarn::verify::ambiguous_root_text(*search, directory));
      return kUsageError;
    }
    std::vector<tarn::verify::BucketReport> buckets;
    for (const std::string& bucket : search->buckets) {
      // A bucket that cannot be walked is kept with its error in place of a report, and the
      // remaining buckets are still checked.
      buckets.push_back(tarn::verify::BucketReport{
          bucket, tarn::verify::verify_tree(std::filesystem::path(directory) / bucket, options)});
    }
    write_all(STDOUT_FILENO, as_json ? tarn::verify::render_buckets_json(buckets, directory)
                                     : tarn::verify::render_buckets_text(buckets, directory));
    return tarn::verify::all_verified(buckets) ? kVerified : kFailed;
  }

  const auto report = tarn::verify::verify_tree(directory, options);
  // Nothing reaches standard output here, so with --json there is no document, only the message
  // and status 2.
  if (!report) {
    write_all(STDERR_FILENO, "tarn-verify: " + directory + ": " + report.error().text() + "\n");
    return kUsageError;
  }
  write_all(STDOUT_FILENO, as_json ? tarn::verify::render_json(*report, directory)
                                   : tarn::verify::render_text(*report, directory));
  return report->verified() ? kVerified : kFailed;
}
