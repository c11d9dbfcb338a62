// The segment format: framing, checksums, the one decoder of entries and the scan of a segment.
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>

#include "tarn/spool.hpp"

namespace tarn {
namespace {

// Bytes go out lowest first by shifting, so the format does not depend on the machine's byte
// order: 0x0102 is stored as 02 01.
void put_u16(std::string& out, std::uint16_t value) {
  out.push_back(static_cast<char>(value & 0xff));
  out.push_back(static_cast<char>(value >> 8));
}
void put_u32(std::string& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i)
    out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}
void put_u64(std::string& out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i)
    out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}
// Undoes the put functions by starting from the highest byte: 2c 01 gives 0x01, then 0x0100 | 0x2c
// = 300.
std::uint64_t get_le(const unsigned char* bytes, int count) {
  std::uint64_t value = 0;
  for (int i = count - 1; i >= 0; --i)
    value = (value << 8) | bytes[i];
  return value;
}

// Keeps the first 8 bytes of the SHA-256. Encoding and reading share this, so changing it turns
// entries already on disk into checksum mismatches.
void checksum(std::string_view payload, unsigned char out[8]) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(payload.data()), payload.size(), digest);
  std::memcpy(out, digest, 8);
}

// Reads exactly `length` bytes at `offset`, fewer only at the end of the file.
Result<std::size_t> read_at(int fd, char* out, std::size_t length, std::uint64_t offset) {
  std::size_t filled = 0;
  while (filled < length) {
    const ssize_t n =
        ::pread(fd, out + filled, length - filled, static_cast<off_t>(offset + filled));
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return unexpected(os_error("read spool segment", errno));
    }
    // End of file is not an error here: callers compare the count returned with what they asked
    // for.
    if (n == 0)
      break;
    filled += static_cast<std::size_t>(n);
  }
  return filled;
}

// Whether every byte from `offset` to `end` is zero: space the file system gave the file whose
// data never reached the disk.
Result<bool> all_zero(int fd, std::uint64_t offset, std::uint64_t end) {
  char buffer[16384];
  while (offset < end) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buffer, end - offset));
    Result<std::size_t> got = read_at(fd, buffer, want, offset);
    if (!got)
      return unexpected(std::move(got).error());
    // The file ends before `end`, so no byte that differs from zero was found. An empty range
    // counts as zero too.
    if (*got == 0)
      return true;
    for (std::size_t i = 0; i < *got; ++i) {
      if (buffer[i] != 0)
        return false;
    }
    offset += *got;
  }
  return true;
}

// The byte of a signal on disk: a file format, fixed whatever the order of Signal.
char signal_byte(Signal signal) {
  switch (signal) {
    case Signal::metrics:
      return 1;
    case Signal::traces:
      return 2;
    case Signal::logs:
      return 3;
  }
  return 1;
}

// The byte comes from disk and may hold anything; 0 or 4 gives no signal, and the entry is then
// malformed.
std::optional<Signal> signal_of_byte(unsigned byte) {
  switch (byte) {
    case 1:
      return Signal::metrics;
    case 2:
      return Signal::traces;
    case 3:
      return Signal::logs;
    default:
      return std::nullopt;
  }
}

}  // namespace

void encode_spool_entry(const SpoolEntry& entry, std::string& out) {
  encode_spool_entry(entry.signal, entry.object.key, entry.object.body, entry.appended_unix_nanos,
                     out);
}

// Appends one entry: length (4 bytes), checksum (8), then the payload of signal, a zero byte, key
// length (2), time (8), key and body. A 10-byte key and 100-byte body make a payload of 122 and
// 134 bytes in all. The casts would cut larger sizes silently, so callers check the limits first,
// as Spool::encode does.
void encode_spool_entry(Signal signal, std::string_view key, std::string_view body,
                        std::uint64_t appended_unix_nanos, std::string& out) {
  const std::size_t payload_length = kEntryHeadBytes + key.size() + body.size();
  // `out` may already hold earlier entries. An index is kept, not a pointer, because appending can
  // move the buffer.
  const std::size_t start = out.size();
  put_u32(out, static_cast<std::uint32_t>(payload_length));
  out.append(8, '\0');  // the checksum, below
  out.push_back(signal_byte(signal));
  out.push_back('\0');
  put_u16(out, static_cast<std::uint16_t>(key.size()));
  put_u64(out, appended_unix_nanos);
  out += key;
  out += body;
  // Summed once the payload is complete. The length field is not covered; the reader checks its
  // range separately.
  unsigned char sum[8];
  checksum(std::string_view(out).substr(start + kEntryFrameBytes), sum);
  std::memcpy(out.data() + start + 4, sum, 8);
}

