// The bridge that lets asio coroutines await grpc++ callback calls.
//
// grpc++ completes calls on its own threads. The bridge posts every completion back to the
// executor of the awaiting coroutine and wires that coroutine's cancellation slot to
// `ClientContext::TryCancel()`, so no thread ever blocks on the network. Run the awaiting
// coroutines on a strand: cancellation slots are safe only when cancelling and completing happen
// on one strand.
//
// A store operation (one call, or the three calls of the put sequence) runs on grpc's threads
// from start to end: each call is started from the completion of the one before, and only the
// end of the whole operation is posted to the awaiting executor. Cancelling the awaiting
// operation cancels the call in flight and starts no further one. An operation may run under
// local limits (CallLimits); nothing about them is sent to the store.
//
// The calls of drevon/client.hpp are made with it; include this header for the templates
// themselves (async_unary_call, async_client_stream_call) or for with_deadline.
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <grpcpp/support/client_callback.h>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "drevon/client.hpp"  // CallResult, LimitedResult, CallLimits
#include "tarn/error.hpp"

namespace drevon {

namespace asio = boost::asio;

namespace detail {

// What grpc's threads and the awaiting executor share about one operation: the ClientContext of
// the call in flight, and why the operation was stopped. Thread-safe.
class CallControl {
 public:
  enum class Stop { none, cancelled, deadline, unreachable };

  // Makes `context` the call in flight. False when the operation has been stopped: then no call
  // may start.
  bool begin(grpc::ClientContext* context) {
    const std::lock_guard lock(mutex_);
    if (stop_ != Stop::none)
      return false;
    current_ = context;
    return true;
  }
  // Stops the operation (the first reason counts): the call in flight is cancelled, grpc then
  // ends it with CANCELLED, and no further call starts. Ignored once the operation has ended.
  void stop(Stop reason) {
    grpc::ClientContext* current = nullptr;
    {
      const std::lock_guard lock(mutex_);
      if (ended_ || stop_ != Stop::none)
        return;
      stop_ = reason;
      current = current_;
    }
    // Outside the lock: grpc may run completions inline.
    if (current != nullptr)
      current->TryCancel();
  }
  // Marks the operation ended and tells why it was stopped, if it was.
  Stop end() {
    const std::lock_guard lock(mutex_);
    ended_ = true;
    return stop_;
  }

 private:
  std::mutex mutex_;
  grpc::ClientContext* current_ = nullptr;
  Stop stop_ = Stop::none;
  bool ended_ = false;
};

// One operation: the awaiting handler, an executor that tracks work on the handler's executor,
// the handler's cancellation slot, the optional limit timer and the CallControl. `complete` runs
// on any thread; everything else on the handler's executor. The handler receives a
// LimitedResult<Response> when `kLimited`, else the CallResult<Response> (an operation without a
// time limit always has one).
template <class Response, class Handler, bool kLimited>
class Operation : public std::enable_shared_from_this<Operation<Response, Handler, kLimited>> {
 public:
  using Outcome = LimitedResult<Response>;

  Operation(Handler handler, std::shared_ptr<grpc::Channel> channel, CallLimits limits)
      : handler_(std::move(handler)),
        executor_(asio::prefer(asio::get_associated_executor(*handler_),
                               asio::execution::outstanding_work.tracked)),
        slot_(asio::get_associated_cancellation_slot(*handler_)),
        channel_(std::move(channel)),
        limits_(limits) {}
  Operation(const Operation&) = delete;
  Operation& operator=(const Operation&) = delete;
  virtual ~Operation() {
    // Only when the completion never ran (its executor was destroyed first).
    if (slot_.is_connected())
      slot_.clear();
  }

  // Connects the cancellation slot and starts the limit timer. Call once, on the handler's
  // executor, before the first call starts.
  void arm() {
    if (slot_.is_connected())
      slot_.template emplace<Canceller>(&control_);
    if (limits_.total > std::chrono::steady_clock::duration::zero()) {
      give_up_ = std::chrono::steady_clock::now() + limits_.total;
      timer_.emplace(asio::get_associated_executor(*handler_));
      wait_for_check();
    }
  }

