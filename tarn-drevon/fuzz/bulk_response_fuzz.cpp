// Fuzz target: the check of a BulkWrite answer. The first byte is the number of items sent, the
// rest the store's BulkWriteResponse.
//
// Properties: nothing crashes; the check passes exactly when every item has exactly one outcome
// (the outcomes' indexes are a permutation of the items) and every outcome is a receipt; when the
// count is wrong it fails as incomplete, whatever the outcomes say.
#include <google/protobuf/stubs/logging.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "drevon/v1/drevon.pb.h"
#include "tarn/drevon.hpp"
#include "tarn/fuzzing.hpp"

using tarn::testing::fuzz_require;
namespace v1 = drevon::v1;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  google::protobuf::SetLogHandler(nullptr);  // invalid UTF-8 in a string field logs otherwise
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0)
    return 0;
  const size_t item_count = data[0];
  v1::BulkWriteResponse response;
  if (!response.ParseFromArray(data + 1, static_cast<int>(size - 1)))
    return 0;

  const tarn::Result<void> checked = tarn::check_bulk_response(response, item_count);

  std::vector<uint64_t> indexes;
  bool all_receipts = true;
  for (const v1::BulkOutcome& outcome : response.outcomes()) {
    indexes.push_back(outcome.index());
    all_receipts = all_receipts && outcome.outcome_case() == v1::BulkOutcome::kReceipt;
  }
  std::sort(indexes.begin(), indexes.end());
  bool permutation = indexes.size() == item_count;
  for (size_t i = 0; permutation && i < indexes.size(); ++i)
    permutation = indexes[i] == i;

  fuzz_require(checked.has_value() == (permutation && all_receipts),
               "the check passes exactly for one receipt per item");
  if (static_cast<size_t>(response.outcomes_size()) != item_count) {
    fuzz_require(!checked && checked.error().text() == "Drevon bulk response is incomplete",
                 "a wrong outcome count is incomplete");
  } else if (!checked) {
    fuzz_require(
        checked.error().text() == "Drevon bulk response has invalid item identity" ||
            checked.error().text() == "Drevon rejected a metric point; export must be retried",
        "the failure is one of the answer check's own");
  }
  return 0;
}
