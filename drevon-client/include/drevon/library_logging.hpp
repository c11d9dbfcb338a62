// Library log output of the store client's libraries.
#pragma once

namespace drevon {

// Turns off grpc's and protobuf's own log output (they write to standard error otherwise). The
// collector's main calls it first thing.
void silence_library_logging();

}  // namespace drevon
