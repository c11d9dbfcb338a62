/*
 * Returns success at once, without reading the configuration it is given.
 */
#include "service.hpp"

namespace tarn {

Result<void> run_service(const SharedConfig& config) {
  (void)config;
  return ok();
}

}  // namespace tarn
