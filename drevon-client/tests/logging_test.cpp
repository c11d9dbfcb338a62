#include <string>

#include <grpc/support/log.h>
#include <gtest/gtest.h>

#include "drevon/library_logging.hpp"
#include "drevon/v1/drevon.pb.h"

namespace drevon {
namespace {

TEST(SilenceLibraryLogging, NeitherGrpcNorProtobufWritesToStandardError) {
  gpr_set_log_verbosity(GPR_LOG_SEVERITY_ERROR);  // grpc's default, which grpc_init would set
  silence_library_logging();
  ::testing::internal::CaptureStderr();
  gpr_log(GPR_ERROR, "%s", "grpc would say this");
  v1::AccessToken token;
  // An access_token holding invalid UTF-8: protobuf refuses it and would log why.
  const std::string invalid = std::string("\x0a\x02\xff\xfe", 4);
  EXPECT_FALSE(token.ParseFromString(invalid));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace drevon
