// The stubs a DrevonSink makes once on its channel.
#pragma once

#include <memory>

#include "drevon/v1/drevon.grpc.pb.h"
#include "tarn/drevon.hpp"

namespace tarn {

struct DrevonSink::Stubs {
  std::shared_ptr<drevon::v1::ObjectService::Stub> objects;
};

}  // namespace tarn
