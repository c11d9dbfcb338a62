// The record writer: turns the records of one export (or of one host observation) into stored
// objects and has the store connection (tarn/drevon.hpp) write them. The export handlers and the
// host task write through it alike.
//
//   write_metric_batches   metric points in bulk groups, one BulkWrite call per group, the
//                          groups one after another
//   write_spans            span records: by default one object at a time through the put
//                          sequence, in order; or several put sequences at once; or in bulk
//                          groups as metric points are (SpanLogWriting)
//   write_log_entries      log records, likewise
//
// A write succeeds only when the store has accepted every object it was given. Nothing is rolled
// back after a failure: what was stored before it stays stored, and because object keys derive
// from the records' content, the identical request rewrites the same objects. The writer keeps
// no state between calls and takes no lock of its own; any number of writes may run at once on
// the one connection.
//
// Every record the store accepted is counted in the process figures (tarn/telemetry.hpp), by
// signal: metric points (host observations included), spans, log records.
//
// With a spool (a SpoolRoute), a write also succeeds when each of its objects was either
// accepted by the store or appended to the spool and made durable there. Each store write is then
// one attempt (a failure that may pass is not retried: an expired token still is) that does not
// wait for a channel that is reconnecting, bounded as a whole by kSpoolAfter. Once a store write
// fails for a reason that may pass (may_pass) or runs out of that bound, the objects of the write
// not yet stored go to the spool instead, and from then on writes go to the spool straight away,
// without trying the store, until a store write that began since succeeds (the drainer's, which
// keeps trying): the route is a circuit breaker, and the backlog drains beside direct writes. A
// full spool or a disk error fails the write as a store failure would. Without a route the writes
// are exactly those of a collector without a spool.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tarn/drevon.hpp"
#include "tarn/error.hpp"
#include "tarn/metrics.hpp"
#include "tarn/signals.hpp"
#include "tarn/spool_worker.hpp"

namespace tarn {

// The spool as the writes see it: the spool's threads, and whether writes go to it straight away
// (a circuit breaker on the store). Shared by every export request, the host task and the
// drainer; used from any thread.
class SpoolRoute {
 public:
  // `store_reached` false: the store could not be reached at start, and writes go to the spool
  // until a store write succeeds.
  SpoolRoute(std::shared_ptr<SpoolWorker> worker, bool store_reached)
      : worker_(std::move(worker)), store_away_(!store_reached) {}

  // Whether a new write goes to the spool without trying the store: a store write failed for a
  // reason that may pass (or the store was not reached at start), and none that began since has
  // succeeded.
  bool straight_to_spool() const { return store_away_.load(std::memory_order_relaxed); }
  // A mark of the last failure: taken when a store write begins, and handed to store_took_write.
  std::uint64_t mark() const { return failures_.load(std::memory_order_acquire); }
  // A store write failed for a reason that may pass: writes go to the spool from now on.
  void store_away() {
    failures_.fetch_add(1, std::memory_order_acq_rel);
    store_away_.store(true, std::memory_order_relaxed);
  }
  // A store write that began at `began` (its mark()) succeeded: unless a failure came since (a
  // write the store had taken before it went away, answered late, says nothing of it now),
  // writes go to the store again, and a drainer that pauses starts again at once.
  void store_took_write(std::uint64_t began);

  // The drainer's wake: while the drainer says it pauses, the first write that succeeds calls
  // `wake` (on that write's thread). Set and cleared by the drainer, which says it pauses before
  // it looks at successes() a last time, so that no success between the two is missed.
  void set_drainer_wake(std::function<void()> wake);
  void drainer_pausing(bool pausing) { drainer_pausing_.store(pausing); }
  // Store writes that succeeded so far (any of them, from any thread).
  std::uint64_t successes() const { return successes_.load(); }

  // Live store writes (of exports and host ticks) in flight: the drainer leaves them the share
  // of the store they have.
  std::size_t live_writes() const { return live_writes_.load(std::memory_order_relaxed); }
  void live_write_began() { live_writes_.fetch_add(1, std::memory_order_relaxed); }
  void live_write_ended() { live_writes_.fetch_sub(1, std::memory_order_relaxed); }

  SpoolWorker& worker() const { return *worker_; }