  // A new context for the next call, with wait-for-ready when the limits ask for it.
  std::unique_ptr<grpc::ClientContext> new_context() const {
    auto context = std::make_unique<grpc::ClientContext>();
    if (limits_.reconnect_wait > std::chrono::steady_clock::duration::zero())
      context->set_wait_for_ready(true);
    return context;
  }

  CallControl& control() { return control_; }

  // Ends the operation with `result` on the handler's executor. Runs on any thread.
  void complete(CallResult<Response> result) {
    Outcome outcome;
    switch (control_.end()) {
      case CallControl::Stop::deadline:
        break;  // nothing: the limit passed first
      case CallControl::Stop::unreachable:
        outcome.emplace(tarn::Unexpected(
            grpc::Status(grpc::StatusCode::UNAVAILABLE, std::string(kUnreachableMessage))));
        break;
      default:
        outcome.emplace(std::move(result));
    }
    // Post through a copy that tracks work: the io_context cannot run out of work, and so be
    // destroyed, while this (foreign) thread still holds anything that belongs to it.
    auto executor = executor_;
    asio::post(executor, [self = this->shared_from_this(), outcome = std::move(outcome)]() mutable {
      if (self->timer_)
        self->timer_->cancel();
      if (self->slot_.is_connected())
        self->slot_.clear();
      self->slot_ = {};
      auto handler = std::move(*self->handler_);
      self->handler_.reset();
      if constexpr (kLimited)
        std::move(handler)(std::move(outcome));
      else
        std::move(handler)(std::move(*outcome));
    });
  }

  // The same for an operation that ends before any call started (the status of the call that
  // could not start).
  void complete_unstarted(grpc::Status status) { complete(tarn::Unexpected(std::move(status))); }

 private:
  struct Canceller {
    CallControl* control;
    void operator()(asio::cancellation_type type) const {
      if ((type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                   asio::cancellation_type::total)) != asio::cancellation_type::none) {
        control->stop(CallControl::Stop::cancelled);
      }
    }
  };
  using TrackedExecutor =
      std::decay_t<decltype(asio::prefer(std::declval<asio::associated_executor_t<Handler>>(),
                                         asio::execution::outstanding_work.tracked))>;

  // Waits for the next look at the channel, or for the limit.
  void wait_for_check() {
    auto until = give_up_;
    const bool checking = limits_.reconnect_wait > std::chrono::steady_clock::duration::zero();
    if (checking)
      until = std::min(until, std::chrono::steady_clock::now() + limits_.reconnect_wait);
    timer_->expires_at(until);
    timer_->async_wait([self = this->shared_from_this()](boost::system::error_code ec) {
      if (ec)
        return;  // the operation ended
      if (std::chrono::steady_clock::now() >= self->give_up_) {
        self->control_.stop(CallControl::Stop::deadline);
      } else if (self->channel_ && self->channel_->GetState(false) != GRPC_CHANNEL_READY) {
        self->control_.stop(CallControl::Stop::unreachable);
      } else {
        self->wait_for_check();
      }
    });
  }

  std::optional<Handler> handler_;
  TrackedExecutor executor_;
  asio::cancellation_slot slot_;
  std::shared_ptr<grpc::Channel> channel_;
  CallLimits limits_;
  CallControl control_;
  std::optional<asio::steady_timer> timer_;
  std::chrono::steady_clock::time_point give_up_;
};

// The status of a call that was not started because its operation had been stopped.
inline grpc::Status not_started_status() {
  return grpc::Status(grpc::StatusCode::CANCELLED, "store operation cancelled");
}

// One unary call.
template <class Request, class Response, class Handler, bool kLimited, class Start>
class UnaryOperation final : public Operation<Response, Handler, kLimited> {
 public:
  UnaryOperation(Handler handler, std::shared_ptr<grpc::Channel> channel, CallLimits limits,
                 std::shared_ptr<const Request> request, Start start)
      : Operation<Response, Handler, kLimited>(std::move(handler), std::move(channel), limits),
        request_(std::move(request)),
        start_(std::move(start)) {}

