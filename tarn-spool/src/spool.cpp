// The spool directory: opening and recovery, appends, reading and releasing for the drainer.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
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

// Writes every byte of `pieces` at `offset`.
Result<void> write_all_at(int fd, std::vector<iovec> pieces, std::uint64_t offset) {
  std::size_t first = 0;
  while (first < pieces.size()) {
    const int count = static_cast<int>(std::min<std::size_t>(pieces.size() - first, IOV_MAX));
    const ssize_t n = ::pwritev(fd, pieces.data() + first, count, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return unexpected(os_error("write spool segment", errno));
    }
    offset += static_cast<std::uint64_t>(n);
    auto left = static_cast<std::size_t>(n);
    while (first < pieces.size() && left >= pieces[first].iov_len) {
      left -= pieces[first].iov_len;
      ++first;
    }
    if (left > 0) {
      pieces[first].iov_base = static_cast<char*>(pieces[first].iov_base) + left;
      pieces[first].iov_len -= left;
    }
  }
  return ok();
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

Result<void> Spool::recover() {
  std::lock_guard lock(mutex_);
  Result<std::vector<std::uint64_t>> found = list_segments(directory_.get());
  if (!found)
    return unexpected(std::move(found).error());
  Result<std::vector<std::uint64_t>> aside = list_segments(corrupt_directory_.get());
  if (!aside)
    return unexpected(std::move(aside).error());
  for (std::uint64_t sequence : *found)
    next_sequence_ = std::max(next_sequence_, sequence + 1);
  for (std::uint64_t sequence : *aside)
    next_sequence_ = std::max(next_sequence_, sequence + 1);

  for (const std::uint64_t sequence : *found) {
    const std::string name = segment_name(sequence);
    // One segment file open at a time, however many there are.
    UniqueFd fd(::openat(directory_.get(), name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    if (!fd)
      return unexpected(os_error("open spool segment " + name, errno));
    struct stat meta {};
    if (::fstat(fd.get(), &meta) != 0)
      return unexpected(os_error("stat spool segment " + name, errno));
    if (!S_ISREG(meta.st_mode) || meta.st_uid != ::geteuid())
      return directory_failure("spool_dir " + options_.directory + ": " + name +
                               " is not a regular file of the collector's user");
    Result<SegmentScan> scan = scan_segment(fd.get());
    if (!scan)
      return unexpected(std::move(scan).error());
    SegmentScan::Damage damage = scan->damage;
    // Only the last segment was being appended to when the collector stopped: a damaged tail
    // elsewhere is damage inside.
    if (damage == SegmentScan::Damage::damaged_tail)
      damage =
          sequence == found->back() ? SegmentScan::Damage::torn_tail : SegmentScan::Damage::corrupt;
    if (damage == SegmentScan::Damage::torn_tail) {
      // The end of an append that was never acknowledged: the collector stopped while it was
      // written, or its write or sync failed and so did cutting it off (later appends then went
      // to a new segment, so this one need not be the last). What came before it is drained.
      if (::ftruncate(fd.get(), static_cast<off_t>(scan->good_end)) != 0 ||
          ::fsync(fd.get()) != 0) {
        return unexpected(os_error("cut the torn tail of spool segment " + name, errno));
      }
      if (scan->entries == 0)
        damage = SegmentScan::Damage::empty;
    }
    fd.reset();
    if (damage == SegmentScan::Damage::empty) {
      if (::unlinkat(directory_.get(), name.c_str(), 0) != 0)
        return unexpected(os_error("remove empty spool segment " + name, errno));
      continue;
    }
    if (damage == SegmentScan::Damage::corrupt) {
      if (::renameat(directory_.get(), name.c_str(), corrupt_directory_.get(), name.c_str()) != 0)
        return unexpected(os_error("move corrupt spool segment " + name + " aside", errno));
      if (::fsync(corrupt_directory_.get()) != 0)
        return unexpected(os_error("sync spool directory corrupt/", errno));
      telemetry::process().spool_corrupt_entry();
      if (options_.on_corrupt_segment)
        options_.on_corrupt_segment(name);
      continue;
    }
    Segment segment;
    segment.sequence = sequence;
    segment.size = scan->good_end;
    segment.entries = scan->entries;
    segment.released_offset = kSegmentMagic.size();
    segment.oldest_unix_nanos = scan->first_unix_nanos;
    bytes_ += segment.size;
    objects_ += segment.entries;
    segments_.push_back(segment);
  }
  if (::fsync(directory_.get()) != 0)
    return unexpected(os_error("sync spool directory", errno));
  return ok();
}

int Spool::injected(SpoolCall call) const {
  return options_.fault ? options_.fault(call) : 0;
}

int Spool::sync_data(int fd) const {
  if (const int error = injected(SpoolCall::sync); error != 0) {
    errno = error;
    return -1;
  }
  return ::fdatasync(fd);
}

Result<EncodedAppend> Spool::encode(std::span<const SpoolEntry> entries) const {
  EncodedAppend encoded;
  encoded.unix_nanos = options_.now_unix_nanos();
  std::size_t length = 0;
  for (const SpoolEntry& entry : entries) {
    if (entry.object.key.empty() || entry.object.key.size() > kMaxSpoolKeyBytes ||
        entry.object.body.size() > kMaxRecordBytes) {
      return fail("spool entry too large");
    }
    length +=
        kEntryFrameBytes + kEntryHeadBytes + entry.object.key.size() + entry.object.body.size();
  }
  encoded.bytes.reserve(length);
  for (const SpoolEntry& entry : entries) {
    encode_spool_entry(entry.signal, entry.object.key, entry.object.body, encoded.unix_nanos,
                       encoded.bytes);
  }
  encoded.entries = entries.size();
  return encoded;
}

Result<void> Spool::append(std::span<const SpoolEntry> entries) {
  if (entries.empty())
    return ok();
  Result<EncodedAppend> encoded = encode(entries);
  if (!encoded)
    return unexpected(std::move(encoded).error());
  EncodedAppend* const one = &*encoded;
  return std::move(append(std::span<EncodedAppend* const>(&one, 1)).front());
}

std::vector<Result<void>> Spool::append(std::span<EncodedAppend* const> appends) {
  std::vector<Result<void>> results(appends.size(), ok());
  std::vector<std::size_t> accepted;
  for (;;) {
    // Under the lock: which requests fit, and where they go.
    bool new_segment = false;
    std::uint64_t sequence = 0;
    std::uint64_t start = 0;
    std::uint64_t added = 0;
    std::uint64_t entries = 0;
    accepted.clear();
    {
      std::lock_guard lock(mutex_);
      new_segment = !open_ || segments_.empty() || segments_.back().size >= options_.segment_bytes;
      const std::uint64_t room = options_.max_bytes - std::min(bytes_, options_.max_bytes);
      added = new_segment ? kSegmentMagic.size() : 0;
      for (std::size_t i = 0; i < appends.size(); ++i) {
        if (!results[i] || appends[i]->entries == 0)
          continue;
        if (added + appends[i]->bytes.size() > room) {
          results[i] = fail(std::string(kSpoolFullText));
          continue;
        }
        added += appends[i]->bytes.size();
        entries += appends[i]->entries;
        accepted.push_back(i);
      }
      if (accepted.empty())
        return results;
      if (new_segment) {
        sequence = next_sequence_++;
      } else {
        sequence = segments_.back().sequence;
        start = segments_.back().size;
      }
      appending_ = true;
    }

    // Outside it: the write and the syncs, which reads never wait for.
    Result<void> written = ok();
    if (new_segment) {
      append_fd_.reset();
      const std::string name = segment_name(sequence);
      append_fd_ = UniqueFd(::openat(directory_.get(), name.c_str(),
                                     O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (!append_fd_)
        written = unexpected(os_error("create spool segment " + name, errno));
    }
    if (written) {
      std::vector<iovec> pieces;
      pieces.reserve(accepted.size() + 1);
      if (new_segment)
        pieces.push_back(iovec{const_cast<char*>(kSegmentMagic.data()), kSegmentMagic.size()});
      for (std::size_t i : accepted)
        pieces.push_back(iovec{appends[i]->bytes.data(), appends[i]->bytes.size()});
      if (const int error = injected(SpoolCall::write); error != 0)
        written = unexpected(os_error("write spool segment", error));
      else
        written = write_all_at(append_fd_.get(), std::move(pieces), start);
    }
    if (written && sync_data(append_fd_.get()) != 0)
      written = unexpected(os_error("sync spool segment", errno));
    if (written && new_segment && ::fsync(directory_.get()) != 0)
      written = unexpected(os_error("sync spool directory", errno));
    // Back to the last good end: nothing of this call stays, and the next one starts there.
    bool cut = true;
    if (!written && append_fd_) {
      if (new_segment) {
        // Nothing in it was acknowledged. Should it stay (its removal failed), it is emptied: the
        // next start removes a segment without entries; failing that too, the next start cuts
        // its torn tail or drains its whole entries, whose requests were answered 503 and are
        // sent again under the same keys.
        const std::string name = segment_name(sequence);
        if (::unlinkat(directory_.get(), name.c_str(), 0) != 0 &&
            ::ftruncate(append_fd_.get(), 0) != 0) {
          cut = false;
        }
        append_fd_.reset();
      } else if (::ftruncate(append_fd_.get(), static_cast<off_t>(start)) != 0 ||
                 sync_data(append_fd_.get()) != 0) {
        // The tail could not be cut: later appends go to a new segment, and the next start cuts
        // this one's torn tail. Reads never go past its durable end meanwhile.
        cut = false;
      }
    }

    std::lock_guard lock(mutex_);
    appending_ = false;
    if (!written) {
      if (new_segment || !cut)
        open_ = false;
      for (std::size_t i : accepted)
        results[i] = write_failed(written.error());
      // A release meanwhile may have left this segment, drained, for this append to fill.
      if (!segments_.empty() && segments_.front().released == segments_.front().entries &&
          !remove_front_locked()) {
        // Nothing is lost when it stays: the next release removes it, or the next start drains
        // it again.
      }
      publish();
      return results;
    }
    if (new_segment) {
      Segment segment;
      segment.sequence = sequence;
      segment.size = added;
      segment.entries = entries;
      segment.released_offset = kSegmentMagic.size();
      segment.oldest_unix_nanos = appends[accepted.front()]->unix_nanos;
      segments_.push_back(segment);
      open_ = true;
    } else {
      if (!open_ || segments_.empty() || segments_.back().sequence != sequence)
        continue;  // moved aside while written (a read found damage in it): again, elsewhere
      Segment& segment = segments_.back();
      if (segment.released == segment.entries)
        segment.oldest_unix_nanos = appends[accepted.front()]->unix_nanos;
      segment.size = start + added;
      segment.entries += entries;
    }
    bytes_ += added;
    objects_ += entries;
    for (std::size_t i = 0; i < accepted.size(); ++i)
      telemetry::process().spool_appended();
    publish();
    return results;
  }
}

Result<int> Spool::reader_fd(std::uint64_t sequence) {
  if (read_fd_ && read_sequence_ == sequence)
    return read_fd_.get();
  read_fd_.reset();
  const std::string name = segment_name(sequence);
  UniqueFd fd(::openat(directory_.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd)
    return unexpected(os_error("open spool segment " + name, errno));
  read_fd_ = std::move(fd);
  read_sequence_ = sequence;
  return read_fd_.get();
}

Result<DrainBatch> Spool::read(SpoolPosition from, std::size_t max_entries, std::size_t max_bytes) {
  DrainBatch batch;
  batch.end = from;
  std::size_t body_bytes = 0;
  SpoolPosition at = from;
  while (batch.entries.size() < max_entries && body_bytes < max_bytes) {
    // The first segment at or after `at`, as it is now: its durable part is read without the
    // lock (nothing changes it; appends only add beyond it).
    Segment segment;
    {
      std::lock_guard lock(mutex_);
      const auto found = std::find_if(segments_.begin(), segments_.end(),
                                      [&](const Segment& s) { return s.sequence >= at.segment; });
      if (found == segments_.end())
        break;
      segment = *found;
    }
    SpoolPosition here{segment.sequence, segment.released_offset, segment.released};
    if (segment.sequence == at.segment && at.index > segment.released)
      here = at;
    if (here.offset < segment.size) {
      if (const int error = injected(SpoolCall::read); error != 0)
        return unexpected(os_error("read spool segment", error));
      Result<int> fd = reader_fd(segment.sequence);
      if (!fd)
        return unexpected(std::move(fd).error());
      EntryReader reader(*fd, segment.size);
      while (here.offset < segment.size && batch.entries.size() < max_entries &&
             body_bytes < max_bytes) {
        Result<EntryReader::Found> found = reader.read(here.offset, true);
        if (!found)
          return unexpected(std::move(found).error());
        if (found->state != EntryState::whole) {
          // Damage in what was durable: the segment goes aside as at open, and the rest is
          // drained.
          if (Result<void> aside = set_aside(segment.sequence); !aside)
            return unexpected(std::move(aside).error());
          batch.end = SpoolPosition{segment.sequence + 1, 0, 0};
          return batch;
        }
        body_bytes += found->entry.object.body.size();
        batch.entries.push_back(std::move(found->entry));
        here = SpoolPosition{segment.sequence, found->next, here.index + 1};
        batch.ends.push_back(here);
      }
    }
    batch.end = here;
    if (here.offset < segment.size)
      break;  // the batch is full
    at = SpoolPosition{segment.sequence + 1, 0, 0};
  }
  return batch;
}

Result<void> Spool::set_aside(std::uint64_t sequence) {
  {
    // First closed to appends: one writing to it now finds it closed and writes its entries
    // again to a new segment.
    std::lock_guard lock(mutex_);
    if (open_ && !segments_.empty() && segments_.back().sequence == sequence)
      open_ = false;
  }
  if (read_sequence_ == sequence)
    read_fd_.reset();
  const std::string name = segment_name(sequence);
  if (::renameat(directory_.get(), name.c_str(), corrupt_directory_.get(), name.c_str()) != 0)
    return unexpected(os_error("move corrupt spool segment " + name + " aside", errno));
  if (::fsync(corrupt_directory_.get()) != 0 || ::fsync(directory_.get()) != 0)
    return unexpected(os_error("sync spool directory", errno));
  {
    std::lock_guard lock(mutex_);
    const auto found = std::find_if(segments_.begin(), segments_.end(),
                                    [&](const Segment& s) { return s.sequence == sequence; });
    if (found != segments_.end()) {
      objects_ -= found->entries - found->released;
      bytes_ -= std::min(bytes_, found->size);
      segments_.erase(found);
    }
    publish();
  }
  telemetry::process().spool_corrupt_entry();
  if (options_.on_corrupt_segment)
    options_.on_corrupt_segment(name);
  return ok();
}

Result<void> Spool::release(SpoolPosition upto) {
  // The segment whose first entry not released must be read for its append time, if any.
  std::optional<Segment> partly;
  {
    std::lock_guard lock(mutex_);
    // Segments wholly before `upto`, then the one it lies in. A segment whose file cannot be
    // removed keeps its entries, and so does every one after it: they are read and written
    // again, and the removal is tried again with their release.
    Result<void> removed = ok();
    while (!segments_.empty() && removed) {
      Segment& front = segments_.front();
      if (front.sequence > upto.segment)
        break;
      const std::uint64_t released =
          front.sequence < upto.segment ? front.entries : std::min(upto.index, front.entries);
      if (released < front.entries) {
        if (released > front.released) {
          objects_ -= released - front.released;
          front.released = released;
          front.released_offset = upto.offset;
          partly = front;
        }
        break;
      }
      if (appending_ && open_ && segments_.size() == 1) {
        // An append is adding to it: its entries are released, and a later release removes it.
        objects_ -= front.entries - front.released;
        front.released = front.entries;
        front.released_offset = front.size;
        break;
      }
      removed = remove_front_locked();
    }
    publish();
    if (!removed)
      return removed;
  }
  if (!partly)
    return ok();
  // Only the head of that entry is wanted: a small window.
  Result<int> fd = reader_fd(partly->sequence);
  if (!fd)
    return ok();  // the figure waits for the next release
  EntryReader reader(*fd, partly->size, 4096);
  Result<EntryReader::Found> found = reader.read(partly->released_offset, false);
  if (!found || found->state != EntryState::whole)
    return ok();  // a read for the drain meets it, and its damage, there
  std::lock_guard lock(mutex_);
  for (Segment& segment : segments_) {
    if (segment.sequence == partly->sequence && segment.released_offset == partly->released_offset)
      segment.oldest_unix_nanos = found->entry.appended_unix_nanos;
  }
  publish();
  return ok();
}

Result<void> Spool::remove_front_locked() {
  const Segment& front = segments_.front();
  const bool current = open_ && segments_.size() == 1;
  // Every entry of this segment was accepted: it goes (the current one too; the next append
  // starts a new one).
  const std::string name = segment_name(front.sequence);
  if (const int error = injected(SpoolCall::remove); error != 0)
    return unexpected(os_error("remove drained spool segment " + name, error));
  if (::unlinkat(directory_.get(), name.c_str(), 0) != 0)
    return unexpected(os_error("remove drained spool segment " + name, errno));
  objects_ -= front.entries - front.released;
  bytes_ -= std::min(bytes_, front.size);
  segments_.pop_front();
  if (current)
    open_ = false;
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

std::uint64_t Spool::oldest_locked() const {
  for (const Segment& segment : segments_) {
    if (segment.released < segment.entries)
      return segment.oldest_unix_nanos;
  }
  return 0;
}

void Spool::publish() const {
  objects_now_.store(objects_, std::memory_order_relaxed);
  telemetry::process().spool_level(bytes_, objects_, oldest_locked());
}

}  // namespace tarn
