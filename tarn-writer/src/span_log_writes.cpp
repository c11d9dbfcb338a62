// Span and log record writes: one object at a time through the put sequence, several put
// sequences at once, or in bulk groups; and the objects read back from the spool.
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

#include "destination.hpp"
#include "tarn/record_writer.hpp"

namespace tarn {
namespace asio = boost::asio;
using writer::Destination;
using writer::WriteGroup;

namespace {

// What the writes of span and log records need to know of their record kind: its stored form,
// its failure when too large and the signal it is counted under.
template <class Record>
struct RecordWriting {
  std::string (*encode)(Record&&);  // takes the record's text over
  std::string (*object_key)(const Record&);
  std::string_view too_large;  // the failure of a record longer than 262144 bytes
  Signal signal;
};

const RecordWriting<SpanRecord> kSpans{static_cast<std::string (*)(SpanRecord&&)>(&encode_span),
                                       &span_object_key, "span too large", Signal::traces};
const RecordWriting<LogEntry> kLogEntries{
    static_cast<std::string (*)(LogEntry&&)>(&encode_log_entry), &log_object_key,
    "log record too large", Signal::logs};

// The stored object of one record, whose text it takes over; the `too_large` failure when its
// JSON is longer than 262144 bytes.
template <class Record>
Result<StoredObject> object_of(Record& record, const RecordWriting<Record>& kind) {
  std::string json = kind.encode(std::move(record));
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

asio::awaitable<Result<void>> write_stored_objects(std::shared_ptr<DrevonSink> sink, Signal signal,
                                                   std::vector<StoredObject> objects,
                                                   SpanLogWriting how, WriteBounds bounds) {
  if (how.max_batch_points == 0 || how.max_batch_bytes == 0)
    co_return fail("write batch limits must be positive");
  const RecordWriting<StoredObject> kind{nullptr, nullptr, "", signal};
  Destination out(std::move(sink), nullptr, signal, bounds);
  co_return co_await write_in_groups(out, std::move(objects), kind, how.max_batch_points,
                                     how.max_batch_bytes);
}

}  // namespace tarn
