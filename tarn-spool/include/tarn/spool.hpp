// The spool: stored objects kept on the collector's own disk while the store cannot take them.
//
// An export whose objects could not all be stored is acknowledged once the objects not yet
// stored are appended here and on disk (fsync). The drainer later writes them to the store in
// the order they were appended and removes a segment once every object in it was accepted.
//
// On disk: a directory (0700, owned by the collector's user, not writable by group or others)
// of append-only segment files `segment-<20 digits>.spool`, numbered in the order they were
// created, and `corrupt/`, where a segment with damage inside it is moved (never deleted).
//
//   segment  = magic "TARNSPL1" (8 bytes), then entries
//   entry    = u32le payload length, 8-byte checksum of the payload, payload
//   payload  = u8 signal (1 metrics, 2 traces, 3 logs), u8 0, u16le key length,
//              u64le append time (Unix nanoseconds), key, body
//
// The checksum is the first 8 bytes of the payload's SHA-256 (OpenSSL). Debian 12 has no
// CRC32C library; SHA-256 is already what every record's identity is made of, runs at over
// 1 GB/s per core here (far above what fsync lets an append reach), and needs no new package.
// It catches torn and decayed writes; it is not meant to resist a forger (the directory's
// owner and mode keep others out).
//
// All of Spool's operations block on the disk (fsync): they belong on a thread of their own
// (SpoolWorker, tarn/spool_worker.hpp), never on an event loop. One mutex guards the spool's
// state; the figures (bytes, objects, oldest entry) are also published to the process
// telemetry after every change.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarn/error.hpp"
#include "tarn/stored_object.hpp"
#include "tarn/unique_fd.hpp"

namespace tarn {

// The signal an object was made from: the drainer writes it by that signal's rules.
enum class SpoolSignal : std::uint8_t { metrics = 1, traces = 2, logs = 3 };

struct SpoolEntry {
  SpoolSignal signal = SpoolSignal::metrics;
  StoredObject object;
  std::uint64_t appended_unix_nanos = 0;  // set by append; read back from the segment
};

// ---- The segment format ---------------------------------------------------------------------

inline constexpr std::string_view kSegmentMagic = "TARNSPL1";
inline constexpr std::size_t kEntryFrameBytes = 4 + 8;
inline constexpr std::size_t kEntryHeadBytes = 1 + 1 + 2 + 8;
// The longest key an entry may carry, and the longest payload (key and body included).
inline constexpr std::size_t kMaxSpoolKeyBytes = 4096;
inline constexpr std::size_t kMaxSpoolPayloadBytes =
    kEntryHeadBytes + kMaxSpoolKeyBytes + kMaxRecordBytes;

// Appends the framed entry to `out`. The key must not be empty nor longer than
// kMaxSpoolKeyBytes, the body not longer than kMaxRecordBytes (checked by append).
void encode_spool_entry(const SpoolEntry& entry, std::string& out);
void encode_spool_entry(SpoolSignal signal, std::string_view key, std::string_view body,
                        std::uint64_t appended_unix_nanos, std::string& out);

// The name of segment number `sequence`: "segment-00000000000000000042.spool".
std::string segment_name(std::uint64_t sequence);
// The number of a segment file name, or nothing for any other name.
std::optional<std::uint64_t> segment_sequence(std::string_view name);

// What reading a segment from its start found.
struct SegmentScan {
  enum class Damage {
    none,       // every byte belongs to a whole, intact entry
    empty,      // no entry at all (zero length, or the magic alone, or a torn magic)
    torn_tail,  // the last entry is cut short, or its bytes never reached the disk: nothing
                // after it, so it was never acknowledged
    corrupt,    // damage with intact data after it, a wrong magic, or an intact checksum over a
                // malformed payload
  };
  Damage damage = Damage::none;
  std::uint64_t good_end = 0;          // the end of the last intact entry (or of the magic)
  std::uint64_t entries = 0;           // intact entries before good_end
  std::uint64_t first_unix_nanos = 0;  // append time of the first entry (0 without any)
  std::string reason;                  // for damage: what was found, at which offset
};

// Reads a segment file by its descriptor (pread; the offset of `fd` is not used) and checks
// every frame and checksum. `visit`, when given, sees each intact entry in order, with its
// offset; it may stop the scan by returning false (the result then covers what was read).
using SegmentVisitor = std::function<bool(std::uint64_t offset, SpoolEntry entry)>;
Result<SegmentScan> scan_segment(int fd, const SegmentVisitor& visit = {});

// ---- The spool directory --------------------------------------------------------------------

// Checks an existing spool directory without changing anything: a directory (not a symbolic
// link) owned by `owner` with no write permission for group or others. An absent directory
// passes (the collector creates it). A failure carries a fixed text and, as its cause, one line
// for a person ("spool_dir /x: group or others may write it (mode 0777)").
Result<void> check_spool_directory(const std::string& path, uid_t owner);

struct SpoolOptions {
  std::string directory;                 // absolute path; created (0700) when absent
  std::uint64_t max_bytes = 1ull << 30;  // bytes of segment files at most
  // Above this size the next append starts a new segment. A segment holds at least one
  // append's entries, so it may pass this by one append.
  std::uint64_t segment_bytes = 64ull << 20;
  // Told the name of each segment moved aside to corrupt/ at open.
  std::function<void(std::string_view segment)> on_corrupt_segment;
  // The append time written into entries.
  std::function<std::uint64_t()> now_unix_nanos;
};

// A place in the spool: an offset in a segment. Entries before it were drained.
struct SpoolPosition {
  std::uint64_t segment = 0;
  std::uint64_t offset = 0;
};

// Entries read for draining, in append order, and where the next read starts.
struct DrainBatch {
  std::vector<SpoolEntry> entries;
  SpoolPosition end;
};

// The failure texts of append that leave everything as it was before it.
inline constexpr std::string_view kSpoolFullText = "spool full";
inline constexpr std::string_view kSpoolWriteFailedText = "spool write failed";

class Spool {
 public:
  // Creates the directory (0700) when absent, checks its owner and mode (as
  // check_spool_directory), takes an exclusive lock on it (a second collector on the same
  // directory is refused), and reads every segment left from an earlier run: a torn tail of the
  // last segment is cut off, a segment without entries is removed, and a segment with damage
  // inside it is moved to corrupt/ (told to on_corrupt_segment; counted as a corrupt entry).
  // Everything else stays for draining. New appends go to a new segment.
  static Result<std::unique_ptr<Spool>> open(SpoolOptions options);

  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;
  ~Spool();