// Twenty digits hold the largest 64-bit number, and the array has one more for the terminator.
std::string segment_name(std::uint64_t sequence) {
  char digits[21];
  std::snprintf(digits, sizeof digits, "%020llu", static_cast<unsigned long long>(sequence));
  return std::string("segment-") + digits + ".spool";
}

std::optional<std::uint64_t> segment_sequence(std::string_view name) {
  constexpr std::string_view kPrefix = "segment-";
  constexpr std::string_view kSuffix = ".spool";
  if (name.size() != kPrefix.size() + 20 + kSuffix.size() || !name.starts_with(kPrefix) ||
      !name.ends_with(kSuffix)) {
    return std::nullopt;
  }
  const std::string_view digits = name.substr(kPrefix.size(), 20);
  std::uint64_t sequence = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), sequence);
  // Parsing stops at the first character that is not a digit, so the end must be checked as well
  // as the error, which reports overflow.
  if (error != std::errc() || end != digits.data() + digits.size())
    return std::nullopt;
  return sequence;
}

// Makes the window hold `length` bytes from `offset`. False means the data ends first; an error
// means the read failed. A refill invalidates pointers obtained from at().
Result<bool> EntryReader::fill(std::uint64_t offset, std::size_t length) {
  if (offset >= window_start_ && offset + length <= window_start_ + window_filled_)
    return true;
  if (offset >= size_)
    return length == 0;
  // Reads ahead by a whole window so that small entries share one read, but not past size_: for a
  // drain that is the durable end, beyond which an append may be writing.
  const std::size_t want = static_cast<std::size_t>(
      std::min<std::uint64_t>(std::max(length, window_bytes_), size_ - offset));
  if (want > window_capacity_) {
    window_ = std::make_unique_for_overwrite<char[]>(want);
    window_capacity_ = want;
  }
  window_start_ = offset;
  // Cleared before the read, so a failed read does not leave old bytes passing for those at the
  // new offset.
  window_filled_ = 0;
  Result<std::size_t> got = read_at(fd_, window_.get(), want, offset);
  if (!got)
    return unexpected(std::move(got).error());
  window_filled_ = *got;
  return *got >= length;
}

const unsigned char* EntryReader::at(std::uint64_t offset) const {
  return reinterpret_cast<const unsigned char*>(window_.get()) + (offset - window_start_);
}

// Damage comes back as a state, and an error only means that reading failed. Checks run from the
// frame inward, so no payload field is used before the checksum matches.
Result<EntryReader::Found> EntryReader::read(std::uint64_t offset, bool with_object) {
  Found found;
  if (offset >= size_)
    return found;  // the end
  found.next = size_;
  Result<bool> framed = fill(offset, kEntryFrameBytes);
  if (!framed)
    return unexpected(std::move(framed).error());
  if (!*framed) {
    found.state = EntryState::cut_short;
    return found;
  }
  const unsigned char* frame = at(offset);
  const std::uint64_t length = get_le(frame, 4);
  // Set before the length is judged: scan_segment uses it to place the damage and to recover the
  // length for its message.
  found.next = offset + kEntryFrameBytes + length;
  // Checked before the second fill, so a garbled length cannot ask for a huge window.
  if (length < kEntryHeadBytes || length > kMaxSpoolPayloadBytes) {
    found.state = EntryState::bad_length;
    return found;
  }
  if (found.next > size_) {
    found.state = EntryState::cut_short;
    return found;
  }
  Result<bool> whole = fill(offset, kEntryFrameBytes + length);
  if (!whole)
    return unexpected(std::move(whole).error());
  if (!*whole) {
    found.state = EntryState::cut_short;
    return found;
  }
  frame = at(offset);  // the window may have moved
  const std::string_view payload(reinterpret_cast<const char*>(frame) + kEntryFrameBytes, length);
  unsigned char sum[8];
  checksum(payload, sum);
  if (std::memcmp(sum, frame + 4, 8) != 0) {
    found.state = EntryState::bad_checksum;
    return found;
  }
  const auto* head = reinterpret_cast<const unsigned char*>(payload.data());
  const std::optional<Signal> signal = signal_of_byte(head[0]);
  const std::uint64_t key_length = get_le(head + 2, 2);
  // The key must be known to fit before the subtraction: with length 20 and key length 30 the body
  // size would wrap around.
  if (!signal || head[1] != 0 || key_length == 0 || key_length > kMaxSpoolKeyBytes ||
      kEntryHeadBytes + key_length > length ||
      length - kEntryHeadBytes - key_length > kMaxRecordBytes) {
    found.state = EntryState::malformed;
    return found;
  }
  found.state = EntryState::whole;
  found.entry.signal = *signal;
  found.entry.appended_unix_nanos = get_le(head + 4, 8);
  // Without the object, the checksum is still verified but the copies are spared; release needs
  // just the time.
  if (with_object) {
    found.entry.object.key.assign(payload.substr(kEntryHeadBytes, key_length));
    found.entry.object.body.assign(payload.substr(kEntryHeadBytes + key_length));
  }
  return found;
}