  void run(std::unique_ptr<grpc::ClientContext> context) {
    this->arm();
    context_ = std::move(context);
    if (!this->control().begin(context_.get())) {
      this->complete_unstarted(not_started_status());
      return;
    }
    start_(context_.get(), request_.get(), &response_,
           [self = std::static_pointer_cast<UnaryOperation>(this->shared_from_this())](
               grpc::Status status) {
             if (status.ok())
               self->complete(std::move(self->response_));
             else
               self->complete(tarn::Unexpected(std::move(status)));
           });
  }

 private:
  std::shared_ptr<const Request> request_;
  Start start_;
  std::unique_ptr<grpc::ClientContext> context_;
  Response response_;
};

// Writes `messages` on a client stream, closes its side, and reports the call's end.
template <class Request, class Response>
class StreamWriter final : public grpc::ClientWriteReactor<Request> {
 public:
  using Done = std::function<void(grpc::Status)>;
  explicit StreamWriter(std::vector<Request> messages) : messages_(std::move(messages)) {}

  // `start(reactor)` makes the call on the context; the writes then begin.
  template <class Start>
  void run(Start& start, Response* response, Done done) {
    done_ = std::move(done);
    start(response, this);
    write_next();
    this->StartCall();
  }

  void OnWriteDone(bool ok) override {
    if (ok && next_ < messages_.size())
      write_next();
    // After the last message the stream is closed. When a write fails, the call has ended;
    // OnDone follows with its status.
  }
  void OnDone(const grpc::Status& status) override {
    Done done = std::move(done_);
    done(status);  // may destroy this writer
  }

 private:
  // The next message; the last one goes with the close of the stream (one write, not two).
  void write_next() {
    if (messages_.empty()) {
      this->StartWritesDone();
    } else if (next_ + 1 < messages_.size()) {
      this->StartWrite(&messages_[next_++]);
    } else {
      this->StartWriteLast(&messages_[next_++], grpc::WriteOptions());
    }
  }

  std::vector<Request> messages_;
  std::size_t next_ = 0;
  Done done_;
};

// One client-streaming call.
template <class Request, class Response, class Handler, bool kLimited, class Start>
class StreamOperation final : public Operation<Response, Handler, kLimited> {
 public:
  StreamOperation(Handler handler, std::shared_ptr<grpc::Channel> channel, CallLimits limits,
                  std::vector<Request> messages, Start start)
      : Operation<Response, Handler, kLimited>(std::move(handler), std::move(channel), limits),
        writer_(std::move(messages)),
        start_(std::move(start)) {}

  void run(std::unique_ptr<grpc::ClientContext> context) {
    this->arm();
    context_ = std::move(context);
    if (!this->control().begin(context_.get())) {
      this->complete_unstarted(not_started_status());
      return;
    }
    auto start = [this](Response* response, grpc::ClientWriteReactor<Request>* reactor) {
      start_(context_.get(), response, reactor);
    };
    writer_.run(start, &response_,
                [self = std::static_pointer_cast<StreamOperation>(this->shared_from_this())](
                    grpc::Status status) {
                  if (status.ok())
                    self->complete(std::move(self->response_));
                  else
                    self->complete(tarn::Unexpected(std::move(status)));
                });
  }

 private:
  StreamWriter<Request, Response> writer_;
  Start start_;
  std::unique_ptr<grpc::ClientContext> context_;
  Response response_;
};

}  // namespace detail

