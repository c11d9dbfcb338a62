// tarn-verify --spool: the segments of a spool directory, entry by entry.
#include "tarn/verify/spool.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "tarn/spool.hpp"
#include "tarn/unique_fd.hpp"
#include "tarn/verify/object.hpp"

namespace tarn::verify {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kListedFailures = 20;

void add_failure(SpoolReport& report, SpoolFailure failure) {
  // Counted even when the list is full: after 25 failures failed is 25, while the list holds the
  // first 20 in the order they were found.
  ++report.failed;
  if (report.first_failures.size() < kListedFailures)
    report.first_failures.push_back(std::move(failure));
}

}  // namespace

Result<SpoolReport> verify_spool(const std::string& directory) {
  std::error_code error;
  std::vector<std::pair<std::uint64_t, std::string>> segments;
  for (const auto& item : fs::directory_iterator(directory, error)) {
    const std::string name = item.path().filename().string();
    // Entries whose name yields no sequence number are passed over without a failure.
    if (std::optional<std::uint64_t> sequence = segment_sequence(name))
      segments.emplace_back(*sequence, name);
  }
  // If the directory cannot be opened, the iterator starts at its end and the loop above runs no
  // times, so the error is looked at only here.
  if (error)
    return fail("cannot open the directory: " + error.message());
  // A directory lists its names in no set order. Sorting the pairs puts the lowest sequence number
  // first, and the damaged_tail case below depends on the last element being the newest segment.
  std::sort(segments.begin(), segments.end());

  SpoolReport report;
  // Segments in corrupt/ are only counted, their entries are not read. A spool without that folder
  // gives an iterator at its end and a count of 0.
  for (const auto& item : fs::directory_iterator(fs::path(directory) / "corrupt", error))
    report.set_aside += segment_sequence(item.path().filename().string()) ? 1 : 0;

  ObjectVerifier verifier;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const std::string& name = segments[i].second;
    ++report.segments;
    const std::string path = (fs::path(directory) / name).string();
    // O_NOFOLLOW makes the open fail on a symbolic link, and O_NONBLOCK keeps a FIFO with a
    // segment's name from stalling it; fstat then turns away what is not a regular file.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    struct stat meta {};
    if (!fd || ::fstat(fd.get(), &meta) != 0 || !S_ISREG(meta.st_mode)) {
      add_failure(report,
                  {name, 0, "", fd ? "not a regular file" : os_error("open", errno).text()});
      continue;
    }
    Result<SegmentScan> scan = scan_segment(fd.get(), [&](std::uint64_t offset, SpoolEntry entry) {
      // Counted before the checks, so the total includes entries that fail.
      ++report.entries;
      // The index is the signal's numeric value; render_spool_text reads 0, 1 and 2 as metrics,
      // traces and logs.
      ++report.entries_by_signal[static_cast<std::size_t>(entry.signal)];
      const std::optional<KeyPath> key = parse_key_path(entry.object.key);
      // A key that does not parse is left to the verifier below. A mismatch ends the checks of
      // this entry, so an entry adds at most one failure.
      if (key && key->signal != entry.signal) {
        add_failure(report,
                    {name, offset, entry.object.key, "the entry's signal is not its key's"});
        return true;
      }
      if (std::optional<Failure> failure = verifier.verify(entry.object.key, entry.object.body)) {
        std::string reason(reason_text(failure->reason));
        if (!failure->detail.empty())
          reason += " (" + failure->detail + ")";
        add_failure(report, {name, offset, entry.object.key, std::move(reason)});
      }
      return true;
    });
    // Entries handed over before the scan failed stay counted, along with their failures.
    if (!scan) {
      add_failure(report, {name, 0, "", scan.error().text()});
      continue;
    }
    switch (scan->damage) {
      case SegmentScan::Damage::none:
      case SegmentScan::Damage::empty:
        break;
      case SegmentScan::Damage::damaged_tail:
        // Only the last segment may end this way without a failure: of three segments, the first
        // two are reported as damaged and the third counts as a torn tail.
        if (i + 1 < segments.size()) {
          add_failure(report, {name, scan->good_end, "", "damaged: " + scan->reason});
          break;
        }
        [[fallthrough]];  // the last segment's: the collector stopped while appending
      case SegmentScan::Damage::torn_tail:
        // The end of an append that was never acknowledged (the last segment's while the
        // collector stopped, or any segment's whose write failed and could not be cut back).
        ++report.torn_tails;
        break;
      case SegmentScan::Damage::corrupt:
        add_failure(report, {name, scan->good_end, "", "damaged: " + scan->reason});
        break;
    }
  }
  return report;
}

std::string render_spool_text(const SpoolReport& report, const std::string& directory) {
  std::string text = "spool " + directory + "\n";
  text += "segments: " + std::to_string(report.segments) +
          ", entries: " + std::to_string(report.entries) + " (metrics " +
          std::to_string(report.entries_by_signal[0]) + ", traces " +
          std::to_string(report.entries_by_signal[1]) + ", logs " +
          std::to_string(report.entries_by_signal[2]) + ")\n";
  // Torn tails never pass through add_failure, so they are noted here and leave the failed count
  // as it is.
  if (report.torn_tails > 0)
    text += "torn tail of a segment: never acknowledged; cut at the collector's next start\n";
  if (report.set_aside > 0)
    text += "segments set aside in corrupt/: " + std::to_string(report.set_aside) + "\n";
  // A failure of the segment as a whole has no key, and its offset is 0 or, for damage, the
  // good_end of the scan.
  for (const SpoolFailure& failure : report.first_failures) {
    text += "  " + failure.segment + " @" + std::to_string(failure.offset) + " " +
            (failure.key.empty() ? "" : failure.key + ": ") + failure.reason + "\n";
  }
  // The text already ends in a newline, so the one added here leaves a blank line before the
  // result.
  if (report.verified())
    return text + "\nresult: verified\n";
  // This is the full count, which can exceed the number of lines listed above.
  return text + "\nresult: FAILED (" + std::to_string(report.failed) + " failures)\n";
}

}  // namespace tarn::verify
