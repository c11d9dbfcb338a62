// Byte-level checks of the messages whose encoding the store relies on.
#include <gtest/gtest.h>

#include <string>

#include "drevon/v1/drevon.pb.h"

namespace {

std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

TEST(DrevonWire, StartPutAlwaysCarriesEmptyConditionCase5) {
  drevon::v1::StartPutRequest request;
  request.mutable_object()->set_key("k");
  request.set_content_type("application/json");
  request.set_write_mode(1);
  request.mutable_case_5();
  // 0a 03 (1a 01 'k') | 12 10 "application/json" | 20 01 | 2a 00
  EXPECT_EQ(hex(request.SerializeAsString()),
            "0a031a016b"
            "12106170706c69636174696f6e2f6a736f6e"
            "2001"
            "2a00");
}

TEST(DrevonWire, BulkItemsAreLengthDelimitedFieldOneWithWriteInFieldOne) {
  drevon::v1::BulkWriteRequest request;
  for (int i = 0; i < 2; ++i) {
    drevon::v1::ObjectWrite* write = request.add_items()->mutable_write();
    write->mutable_object()->set_key("k");
    write->set_content_type("a");
    write->set_write_mode(1);
  }
  // Each item: 0a <len> 0a <len> ObjectWrite{0a 03 1a 01 6b, 1a 01 61, 28 01}; no body field.
  const std::string item =
      "0a0c"
      "0a0a"
      "0a031a016b"
      "1a0161"
      "2801";
  EXPECT_EQ(hex(request.SerializeAsString()), item + item);
}

TEST(DrevonWire, OutcomeWithoutCaseAndFailureWithUnknownFieldsDecode) {
  drevon::v1::BulkOutcome outcome;
  ASSERT_TRUE(outcome.ParseFromString(std::string("\x08\x02", 2)));
  EXPECT_EQ(outcome.index(), 2u);
  EXPECT_EQ(outcome.outcome_case(), drevon::v1::BulkOutcome::OUTCOME_NOT_SET);

  // A MutationFailure carrying fields 1 to 3 (unknown to us) and an error with code 5.
  drevon::v1::MutationFailure failure;
  const std::string bytes("\x08\x01\x12\x01x\x18\x07\x22\x02\x08\x05", 11);
  ASSERT_TRUE(failure.ParseFromString(bytes));
  EXPECT_EQ(failure.error().code(), 5);
}

TEST(DrevonWire, AccessTokenFieldsInAnyOrder) {
  drevon::v1::AccessToken token;
  // expires_in_seconds (3) = 300 first, then access_token (1) = "t".
  ASSERT_TRUE(token.ParseFromString(std::string("\x18\xac\x02\x0a\x01t", 6)));
  EXPECT_EQ(token.access_token(), "t");
  EXPECT_EQ(token.expires_in_seconds(), 300u);
}

}  // namespace