// Walks the entries until the end, the first damage or a visitor returning false. good_end is the
// end of the last whole entry, where recovery cuts a torn tail.
Result<SegmentScan> scan_segment(int fd, const SegmentVisitor& visit) {
  struct stat meta {};
  if (::fstat(fd, &meta) != 0)
    return unexpected(os_error("stat spool segment", errno));
  const std::uint64_t size = static_cast<std::uint64_t>(meta.st_size);
  SegmentScan scan;
  const auto damaged = [&](SegmentScan::Damage damage, std::uint64_t at, std::string reason) {
    scan.damage = damage;
    scan.reason = std::move(reason) + " at offset " + std::to_string(at);
    return scan;
  };

  char magic[kSegmentMagic.size()];
  Result<std::size_t> got = read_at(fd, magic, sizeof magic, 0);
  if (!got)
    return unexpected(std::move(got).error());
  if (*got < sizeof magic || std::string_view(magic, sizeof magic) != kSegmentMagic) {
    // Created, and cut short before its first append was durable: nothing was acknowledged.
    Result<bool> zero = all_zero(fd, 0, size);
    if (!zero)
      return unexpected(std::move(zero).error());
    if (*zero ||
        (*got < sizeof magic && std::string_view(magic, *got) == kSegmentMagic.substr(0, *got))) {
      return damaged(SegmentScan::Damage::empty, 0, "no entry");
    }
    return damaged(SegmentScan::Damage::corrupt, 0, "not a spool segment");
  }
  std::uint64_t offset = kSegmentMagic.size();
  scan.good_end = offset;

  // Damage at `offset`: an entry cut short by the end of the file, or nothing but zeros from it
  // on, is a torn tail; a damaged entry with nothing intact after it a damaged tail; anything
  // else is corruption inside the segment.
  const auto torn = [&](std::string reason) {
    return damaged(SegmentScan::Damage::torn_tail, offset, std::move(reason));
  };
  const auto tail_or_corrupt = [&](std::uint64_t frame_end,
                                   std::string reason) -> Result<SegmentScan> {
    // Zeros are tested first: they decode as length 0, whose frame end usually falls inside the
    // file and would be called corrupt.
    Result<bool> zero = all_zero(fd, offset, size);
    if (!zero)
      return unexpected(std::move(zero).error());
    if (*zero)
      return torn(std::move(reason));
    // In a 1000-byte file, a mismatched entry at 900 ending at 1000 is a damaged tail; one ending
    // at 950 is corruption.
    return damaged(
        frame_end >= size ? SegmentScan::Damage::damaged_tail : SegmentScan::Damage::corrupt,
        offset, std::move(reason));
  };

  EntryReader reader(fd, size);
  while (offset < size) {
    Result<EntryReader::Found> found = reader.read(offset, static_cast<bool>(visit));
    if (!found)
      return unexpected(std::move(found).error());
    switch (found->state) {
      case EntryState::whole:
        break;
      case EntryState::end:
      case EntryState::cut_short:
        return torn("entry cut short");
      case EntryState::bad_length:
        return tail_or_corrupt(
            found->next, "entry length " + std::to_string(found->next - offset - kEntryFrameBytes) +
                             " out of range");
      case EntryState::bad_checksum:
        return tail_or_corrupt(found->next, "entry checksum mismatch");
      // Its checksum matched, so a torn write does not explain it: corrupt even at the tail.
      case EntryState::malformed:
        return damaged(SegmentScan::Damage::corrupt, offset, "malformed entry");
    }
    if (scan.entries == 0)
      scan.first_unix_nanos = found->entry.appended_unix_nanos;
    const std::uint64_t entry_offset = offset;
    // Advanced before the visit, so a scan the visitor stops still counts the entry it was given.
    offset = found->next;
    scan.good_end = offset;
    ++scan.entries;
    if (visit && !visit(entry_offset, std::move(found->entry)))
      return scan;
  }
  // Nothing but the magic: recovery removes such a file.
  if (scan.entries == 0)
    scan.damage = SegmentScan::Damage::empty;
  return scan;
}

}  // namespace tarn
