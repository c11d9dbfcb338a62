// The record writer: metric points in bulk groups, span and log records one object at a time.
#include "tarn/record_writer.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tarn/telemetry.hpp"

namespace tarn {
namespace asio = boost::asio;

namespace {

// Requests with more points than this are written from encoded batches.
constexpr std::size_t kCompactAbovePoints = 1024;
// A request of at most this many points whose records take at most this many bytes together is
// converted in one pass and held until written.
constexpr std::size_t kConvertAtOnceMaxPoints = 1024;
constexpr std::size_t kConvertAtOnceMaxBytes = 2 * 1024 * 1024;

// The points of one batch, converted on their own.
Result<std::vector<MetricPoint>> points_of(const MetricBatch& batch) {
  return normalize_metric_batches(std::vector<MetricBatch>{batch});
}

// The spool's signal of a record signal.
SpoolSignal spool_signal(Signal signal) {
  switch (signal) {
    case Signal::traces:
      return SpoolSignal::traces;
    case Signal::logs:
      return SpoolSignal::logs;
    case Signal::metrics:
      break;
  }
  return SpoolSignal::metrics;
}

// Pending spool entries of one request are appended in parts of about this many body bytes, so
// that a large request spooled whole is never held whole.
constexpr std::size_t kSpoolPartBytes = 4 * 1024 * 1024;

// Where the objects of one write go: to the store, and with a spool, to the spool instead once
// the store failed for a reason that may pass (or from the start, when the spool already holds
// objects or the store was not reached yet). Without a spool it is the store alone, exactly as
// the writes were before the spool existed. All of one request's writes run on its executor, one
// at a time, so nothing here needs a lock.
class Destination {
 public:
  Destination(std::shared_ptr<DrevonSink> sink, std::shared_ptr<SpoolRoute> route, Signal signal)
      : sink_(std::move(sink)),
        route_(std::move(route)),
        signal_(signal),
        spooling_(route_ && route_->straight_to_spool()) {}

  // One bulk write group; its objects are counted as stored records once the store took them.
  asio::awaitable<Result<void>> bulk(std::vector<StoredObject> group) {
    if (spooling_)
      co_return co_await spool(std::move(group));
    const std::uint64_t count = group.size();
    // Kept for the spool when the store may fail; without a spool nothing is copied.
    std::vector<StoredObject> kept;
    if (route_)
      kept = group;
    Result<void> written = co_await bulk_write(sink_, std::move(group));
    if (written) {
      telemetry::process().records_stored(signal_, count);
      co_return written;
    }
    if (!switch_to_spool(written.error(), co_await cancelled_here()))
      co_return written;
    co_return co_await spool(std::move(kept));
  }

  // One object through the put sequence.
  asio::awaitable<Result<void>> put(StoredObject object) {
    if (spooling_) {
      std::vector<StoredObject> one;
      one.push_back(std::move(object));
      co_return co_await spool(std::move(one));
    }
    std::optional<StoredObject> kept;
    if (route_)
      kept = object;
    Result<void> written =
        co_await write_object(sink_, std::move(object.key), std::move(object.body));
    if (written) {
      telemetry::process().records_stored(signal_, 1);
      co_return written;
    }
    if (!switch_to_spool(written.error(), co_await cancelled_here()))
      co_return written;
    std::vector<StoredObject> one;
    one.push_back(std::move(*kept));
    co_return co_await spool(std::move(one));
  }

  // Appends what is still pending; the write succeeds only when this does.
  asio::awaitable<Result<void>> finish() {
    if (pending_.empty())
      co_return ok();
    co_return co_await append_pending();
  }

