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
// Threads. Spool's operations block on the disk: they belong on threads of their own
// (SpoolWorker, tarn/spool_worker.hpp), never on an event loop. Appends run on one thread at a
// time (the appender), reads and releases on one thread at a time (the reader; it may be
// another one). One mutex guards the list of segments and the figures; it is never held across
// a write or a sync, so a read never waits for an append's fdatasync. At most two segment files
// are open at any time, however many segments the spool holds: the one appended to (the
// appender's) and the one being read (the reader's). The figures (bytes, objects, oldest entry)
// are also published to the process telemetry after every change.
#pragma once

#include <sys/types.h>

#include <atomic>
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
#include "tarn/signal.hpp"
#include "tarn/stored_object.hpp"
#include "tarn/unique_fd.hpp"

namespace tarn {

// An object with the signal it was made from: the drainer writes it by that signal's rules.
struct SpoolEntry {
  Signal signal = Signal::metrics;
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
void encode_spool_entry(Signal signal, std::string_view key, std::string_view body,
                        std::uint64_t appended_unix_nanos, std::string& out);

// The name of segment number `sequence`: "segment-00000000000000000042.spool".
std::string segment_name(std::uint64_t sequence);
// The number of a segment file name, or nothing for any other name.
std::optional<std::uint64_t> segment_sequence(std::string_view name);

// What was found at an offset of a segment.
enum class EntryState {
  whole,         // an intact entry
  end,           // the offset is the end of what may be read
  cut_short,     // the entry (or its frame) runs past the end of what may be read
  bad_length,    // a payload length out of range
  bad_checksum,  // the payload does not match its checksum
  malformed,     // an intact checksum over a payload that is not an entry (signal byte, key)
};

// The one decoder of the entry format: reads the entries of a segment file from any offset, in
// order, through a window of the file read in large pieces (pread; the offset of `fd` is not
// used). Every entry's length, checksum, signal byte and key length are checked.
class EntryReader {
 public:
  // Reads `fd` (not owned) up to `size` bytes (the file's length, or the part of it known to be
  // durable), at least `window_bytes` at a time.
  EntryReader(int fd, std::uint64_t size, std::size_t window_bytes = kDefaultWindowBytes)
      : fd_(fd), size_(size), window_bytes_(window_bytes) {}
  // A drain read or a scan takes one pread per megabyte, not two per entry.
  static constexpr std::size_t kDefaultWindowBytes = 1 << 20;

  struct Found {
    EntryState state = EntryState::end;
    SpoolEntry entry;        // signal and time when whole; key and body too when asked for
    std::uint64_t next = 0;  // whole: the offset after it; damage: where its frame says it ends
  };
  // The entry at `offset`; `with_object`: whether its key and body are copied out.
  Result<Found> read(std::uint64_t offset, bool with_object);

 private:
  // Makes [offset, offset + length) readable in the window; false when the file ends first.
  Result<bool> fill(std::uint64_t offset, std::size_t length);
  const unsigned char* at(std::uint64_t offset) const;

