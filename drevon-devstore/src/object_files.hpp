// Durable object files under the store's root: reference checks, atomic durable writes, reads.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarn/error.hpp"

namespace drevon::devstore::detail {

// Names starting with this are the store's temporary files; no object may be named so.
inline constexpr std::string_view kTempPrefix = ".devstore-tmp-";

// Checks a tenant, bucket and key: tenant and bucket are single path segments, the key one or
// more segments joined by '/'. Every segment is non-empty, at most 255 bytes, not "." or "..",
// holds no NUL and no backslash and does not start with kTempPrefix. The key is at most 1024
// bytes. The error is a store status INVALID_ARGUMENT naming what is wrong.
tarn::Result<void> check_object_ref(std::string_view tenant, std::string_view bucket,
                                    std::string_view key);

class ObjectFiles {
 public:
  // Opens (creating, 0700, when missing) the root directory. With `durable` false nothing is
  // ever fsync'd (benchmarks only: a crash may lose or truncate objects already answered).
  static tarn::Result<ObjectFiles> open(const std::filesystem::path& root, bool durable = true);
  ~ObjectFiles();
  ObjectFiles(ObjectFiles&& other) noexcept;
  ObjectFiles& operator=(ObjectFiles&&) = delete;
  ObjectFiles(const ObjectFiles&) = delete;
  ObjectFiles& operator=(const ObjectFiles&) = delete;

  // Stores `bytes` as the object (replacing any earlier one) and makes it durable: temporary
  // file in the same directory, fsync, rename, directory fsync. The reference must have passed
  // check_object_ref. Errors are store statuses: FAILED_PRECONDITION when the path collides with
  // an existing object or directory, INTERNAL for other file-system failures.
  tarn::Result<void> write(std::string_view tenant, std::string_view bucket, std::string_view key,
                           std::string_view bytes) const;

  struct ObjectData {
    std::string_view tenant;
    std::string_view bucket;
    std::string_view key;
    std::string_view bytes;
  };
  // write() for many objects, one result per object, in order; objects are made durable in
  // batches (all files synced, then renamed, then each directory synced once), which is much
  // faster than one by one. A key that appears twice ends with the later bytes.
  std::vector<tarn::Result<void>> write_all(const std::vector<ObjectData>& objects) const;

  std::optional<std::string> read(std::string_view tenant, std::string_view bucket,
                                  std::string_view key) const;
  std::vector<std::string> list(std::string_view tenant, std::string_view bucket) const;

 private:
  ObjectFiles(std::filesystem::path root, int root_fd, bool durable)
      : root_(std::move(root)), root_fd_(root_fd), durable_(durable) {}
  std::filesystem::path root_;
  int root_fd_ = -1;
  bool durable_ = true;
};

}  // namespace drevon::devstore::detail
