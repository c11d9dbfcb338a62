// The spool directory: opening and recovery, appends, reading and releasing for the drainer.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <utility>

#include "tarn/spool.hpp"
#include "tarn/telemetry.hpp"

namespace tarn {
namespace {

// A failure with its fixed text and one line for a person as its cause (as the configuration's).
Unexpected<Error> directory_failure(std::string detail) {
  // The outer text stays the same for every bad directory; the path and the particulars go into
  // the cause only.
  return unexpected(Error("invalid spool directory", Error(std::move(detail))));
}

std::string octal_mode(mode_t mode) {
  // The mask drops the file type bits and keeps the permission, set-id and sticky bits, at most
  // four octal digits: a directory's 040777 is shown as "0777".
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// The checks of a directory the spool may live in, on its metadata.
Result<void> check_directory_meta(const std::string& path, const struct stat& meta, uid_t owner) {
  const std::string name = "spool_dir " + path + ": ";
  if (S_ISLNK(meta.st_mode))
    return directory_failure(name + "a symbolic link; give the directory itself");
  if (!S_ISDIR(meta.st_mode))
    return directory_failure(name + "not a directory");
  if (meta.st_uid != owner) {
    return directory_failure(name + "owned by user " + std::to_string(meta.st_uid) +
                             ", not by the collector's user " + std::to_string(owner));
  }
  // 022 is the write bit of group and of others: 0755 passes, while 0775 and 0777 are refused.
  // Read access for others is not a reason to refuse.
  if ((meta.st_mode & 022) != 0) {
    return directory_failure(name + "group or others may write it (mode " +
                             octal_mode(meta.st_mode) + ")");
  }
  return ok();
}

// Opens (creating it 0700 when absent) and checks a directory below `parent` (or at `path` when
// `parent` is -1), never following a symbolic link at its last component.
Result<UniqueFd> open_directory(int parent, const std::string& path, const std::string& shown) {
  // An existing directory is accepted here and judged by the checks below. Creating first and
  // tolerating EEXIST leaves no gap between a test for existence and the creation.
  if (::mkdirat(parent < 0 ? AT_FDCWD : parent, path.c_str(), 0700) != 0 && errno != EEXIST)
    return unexpected(
        Error("cannot create the spool directory",
              Error("spool_dir " + shown + ": cannot create it: " + os_error("", errno).text())));
  UniqueFd fd(::openat(parent < 0 ? AT_FDCWD : parent, path.c_str(),
                       O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    const int error = errno;
    // The open refuses a symbolic link or a plain file with one of these errors. Looking at the
    // entry itself, without following it, lets the message say which of them it is; if that check
    // finds nothing wrong, the general text below is used.
    if (error == ELOOP || error == ENOTDIR) {
      struct stat meta {};
      if (::fstatat(parent < 0 ? AT_FDCWD : parent, path.c_str(), &meta, AT_SYMLINK_NOFOLLOW) == 0)
        if (Result<void> checked = check_directory_meta(shown, meta, ::geteuid()); !checked)
          return unexpected(std::move(checked).error());
    }
    return unexpected(
        Error("cannot open the spool directory",
              Error("spool_dir " + shown + ": cannot open it: " + os_error("", error).text())));
  }
  struct stat meta {};
  // The checks run on the opened descriptor, so they hold for the very directory the spool goes on
  // to use, even if the path is renamed or replaced meanwhile.
  if (::fstat(fd.get(), &meta) != 0)
    return unexpected(os_error("stat spool directory", errno));
  if (Result<void> checked = check_directory_meta(shown, meta, ::geteuid()); !checked)
    return unexpected(std::move(checked).error());
  return fd;
}

// The segment numbers in a directory, sorted.
Result<std::vector<std::uint64_t>> list_segments(int directory) {
  // closedir closes the descriptor it was given, so the listing gets one of its own. A dup of
  // `directory` would share its read position, and a second listing could then start at the end.
  const int listing_fd = ::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing_fd < 0)
    return unexpected(os_error("open spool directory", errno));
  DIR* listing = ::fdopendir(listing_fd);
  if (listing == nullptr) {
    const int error = errno;
    ::close(listing_fd);
    return unexpected(os_error("list spool directory", error));
  }
  std::vector<std::uint64_t> sequences;
  while (const dirent* item = ::readdir(listing)) {
    if (std::optional<std::uint64_t> sequence = segment_sequence(item->d_name))
      sequences.push_back(*sequence);
  }
  ::closedir(listing);
  // readdir gives no order. recover relies on this one: it takes the last number for the newest
  // segment and queues the segments for draining oldest first.
  std::sort(sequences.begin(), sequences.end());
  return sequences;
}

// pwrite may take only part of the bytes, so the rest is written from where it stopped. After a
// failure some bytes may already be in the file; append has to cut them off.
Result<void> write_all_at(int fd, std::string_view bytes, std::uint64_t offset) {
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return unexpected(os_error("write spool segment", errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return ok();
}

// The entry at `offset` of a segment whose entries up to its durable end were checked when
// they were written or recovered, and the offset of the next one.
Result<std::pair<SpoolEntry, std::uint64_t>> read_entry(int fd, std::uint64_t offset) {
  const auto read_exactly = [fd](void* out, std::size_t length, std::uint64_t at) -> Result<void> {
    std::size_t filled = 0;
    while (filled < length) {
      const ssize_t n = ::pread(fd, static_cast<char*>(out) + filled, length - filled,
                                static_cast<off_t>(at + filled));
      if (n < 0 && errno == EINTR)
        continue;
      // A read of 0 bytes sets no errno, so an end of file inside the durable part is reported as
      // EIO.
      if (n <= 0)
        return unexpected(os_error("read spool segment", n < 0 ? errno : EIO));
      filled += static_cast<std::size_t>(n);
    }
    return ok();
  };
  unsigned char frame[kEntryFrameBytes];
  if (Result<void> read = read_exactly(frame, sizeof frame, offset); !read)
    return unexpected(std::move(read).error());
  // The top byte is widened before its shift: as an int, a byte of 128 or more shifted by 24 would
  // run into the sign bit.
  const std::uint64_t length =
      frame[0] | (frame[1] << 8) | (frame[2] << 16) | (static_cast<std::uint64_t>(frame[3]) << 24);
  if (length < kEntryHeadBytes || length > kMaxSpoolPayloadBytes)
    return fail("spool entry changed on disk");
  std::string payload(length, '\0');
  if (Result<void> read = read_exactly(payload.data(), length, offset + kEntryFrameBytes); !read)
    return unexpected(std::move(read).error());
  const auto* head = reinterpret_cast<const unsigned char*>(payload.data());
  const std::uint64_t key_length = head[2] | (static_cast<std::uint64_t>(head[3]) << 8);
  // Keeps both substr calls below within the payload. The checksum is not computed again here;
  // only the lengths are tested.
  if (kEntryHeadBytes + key_length > length)
    return fail("spool entry changed on disk");
  SpoolEntry entry;
  entry.signal = static_cast<SpoolSignal>(head[0]);
  for (int i = 11; i >= 4; --i)
    entry.appended_unix_nanos = (entry.appended_unix_nanos << 8) | head[i];
  entry.object.key = payload.substr(kEntryHeadBytes, key_length);
  entry.object.body = payload.substr(kEntryHeadBytes + key_length);
  return std::pair{std::move(entry), offset + kEntryFrameBytes + length};
}

Unexpected<Error> write_failed(Error cause) {
  return unexpected(Error(std::string(kSpoolWriteFailedText), std::move(cause)));
}

}  // namespace

Result<void> check_spool_directory(const std::string& path, uid_t owner) {
  struct stat meta {};
  // lstat looks at the path itself, so a symbolic link is seen as a link and refused, even when it
  // points to a suitable directory.
  if (::lstat(path.c_str(), &meta) != 0) {
    if (errno == ENOENT)
      return ok();
    return directory_failure("spool_dir " + path + ": " + os_error("", errno).text());
  }
  return check_directory_meta(path, meta, owner);
}

Spool::Spool(SpoolOptions options, UniqueFd directory, UniqueFd corrupt_directory)
    : options_(std::move(options)),
      directory_(std::move(directory)),
      corrupt_directory_(std::move(corrupt_directory)) {}

Spool::~Spool() = default;

// The order matters: the directory is checked, then locked, and only then does recover cut, move
// or remove files in it. The caller gets a Spool only after recovery has succeeded as a whole.
Result<std::unique_ptr<Spool>> Spool::open(SpoolOptions options) {
  if (options.directory.empty() || options.directory.front() != '/')
    return directory_failure("spool_dir: must be an absolute path");
  if (!options.now_unix_nanos)
    options.now_unix_nanos = [] { return telemetry::unix_nanos_now(); };
  Result<UniqueFd> directory = open_directory(-1, options.directory, options.directory);
  if (!directory)
    return unexpected(std::move(directory).error());
  // The lock belongs to this open descriptor, which moves into the Spool, so it lasts as long as
  // `directory_` stays open. Without waiting, a second collector fails at once; it must not run
  // recovery on segments that are still being written.
  if (::flock(directory->get(), LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    if (error == EWOULDBLOCK)
      return directory_failure("spool_dir " + options.directory + ": in use by another collector");
    return unexpected(os_error("lock spool directory", error));
  }
  Result<UniqueFd> corrupt =
      open_directory(directory->get(), "corrupt", options.directory + "/corrupt");
  if (!corrupt)
    return unexpected(std::move(corrupt).error());
  std::unique_ptr<Spool> spool(
      new Spool(std::move(options), std::move(*directory), std::move(*corrupt)));
  if (Result<void> recovered = spool->recover(); !recovered)
    return unexpected(std::move(recovered).error());
  telemetry::process().spool_opened();
  {
    std::lock_guard lock(spool->mutex_);
    spool->publish();
  }
  return spool;
}

// Rebuilds the in-memory state from the files alone. `open_` stays false, so the first append
// after a start creates a new segment and no recovered one is written to again.
Result<void> Spool::recover() {
  std::lock_guard lock(mutex_);
  Result<std::vector<std::uint64_t>> found = list_segments(directory_.get());
  if (!found)
    return unexpected(std::move(found).error());
  Result<std::vector<std::uint64_t>> aside = list_segments(corrupt_directory_.get());
  if (!aside)
    return unexpected(std::move(aside).error());
  // New numbers start above those in both directories: with 3 and 5 here and 7 in corrupt/, the
  // next is 8. Reusing 7 could later replace the file set aside under that name, since renameat
  // overwrites its target.
  for (std::uint64_t sequence : *found)
    next_sequence_ = std::max(next_sequence_, sequence + 1);
  for (std::uint64_t sequence : *aside)
    next_sequence_ = std::max(next_sequence_, sequence + 1);

  for (std::size_t i = 0; i < found->size(); ++i) {
    const std::uint64_t sequence = (*found)[i];
    const bool last = i + 1 == found->size();
    const std::string name = segment_name(sequence);
    UniqueFd fd(::openat(directory_.get(), name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    if (!fd)
      return unexpected(os_error("open spool segment " + name, errno));
    struct stat meta {};
    if (::fstat(fd.get(), &meta) != 0)
      return unexpected(os_error("stat spool segment " + name, errno));
    // Recovery may truncate, rename or remove this file, so anything but the collector's own
    // regular file stops the start before it is touched.
    if (!S_ISREG(meta.st_mode) || meta.st_uid != ::geteuid())
      return directory_failure("spool_dir " + options_.directory + ": " + name +
                               " is not a regular file of the collector's user");
    Result<SegmentScan> scan = scan_segment(fd.get());
    if (!scan)
      return unexpected(std::move(scan).error());
    // A copy, because the verdict also depends on the segment's place in the list, which
    // scan_segment does not know.
    SegmentScan::Damage damage = scan->damage;
    if (damage == SegmentScan::Damage::torn_tail && !last)
      damage = SegmentScan::Damage::corrupt;  // only the last segment was being appended to
    if (damage == SegmentScan::Damage::torn_tail) {
      // The cut must be on disk before newer segments exist. At the next start this segment would
      // no longer be the last, and a tail still there would count as corruption and send its
      // intact entries to corrupt/ too.
      if (::ftruncate(fd.get(), static_cast<off_t>(scan->good_end)) != 0 ||
          ::fsync(fd.get()) != 0) {
        return unexpected(os_error("cut the torn tail of spool segment " + name, errno));
      }
      // The cut left only the magic, so the file goes the same way as one that never held an
      // entry.
      if (scan->entries == 0)
        damage = SegmentScan::Damage::empty;
    }
    if (damage == SegmentScan::Damage::empty) {
      fd.reset();
      if (::unlinkat(directory_.get(), name.c_str(), 0) != 0)
        return unexpected(os_error("remove empty spool segment " + name, errno));
      continue;
    }
    if (damage == SegmentScan::Damage::corrupt) {
      fd.reset();
      if (::renameat(directory_.get(), name.c_str(), corrupt_directory_.get(), name.c_str()) != 0)
        return unexpected(os_error("move corrupt spool segment " + name + " aside", errno));
      ::fsync(corrupt_directory_.get());
      telemetry::process().spool_corrupt_entry();
      if (options_.on_corrupt_segment)
        options_.on_corrupt_segment(name);
      continue;
    }
    Segment segment;
    segment.sequence = sequence;
    segment.fd = std::move(fd);
    segment.size = scan->good_end;
    // How far a segment was drained is not kept on disk. After a restart a partly drained segment
    // is read again from its first entry, so entries released earlier are handed out once more.
    segment.read_offset = kSegmentMagic.size();
    segment.entries = scan->entries;
    segment.oldest_unix_nanos = scan->first_unix_nanos;
    bytes_ += segment.size;
    objects_ += segment.entries;
    segments_.push_back(std::move(segment));
  }
  // Makes the removals and renames above durable in one step, before the spool takes anything new.
  if (::fsync(directory_.get()) != 0)
    return unexpected(os_error("sync spool directory", errno));
  return ok();
}

// Creates an empty file and makes it the last segment; the caller holds the lock and writes the
// magic together with its first entries. The number is used up even when this fails, so a name
// left behind cannot collide with the next O_EXCL create.
Result<void> Spool::start_segment() {
  const std::uint64_t sequence = next_sequence_++;
  const std::string name = segment_name(sequence);
  UniqueFd fd(::openat(directory_.get(), name.c_str(),
                       O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd)
    return write_failed(os_error("create spool segment " + name, errno));
  Segment segment;
  segment.sequence = sequence;
  segment.fd = std::move(fd);
  segment.size = 0;
  segment.read_offset = kSegmentMagic.size();
  segments_.push_back(std::move(segment));
  open_ = true;
  return ok();
}

Result<void> Spool::append(std::span<const SpoolEntry> entries) {
  if (entries.empty())
    return ok();
  // One time for the whole request. The entries are checked and encoded before the lock is taken
  // and before any write, so a bad one fails the call with the disk untouched, and other callers
  // do not wait for the hashing.
  const std::uint64_t now = options_.now_unix_nanos();
  std::string bytes;
  for (const SpoolEntry& entry : entries) {
    if (entry.object.key.empty() || entry.object.key.size() > kMaxSpoolKeyBytes ||
        entry.object.body.size() > kMaxRecordBytes) {
      return fail("spool entry too large");
    }
    encode_spool_entry(entry.signal, entry.object.key, entry.object.body, now, bytes);
  }

  std::lock_guard lock(mutex_);
  // The size is compared before this append is added, which is why a segment can pass
  // `segment_bytes` by one append.
  const bool new_segment =
      !open_ || segments_.empty() || segments_.back().size >= options_.segment_bytes;
  const std::uint64_t added = bytes.size() + (new_segment ? kSegmentMagic.size() : 0);
  // With a limit of 1000 and 900 bytes held, 95 framed bytes fit into the open segment (995). If
  // they need a new segment, its 8-byte magic makes it 1003 and the call is refused, before any
  // file is created.
  if (bytes_ + added > options_.max_bytes)
    return fail(std::string(kSpoolFullText));
  if (new_segment) {
    if (Result<void> started = start_segment(); !started)
      return started;
  }
  Segment& segment = segments_.back();
  const std::uint64_t start = segment.size;
  if (new_segment)
    bytes.insert(0, kSegmentMagic);
  // Writes at the recorded durable end rather than the file's actual end, in a single run that
  // includes the magic for a new segment.
  Result<void> written = write_all_at(segment.fd.get(), bytes, start);
  if (written && ::fdatasync(segment.fd.get()) != 0)
    written = unexpected(os_error("sync spool segment", errno));
  // A new file's name lives in the directory, which fdatasync on the file need not cover. Without
  // this sync a crash could lose the whole segment after the append had been acknowledged.
  if (written && new_segment && ::fsync(directory_.get()) != 0)
    written = unexpected(os_error("sync spool directory", errno));
  if (!written) {
    // Back to the last good end: nothing of this append stays, and the next one starts there.
    if (new_segment) {
      // Taken before pop_back, which destroys the element that `segment` refers to.
      const std::string name = segment_name(segment.sequence);
      segments_.pop_back();
      open_ = false;
      ::unlinkat(directory_.get(), name.c_str(), 0);
    } else if (::ftruncate(segment.fd.get(), static_cast<off_t>(start)) != 0 ||
               ::fdatasync(segment.fd.get()) != 0) {
      // The tail could not be cut: later appends go to a new segment, and this one's torn
      // tail is cut at the next start (it is the last one read then only if nothing follows;
      // otherwise the entries after the good end are never read, see read()).
      open_ = false;
    }
    return write_failed(std::move(written).error());
  }
  if (segment.entries == 0)
    segment.oldest_unix_nanos = now;
  // Raised only once the bytes are durable. read stops at `size`, so bytes of a failed append that
  // remain in the file are never handed out.
  segment.size = start + bytes.size();
  segment.entries += entries.size();
  // `added` includes the magic, so `bytes_` matches the file sizes: a first entry with a 10-byte
  // key and a 100-byte body takes 12 + 12 + 110 = 134 bytes and counts as 142.
  bytes_ += added;
  objects_ += entries.size();
  telemetry::process().spool_appended();
  publish();
  return ok();
}

// Changes nothing in the spool: until release is called, the next read starts from the same entry
// again. An error drops the entries gathered so far, and they too can be read again.
Result<DrainBatch> Spool::read(std::size_t max_entries, std::size_t max_bytes) {
  std::lock_guard lock(mutex_);
  DrainBatch batch;
  std::size_t body_bytes = 0;
  for (const Segment& segment : segments_) {
    // Only the durable part of a segment is read, from the first entry not released.
    std::uint64_t at = segment.read_offset;
    // The limits are tested before an entry is read, not after. With `max_bytes` 100 and bodies of
    // 60 each, the second is still taken (60 < 100) and the batch ends with 120.
    while (at < segment.size && batch.entries.size() < max_entries && body_bytes < max_bytes) {
      Result<std::pair<SpoolEntry, std::uint64_t>> entry = read_entry(segment.fd.get(), at);
      if (!entry)
        return unexpected(std::move(entry).error());
      body_bytes += entry->first.object.body.size();
      batch.entries.push_back(std::move(entry->first));
      at = entry->second;
    }
    // Set for each segment visited. If a batch fills exactly at the end of segment 1, the loop
    // still steps into segment 2 and returns its read offset; releasing up to there removes
    // segment 1 and leaves segment 2 whole.
    batch.end = SpoolPosition{segment.sequence, at};
    if (at < segment.size)
      break;  // the batch is full
  }
  return batch;
}

// Works from the oldest segment on and repeats until one still has entries or lies beyond `upto`.
// `upto` must be an end returned by read, because the walk below expects it to fall between two
// entries.
Result<void> Spool::release(SpoolPosition upto) {
  std::lock_guard lock(mutex_);
  while (!segments_.empty()) {
    Segment& front = segments_.front();
    // Also covers the end of a batch read from an empty spool, {0, 0}: the numbers given out here
    // start at 1, so nothing appended since is released.
    if (front.sequence > upto.segment)
      break;
    // Worked out before the segment is taken off the queue, as that changes the count it rests on.
    const bool is_current = open_ && segments_.size() == 1;
    // `upto.offset` applies to its own segment only; older segments are released to their full
    // size.
    const std::uint64_t end = front.sequence < upto.segment ? front.size : upto.offset;
    // The entries between the read offset and `end` are released.
    std::uint64_t released = 0;
    std::uint64_t at = front.read_offset;
    // Counts entries by stepping from frame to frame, reading just the length of each. From offset
    // 8, two entries with 122-byte payloads lead to 142 and then 276, so `released` is 2.
    while (at < end) {
      unsigned char frame[4];
      if (::pread(front.fd.get(), frame, 4, static_cast<off_t>(at)) != 4)
        return unexpected(os_error("read spool segment", EIO));
      const std::uint64_t length = frame[0] | (frame[1] << 8) | (frame[2] << 16) |
                                   (static_cast<std::uint64_t>(frame[3]) << 24);
      at += kEntryFrameBytes + length;
      ++released;
    }
    front.read_offset = end;
    // The counters are unsigned; the limit keeps them from wrapping below zero if the walk ever
    // counts more than the segment holds.
    released = std::min(released, front.entries);
    front.entries -= released;
    objects_ -= released;
    if (front.entries > 0) {
      // The age figure now follows the first entry that remains. If that entry cannot be read, the
      // earlier time stays; nothing but the figure depends on it.
      if (Result<std::pair<SpoolEntry, std::uint64_t>> next = read_entry(front.fd.get(), end))
        front.oldest_unix_nanos = next->first.appended_unix_nanos;
      break;
    }
    // Every entry of this segment was accepted: it goes (the current one too; the next append
    // starts a new one).
    const std::string name = segment_name(front.sequence);
    if (::unlinkat(directory_.get(), name.c_str(), 0) != 0)
      return unexpected(os_error("remove drained spool segment " + name, errno));
    // The space counts as free for append only after the file's name is gone, so a failed removal
    // keeps it charged against `max_bytes`.
    bytes_ -= std::min(bytes_, front.size);
    segments_.pop_front();
    if (is_current)
      open_ = false;
  }
  publish();
  return ok();
}

std::uint64_t Spool::bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

std::uint64_t Spool::objects() const {
  std::lock_guard lock(mutex_);
  return objects_;
}

std::uint64_t Spool::oldest_unix_nanos() const {
  std::lock_guard lock(mutex_);
  return oldest_locked();
}

// The caller must hold the lock. It is separate from oldest_unix_nanos because publish runs under
// the lock, and std::mutex must not be locked twice by one thread. The segments are queued oldest
// first, so the first with entries left has the answer.
std::uint64_t Spool::oldest_locked() const {
  for (const Segment& segment : segments_) {
    if (segment.entries > 0)
      return segment.oldest_unix_nanos;
  }
  return 0;
}

// Called with the lock held, so the three figures belong to the same state of the spool.
void Spool::publish() const {
  telemetry::process().spool_level(bytes_, objects_, oldest_locked());
}

}  // namespace tarn