 private:
  std::shared_ptr<SpoolWorker> worker_;
  std::atomic<std::size_t> live_writes_{0};
  std::atomic<std::uint64_t> failures_{0};
  std::atomic<bool> store_away_;
  std::atomic<bool> drainer_pausing_{false};
  std::atomic<std::uint64_t> successes_{0};
  std::mutex wake_mutex_;
  std::function<void()> wake_;  // guarded by wake_mutex_
};

// With a spool, how long a live store write (of an export or a host tick) may go unanswered
// before its objects go to the spool instead. The store answers a group in milliseconds here,
// tens of them at its busiest (a median export of 16 ms at four senders); one that has not
// answered in a second is hung or far behind, and a sender should not wait on it. One second
// also opens the way to the spool early enough that exports sent from 2 s after a store stops
// answering are answered from the spool, well within a second.
inline constexpr std::chrono::milliseconds kSpoolAfter = std::chrono::seconds(1);

// Whether a failed store write may succeed later, so that its objects may wait in the spool: the
// failure categories backend_unavailable (the store away, a store deadline) and
// capacity_or_pressure, and a credential exchange that ran out of its time. Refusals for good,
// authentication and permission failures (configuration faults) and the collector's own checks
// of the store's answer may not. (A write also goes to the spool when the store ended its call
// as CANCELLED while the request itself was not cancelled: a store shutting down.)
bool may_pass(const Error& error);

// Most objects in one bulk write group, whatever max_batch_points allows.
inline constexpr std::uint64_t kMaxGroupObjects = 100;

// Converts the batches of one request into metric-point records and writes them, in record
// order, in groups of at most min(max_batch_points, 100) objects and max_batch_bytes body bytes,
// one group after the other. Failures: "write batch limits must be positive" (either limit 0,
// checked first, even for no batches), the errors of normalize_metric_batches,
// encode_metric_point and metric_object_key, "metric point exceeds byte limit" (a record longer
// than min(max_batch_bytes, 262144)), and the first failed bulk_write. Every conversion failure
// comes before anything is written; groups written before a write failure stay written. No
// points: no store call.
boost::asio::awaitable<Result<void>> write_metric_batches(std::shared_ptr<DrevonSink> sink,
                                                          std::vector<MetricBatch> batches,
                                                          std::uint64_t max_batch_points,
                                                          std::uint64_t max_batch_bytes);
// Keeps the batches of a request too large to stay decoded while it is written (more than 1,024
// points) in their encodings only, as write_metric_batches does with such a request before it
// writes; the decoded request they were cut from may then go at once. Does nothing to a smaller
// request. For a caller that cuts requests on other threads, so that decoded requests do not
// wait there for their write to begin.
void compact_large_metric_request(std::vector<MetricBatch>& batches);

// The same with a spool (see above); a null route is no spool.
boost::asio::awaitable<Result<void>> write_metric_batches(std::shared_ptr<DrevonSink> sink,
                                                          std::vector<MetricBatch> batches,
                                                          std::uint64_t max_batch_points,
                                                          std::uint64_t max_batch_bytes,
                                                          std::shared_ptr<SpoolRoute> route);

// How span and log records are written. The default is one put sequence at a time, in record
// order.
struct SpanLogWriting {
  enum class Mode {
    // Each record is one object written with write_object (the put sequence). With
    // `put_concurrency` above 1, up to that many of one request's put sequences run at once,
    // started in record order; after the first failure no further one starts, those running
    // are awaited, and the write fails with the first failure.
    put,
    // The records are written as metric points are: in record order, in groups of at most
    // min(max_batch_points, 100) objects and max_batch_bytes body bytes, one bulk_write after
    // the other. A record longer than max_batch_bytes (but at most 262144 bytes) is written
    // alone with write_object, in its place in the order, so that this mode stores whatever
    // the put mode stores.
    bulk,
  };
  Mode mode = Mode::put;
  std::uint64_t put_concurrency = 1;
  std::uint64_t max_batch_points = 256;
  std::uint64_t max_batch_bytes = 262144;
};

// Writes each span record as one object (encode_span under span_object_key) as `how` says. A
// record whose JSON is longer than 262144 bytes fails with "span too large" when its turn comes
// (in bulk mode, before the group it would have joined is written). The first failure ends the
// writing; what was stored before it stays stored. No records: no store call. A limit of `how`
// that is 0 fails with "write batch limits must be positive" before anything is written.
boost::asio::awaitable<Result<void>> write_spans(std::shared_ptr<DrevonSink> sink,
                                                 std::vector<SpanRecord> records,
                                                 SpanLogWriting how = {});
boost::asio::awaitable<Result<void>> write_spans(std::shared_ptr<DrevonSink> sink,
                                                 std::vector<SpanRecord> records,
                                                 SpanLogWriting how,
                                                 std::shared_ptr<SpoolRoute> route);

// The same for log records (encode_log_entry under log_object_key); the oversized record's
// failure is "log record too large".
boost::asio::awaitable<Result<void>> write_log_entries(std::shared_ptr<DrevonSink> sink,
                                                       std::vector<LogEntry> entries,
                                                       SpanLogWriting how = {});
boost::asio::awaitable<Result<void>> write_log_entries(std::shared_ptr<DrevonSink> sink,
                                                       std::vector<LogEntry> entries,
                                                       SpanLogWriting how,
                                                       std::shared_ptr<SpoolRoute> route);

// Writes objects read back from the spool, all of one signal, to the store in bulk groups
// (bounds of `how`; an object longer than max_batch_bytes alone through the put sequence),
// whatever the signal and `how.mode`: the stored objects are the same. Each write within
// `bounds`. Never spools. Each accepted object counts as a stored record of its signal.
boost::asio::awaitable<Result<void>> write_stored_objects(std::shared_ptr<DrevonSink> sink,
                                                          Signal signal,
                                                          std::vector<StoredObject> objects,
                                                          SpanLogWriting how, WriteBounds bounds);

}  // namespace tarn
