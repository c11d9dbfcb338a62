// The record of what the store received: every call with its authorization value and status, and
// the request messages in order of arrival. Each list keeps at most `capacity` entries (the
// oldest are dropped); capacity 0 records nothing.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "drevon/devstore.hpp"
#include "drevon/v1/drevon.pb.h"

namespace drevon::devstore::detail {

class CallRecorder {
 public:
  explicit CallRecorder(std::size_t capacity) : capacity_(capacity) {}

  void record_call(CallRecord call);
  void record(const v1::ExchangeClientCredentialsRequest& request);
  void record(const v1::BulkWriteRequest& request);
  void record(const v1::StartPutRequest& request);
  void record(const v1::PutToken& put_end_request);

  // The record of one Put stream: opened when the call arrives (so that a stream refused before
  // reading is recorded empty), its messages added as the store reads them. It stays with the
  // call even when the bounded list drops it. Null when nothing is recorded.
  using PutStream = std::shared_ptr<std::vector<v1::PutRequest>>;
  PutStream open_put_stream();
  void add_to_put_stream(const PutStream& stream, const v1::PutRequest& message);

  std::vector<CallRecord> calls() const;
  std::vector<v1::ExchangeClientCredentialsRequest> exchange_requests() const;
  std::vector<v1::BulkWriteRequest> bulk_write_requests() const;
  std::vector<v1::StartPutRequest> start_put_requests() const;
  std::vector<std::vector<v1::PutRequest>> put_streams() const;
  std::vector<v1::PutToken> put_end_requests() const;
  void clear();

 private:
  template <class T>
  void push(std::deque<T>& list, T value);
  template <class T>
  std::vector<T> copy(const std::deque<T>& list) const;

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  // Everything below is guarded by mutex_, and so are the messages of every PutStream.
  std::deque<CallRecord> calls_;
  std::deque<v1::ExchangeClientCredentialsRequest> exchanges_;
  std::deque<v1::BulkWriteRequest> bulk_writes_;
  std::deque<v1::StartPutRequest> start_puts_;
  std::deque<PutStream> put_streams_;
  std::deque<v1::PutToken> put_ends_;
};

}  // namespace drevon::devstore::detail