 private:
  // Whether a failed store write lets the request go to the spool: the store away or under
  // pressure, a store deadline, or a credential exchange that could not reach it; also a call
  // the store ended as CANCELLED while this request was not cancelled (a store shutting down
  // cancels the calls it is still serving). A refusal for good, authentication and permission
  // (configuration faults), and a request cancelled by its own deadline or client keep their
  // failure.
  bool switch_to_spool(const Error& error, bool request_cancelled) {
    if (!route_)
      return false;
    const StoreStatus* status = error.find_store_status();
    const bool cancelled_by_store = !request_cancelled && status != nullptr && status->code == 1;
    if (!may_pass(error) && !cancelled_by_store)
      return false;
    spooling_ = true;
    store_failure_ = error;
    return true;
  }

  static asio::awaitable<bool> cancelled_here() {
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() != asio::cancellation_type::none;
  }

  asio::awaitable<Result<void>> spool(std::vector<StoredObject> objects) {
    for (StoredObject& object : objects) {
      pending_bytes_ += object.body.size();
      pending_.push_back(SpoolEntry{spool_signal(signal_), std::move(object), 0});
    }
    if (pending_bytes_ >= kSpoolPartBytes)
      co_return co_await append_pending();
    co_return ok();
  }

  asio::awaitable<Result<void>> append_pending() {
    std::vector<SpoolEntry> entries = std::move(pending_);
    pending_.clear();
    pending_bytes_ = 0;
    Result<void> appended = co_await route_->worker().append(std::move(entries));
    if (appended || !store_failure_)
      co_return appended;
    // Neither the store nor the spool took them: the store's failure is the cause reported.
    co_return unexpected(Error(appended.error().text(), *store_failure_));
  }

  std::shared_ptr<DrevonSink> sink_;
  std::shared_ptr<SpoolRoute> route_;
  Signal signal_;
  bool spooling_;
  std::optional<Error> store_failure_;
  std::vector<SpoolEntry> pending_;
  std::size_t pending_bytes_ = 0;
};

// A bulk write group being filled: at most `max_objects` objects and `max_bytes` body bytes.
class WriteGroup {
 public:
  WriteGroup(std::uint64_t max_objects, std::uint64_t max_bytes)
      : max_objects_(max_objects), max_bytes_(max_bytes) {}

  bool empty() const { return objects_.empty(); }
  // Whether the group must be written before an object of `length` body bytes may join it.
  bool full_for(std::uint64_t length) const {
    return !objects_.empty() && (objects_.size() >= max_objects_ || bytes_ + length > max_bytes_);
  }
  void add(StoredObject object) {
    bytes_ += object.body.size();
    objects_.push_back(std::move(object));
  }
  // Writes the group to `out` and leaves it empty.
  asio::awaitable<Result<void>> write(Destination& out) {
    std::vector<StoredObject> objects = std::move(objects_);
    objects_.clear();
    bytes_ = 0;
    co_return co_await out.bulk(std::move(objects));
  }

