// Where the records of a run go: the store connection, and with spool_dir the spool in front of
// it.
#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "tarn/config.hpp"
#include "tarn/drevon.hpp"
#include "tarn/error.hpp"
#include "tarn/record_writer.hpp"

namespace tarn::service {

struct StoreAndSpool {
  std::shared_ptr<DrevonSink> sink;
  std::shared_ptr<SpoolRoute> spool;  // null without spool_dir
};

// With spool_dir, the spool is opened first, so that what an earlier run left is recovered before
// anything new arrives. Then the store is connected, before any listener exists: a store that
// cannot be reached fails the start, unless there is a spool, in which case the channel connects
// by itself once the store is back and until then every export goes to the spool (the endpoint
// rule and TLS set-up still hold). A failure's cause is not kept: it could only reach the
// failure category, which is the same without it.
Result<StoreAndSpool> open_store_and_spool(const Config& config,
                                           const boost::asio::any_io_executor& executor,
                                           const DrevonTiming& timing);

}  // namespace tarn::service
