// The spool's own faults: damage found while reading for the drain, disk errors while
// appending, and the descriptors it holds however many segments there are.
#include <openssl/sha.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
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
using testing::entries;
using testing::keys_of;
using testing::spooled_keys;

std::size_t open_descriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& item : fs::directory_iterator("/proc/self/fd"))
    ++count;
  return count;
}

std::vector<std::string> files_in(const fs::path& directory) {
  std::vector<std::string> names;
  for (const auto& item : fs::directory_iterator(directory))
    if (item.is_regular_file())
      names.push_back(item.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(SpoolDescriptors, AtMostTheAppendersAndTheReadersSegmentAreOpenWhateverTheSpoolHolds) {
  testing::TempDir dir;
  // Every append starts a new segment.
  const SpoolOptions options = testing::options_for((dir / "spool").string(), 1ull << 30, 1);
  const std::size_t before = open_descriptors();
  {
    auto spool = Spool::open(options);
    ASSERT_TRUE(spool) << spool.error().text();
    for (int n = 0; n < 300; ++n)
      ASSERT_TRUE((*spool)->append(entries(n, 1))) << n;
    // The directory, corrupt/ and the segment appended to.
    EXPECT_LE(open_descriptors(), before + 3);
    auto batch = (*spool)->read(150, 1ull << 30);
    ASSERT_TRUE(batch);
    ASSERT_TRUE((*spool)->release(batch->end));
    EXPECT_LE(open_descriptors(), before + 4);  // and the one read last
  }
  EXPECT_EQ(open_descriptors(), before);
  // Recovery opens one segment at a time.
  auto again = Spool::open(options);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_LE(open_descriptors(), before + 2);
  EXPECT_EQ(spooled_keys(**again), keys_of(150, 150));
  EXPECT_LE(open_descriptors(), before + 3);
}

// Changes entry `index` of a segment file in place.
using EntryDamage = std::function<void(std::string& bytes, std::size_t at, std::size_t length)>;

void damage_entry(const fs::path& file, int index, const EntryDamage& damage) {
  std::string bytes = testing::read_file(file).value();
  std::size_t at = kSegmentMagic.size();
  for (int i = 0; i < index; ++i) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + at);
    at += kEntryFrameBytes + (p[0] | (p[1] << 8) | (p[2] << 16) | (p[3] << 24));
  }
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + at);
  damage(bytes, at, p[0] | (p[1] << 8) | (p[2] << 16) | (p[3] << 24));
  ASSERT_TRUE(testing::write_file(file, bytes, 0600));
}

struct ReadDamage {
  std::string name;
  EntryDamage damage;
};

class DamageFoundByTheDrain : public ::testing::TestWithParam<ReadDamage> {};

TEST_P(DamageFoundByTheDrain, MovesItsSegmentAsideWithItsEventAndDrainsTheRest) {
  testing::TempDir dir;
  const fs::path spool_dir = dir / "spool";
  std::vector<std::string> told;
  SpoolOptions options = testing::options_for(spool_dir.string(), 1ull << 30, 1);
  options.on_corrupt_segment = [&](std::string_view name) { told.emplace_back(name); };
  auto spool = Spool::open(options);
  ASSERT_TRUE(spool) << spool.error().text();
  for (int first = 0; first < 9; first += 3)
    ASSERT_TRUE((*spool)->append(entries(first, 3)));  // segments 1, 2 and 3
  // The disk decays under the running spool: entry 1 of segment 2.
  damage_entry(spool_dir / segment_name(2), 1, GetParam().damage);

  std::vector<std::string> drained;
  for (int round = 0; round < 10; ++round) {
    auto batch = (*spool)->read(100, 1ull << 30);
    ASSERT_TRUE(batch) << batch.error().text();
    if (batch->entries.empty())
      break;
    for (const SpoolEntry& e : batch->entries)
      drained.push_back(e.object.key);
    ASSERT_TRUE((*spool)->release(batch->end));
  }
  // Segment 2's entry before the damage is drained too: the segment goes aside whole.
  std::vector<std::string> expected = keys_of(0, 3);
  expected.push_back(keys_of(3, 1)[0]);
  for (const std::string& key : keys_of(6, 3))
    expected.push_back(key);
  EXPECT_EQ(drained, expected);
  EXPECT_EQ(told, std::vector<std::string>{segment_name(2)});
  EXPECT_EQ(files_in(spool_dir / "corrupt"), std::vector<std::string>{segment_name(2)});
  EXPECT_TRUE((*spool)->empty());
  EXPECT_EQ((*spool)->bytes(), 0u);
  EXPECT_TRUE(files_in(spool_dir).empty());
  // Appends go on, to a new segment.
  ASSERT_TRUE((*spool)->append(entries(20, 2)));
  EXPECT_EQ(spooled_keys(**spool), keys_of(20, 2));
}

// An intact checksum over `payload` as the spool computes it.
void reseal(std::string& bytes, std::size_t at, std::size_t length) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data() + at + kEntryFrameBytes), length,
         digest);
  std::memcpy(bytes.data() + at + 4, digest, 8);
}

