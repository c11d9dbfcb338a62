// Buckets below a folder: a development store's root (its tenant folders, each with its bucket
// folders) or one tenant's folder. A bucket is a folder with the key prefix of a record kind
// ("metrics/v3", "trace/v2", "logs/v2") as folders right below it; the verifier checks one
// bucket at a time (verify_tree), and each bucket found here in turn.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarn/error.hpp"
#include "tarn/verify/tree.hpp"

namespace tarn::verify {

struct BucketSearch {
  bool is_bucket = false;  // the folder itself is a bucket
  // Bucket folders one or two levels below it, relative and '/'-separated, in path order.
  std::vector<std::string> buckets;
  // What lies at those levels and is neither a bucket nor a folder of buckets (a file, a link, a
  // folder whose folders are no buckets), in path order.
  std::vector<std::string> others;
};

// Looks at `directory` and at most two levels below it, following no symbolic link. Fails when
// `directory` cannot be opened; a folder that cannot be listed is one of the others.
Result<BucketSearch> find_buckets(const std::filesystem::path& directory);

// One bucket's verification: its report, or why it could not be walked.
struct BucketReport {
  std::string bucket;  // as find_buckets names it
  Result<TreeReport> report;
};

// Every bucket was walked and verified.
bool all_verified(const std::vector<BucketReport>& buckets);

// A line per bucket (its objects, failures and verdict), then the verdict over all, naming the
// command that lists a failed bucket's failures.
std::string render_buckets_text(const std::vector<BucketReport>& buckets,
                                std::string_view directory);
// One JSON document: the verdict over all, and each bucket with its report (as render_json
// gives it) or its error.
std::string render_buckets_json(const std::vector<BucketReport>& buckets,
                                std::string_view directory);

// Why `directory` is not verified as it is when buckets lie below it beside other entries, and
// which folders to give instead.
std::string ambiguous_root_text(const BucketSearch& search, std::string_view directory);

}  // namespace tarn::verify
