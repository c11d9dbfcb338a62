// Damaged spool directories, as a crash, a full disk or a decaying disk leave them, and what the
// spool keeps of them at open.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "spool_fixture.hpp"
#include "tarn/spool.hpp"
#include "tarn/testing.hpp"

namespace tarn {
namespace {

namespace fs = std::filesystem;
using testing::keys_of;

std::string read_all(const fs::path& path) {
  return testing::read_file(path).value();
}
void write_all(const fs::path& path, const std::string& bytes) {
  // ASSERT_TRUE returns from this helper alone, which is why it returns void. The test that called
  // it goes on, already marked as failed.
  ASSERT_TRUE(testing::write_file(path, bytes, 0600));
}

// A spool directory with two segments of three entries each (entries 0-2 and 3-5), made by the
// spool itself.
void make_two_segments(const fs::path& directory) {
  // Every append starts a new segment.
  SpoolOptions options = testing::options_for(directory.string(), 1ull << 30, 1);
  // The handle is local, so the spool is destroyed on return and none is open on the directory
  // while a case damages its files.
  auto spool = Spool::open(options);
  ASSERT_TRUE(spool) << spool.error().text();
  ASSERT_TRUE((*spool)->append(testing::entries(0, 3)));
  ASSERT_TRUE((*spool)->append(testing::entries(3, 3)));
}

// Segments are numbered from 1: make_two_segments leaves 1 and 2, so a case that needs an extra
// file uses 3 or above.
fs::path segment(const fs::path& directory, int n) {
  return directory / segment_name(static_cast<std::uint64_t>(n));
}

// The offset where entry `index` of a segment starts.
std::size_t entry_offset(const std::string& bytes, int index) {
  std::size_t at = kSegmentMagic.size();
  for (int i = 0; i < index; ++i) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + at);
    // An entry is a frame of kEntryFrameBytes and then its payload. The frame's first four bytes
    // hold the payload length, lowest byte first: 2c 01 00 00 is 44 + 256 = 300. The walk has no
    // bounds check, so the lengths of all entries before `index` must be intact.
    at += kEntryFrameBytes + (p[0] | (p[1] << 8) | (p[2] << 16) | (p[3] << 24));
  }
  // With `index` equal to the number of entries this is the end of the last one, which the check
  // for a cut tail relies on.
  return at;
}

struct DamageCase {
  // Becomes the last part of the test's name, so it must be unique and hold only letters, digits
  // and underscores.
  std::string name;
  std::function<void(const fs::path&)> damage;
  std::vector<std::string> kept;         // keys left for draining, in order
  std::vector<std::string> moved_aside;  // segment files in corrupt/
  // May be set only where segment 2 keeps exactly two entries, since the test has both numbers
  // built in.
  bool last_segment_cut = false;         // the last segment ends right after its last kept entry
};

class DamagedSpool : public ::testing::TestWithParam<DamageCase> {};

TEST_P(DamagedSpool, KeepsWhatWasWholeAndMovesCorruptionAside) {
  const DamageCase& c = GetParam();
  testing::TempDir dir;
  const fs::path spool_dir = dir / "spool";
  make_two_segments(spool_dir);
  c.damage(spool_dir);

  std::vector<std::string> told;
  // The third value was 1 when the segments were written and is 64 MiB here, so recovery must not
  // depend on reopening with the same setting.
  SpoolOptions options = testing::options_for(spool_dir.string(), 1ull << 30, 64ull << 20);
  // The name arrives as a view that doesn't own its characters, so it is copied into a string.
  options.on_corrupt_segment = [&](std::string_view name) { told.emplace_back(name); };
  auto spool = Spool::open(options);
  ASSERT_TRUE(spool) << spool.error().text();
  EXPECT_EQ(testing::spooled_keys(**spool), c.kept);
  // Counted after the keys were read: reading alone must not take entries out of the spool.
  EXPECT_EQ((*spool)->objects(), c.kept.size());

  std::vector<std::string> aside;
  // This iterator throws if the directory is missing, so even the intact case requires corrupt/ to
  // exist after open. Its order is unspecified, which is harmless while no case expects more than
  // one file.
  for (const auto& item : fs::directory_iterator(spool_dir / "corrupt"))
    aside.push_back(item.path().filename().string());
  EXPECT_EQ(aside, c.moved_aside);
  // The callback must report the same bare file names, once for each segment moved.
  EXPECT_EQ(told, c.moved_aside);

  if (c.last_segment_cut) {
    const std::string bytes = read_all(segment(spool_dir, 2));
    // Walking over the two kept entries must land exactly on the end of the file. One leftover
    // byte of the third would make the sizes differ.
    EXPECT_EQ(bytes.size(), entry_offset(bytes, 2)) << "the torn tail is cut off";
  }
  // Whatever was left is readable again by the next start, unchanged.
  spool->reset();
  auto again = Spool::open(options);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(testing::spooled_keys(**again), c.kept);
}

