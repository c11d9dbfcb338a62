/*
 * Opens what a run writes to, in an order that decides which failures end the start. A spool that
 * cannot be opened ends it before any connection is tried. A failed connect ends it only without a
 * spool; otherwise connect_later supplies the sink, and the spool route is told that the store was
 * not reached.
 */
#include "store_and_spool.hpp"

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <utility>

#include "tarn/log.hpp"
#include "tarn/spool_worker.hpp"

namespace tarn::service {
namespace {

// The spool of spool_dir, opened and recovered.
Result<std::shared_ptr<SpoolWorker>> open_spool(const Config& config) {
  SpoolOptions options;
  options.directory = *config.spool_dir;
  options.max_bytes = config.spool_max_bytes;
  // A segment is an eighth of the spool's limit, but at most 64 MiB: a limit of 256 MiB gives 32
  // MiB, and 1 GiB gives 64 MiB rather than 128.
  options.segment_bytes = std::min<std::uint64_t>(64ull << 20, config.spool_max_bytes / 8);
  options.on_corrupt_segment = [](std::string_view segment) {
    log::spool_segment_corrupt(segment);
  };
  auto spool = Spool::open(std::move(options));
  if (!spool)
    return unexpected(Error("cannot open the spool", std::move(spool).error()));
  return std::make_shared<SpoolWorker>(std::move(*spool));
}

}  // namespace

Result<StoreAndSpool> open_store_and_spool(const Config& config,
                                           const boost::asio::any_io_executor& executor,
                                           const DrevonTiming& timing) {
  std::shared_ptr<SpoolWorker> spool_worker;
  if (config.spool_dir) {
    auto opened = open_spool(config);
    if (!opened)
      return unexpected(std::move(opened).error());
    spool_worker = std::move(*opened);
  }
  bool store_reached = true;
  auto sink = connect(executor, config.drevon, timing);
  if (!sink && spool_worker) {
    // This can fail too, so the check below covers both attempts.
    sink = connect_later(executor, config.drevon, timing);
    store_reached = false;
  }
  if (!sink)
    return fail("cannot connect to Drevon endpoint");
  StoreAndSpool opened{std::move(*sink), nullptr};
  if (spool_worker)
    opened.spool = std::make_shared<SpoolRoute>(std::move(spool_worker), store_reached);
  return opened;
}

}  // namespace tarn::service