  // Writes all `entries` (one request's objects) to the current segment and makes them durable
  // (fdatasync, and an fsync of the directory when the segment is new) before it succeeds.
  // Fails with kSpoolFullText when the spool would pass max_bytes, and with
  // kSpoolWriteFailedText (the system call's error as its cause) on a disk error; in both cases
  // the segment is cut back to its end before this call, so nothing of it is kept, and the
  // next append may succeed. Nothing already in the spool is ever dropped to make room. An
  // entry with an empty or overlong key or an overlong body fails the whole call
  // ("spool entry too large"). No entries: nothing is written.
  Result<void> append(std::span<const SpoolEntry> entries);

  // The oldest entries not yet released, in append order: at most `max_entries`, and at most
  // `max_bytes` of bodies (but always at least one entry when there is one).
  Result<DrainBatch> read(std::size_t max_entries, std::size_t max_bytes);
  // Every entry before `upto` (the end of a batch read) was accepted by the store: segments
  // wholly before it are removed (the current one too, once drained to its end).
  Result<void> release(SpoolPosition upto);

  std::uint64_t bytes() const;
  std::uint64_t objects() const;
  bool empty() const { return objects() == 0; }
  // The append time of the oldest entry not yet released; 0 when empty.
  std::uint64_t oldest_unix_nanos() const;

 private:
  struct Segment {
    std::uint64_t sequence = 0;
    UniqueFd fd;
    std::uint64_t size = 0;         // durable bytes
    std::uint64_t read_offset = 0;  // the first entry not released
    std::uint64_t entries = 0;      // entries not released
    std::uint64_t oldest_unix_nanos = 0;
  };

  Spool(SpoolOptions options, UniqueFd directory, UniqueFd corrupt_directory);
  Result<void> recover();
  Result<void> start_segment();
  void publish() const;  // the figures, to the process telemetry; lock held
  std::uint64_t oldest_locked() const;

  const SpoolOptions options_;
  const UniqueFd directory_;
  const UniqueFd corrupt_directory_;
  mutable std::mutex mutex_;
  std::deque<Segment> segments_;  // oldest first; the last one is appended to when `open_`
  bool open_ = false;             // whether the last segment takes appends
  std::uint64_t next_sequence_ = 1;
  std::uint64_t bytes_ = 0;
  std::uint64_t objects_ = 0;
};

}  // namespace tarn