INSTANTIATE_TEST_SUITE_P(
    Segments, DamagedSpool,
    ::testing::Values(
        DamageCase{"intact", [](const fs::path&) {}, keys_of(0, 6), {}},
        DamageCase{"torn_tail_of_last_segment",
                   [](const fs::path& d) {
                     std::string bytes = read_all(segment(d, 2));
                     // The last entry's frame stays whole, but its length now reaches 7 bytes past
                     // the end of the file. Only entry 5 is lost.
                     bytes.resize(bytes.size() - 7);
                     write_all(segment(d, 2), bytes);
                   },
                   keys_of(0, 5),
                   {},
                   true},
        DamageCase{"torn_frame_header_of_last_segment",
                   [](const fs::path& d) {
                     std::string bytes = read_all(segment(d, 2));
                     // Three bytes are fewer than the length field's four, so not even the size of
                     // the torn entry can be read.
                     bytes.resize(entry_offset(bytes, 2) + 3);
                     write_all(segment(d, 2), bytes);
                   },
                   keys_of(0, 5),
                   {},
                   true},
        DamageCase{"unwritten_zeros_at_the_tail",
                   [](const fs::path& d) {
                     std::string bytes = read_all(segment(d, 2));
                     const std::size_t at = entry_offset(bytes, 2);
                     std::fill(bytes.begin() + static_cast<long>(at), bytes.end(), '\0');
                     // The zeros run far beyond where the entry ended, so the cut has to drop the
                     // whole run and not just one entry's worth.
                     bytes.append(4096, '\0');
                     write_all(segment(d, 2), bytes);
                   },
                   keys_of(0, 5),
                   {},
                   true},
        DamageCase{"bad_checksum_in_the_middle",
                   [](const fs::path& d) {
                     std::string bytes = read_all(segment(d, 1));
                     // The flipped bit lies in the payload and the length is untouched, so only
                     // the checksum can reveal it. Entries 0 and 2 are still whole, yet they leave
                     // with their segment.
                     bytes[entry_offset(bytes, 1) + kEntryFrameBytes + kEntryHeadBytes + 2] ^= 1;
                     write_all(segment(d, 1), bytes);
                   },
                   keys_of(3, 3),
                   {segment_name(1)}},
        DamageCase{"bad_checksum_in_the_middle_of_the_last_segment",
                   [](const fs::path& d) {
                     std::string bytes = read_all(segment(d, 2));
                     // Byte 5 of the frame is in the stored checksum, which starts at byte 4.
                     // Whole entries follow this one, so it doesn't count as a torn tail even in
                     // the last segment, and entries 3 to 5 all go aside.
                     bytes[entry_offset(bytes, 0) + 5] ^= 0x40;
                     write_all(segment(d, 2), bytes);
                   },
                   keys_of(0, 3),
                   {segment_name(2)}},
        DamageCase{"length_out_of_range_in_the_middle",
                   [](const fs::path& d) {
                     std::string bytes = read_all(segment(d, 1));
                     // Byte 3 is the highest byte of the length, which becomes at least
                     // 0x7f000000, over two billion. Such an entry also runs past the end of the
                     // file, but must be taken for corruption and not for a torn append.
                     bytes[entry_offset(bytes, 1) + 3] = '\x7f';
                     write_all(segment(d, 1), bytes);
                   },
                   keys_of(3, 3),
                   {segment_name(1)}},
        // An append whose write failed and whose cut failed too, with later appends in the
        // next segment: what came before it was acknowledged and is drained.
        DamageCase{"torn_tail_of_an_earlier_segment",
                   [](const fs::path& d) {
                     std::string bytes = read_all(segment(d, 1));
                     // One missing byte costs entry 2 alone. Entries 0 and 1 stay, and nothing
                     // goes to corrupt/.
                     bytes.resize(bytes.size() - 1);
                     write_all(segment(d, 1), bytes);
                   },
                   {keys_of(0, 2)[0], keys_of(0, 2)[1], keys_of(3, 3)[0], keys_of(3, 3)[1],
                    keys_of(3, 3)[2]},
                   {}},
        DamageCase{"unwritten_zeros_at_the_tail_of_an_earlier_segment",
                   [](const fs::path& d) {
                     std::string bytes = read_all(segment(d, 1));
                     // All three entries before the zeros are whole, so nothing is lost here.
                     bytes.append(100, '\0');
                     write_all(segment(d, 1), bytes);
                   },
                   keys_of(0, 6),
                   {}},
        // The last entry of a segment that others follow, decayed: damage inside, not the end of
        // an append that failed (that one would run past the end or be zeros).
        DamageCase{"bad_checksum_of_the_last_entry_of_an_earlier_segment",
                   [](const fs::path& d) {
                     std::string bytes = read_all(segment(d, 1));
                     // The length still ends exactly at the end of the file, so only the checksum
                     // fails. Entries 0 and 1 are given up along with entry 2.
                     bytes[bytes.size() - 1] ^= 1;
                     write_all(segment(d, 1), bytes);
                   },
                   keys_of(3, 3),
                   {segment_name(1)}},
        DamageCase{"not_a_segment",
                   [](const fs::path& d) {
                     std::string bytes = read_all(segment(d, 1));
                     // The entries behind the magic are untouched, but none of them is kept once
                     // it doesn't match.
                     bytes[0] = 'X';
                     write_all(segment(d, 1), bytes);
                   },
                   keys_of(3, 3),
                   {segment_name(1)}},
        DamageCase{"zero_length_last_segment",
                   [](const fs::path& d) { write_all(segment(d, 3), ""); },
                   keys_of(0, 6),
                   {}},
        DamageCase{"zero_length_segment_between",
                   [](const fs::path& d) {
                     // Leaves segments 1, an empty 2, and 5. Recovery must pass over both the
                     // empty file and the gap in the numbers, and still drain entries 3 to 5 after
                     // 0 to 2.
                     fs::rename(segment(d, 2), segment(d, 5));
                     write_all(segment(d, 2), "");
                   },
                   keys_of(0, 6),
                   {}},
        DamageCase{"magic_alone",
                   [](const fs::path& d) { write_all(segment(d, 3), std::string(kSegmentMagic)); },
                   keys_of(0, 6),
                   {}},
        DamageCase{"other_files_left_alone",
                   [](const fs::path& d) { write_all(d / "notes.txt", "not a segment"); },
                   keys_of(0, 6),
                   {}}),
    [](const ::testing::TestParamInfo<DamageCase>& info) { return info.param.name; });