 private:
  std::uint64_t max_objects_;
  std::uint64_t max_bytes_;
  std::vector<StoredObject> objects_;
  std::uint64_t bytes_ = 0;
};

// What the writes of span and log records need to know of their record kind: its stored form,
// its failure when too large and the signal it is counted under.
template <class Record>
struct RecordWriting {
  std::string (*encode)(const Record&);
  std::string (*object_key)(const Record&);
  std::string_view too_large;  // the failure of a record longer than 262144 bytes
  Signal signal;
};

const RecordWriting<SpanRecord> kSpans{&encode_span, &span_object_key, "span too large",
                                       Signal::traces};
const RecordWriting<LogEntry> kLogEntries{&encode_log_entry, &log_object_key,
                                          "log record too large", Signal::logs};

// The stored object of one record, whose own text is released; the `too_large` failure when
// its JSON is longer than 262144 bytes.
template <class Record>
Result<StoredObject> object_of(Record& record, const RecordWriting<Record>& kind) {
  std::string json = kind.encode(record);
  std::string().swap(record.json);
  if (json.size() > kMaxRecordBytes)
    return fail(std::string(kind.too_large));
  return StoredObject{kind.object_key(record), std::move(json)};
}

// An object read back from the spool is already what it is written as.
Result<StoredObject> object_of(StoredObject& object, const RecordWriting<StoredObject>& /*kind*/) {
  return std::move(object);
}

// Writes the records one object at a time, in order; the next starts only when the previous is
// stored. Each stored one is counted.
template <class Record>
asio::awaitable<Result<void>> put_in_order(Destination& out, std::vector<Record> records,
                                           RecordWriting<Record> kind) {
  for (Record& record : records) {
    Result<StoredObject> object = object_of(record, kind);
    if (!object)
      co_return unexpected(std::move(object).error());
    if (Result<void> written = co_await out.put(std::move(*object)); !written)
      co_return written;
  }
  co_return ok();
}

// The records of one request shared by the put sequences that write them at once. They all run
// on the request's own executor, one at a time (a single-threaded event loop), so nothing here
// needs a lock; the request awaits every one of them before it ends, so they may refer to it.
template <class Record>
struct ConcurrentPuts {
  Destination& out;
  std::vector<Record> records;
  RecordWriting<Record> kind;
  std::size_t next = 0;                // the next record to start
  std::optional<Error> first_failure;  // once set, nothing further starts
};

// One of the concurrent writers: takes the next record that has not started, writes it, and so
// on, until every record has started or a write has failed (or the request is cancelled: the
// store call in progress then ends CANCELLED, which counts as the failure).
template <class Record>
asio::awaitable<void> put_worker(ConcurrentPuts<Record>& puts) {
  co_await asio::this_coro::throw_if_cancelled(false);
  while (!puts.first_failure && puts.next < puts.records.size()) {
    // A request cancelled between two writes starts no further one.
    const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != asio::cancellation_type::none) {
      puts.first_failure = Error("object write cancelled");
      co_return;
    }
    Result<StoredObject> object = object_of(puts.records[puts.next++], puts.kind);
    Result<void> written = object ? co_await puts.out.put(std::move(*object))
                                  : Result<void>(unexpected(std::move(object).error()));
    if (!written) {
      if (!puts.first_failure)
        puts.first_failure = std::move(written).error();
      co_return;
    }
  }
}

// Writes the records with up to `concurrency` put sequences at once, started in record order.
template <class Record>
asio::awaitable<Result<void>> put_concurrently(Destination& out, std::vector<Record> records,
                                               RecordWriting<Record> kind,
                                               std::uint64_t concurrency) {
  const std::size_t workers = std::min<std::uint64_t>(concurrency, records.size());
  if (workers <= 1)
    co_return co_await put_in_order(out, std::move(records), kind);
  ConcurrentPuts<Record> puts{out, std::move(records), kind, 0, std::nullopt};
  auto executor = co_await asio::this_coro::executor;
  using Operation = decltype(asio::co_spawn(executor, put_worker(puts), asio::deferred));
  std::vector<Operation> operations;
  operations.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i)
    operations.push_back(asio::co_spawn(executor, put_worker(puts), asio::deferred));
  // Waits for every writer; cancelling this request cancels each of them.
  auto [order, exceptions] =
      co_await asio::experimental::make_parallel_group(std::move(operations))
          .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  for (const std::exception_ptr& exception : exceptions) {
    if (exception)
      std::rethrow_exception(exception);  // only allocation failures get here
  }
  if (puts.first_failure)
    co_return unexpected(std::move(*puts.first_failure));
  co_return ok();
}

// Writes the records in bulk groups, in record order; a record too long for a group goes alone
// through the put sequence in its place.
template <class Record>
asio::awaitable<Result<void>> write_in_groups(Destination& out, std::vector<Record> records,
                                              RecordWriting<Record> kind,
                                              std::uint64_t max_batch_points,
                                              std::uint64_t max_batch_bytes) {
  WriteGroup group(std::min(max_batch_points, kMaxGroupObjects), max_batch_bytes);
  for (Record& record : records) {
    Result<StoredObject> object = object_of(record, kind);
    if (!object)
      co_return unexpected(std::move(object).error());
    const std::uint64_t length = object->body.size();
    if (length > max_batch_bytes) {
      if (!group.empty()) {
        if (Result<void> written = co_await group.write(out); !written)
          co_return written;
      }
      if (Result<void> written = co_await out.put(std::move(*object)); !written)
        co_return written;
      continue;
    }
    if (group.full_for(length)) {
      if (Result<void> written = co_await group.write(out); !written)
        co_return written;
    }
    group.add(std::move(*object));
  }
  if (!group.empty())
    co_return co_await group.write(out);
  co_return ok();
}