INSTANTIATE_TEST_SUITE_P(
    Entries, DamageFoundByTheDrain,
    ::testing::Values(ReadDamage{"a_body_byte_flipped",
                                 [](std::string& bytes, std::size_t at, std::size_t length) {
                                   bytes[at + kEntryFrameBytes + length - 1] ^= 0x20;
                                 }},
                      ReadDamage{"a_signal_byte_out_of_range_under_an_intact_checksum",
                                 [](std::string& bytes, std::size_t at, std::size_t length) {
                                   bytes[at + kEntryFrameBytes] = 9;
                                   reseal(bytes, at, length);
                                 }},
                      ReadDamage{"a_length_out_of_range",
                                 [](std::string& bytes, std::size_t at, std::size_t) {
                                   bytes[at + 3] = 0x7f;
                                 }}),
    [](const ::testing::TestParamInfo<ReadDamage>& info) { return info.param.name; });

// A disk that fails the calls the spool makes while `broken` names them.
struct BrokenDisk {
  std::vector<SpoolCall> broken;
  int error = EIO;
  int operator()(SpoolCall call) const {
    return std::find(broken.begin(), broken.end(), call) != broken.end() ? error : 0;
  }
};

TEST(SpoolDiskErrors, AFailedAppendKeepsNothingAndTheAppendsAfterItAreReadBackInOrder) {
  const std::vector<std::vector<SpoolCall>> faults = {
      {SpoolCall::write},  // nothing written
      {SpoolCall::sync},   // written, not durable, and the cut back not durable either
  };
  for (const std::vector<SpoolCall>& broken : faults) {
    SCOPED_TRACE(static_cast<int>(broken.front()));
    testing::TempDir dir;
    auto disk = std::make_shared<BrokenDisk>();
    SpoolOptions options = testing::options_for((dir / "spool").string());
    options.fault = [disk](SpoolCall call) { return (*disk)(call); };
    auto spool = Spool::open(options);
    ASSERT_TRUE(spool) << spool.error().text();
    ASSERT_TRUE((*spool)->append(entries(0, 3)));
    const std::uint64_t bytes = (*spool)->bytes();
    disk->broken = broken;
    const Result<void> refused = (*spool)->append(entries(3, 3));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), kSpoolWriteFailedText);
    EXPECT_EQ((*spool)->bytes(), bytes);
    EXPECT_EQ((*spool)->objects(), 3u);
    EXPECT_EQ(spooled_keys(**spool), keys_of(0, 3));
    disk->broken.clear();
    ASSERT_TRUE((*spool)->append(entries(6, 2)));
    std::vector<std::string> acknowledged = keys_of(0, 3);
    for (const std::string& key : keys_of(6, 2))
      acknowledged.push_back(key);
    EXPECT_EQ(spooled_keys(**spool), acknowledged);

    // The next start reads every acknowledged entry, in order. (Whole entries of the failed
    // append that reached the disk anyway may come along: their request was answered with a
    // failure and is sent again under the same keys.)
    spool->reset();
    options.fault = nullptr;
    auto again = Spool::open(options);
    ASSERT_TRUE(again) << again.error().text();
    std::vector<std::string> read = spooled_keys(**again);
    std::vector<std::string> kept;
    for (const std::string& key : read)
      if (std::find(acknowledged.begin(), acknowledged.end(), key) != acknowledged.end())
        kept.push_back(key);
    EXPECT_EQ(kept, acknowledged);
    EXPECT_TRUE(files_in(dir / "spool" / "corrupt").empty());
  }
}

TEST(SpoolDiskErrors, AFailedReadOrRemovalChangesNothingAndBothWorkOnceTheDiskDoes) {
  testing::TempDir dir;
  auto disk = std::make_shared<BrokenDisk>();
  SpoolOptions options = testing::options_for((dir / "spool").string(), 1ull << 30, 1);
  options.fault = [disk](SpoolCall call) { return (*disk)(call); };
  auto spool = Spool::open(options);
  ASSERT_TRUE(spool);
  ASSERT_TRUE((*spool)->append(entries(0, 2)));
  ASSERT_TRUE((*spool)->append(entries(2, 2)));
  disk->broken = {SpoolCall::read};
  EXPECT_FALSE((*spool)->read(10, 1 << 20));
  disk->broken.clear();
  auto batch = (*spool)->read(10, 1 << 20);
  ASSERT_TRUE(batch);
  ASSERT_EQ(batch->entries.size(), 4u);
  disk->broken = {SpoolCall::remove};
  EXPECT_FALSE((*spool)->release(batch->end));
  disk->broken.clear();
  // Still there, to be written again.
  EXPECT_EQ(files_in(dir / "spool").size(), 2u);
  EXPECT_EQ((*spool)->objects(), 4u);
  EXPECT_EQ(spooled_keys(**spool), keys_of(0, 4));
  ASSERT_TRUE((*spool)->release(batch->end));
  EXPECT_TRUE((*spool)->empty());
  EXPECT_EQ((*spool)->bytes(), 0u);
  EXPECT_TRUE(files_in(dir / "spool").empty());
}

}  // namespace
}  // namespace tarn