TEST(SegmentScan, SeesEveryEntryWithItsSignalAndTime) {
  testing::TempDir dir;
  std::string bytes(kSegmentMagic);
  encode_spool_entry(SpoolEntry{Signal::traces, {"trace/v2/a.json", "{\"a\":1}"}, 42}, bytes);
  // Encoding appends to `bytes`, so this entry follows the first one. Its empty body checks that
  // an entry may consist of a key alone.
  encode_spool_entry(SpoolEntry{Signal::logs, {"logs/v2/b.json", ""}, 43}, bytes);
  const std::string path = dir.write("s", bytes);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::vector<SpoolEntry> seen;
  auto scan = scan_segment(fd, [&](std::uint64_t, SpoolEntry e) {
    seen.push_back(std::move(e));
    return true;
  });
  ::close(fd);
  // Checked only after the close, so a failed scan doesn't leave the descriptor open.
  ASSERT_TRUE(scan);
  EXPECT_EQ(scan->damage, SegmentScan::Damage::none);
  // With no damage, the good part reaches to the very end of the file.
  EXPECT_EQ(scan->good_end, bytes.size());
  // The time comes from the first entry, 42, and not from the later 43.
  EXPECT_EQ(scan->first_unix_nanos, 42u);
  // Fatal on a mismatch, because the lines below index into `seen`.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].signal, Signal::traces);
  EXPECT_EQ(seen[0].object.body, "{\"a\":1}");
  EXPECT_EQ(seen[1].signal, Signal::logs);
  EXPECT_EQ(seen[1].object.key, "logs/v2/b.json");
  EXPECT_EQ(seen[1].appended_unix_nanos, 43u);
}

TEST(SegmentNames, OnlyTheSpoolsOwnNamesAreSegments) {
  EXPECT_EQ(segment_sequence(segment_name(42)), 42u);
  // The number must be padded and all digits, and the whole name must match: the .tmp name is a
  // valid one with a suffix and is still refused.
  for (const char* name : {"segment-1.spool", "segment-0000000000000000004x.spool",
                           "segment-00000000000000000042.spool.tmp", "corrupt", ""}) {
    EXPECT_FALSE(segment_sequence(name)) << name;
  }
}

}  // namespace
}  // namespace tarn
