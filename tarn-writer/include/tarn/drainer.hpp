// The drainer: writes what the spool holds to the store, oldest first, beside live traffic.
//
// It reads a batch of entries from the spool (on the spool's thread), writes them in append
// order by the write rules of their signal (write_stored_objects: bulk groups for metric points,
// spans and log records as span_log_writes says; every call with the store's deadline and
// retries), and releases the batch only once the store accepted all of it; a segment file goes
// once every entry in it was released. While the store stays away it pauses, 1 s at first,
// twice as long after each failed batch, at most 30 s; an empty spool is looked at again every
// second. It holds no in-flight permit of the front end: it never takes one from an export.
//
// It runs until its coroutine is cancelled (the service's orderly shutdown): a batch being
// written then ends unreleased and is written again by the next start; objects the store
// accepted twice are the same objects under the same keys.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "tarn/drevon.hpp"
#include "tarn/record_writer.hpp"

namespace tarn {

struct DrainSettings {
  SpanLogWriting how;  // the configured writes of spans and log records, and the group bounds
  std::chrono::milliseconds idle_wait = std::chrono::seconds(1);
  std::chrono::milliseconds first_pause = std::chrono::seconds(1);
  std::chrono::milliseconds longest_pause = std::chrono::seconds(30);
  std::size_t batch_entries = 1000;
  std::size_t batch_bytes = 4 * 1024 * 1024;
};

// The pause after `failures` failed batches in a row (1 or more): first_pause x 2^(failures-1),
// at most longest_pause.
std::chrono::milliseconds drain_pause(const DrainSettings& settings, unsigned failures);

boost::asio::awaitable<void> drain_spool(std::shared_ptr<DrevonSink> sink,
                                         std::shared_ptr<SpoolRoute> route, DrainSettings settings);

}  // namespace tarn
