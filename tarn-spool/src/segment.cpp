// The segment format: framing, checksums and the scan of a segment file.
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "tarn/spool.hpp"

namespace tarn {
namespace {

// Numbers go out low byte first whatever the host's own byte order, and get_le reads them back:
// 290 (0x0122) is stored as 0x22 0x01.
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
// Starts from the highest byte and shifts it up as the lower ones join: 0x22 0x01 gives 0x01, then
// 0x0122 = 290. `count` may be at most 8, the width of the result.
std::uint64_t get_le(const unsigned char* bytes, int count) {
  std::uint64_t value = 0;
  for (int i = count - 1; i >= 0; --i)
    value = (value << 8) | bytes[i];
  return value;
}

// Covers the payload alone, not the length in front of it. A damaged length that still passes the
// range check makes the scan hash a different span of bytes, which then fails to match.
void checksum(std::string_view payload, unsigned char out[8]) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(payload.data()), payload.size(), digest);
  std::memcpy(out, digest, 8);
}

// Reads exactly `length` bytes at `offset`, fewer only at the end of the file.
Result<std::size_t> read_at(int fd, char* out, std::size_t length, std::uint64_t offset) {
  // pread may return less than asked, so it is repeated until the buffer is full. Callers
  // recognise the end of the file by a result below `length`, not by an error.
  std::size_t filled = 0;
  while (filled < length) {
    const ssize_t n =
        ::pread(fd, out + filled, length - filled, static_cast<off_t>(offset + filled));
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return unexpected(os_error("read spool segment", errno));
    }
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
    // The file ended before `end`, and no byte was found that contradicts the answer. An empty
    // range passes too, which is how a zero-length segment comes to count as empty.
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

}  // namespace

void encode_spool_entry(const SpoolEntry& entry, std::string& out) {
  encode_spool_entry(entry.signal, entry.object.key, entry.object.body, entry.appended_unix_nanos,
                     out);
}

// A 3-byte key and a 5-byte body make a payload of 12 + 3 + 5 = 20 bytes, so `out` grows by 12 +
// 20 = 32. What `out` already holds stays as it is, which lets append gather a whole request in
// one string.
void encode_spool_entry(SpoolSignal signal, std::string_view key, std::string_view body,
                        std::uint64_t appended_unix_nanos, std::string& out) {
  const std::size_t payload_length = kEntryHeadBytes + key.size() + body.size();
  const std::size_t start = out.size();
  put_u32(out, static_cast<std::uint32_t>(payload_length));
  out.append(8, '\0');  // the checksum, below
  out.push_back(static_cast<char>(signal));
  out.push_back('\0');
  put_u16(out, static_cast<std::uint16_t>(key.size()));
  put_u64(out, appended_unix_nanos);
  out += key;
  out += body;
  unsigned char sum[8];
  // The sum needs the complete payload, so its 8 bytes were reserved as zeros and are filled in
  // now. `start` is an offset because `out` may have moved in memory while it grew.
  checksum(std::string_view(out).substr(start + kEntryFrameBytes), sum);
  std::memcpy(out.data() + start + 4, sum, 8);
}

std::string segment_name(std::uint64_t sequence) {
  // Room for the 20 digits of the largest 64-bit number and the terminating NUL. The zero padding
  // gives every name the one length that segment_sequence accepts.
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
  // All 20 characters must be digits, and the number must fit in 64 bits: twenty nines have the
  // right shape but are out of range, so that name is not a segment's.
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), sequence);
  if (error != std::errc() || end != digits.data() + digits.size())
    return std::nullopt;
  return sequence;
}

