/*
 * Keeps bounded in-memory logs of calls and received messages behind one mutex. New entries go
 * through push, which drops the oldest entry of a full list, and readers get copies that later
 * calls cannot change. A Put stream is listed when it opens and filled afterwards through a
 * pointer shared with its call.
 */
#include "call_record.hpp"

#include <utility>

namespace drevon::devstore::detail {

template <class T>
void CallRecorder::push(std::deque<T>& list, T value) {
  // Also protects the loop below: with capacity 0 its condition would hold even for an empty list,
  // and pop_front would be undefined.
  if (capacity_ == 0)
    return;
  std::lock_guard lock(mutex_);
  while (list.size() >= capacity_)
    list.pop_front();
  list.push_back(std::move(value));
}

template <class T>
std::vector<T> CallRecorder::copy(const std::deque<T>& list) const {
  std::lock_guard lock(mutex_);
  return {list.begin(), list.end()};
}

void CallRecorder::record_call(CallRecord call) {
  push(calls_, std::move(call));
}

void CallRecorder::record(const v1::ExchangeClientCredentialsRequest& request) {
  push(exchanges_, request);
}

void CallRecorder::record(const v1::BulkWriteRequest& request) {
  push(bulk_writes_, request);
}

void CallRecorder::record(const v1::StartPutRequest& request) {
  push(start_puts_, request);
}

void CallRecorder::record(const v1::PutToken& put_end_request) {
  push(put_ends_, put_end_request);
}

CallRecorder::PutStream CallRecorder::open_put_stream() {
  if (capacity_ == 0)
    return nullptr;
  auto stream = std::make_shared<std::vector<v1::PutRequest>>();
  push(put_streams_, stream);
  return stream;
}

void CallRecorder::add_to_put_stream(const PutStream& stream, const v1::PutRequest& message) {
  if (stream == nullptr)
    return;
  std::lock_guard lock(mutex_);
  stream->push_back(message);
}

std::vector<CallRecord> CallRecorder::calls() const {
  return copy(calls_);
}

std::vector<v1::ExchangeClientCredentialsRequest> CallRecorder::exchange_requests() const {
  return copy(exchanges_);
}

std::vector<v1::BulkWriteRequest> CallRecorder::bulk_write_requests() const {
  return copy(bulk_writes_);
}

std::vector<v1::StartPutRequest> CallRecorder::start_put_requests() const {
  return copy(start_puts_);
}

std::vector<std::vector<v1::PutRequest>> CallRecorder::put_streams() const {
  // Copies the messages, not the pointers, since a running call may still append to a listed
  // stream.
  std::lock_guard lock(mutex_);
  std::vector<std::vector<v1::PutRequest>> streams;
  streams.reserve(put_streams_.size());
  for (const PutStream& stream : put_streams_)
    streams.push_back(*stream);
  return streams;
}

std::vector<v1::PutToken> CallRecorder::put_end_requests() const {
  return copy(put_ends_);
}

void CallRecorder::clear() {
  // A call still streaming keeps its own pointer, so its later messages go to a vector that is no
  // longer listed.
  std::lock_guard lock(mutex_);
  calls_.clear();
  exchanges_.clear();
  bulk_writes_.clear();
  start_puts_.clear();
  put_streams_.clear();
  put_ends_.clear();
}

}  // namespace drevon::devstore::detail
