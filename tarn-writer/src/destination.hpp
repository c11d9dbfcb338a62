// What the writes of every signal share: where the objects of one write go (the store, or with a
// spool, the spool), and the bulk write group being filled. Private to the record writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tarn/record_writer.hpp"

namespace tarn::writer {
namespace asio = boost::asio;

// Where the objects of one write go: to the store, and with a spool, to the spool instead once
// the store failed for a reason that may pass or did not answer within kSpoolAfter (or from the
// start, while the route says the store is away). Without a spool it is the store alone, with
// `bounds`, exactly as the writes were before the spool existed. All of one request's writes run
// on its executor, one at a time, so nothing here needs a lock.
class Destination {
 public:
  Destination(std::shared_ptr<DrevonSink> sink, std::shared_ptr<SpoolRoute> route, Signal signal,
              WriteBounds bounds = {})
      : sink_(std::move(sink)),
        route_(std::move(route)),
        signal_(signal),
        bounds_(route_ ? WriteBounds{.retry_transient = false,
                                     .wait_for_connection = false,
                                     .within = kSpoolAfter}
                       : bounds),
        spooling_(route_ && route_->straight_to_spool()) {}

  // One bulk write group; its objects are counted as stored records once the store took them.
  asio::awaitable<Result<void>> bulk(std::vector<StoredObject> group);

  // One object through the put sequence.
  asio::awaitable<Result<void>> put(StoredObject object);

  // Appends what is still pending; the write succeeds only when this does.
  asio::awaitable<Result<void>> finish();

 private:
  // Whether a failed store write lets the request go to the spool: the store away or under
  // pressure, a store deadline, or a credential exchange that could not reach it; also a call
  // the store ended as CANCELLED while this request was not cancelled (a store shutting down
  // cancels the calls it is still serving). A refusal for good, authentication and permission
  // (configuration faults), and a request cancelled by its own deadline or client keep their
  // failure.
  bool switch_to_spool(const Error& error, bool request_cancelled);

  static asio::awaitable<bool> cancelled_here();

  // The store write of `objects` through `write` (or the spool, once spooling): counted as
  // stored records when the store took them, else spooled when the failure lets them go there.
  asio::awaitable<Result<void>> through_store(
      std::vector<StoredObject> objects,
      std::function<asio::awaitable<Result<void>>(std::vector<StoredObject>)> write);

  asio::awaitable<Result<void>> spool(std::vector<StoredObject> objects);

  asio::awaitable<Result<void>> append_pending();

  std::shared_ptr<DrevonSink> sink_;
  std::shared_ptr<SpoolRoute> route_;
  Signal signal_;
  WriteBounds bounds_;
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

}  // namespace tarn::writer