Result<SegmentScan> scan_segment(int fd, const SegmentVisitor& visit) {
  struct stat meta {};
  if (::fstat(fd, &meta) != 0)
    return unexpected(os_error("stat spool segment", errno));
  const std::uint64_t size = static_cast<std::uint64_t>(meta.st_size);
  SegmentScan scan;
  // The result keeps `good_end` and `entries` as counted so far, which tells recover where to cut
  // a torn tail and whether anything is left before it.
  const auto damaged = [&](SegmentScan::Damage damage, std::uint64_t at, std::string reason) {
    scan.damage = damage;
    scan.reason = std::move(reason) + " at offset " + std::to_string(at);
    return scan;
  };

  char magic[kSegmentMagic.size()];
  Result<std::size_t> got = read_at(fd, magic, sizeof magic, 0);
  if (!got)
    return unexpected(std::move(got).error());
  if (*got < sizeof magic) {
    // Created, and cut short before its first append was durable: nothing was acknowledged.
    Result<bool> zero = all_zero(fd, 0, size);
    if (!zero)
      return unexpected(std::move(zero).error());
    // A file holding just "TAR" matches the first 3 bytes of the magic and counts as empty; "TAX"
    // does not and is corrupt.
    if (*zero || std::string_view(magic, *got) == kSegmentMagic.substr(0, *got))
      return damaged(SegmentScan::Damage::empty, 0, "no entry");
    return damaged(SegmentScan::Damage::corrupt, 0, "not a spool segment");
  }
  if (std::string_view(magic, sizeof magic) != kSegmentMagic) {
    Result<bool> zero = all_zero(fd, 0, size);
    if (!zero)
      return unexpected(std::move(zero).error());
    if (*zero)
      return damaged(SegmentScan::Damage::empty, 0, "no entry");
    return damaged(SegmentScan::Damage::corrupt, 0, "not a spool segment");
  }
  std::uint64_t offset = kSegmentMagic.size();
  scan.good_end = offset;

  // Damage at `offset` that runs to the end of the file is a torn tail; anything else is
  // corruption inside the segment.
  const auto tail_or_corrupt = [&](std::uint64_t frame_end,
                                   std::string reason) -> Result<SegmentScan> {
    // A frame that reaches or passes the end of the file has nothing after it. An entry at offset
    // 8 that ends at 142 is a torn tail when the file is 142 bytes long, but corrupt when other
    // data follows up to 276.
    if (frame_end >= size)
      return damaged(SegmentScan::Damage::torn_tail, offset, std::move(reason));
    // With 100 zero bytes at the tail, the length reads as 0 and the frame seems to end after 12
    // bytes, well before the end of the file. Only this check makes that a torn tail and not
    // corruption.
    Result<bool> zero = all_zero(fd, offset, size);
    if (!zero)
      return unexpected(std::move(zero).error());
    return damaged(*zero ? SegmentScan::Damage::torn_tail : SegmentScan::Damage::corrupt, offset,
                   std::move(reason));
  };

  std::string payload;
  while (offset < size) {
    unsigned char frame[kEntryFrameBytes];
    got = read_at(fd, reinterpret_cast<char*>(frame), sizeof frame, offset);
    if (!got)
      return unexpected(std::move(got).error());
    if (*got < sizeof frame)
      return tail_or_corrupt(size, "entry frame cut short");
    const std::uint64_t length = get_le(frame, 4);
    const std::uint64_t frame_end = offset + kEntryFrameBytes + length;
    // Checked before the buffer is resized, so a damaged length cannot ask for up to 4 GiB of
    // memory.
    if (length < kEntryHeadBytes || length > kMaxSpoolPayloadBytes)
      return tail_or_corrupt(frame_end, "entry length " + std::to_string(length) + " out of range");
    if (frame_end > size)
      return tail_or_corrupt(frame_end, "entry cut short");
    payload.resize(length);
    got = read_at(fd, payload.data(), length, offset + kEntryFrameBytes);
    if (!got)
      return unexpected(std::move(got).error());
    if (*got < length)
      return tail_or_corrupt(size, "entry cut short");
    unsigned char sum[8];
    checksum(payload, sum);
    if (std::memcmp(sum, frame + 4, 8) != 0)
      return tail_or_corrupt(frame_end, "entry checksum mismatch");

    const auto* head = reinterpret_cast<const unsigned char*>(payload.data());
    const unsigned signal = head[0];
    const std::uint64_t key_length = get_le(head + 2, 2);
    // A matching checksum means these bytes are what was framed, so a bad field here is never
    // taken for a torn write. The key length is compared with the payload before the subtraction,
    // which would otherwise wrap below zero.
    if (signal < 1 || signal > 3 || head[1] != 0 || key_length == 0 ||
        key_length > kMaxSpoolKeyBytes || kEntryHeadBytes + key_length > length ||
        length - kEntryHeadBytes - key_length > kMaxRecordBytes) {
      return damaged(SegmentScan::Damage::corrupt, offset, "malformed entry");
    }
    SpoolEntry entry;
    entry.signal = static_cast<SpoolSignal>(signal);
    entry.appended_unix_nanos = get_le(head + 4, 8);
    if (scan.entries == 0)
      scan.first_unix_nanos = entry.appended_unix_nanos;
    const std::uint64_t entry_offset = offset;
    // Moved on before the visitor runs, so a scan it stops still counts the entry it has just
    // seen.
    offset = frame_end;
    scan.good_end = offset;
    ++scan.entries;
    if (visit) {
      entry.object.key = payload.substr(kEntryHeadBytes, key_length);
      entry.object.body = payload.substr(kEntryHeadBytes + key_length);
      // `damage` is still none at this point, which says nothing about the bytes after `good_end`.
      if (!visit(entry_offset, std::move(entry)))
        return scan;
    }
  }
  // Reached without entries only when the file is the magic alone, as the loop then never runs.
  if (scan.entries == 0)
    scan.damage = SegmentScan::Damage::empty;
  return scan;
}

}  // namespace tarn