  int fd_;
  std::uint64_t size_;
  std::size_t window_bytes_;
  std::unique_ptr<char[]> window_;  // read into as it is, never cleared first
  std::size_t window_capacity_ = 0;
  std::uint64_t window_start_ = 0;
  std::size_t window_filled_ = 0;
};

// What reading a segment from its start found.
struct SegmentScan {
  enum class Damage {
    none,          // every byte belongs to a whole, intact entry
    empty,         // no entry at all (zero length, or the magic alone, or a torn magic)
    torn_tail,     // the last entry runs past the end of the file, or its bytes never reached
                   // the disk (zeros to the end): the end of an append that never completed, so it
                   // was never acknowledged
    damaged_tail,  // the last entry's length or checksum is wrong and nothing intact follows:
                   // an append torn inside by a crash, or the decay of the last entry
    corrupt,       // damage with intact data after it, a wrong magic, or an intact checksum over a
                   // malformed payload
  };
  Damage damage = Damage::none;
  std::uint64_t good_end = 0;          // the end of the last intact entry (or of the magic)
  std::uint64_t entries = 0;           // intact entries before good_end
  std::uint64_t first_unix_nanos = 0;  // append time of the first entry (0 without any)
  std::string reason;                  // for damage: what was found, at which offset
};

// Reads a segment file by its descriptor and checks every frame and checksum. `visit`, when
// given, sees each intact entry in order, with its offset; it may stop the scan by returning
// false (the result then covers what was read).
using SegmentVisitor = std::function<bool(std::uint64_t offset, SpoolEntry entry)>;
Result<SegmentScan> scan_segment(int fd, const SegmentVisitor& visit = {});

// ---- The spool directory --------------------------------------------------------------------

// Checks an existing spool directory without changing anything: a directory (not a symbolic
// link) owned by `owner` with no write permission for group or others. An absent directory
// passes (the collector creates it). A failure carries a fixed text and, as its cause, one line
// for a person ("spool_dir /x: group or others may write it (mode 0777)").
Result<void> check_spool_directory(const std::string& path, uid_t owner);

// The system calls on segment data that a test may make fail (SpoolOptions::fault).
enum class SpoolCall { write, sync, read, remove };

struct SpoolOptions {
  std::string directory;                 // absolute path; created (0700) when absent
  std::uint64_t max_bytes = 1ull << 30;  // bytes of segment files at most
  // Above this size the next append starts a new segment. A segment holds at least one
  // append's entries, so it may pass this by one group of appends.
  std::uint64_t segment_bytes = 64ull << 20;
  // Told the name of each segment moved aside to corrupt/ (at open, or when a read for the
  // drain meets damage). Called on the thread of the operation that found it.
  std::function<void(std::string_view segment)> on_corrupt_segment;
  // The append time written into entries.
  std::function<std::uint64_t()> now_unix_nanos;
  // For tests: called before each such call (on the thread making it); an errno value it
  // returns makes the call fail with that error, 0 lets it run. It may also block, as a disk
  // that hangs does.
  std::function<int(SpoolCall call)> fault;
};

// A place in the spool: an offset in a segment, and how many of that segment's entries lie
// before it. The default position lies before everything.
struct SpoolPosition {
  std::uint64_t segment = 0;
  std::uint64_t offset = 0;
  std::uint64_t index = 0;
};

// Entries read for draining, in append order, and where the next read starts.
struct DrainBatch {
  std::vector<SpoolEntry> entries;
  std::vector<SpoolPosition> ends;  // the position after each entry
  SpoolPosition end;
};

// One request's entries, checked and framed as they are written (Spool::encode).
struct EncodedAppend {
  std::string bytes;
  std::uint64_t entries = 0;
  std::uint64_t unix_nanos = 0;  // the append time written into them
};

// The failure texts of append that leave everything as it was before it.
inline constexpr std::string_view kSpoolFullText = "spool full";
inline constexpr std::string_view kSpoolWriteFailedText = "spool write failed";

class Spool {
 public:
  // Creates the directory (0700) when absent, checks its owner and mode (as
  // check_spool_directory), takes an exclusive lock on it (a second collector on the same
  // directory is refused), and reads every segment left from an earlier run: a torn tail (the
  // end of an append that was never acknowledged) is cut off, a segment without entries is
  // removed, and a segment with damage inside it is moved to corrupt/ (told to
  // on_corrupt_segment; counted as a corrupt entry). Everything else stays for draining. New
  // appends go to a new segment.
  static Result<std::unique_ptr<Spool>> open(SpoolOptions options);

  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;
  ~Spool();

  // Checks and frames one request's entries with the append time of now, without touching the
  // disk; any thread. An entry with an empty or overlong key or an overlong body fails the
  // whole request ("spool entry too large").
  Result<EncodedAppend> encode(std::span<const SpoolEntry> entries) const;