// Starts a unary call and completes with its CallResult<Response> (its LimitedResult<Response>
// when `limits` is given). `start` is called once as start(ClientContext*, const Request*,
// Response*, std::function<void(grpc::Status)>), for example a lambda calling
// `stub->async()->Method(...)`. `channel` is looked at for CallLimits::reconnect_wait only.
// Cancelling the awaiting operation cancels the call.
template <class Response, class Request, class Start, class CompletionToken>
auto async_unary_call(std::unique_ptr<grpc::ClientContext> context,
                      std::shared_ptr<const Request> request, Start start,
                      std::shared_ptr<grpc::Channel> channel, CallLimits limits,
                      CompletionToken&& token) {
  return asio::async_initiate<CompletionToken, void(LimitedResult<Response>)>(
      [](auto handler, std::unique_ptr<grpc::ClientContext> context,
         std::shared_ptr<const Request> request, Start start,
         std::shared_ptr<grpc::Channel> channel, CallLimits limits) {
        using Op = detail::UnaryOperation<Request, Response, decltype(handler), true, Start>;
        auto op = std::make_shared<Op>(std::move(handler), std::move(channel), limits,
                                       std::move(request), std::move(start));
        op->run(std::move(context));
      },
      token, std::move(context), std::move(request), std::move(start), std::move(channel), limits);
}

template <class Response, class Request, class Start, class CompletionToken>
auto async_unary_call(std::unique_ptr<grpc::ClientContext> context, Request request, Start start,
                      CompletionToken&& token) {
  return asio::async_initiate<CompletionToken, void(CallResult<Response>)>(
      [](auto handler, std::unique_ptr<grpc::ClientContext> context, Request request, Start start) {
        using Op = detail::UnaryOperation<Request, Response, decltype(handler), false, Start>;
        auto op = std::make_shared<Op>(std::move(handler), nullptr, CallLimits{},
                                       std::make_shared<const Request>(std::move(request)),
                                       std::move(start));
        op->run(std::move(context));
      },
      token, std::move(context), std::move(request), std::move(start));
}

// Starts a client-streaming call that sends `messages` in order, then closes its side, and
// completes with its CallResult<Response>. `start` is called once as
// start(ClientContext*, Response*, grpc::ClientWriteReactor<Request>*). The first failed write
// ends the writing; the call's status follows. Cancelling the awaiting operation cancels the call.
template <class Response, class Request, class Start, class CompletionToken>
auto async_client_stream_call(std::unique_ptr<grpc::ClientContext> context,
                              std::vector<Request> messages, Start start, CompletionToken&& token) {
  return asio::async_initiate<CompletionToken, void(CallResult<Response>)>(
      [](auto handler, std::unique_ptr<grpc::ClientContext> context, std::vector<Request> messages,
         Start start) {
        using Op = detail::StreamOperation<Request, Response, decltype(handler), false, Start>;
        auto op = std::make_shared<Op>(std::move(handler), nullptr, CallLimits{},
                                       std::move(messages), std::move(start));
        op->run(std::move(context));
      },
      token, std::move(context), std::move(messages), std::move(start));
}

namespace detail {

template <class T>
asio::awaitable<void> store_result(asio::awaitable<T> operation, std::optional<T>& result) {
  // This coroutine is its own thread of execution: its cancellation ends the call, which then
  // reports CANCELLED as its result instead of throwing.
  co_await asio::this_coro::throw_if_cancelled(false);
  result.emplace(co_await std::move(operation));
}

}  // namespace detail

// Races `operation` against a local timer of `limit`. Returns the operation's result, or nothing
// when the timer ran out first; the operation was then cancelled and has finished. Cancelling
// the awaiting coroutine cancels the operation and returns the result it ends with. Nothing
// about the limit is sent to the store. (The store calls of drevon/client.hpp take CallLimits
// instead, which costs less.)
template <class T>
asio::awaitable<std::optional<T>> with_deadline(asio::awaitable<T> operation,
                                                std::chrono::steady_clock::duration limit) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, limit);
  std::optional<T> result;
  auto [order, failure, timer_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, detail::store_result(std::move(operation), result),
                         asio::deferred),
          timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (failure)
    std::rethrow_exception(failure);  // only allocation failures get here
  if (order[0] == 1 && !timer_error)
    co_return std::nullopt;
  co_return std::move(result);
}

}  // namespace drevon