template <class Record>
asio::awaitable<Result<void>> write_records(std::shared_ptr<DrevonSink> sink,
                                            std::vector<Record> records, RecordWriting<Record> kind,
                                            SpanLogWriting how, std::shared_ptr<SpoolRoute> route) {
  if (how.max_batch_points == 0 || how.max_batch_bytes == 0 || how.put_concurrency == 0)
    co_return fail("write batch limits must be positive");
  Destination out(std::move(sink), std::move(route), kind.signal);
  Result<void> written = ok();
  switch (how.mode) {
    case SpanLogWriting::Mode::bulk:
      written = co_await write_in_groups(out, std::move(records), kind, how.max_batch_points,
                                         how.max_batch_bytes);
      break;
    case SpanLogWriting::Mode::put:
      written = co_await put_concurrently(out, std::move(records), kind, how.put_concurrency);
      break;
  }
  if (!written)
    co_return written;
  co_return co_await out.finish();
}

}  // namespace

asio::awaitable<Result<void>> write_metric_batches(std::shared_ptr<DrevonSink> sink,
                                                   std::vector<MetricBatch> batches,
                                                   std::uint64_t max_batch_points,
                                                   std::uint64_t max_batch_bytes,
                                                   std::shared_ptr<SpoolRoute> route) {
  if (max_batch_points == 0 || max_batch_bytes == 0)
    co_return fail("write batch limits must be positive");
  // Every conversion failure is answered before anything is written. A request of more than one
  // batch is converted whole at once when its records are small enough to be held together (the
  // usual case: each point is converted and hashed once). Otherwise a first pass checks every
  // point and keeps nothing (nor hashes anything), and the batches are converted one at a time,
  // so that at most one batch's points are held at any time (each point carries its own resource
  // and scope text, many times the size of its share of the request).
  std::optional<std::vector<MetricPoint>> converted;
  if (batches.size() > 1) {
    std::size_t points = 0;
    for (const MetricBatch& batch : batches)
      points += point_count(batch);
    if (points <= kConvertAtOnceMaxPoints) {
      Result<std::optional<std::vector<MetricPoint>>> all =
          normalize_metric_batches_within(batches, kConvertAtOnceMaxBytes);
      if (!all)
        co_return unexpected(std::move(all).error());
      converted = std::move(*all);
    }
    if (converted) {
      batches.clear();  // the points hold everything written from them
    } else {
      if (Result<void> checked = check_metric_batches(batches); !checked)
        co_return checked;
      // A large request is written from the batches' encodings, which take about a quarter of
      // the memory of their decoded copies: one batch at a time is decoded again.
      if (points > kCompactAbovePoints)
        compact_metric_batches(batches);
    }
  }

  const std::uint64_t max_record_bytes = std::min<std::uint64_t>(max_batch_bytes, kMaxRecordBytes);
  Destination out(std::move(sink), std::move(route), Signal::metrics);
  WriteGroup group(std::min(max_batch_points, kMaxGroupObjects), max_batch_bytes);
  // The points come in runs: the whole request's when it was converted at once, else each batch's.
  const std::size_t runs = converted ? 1 : batches.size();
  for (std::size_t run = 0; run < runs; ++run) {
    std::vector<MetricPoint> points;
    if (converted) {
      points = std::move(*converted);
    } else {
      Result<std::vector<MetricPoint>> converted_batch = points_of(batches[run]);
      if (!converted_batch)
        co_return unexpected(std::move(converted_batch).error());
      batches[run] = MetricBatch{};  // its points now hold everything written from it
      points = std::move(*converted_batch);
    }
    for (MetricPoint& point : points) {
      Result<std::string> key = metric_object_key(point);
      Result<std::string> json = encode_metric_point(std::move(point));
      if (!json)
        co_return unexpected(std::move(json).error());
      const std::uint64_t length = json->size();
      if (length > max_record_bytes)
        co_return fail("metric point exceeds byte limit");
      if (group.full_for(length)) {
        if (Result<void> written = co_await group.write(out); !written)
          co_return written;
      }
      if (!key)
        co_return unexpected(std::move(key).error());
      group.add(StoredObject{std::move(*key), std::move(*json)});
    }
  }
  if (!group.empty()) {
    if (Result<void> written = co_await group.write(out); !written)
      co_return written;
  }
  co_return co_await out.finish();
}