  // Writes several requests' entries to the current segment with one write and one fdatasync
  // (and an fsync of the directory when the segment is new), and tells each whether it is
  // durable: each request is kept whole or not at all. A request that would pass max_bytes fails
  // with kSpoolFullText (the others go on); a disk error fails every request of the call with
  // kSpoolWriteFailedText (the system call's error as its cause) and cuts the segment back to
  // its end before the call, so the next call may succeed. Nothing already in the spool is ever
  // dropped to make room. The appender's thread.
  std::vector<Result<void>> append(std::span<EncodedAppend* const> appends);
  // One request: encode, then append.
  Result<void> append(std::span<const SpoolEntry> entries);

  // Entries from `from` on (and never one already released), in append order: at most
  // `max_entries`, and at most `max_bytes` of bodies (but always at least one entry when there
  // is one). Every entry read is checked; at a damaged one the reading stops, its segment is
  // moved to corrupt/ as at open (its entries leave the figures), and the batch ends at the
  // start of the next segment. The reader's thread.
  Result<DrainBatch> read(SpoolPosition from, std::size_t max_entries, std::size_t max_bytes);
  // The same from the oldest entry not released.
  Result<DrainBatch> read(std::size_t max_entries, std::size_t max_bytes) {
    return read(SpoolPosition{}, max_entries, max_bytes);
  }
  // Every entry before `upto` (a position read returned) was accepted by the store: segments
  // wholly before it are removed (the current one too, once drained to its end). When a
  // segment's file cannot be removed, the release stops there: that segment and the ones after
  // it keep their entries (read and written again), and the failure is returned. The reader's
  // thread.
  Result<void> release(SpoolPosition upto);

  std::uint64_t bytes() const;
  std::uint64_t objects() const;
  bool empty() const { return objects() == 0; }
  // The objects in the spool as of the last change, read without the lock.
  std::uint64_t objects_now() const { return objects_now_.load(std::memory_order_relaxed); }
  // The append time of the oldest entry not yet released; 0 when empty.
  std::uint64_t oldest_unix_nanos() const;

 private:
  struct Segment {
    std::uint64_t sequence = 0;
    std::uint64_t size = 0;               // durable bytes
    std::uint64_t entries = 0;            // durable entries
    std::uint64_t released = 0;           // entries released, from the first on
    std::uint64_t released_offset = 0;    // where the first entry not released starts
    std::uint64_t oldest_unix_nanos = 0;  // the append time of the first entry not released
  };

  Spool(SpoolOptions options, UniqueFd directory, UniqueFd corrupt_directory);
  Result<void> recover();
  int injected(SpoolCall call) const;
  int sync_data(int fd) const;  // fdatasync, or the injected failure
  // The reader's descriptor of segment `sequence`, opened when it is not the one held.
  Result<int> reader_fd(std::uint64_t sequence);
  // Moves segment `sequence` to corrupt/ once a read found damage in it.
  Result<void> set_aside(std::uint64_t sequence);
  // Removes the front segment, all of whose entries are released; lock held.
  Result<void> remove_front_locked();
  void publish() const;  // the figures, to the process telemetry; lock held
  std::uint64_t oldest_locked() const;

  const SpoolOptions options_;
  const UniqueFd directory_;
  const UniqueFd corrupt_directory_;

  mutable std::mutex mutex_;
  // Guarded by mutex_:
  std::deque<Segment> segments_;  // oldest first; the last one is appended to when `open_`
  bool open_ = false;             // whether the last segment takes appends
  bool appending_ = false;        // an append is writing to the last segment (outside the lock)
  std::uint64_t next_sequence_ = 1;
  std::uint64_t bytes_ = 0;
  std::uint64_t objects_ = 0;
  // Written under mutex_, read without it.
  mutable std::atomic<std::uint64_t> objects_now_{0};

  // The appender's alone: the segment it appends to (the last one, while `open_`).
  UniqueFd append_fd_;
  // The reader's alone: the segment it reads.
  UniqueFd read_fd_;
  std::uint64_t read_sequence_ = 0;
};

}  // namespace tarn
