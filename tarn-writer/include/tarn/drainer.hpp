// The drainer: writes what the spool holds to the store, oldest first, beside live traffic.
//
// It reads entries from the spool (on the spool's reader thread) ahead of its writes, cuts them
// into bulk write groups of one signal each (at most min(max_batch_points, 100) objects and
// max_batch_bytes body bytes; an entry longer than that is written alone through the put
// sequence), and keeps up to `groups_in_flight` groups being written at once, one fewer for each
// live store write in flight. Spans and log records are drained in bulk groups too, whatever
// span_log_writes says: the stored objects are the same. Groups are released in order, while
// later ones are written: once every group up to one has been accepted, the spool is told that
// everything up to its end is stored (a segment file goes once every entry in it was released).
// Each write is one attempt (a failure that may pass is not retried in place: the drainer's own
// pause is its retry) with the store's deadline; every accepted object counts as a stored record of
// its signal and as drained.
//
// After a failed write, the groups in flight are awaited, what was accepted without a gap is
// released, and the rest is read and written again after a pause: while the store is away (a
// failure that may pass) 250 ms at first, twice as long each time, at most `away_pause`, with
// one group at a time until the store takes a write again; after any other failure (a record the
// store refuses for good, credentials or grants) up to `longest_pause`. While the store is away, a
// store write that succeeds elsewhere (a live export's) ends the pause at once. An empty spool is
// looked at again every `idle_wait`. The drainer holds no in-flight permit of the front end: it
// never takes one from an export. Each group it writes tells the route the store takes writes
// again.
//
// It runs until its coroutine is cancelled (the service's orderly shutdown): the groups being
// written are cancelled and awaited, end unreleased, and are written again by the next start;
// objects the store accepted twice are the same objects under the same keys.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "tarn/drevon.hpp"
#include "tarn/record_writer.hpp"

namespace tarn {

struct DrainSettings {
  SpanLogWriting how;  // the group bounds (max_batch_points, max_batch_bytes)
  std::chrono::milliseconds idle_wait = std::chrono::seconds(1);
  std::chrono::milliseconds first_pause = std::chrono::milliseconds(250);
  // While the store is away, the pause grows to this at most, so that the drainer notices the
  // store's return within about a second (each write after a pause also asks the channel to
  // connect at once, instead of waiting out grpc's backoff, which grows to minutes).
  std::chrono::milliseconds away_pause = std::chrono::seconds(1);
  // After a failure that waiting does not mend (a refusal for good, credentials, grants), up to
  // this: every attempt costs the store a write, and a person has to act.
  std::chrono::milliseconds longest_pause = std::chrono::seconds(30);
  // Entries read at a time, and their bodies' bytes at most: the drainer holds at most this
  // much beside the groups in flight.
  std::size_t batch_entries = 1000;
  std::size_t batch_bytes = 4 * 1024 * 1024;
  // Groups written at once while nothing else writes to the store (one fewer for each live
  // write in flight). Live exports write one group each at a time, max_inflight_requests (4 by
  // default) of them at once, and the store answers more writes at once faster in all: measured
  // here, eight groups at once drain about 1.7 times as fast as four exports are written.
  std::size_t groups_in_flight = 8;
};

// The pause after `failures` failed writes in a row (1 or more): first_pause x 2^(failures-1),
// at most away_pause when the last failure may pass (the store away), else longest_pause.
std::chrono::milliseconds drain_pause(const DrainSettings& settings, unsigned failures,
                                      bool store_away);

boost::asio::awaitable<void> drain_spool(std::shared_ptr<DrevonSink> sink,
                                         std::shared_ptr<SpoolRoute> route, DrainSettings settings);

// Runs `task` until it is cancelled. Should it end otherwise (an exception; or returning before a
// cancellation), `failed` is told and it is started again after `pause`.
boost::asio::awaitable<void> keep_running(std::function<boost::asio::awaitable<void>()> task,
                                          std::function<void()> failed,
                                          std::chrono::milliseconds pause);

// How long a drainer that failed waits before it starts again: long enough that a fault that
// repeats at once (memory exhausted) costs little and logs one line per pause, short against an
// outage's backlog.
inline constexpr std::chrono::milliseconds kDrainerRestartPause = std::chrono::seconds(5);

}  // namespace tarn