asio::awaitable<Result<void>> write_metric_batches(std::shared_ptr<DrevonSink> sink,
                                                   std::vector<MetricBatch> batches,
                                                   std::uint64_t max_batch_points,
                                                   std::uint64_t max_batch_bytes) {
  return write_metric_batches(std::move(sink), std::move(batches), max_batch_points,
                              max_batch_bytes, nullptr);
}

asio::awaitable<Result<void>> write_spans(std::shared_ptr<DrevonSink> sink,
                                          std::vector<SpanRecord> records, SpanLogWriting how) {
  return write_records(std::move(sink), std::move(records), kSpans, how, nullptr);
}

asio::awaitable<Result<void>> write_log_entries(std::shared_ptr<DrevonSink> sink,
                                                std::vector<LogEntry> entries, SpanLogWriting how) {
  return write_records(std::move(sink), std::move(entries), kLogEntries, how, nullptr);
}

asio::awaitable<Result<void>> write_spans(std::shared_ptr<DrevonSink> sink,
                                          std::vector<SpanRecord> records, SpanLogWriting how,
                                          std::shared_ptr<SpoolRoute> route) {
  return write_records(std::move(sink), std::move(records), kSpans, how, std::move(route));
}

asio::awaitable<Result<void>> write_log_entries(std::shared_ptr<DrevonSink> sink,
                                                std::vector<LogEntry> entries, SpanLogWriting how,
                                                std::shared_ptr<SpoolRoute> route) {
  return write_records(std::move(sink), std::move(entries), kLogEntries, how, std::move(route));
}

bool may_pass(const Error& error) {
  const std::string_view category = failure_category_of(error);
  if (category == "backend_unavailable" || category == "capacity_or_pressure")
    return true;
  for (const Error* e = &error; e != nullptr; e = e->cause()) {
    if (e->text() == kExchangeDeadlineText)
      return true;
  }
  return false;
}

asio::awaitable<Result<void>> write_stored_objects(std::shared_ptr<DrevonSink> sink,
                                                   SpoolSignal signal,
                                                   std::vector<StoredObject> objects,
                                                   SpanLogWriting how) {
  if (how.max_batch_points == 0 || how.max_batch_bytes == 0 || how.put_concurrency == 0)
    co_return fail("write batch limits must be positive");
  const RecordWriting<StoredObject> kind{nullptr, nullptr, "",
                                         signal == SpoolSignal::traces ? Signal::traces
                                         : signal == SpoolSignal::logs ? Signal::logs
                                                                       : Signal::metrics};
  Destination out(std::move(sink), nullptr, kind.signal);
  if (signal == SpoolSignal::metrics || how.mode == SpanLogWriting::Mode::bulk) {
    co_return co_await write_in_groups(out, std::move(objects), kind, how.max_batch_points,
                                       how.max_batch_bytes);
  }
  co_return co_await put_concurrently(out, std::move(objects), kind, how.put_concurrency);
}

}  // namespace tarn
