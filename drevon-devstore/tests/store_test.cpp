// The store's behaviour through real gRPC clients: credentials, bearer tokens, stored objects
// and the put sequence.
#include <sys/stat.h>

#include <filesystem>

#include "devstore_fixture.hpp"

namespace drevon::devstore::testing {
namespace {

using grpc::StatusCode;

// --- Credentials and tokens --------------------------------------------------------------------

TEST_F(StoreTest, ExchangeIssuesAFreshBearerTokenWithTheConfiguredLifetime) {
  v1::AccessToken first;
  v1::AccessToken second;
  ASSERT_TRUE(exchange(kClientId, kSecret, &first).ok());
  ASSERT_TRUE(exchange(kClientId, kSecret, &second).ok());
  EXPECT_EQ(first.token_type(), "Bearer");
  // Has to agree with the token lifetime in the fixture's options.
  EXPECT_EQ(first.expires_in_seconds(), 600u);
  EXPECT_EQ(first.access_token().size(), 64u);
  // Together with the length, this fixes the form of a token as 64 lower-case hexadecimal digits.
  EXPECT_EQ(first.access_token().find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(first.access_token(), second.access_token());
  // A second exchange does not cancel the token from the first; both stay valid side by side.
  EXPECT_EQ(store_->valid_token_count(), 2u);
}

TEST_F(StoreTest, WrongCredentialsAreUnauthenticated) {
  struct Case {
    const char* name;
    std::string id;
    std::string secret;
  };
  // Most rows are near misses, such as a secret that is too short or has one character more, so a
  // comparison that stops at the shorter length would be caught. The swapped row catches a mix-up
  // of the two fields.
  const Case cases[] = {
      {"wrong secret", kClientId, "s3cret-valuf"},
      {"secret prefix", kClientId, "s3cret"},
      {"secret longer", kClientId, std::string(kSecret) + "x"},
      {"wrong id", "collector-8", kSecret},
      {"empty secret", kClientId, ""},
      {"both empty", "", ""},
      {"swapped", kSecret, kClientId},
  };
  for (const Case& c : cases) {
    v1::AccessToken answer;
    grpc::Status status = exchange(c.id, c.secret, &answer);
    // A wrong id and a wrong secret get the same code, so the code does not tell the caller which
    // one was wrong.
    EXPECT_EQ(status.error_code(), StatusCode::UNAUTHENTICATED) << c.name;
    EXPECT_TRUE(answer.access_token().empty()) << c.name;
  }
  EXPECT_EQ(store_->valid_token_count(), 0u);
  // Refused exchanges are recorded too: seven rows, seven requests.
  EXPECT_EQ(store_->exchange_requests().size(), std::size(cases));
}

TEST_F(StoreTest, ObjectCallsWithoutAValidBearerTokenAreUnauthenticated) {
  // A token that really is valid, so the rows built from it are refused for the form of the entry
  // alone: the scheme, its case, the spacing or a missing first character.
  const std::string good = token();
  struct Case {
    const char* name;
    std::string authorization;  // empty: no entry
  };
  const Case cases[] = {
      {"no entry", ""},
      {"unknown token", "Bearer " + std::string(64, 'a')},
      {"scheme missing", good},
      {"lower-case scheme", "bearer " + good},
      {"basic scheme", "Basic " + good},
      {"token truncated", "Bearer " + good.substr(1)},
      {"extra space", "Bearer  " + good},
      {"scheme only", "Bearer "},
  };
  for (const Case& c : cases) {
    // The four object methods are tried in turn with the same bad entry, since each of them has to
    // make the check.
    v1::BulkWriteRequest bulk;
    *bulk.add_items() = write_item("k", "{}");
    v1::BulkWriteResponse response;
    EXPECT_EQ(bulk_write(c.authorization, bulk, &response).error_code(),
              StatusCode::UNAUTHENTICATED)
        << c.name;
    v1::PutToken put_token;
    EXPECT_EQ(
        objects_->StartPut(context(c.authorization).get(), start_put_request(ref("k")), &put_token)
            .error_code(),
        StatusCode::UNAUTHENTICATED)
        << c.name;
    // The message holds no put token, which would be an error of its own. UNAUTHENTICATED shows
    // that the bearer token is checked first; the empty token given to PutEnd below serves the
    // same purpose.
    EXPECT_EQ(put_stream(c.authorization, {v1::PutRequest()}, &put_token).error_code(),
              StatusCode::UNAUTHENTICATED)
        << c.name;
    v1::MutationReceipt receipt;
    EXPECT_EQ(
        objects_->PutEnd(context(c.authorization).get(), v1::PutToken(), &receipt).error_code(),
        StatusCode::UNAUTHENTICATED)
        << c.name;
  }
  EXPECT_TRUE(store_->list_keys(kTenant, kBucket).empty());
}

TEST_F(StoreTest, TwoAuthorizationEntriesAreRefused) {
  const std::string good = bearer();
  auto ctx = context(good);
  // AddMetadata adds a second entry and does not replace the first. Both hold the same valid
  // token, so the refusal is due to their number alone.
  ctx->AddMetadata("authorization", good);
  v1::BulkWriteResponse response;
  EXPECT_EQ(objects_->BulkWrite(ctx.get(), v1::BulkWriteRequest(), &response).error_code(),
            StatusCode::UNAUTHENTICATED);
}

TEST_F(StoreTest, TokensExpireAfterTheirLifetime) {
  // Options are read at start, so a test that changes them drops the fixture's store and starts
  // another.
  store_.reset();
  Options o = options();
  o.token_lifetime_seconds = 5;
  start(o);
  const std::string authorization = bearer();
  v1::BulkWriteResponse response;
  // The test moves the fixture's clock by hand and so checks the exact edge without sleeping: at
  // 4999 ms of a 5000 ms lifetime the token works, and at 5000 ms it does not.
  clock_.advance(std::chrono::milliseconds(4999));
  EXPECT_TRUE(bulk_write(authorization, v1::BulkWriteRequest(), &response).ok());
  clock_.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(bulk_write(authorization, v1::BulkWriteRequest(), &response).error_code(),
            StatusCode::UNAUTHENTICATED);
  // An expired token also leaves the count and is not merely refused.
  EXPECT_EQ(store_->valid_token_count(), 0u);
}

TEST_F(StoreTest, ALifetimeOfZeroAnnouncesZeroAndIsNeverAccepted) {
  store_.reset();
  Options o = options();
  o.token_lifetime_seconds = 0;
  start(o);
  v1::AccessToken answer;
  // The exchange itself succeeds. The clock does not move before the token is used, so a token
  // that expires at the moment of issue already counts as expired.
  ASSERT_TRUE(exchange(kClientId, kSecret, &answer).ok());
  EXPECT_EQ(answer.expires_in_seconds(), 0u);
  v1::BulkWriteResponse response;
  EXPECT_EQ(bulk_write("Bearer " + answer.access_token(), {}, &response).error_code(),
            StatusCode::UNAUTHENTICATED);
}

TEST_F(StoreTest, TheSetOfValidTokensIsBounded) {
  store_.reset();
  Options o = options();
  o.max_tokens = 3;
  start(o);
  std::vector<std::string> tokens;
  // With room for three, issuing the fourth and fifth tokens pushes out tokens 0 and 1. A new
  // exchange is therefore not refused when the set is full; the oldest tokens give way.
  for (int i = 0; i < 5; ++i)
    tokens.push_back("Bearer " + token());
  EXPECT_EQ(store_->valid_token_count(), 3u);
  v1::BulkWriteResponse response;
  EXPECT_EQ(bulk_write(tokens[0], {}, &response).error_code(), StatusCode::UNAUTHENTICATED);
  EXPECT_EQ(bulk_write(tokens[1], {}, &response).error_code(), StatusCode::UNAUTHENTICATED);
  EXPECT_TRUE(bulk_write(tokens[4], {}, &response).ok());
}

TEST_F(StoreTest, RevokedTokensAreRefused) {
  const std::string authorization = bearer();
  store_->revoke_all_tokens();
  v1::BulkWriteResponse response;
  EXPECT_EQ(bulk_write(authorization, {}, &response).error_code(), StatusCode::UNAUTHENTICATED);
  // Revoking affects the tokens issued so far; a new exchange gives one that works.
  EXPECT_TRUE(bulk_write(bearer(), {}, &response).ok());
}

// --- BulkWrite -------------------------------------------------------------------------------

TEST_F(StoreTest, BulkWriteStoresEveryItemDurablyWithOneReceiptEach) {
  // The length is given because the text begins with a NUL byte, where a plain C string would end
  // at once. The object must come back byte for byte, including bytes that are not valid text.
  const std::string binary("\0\x01{\"a\":1}\xff", 11);
  v1::BulkWriteRequest request;
  *request.add_items() = write_item("metrics/v3/abc/1.json", "{\"v\":1}");
  *request.add_items() = write_item("metrics/v3/abc/2.json", binary);
  *request.add_items() = write_item("top", "");
  v1::BulkWriteResponse response;
  ASSERT_TRUE(bulk_write(bearer(), request, &response).ok());
  ASSERT_EQ(response.outcomes_size(), 3);
  // A set drops duplicates, so a size of three below means that the three receipts carry three
  // different versions.
  std::set<std::uint64_t> versions;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(response.outcomes(i).index(), static_cast<std::uint32_t>(i));
    ASSERT_TRUE(response.outcomes(i).has_receipt());
    versions.insert(response.outcomes(i).receipt().version());
  }
  EXPECT_EQ(versions.size(), 3u);
  EXPECT_EQ(store_->read_object(kTenant, kBucket, "metrics/v3/abc/1.json"), "{\"v\":1}");
  EXPECT_EQ(store_->read_object(kTenant, kBucket, "metrics/v3/abc/2.json"), binary);
  // An empty object exists and reads as an empty string, unlike a missing one, which gives no
  // value.
  EXPECT_EQ(store_->read_object(kTenant, kBucket, "top"), "");
  EXPECT_EQ(store_->list_keys(kTenant, kBucket),
            (std::vector<std::string>{"metrics/v3/abc/1.json", "metrics/v3/abc/2.json", "top"}));

  // On disk: plain files under <root>/<tenant>/<bucket>/<key>, private, no temporary leftovers.
  const auto file = root_.path() / "store" / kTenant / kBucket / "metrics/v3/abc/1.json";
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask removes the file-type bits and leaves the permissions: read and write for the owner
  // only on files, and full access for the owner only on directories.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Temporary names carry this marker, so finding it in any file or directory name after the write
  // would mean that something was left behind.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root_.path() / "store"))
    EXPECT_EQ(entry.path().filename().string().find(".devstore-tmp-"), std::string::npos);
}

TEST_F(StoreTest, RewritingAKeyReplacesTheObject) {
  const std::string authorization = bearer();
  v1::BulkWriteRequest request;
  *request.add_items() = write_item("k", "a much longer first version");
  v1::BulkWriteResponse response;
  ASSERT_TRUE(bulk_write(authorization, request, &response).ok());
  *request.mutable_items(0) = write_item("k", "second");
  ASSERT_TRUE(bulk_write(authorization, request, &response).ok());
  EXPECT_EQ(store_->read_object(kTenant, kBucket, "k"), "second");
  // The third version goes through the put sequence, which shows that both ways of writing reach
  // the same object.
  grpc::Status put = put_object(authorization, ref("k"), {"third"});
  ASSERT_TRUE(put.ok()) << put.error_code() << " " << put.error_message();
  EXPECT_EQ(store_->read_object(kTenant, kBucket, "k"), "third");
}

TEST_F(StoreTest, BulkWriteRefusesBadItemsOneByOneAndStoresTheRest) {
  v1::BulkWriteRequest request;
  *request.add_items() = write_item("good/1", "1");
  *request.add_items() = write_item("../escape", "x");
  request.add_items();  // no operation
  // A sound write placed under a different operation, so that the kind of operation is the only
  // reason to refuse the item.
  v1::BulkWriteItem other;
  *other.mutable_operation_2() = write_item("other", "x").write();
  *request.add_items() = other;
  *request.add_items() = write_item("good/2", "2");
  *request.add_items() = write_item("good/1/under-a-file", "x");
  v1::BulkWriteResponse response;
  ASSERT_TRUE(bulk_write(bearer(), request, &response).ok());
  ASSERT_EQ(response.outcomes_size(), 6);
  // Items 0 and 5 collide ("good/1" cannot be a file and a directory): exactly one of them is
  // stored, and the outcomes say which.
  const char* keys[] = {"good/1", "", "", "", "good/2", "good/1/under-a-file"};
  for (int i = 0; i < 6; ++i) {
    const auto& outcome = response.outcomes(i);
    EXPECT_EQ(outcome.index(), static_cast<std::uint32_t>(i));
    // Exactly one of the two is set: an outcome with both, or with neither, makes the sides equal
    // and fails.
    EXPECT_NE(outcome.has_receipt(), outcome.has_failure()) << i;
    if (outcome.has_failure()) {
      EXPECT_NE(outcome.failure().error().code(), static_cast<int>(StatusCode::OK)) << i;
      EXPECT_FALSE(outcome.failure().error().symbol().empty()) << i;
      EXPECT_FALSE(outcome.failure().error().message().empty()) << i;
    }
    // An empty string marks the items without a key to look up. For the others a receipt has to
    // mean that the object can be read, and a failure that it cannot.
    if (*keys[i] != '\0')
      EXPECT_EQ(outcome.has_receipt(), store_->read_object(kTenant, kBucket, keys[i]).has_value())
          << i;
  }
  for (int i : {1, 2, 3})
    EXPECT_TRUE(response.outcomes(i).has_failure()) << i;
  EXPECT_TRUE(response.outcomes(4).has_receipt());
  // Either of the colliding items may win, so the test asks only that they differ.
  EXPECT_NE(response.outcomes(0).has_receipt(), response.outcomes(5).has_receipt());
  EXPECT_EQ(response.outcomes(1).failure().error().code(),
            static_cast<int>(StatusCode::INVALID_ARGUMENT));
  // One is good/2 and the other is the winner of the collision.
  EXPECT_EQ(store_->list_keys(kTenant, kBucket).size(), 2u);
}

TEST_F(StoreTest, LargeBulkWritesAndRepeatedKeysKeepTheOrderOfItems) {
  v1::BulkWriteRequest request;
  // Keys many/0 to many/149 hold their own number. The extra item at index 150 writes many/7
  // again, making 151 items for 150 keys.
  for (int i = 0; i < 150; ++i)
    *request.add_items() = write_item("many/" + std::to_string(i), std::to_string(i));
  *request.add_items() = write_item("many/7", "later");  // the later item wins
  v1::BulkWriteResponse response;
  ASSERT_TRUE(bulk_write(bearer(), request, &response).ok());
  ASSERT_EQ(response.outcomes_size(), 151);
  for (int i = 0; i < 151; ++i) {
    EXPECT_EQ(response.outcomes(i).index(), static_cast<std::uint32_t>(i));
    // The earlier write of many/7 gets a receipt too, although the later item replaces its
    // content.
    EXPECT_TRUE(response.outcomes(i).has_receipt()) << i;
  }
  EXPECT_EQ(store_->list_keys(kTenant, kBucket).size(), 150u);
  EXPECT_EQ(store_->read_object(kTenant, kBucket, "many/149"), "149");
  EXPECT_EQ(store_->read_object(kTenant, kBucket, "many/7"), "later");
}

TEST_F(StoreTest, AnEmptyBulkWriteHasNoOutcomes) {
  v1::BulkWriteResponse response;
  // No items is a valid request: the call succeeds, with nothing to report.
  ASSERT_TRUE(bulk_write(bearer(), {}, &response).ok());
  EXPECT_EQ(response.outcomes_size(), 0);
}

// --- References that could escape the root --------------------------------------------------

TEST_F(StoreTest, MalformedReferencesAreRefusedAndNothingLeavesTheRoot) {
  struct Case {
    const char* name;
    std::string tenant;
    std::string bucket;
    std::string key;
  };
  // Each row spoils one of tenant, bucket and key and keeps the other two valid, so the refusal
  // can be traced to that part. The NUL row needs its length spelled out, or the key would be cut
  // to a plain "a". The marker of the store's temporary files is refused as a key segment as well.
  const Case cases[] = {
      {"empty key", kTenant, kBucket, ""},
      {"absolute key", kTenant, kBucket, "/etc/passwd"},
      {"dot-dot key", kTenant, kBucket, "../../outside"},
      {"dot-dot inside key", kTenant, kBucket, "a/../../../outside"},
      {"dot segment", kTenant, kBucket, "a/./b"},
      {"dot key", kTenant, kBucket, "."},
      {"empty segment", kTenant, kBucket, "a//b"},
      {"trailing slash", kTenant, kBucket, "a/"},
      {"backslash", kTenant, kBucket, "a\\..\\b"},
      {"NUL", kTenant, kBucket, std::string("a\0b", 3)},
      {"temporary-file name", kTenant, kBucket, "a/.devstore-tmp-0011"},
      {"long segment", kTenant, kBucket, std::string(256, 'a')},
      {"long key", kTenant, kBucket, std::string(1025, 'a')},
      {"empty tenant", "", kBucket, "k"},
      {"dot-dot tenant", "..", kBucket, "k"},
      {"slash tenant", "a/b", kBucket, "k"},
      {"empty bucket", kTenant, "", "k"},
      {"dot-dot bucket", kTenant, "..", "k"},
      {"dot bucket", kTenant, ".", "k"},
      {"absolute bucket", kTenant, "/tmp", "k"},
  };
  const std::string authorization = bearer();
  for (const Case& c : cases) {
    v1::PutToken put_token;
    // StartPut names a single object, so a bad reference fails the call itself.
    EXPECT_EQ(objects_
                  ->StartPut(context(authorization).get(),
                             start_put_request(ref(c.key, c.tenant, c.bucket)), &put_token)
                  .error_code(),
              StatusCode::INVALID_ARGUMENT)
        << c.name;

    v1::BulkWriteRequest request;
    // Starts as a valid item and has only its reference replaced, so nothing else can cause the
    // failure.
    auto item = write_item("k", "x");
    *item.mutable_write()->mutable_object() = ref(c.key, c.tenant, c.bucket);
    *request.add_items() = item;
    v1::BulkWriteResponse response;
    // BulkWrite as a whole still succeeds here, and the refusal is found in the outcome of the one
    // item.
    ASSERT_TRUE(bulk_write(authorization, request, &response).ok()) << c.name;
    ASSERT_EQ(response.outcomes_size(), 1) << c.name;
    EXPECT_EQ(response.outcomes(0).failure().error().code(),
              static_cast<int>(StatusCode::INVALID_ARGUMENT))
        << c.name;
    // Reading checks too: the same reference must give no value even if a file happens to exist at
    // such a path, as with /etc/passwd.
    EXPECT_FALSE(store_->read_object(c.tenant, c.bucket, c.key)) << c.name;
  }
  // Only the store directory was ever created inside the test directory.
  std::vector<std::string> top;
  for (const auto& entry : std::filesystem::directory_iterator(root_.path()))
    top.push_back(entry.path().filename().string());
  EXPECT_EQ(top, std::vector<std::string>{"store"});
  // Refused references must not leave even an empty tenant or bucket directory behind.
  EXPECT_TRUE(std::filesystem::is_empty(root_.path() / "store"));
}

TEST_F(StoreTest, SymbolicLinksInsideTheRootAreNotFollowed) {
  const auto outside = root_.path() / "outside";
  std::filesystem::create_directories(outside);
  std::filesystem::create_directories(root_.path() / "store" / kTenant);
  // The bucket directory itself is the link, so a write that followed it would land in the outside
  // directory while its path still looked as if it were under the root.
  std::filesystem::create_directory_symlink(outside, root_.path() / "store" / kTenant / kBucket);
  v1::BulkWriteRequest request;
  *request.add_items() = write_item("k", "x");
  v1::BulkWriteResponse response;
  ASSERT_TRUE(bulk_write(bearer(), request, &response).ok());
  ASSERT_EQ(response.outcomes_size(), 1);
  EXPECT_TRUE(response.outcomes(0).has_failure());
  EXPECT_TRUE(std::filesystem::is_empty(outside));
  // Placed there directly, so that reading and listing have something to find if they follow the
  // link. With an empty directory the two checks below would pass either way.
  ASSERT_TRUE(tarn::testing::write_file(outside / "planted", "x"));
  EXPECT_FALSE(store_->read_object(kTenant, kBucket, "planted"));
  EXPECT_TRUE(store_->list_keys(kTenant, kBucket).empty());
}

// --- The put sequence ------------------------------------------------------------------------

TEST_F(StoreTest, PutSequenceStoresTheChunksInOrder) {
  v1::MutationReceipt receipt;
  // The three chunks join to {"a":1}. The cuts fall in the middle of the JSON, so a lost or
  // swapped chunk would change the result.
  ASSERT_TRUE(put_object(bearer(), ref("trace/v2/abc.json"), {"{\"a\":", "1", "}"}, &receipt).ok());
  EXPECT_FALSE(receipt.command_id().empty());
  EXPECT_GT(receipt.version(), 0u);
  EXPECT_EQ(store_->read_object(kTenant, kBucket, "trace/v2/abc.json"), "{\"a\":1}");
  // A completed put no longer takes up one of the pending places.
  EXPECT_EQ(store_->pending_put_count(), 0u);

  // What the store received, message by message.
  ASSERT_EQ(store_->start_put_requests().size(), 1u);
  EXPECT_TRUE(store_->start_put_requests()[0].has_case_5());
  ASSERT_EQ(store_->put_streams().size(), 1u);
  ASSERT_EQ(store_->put_streams()[0].size(), 3u);
  EXPECT_EQ(store_->put_streams()[0][1].data(), "1");
  ASSERT_EQ(store_->put_end_requests().size(), 1u);
  // The token sent to PutEnd is not the one that the stream carried, because the store hands out a
  // new token at each step.
  EXPECT_NE(store_->put_end_requests()[0].value(), store_->put_streams()[0][0].token().value());
}

// A put goes through two tokens: StartPut gives the first, a successful Put takes it and gives the
// second, and PutEnd takes that. Each misuse is tried between the valid steps, so the test also
// shows which mistakes leave the put usable.
TEST_F(StoreTest, PutTokensAreSingleUseAndTiedToTheirStep) {
  const std::string authorization = bearer();
  v1::PutToken first;
  ASSERT_TRUE(
      objects_->StartPut(context(authorization).get(), start_put_request(ref("k")), &first).ok());
  EXPECT_FALSE(first.value().empty());
  EXPECT_TRUE(first.has_expires_at());
  v1::PutRequest message;
  *message.mutable_token() = first;
  message.set_data("body");
  v1::MutationReceipt receipt;

  // PutEnd with the first token: not yet.
  EXPECT_EQ(objects_->PutEnd(context(authorization).get(), first, &receipt).error_code(),
            StatusCode::FAILED_PRECONDITION);

  v1::PutToken second;
  ASSERT_TRUE(put_stream(authorization, {message}, &second).ok());
  EXPECT_NE(second.value(), first.value());
  // The first token is used up.
  v1::PutToken again;
  // Sends exactly the message that has just succeeded, so only the earlier use can be the reason.
  EXPECT_EQ(put_stream(authorization, {message}, &again).error_code(),
            StatusCode::FAILED_PRECONDITION);

  // A changed expiry is not the token the store gave.
  v1::PutToken altered = second;
  // The value stays the same and only the expiry moves by one second, so the store must compare
  // more than the value. The second token survives this attempt and is used unchanged below.
  altered.mutable_expires_at()->set_seconds(second.expires_at().seconds() + 1);
  EXPECT_EQ(objects_->PutEnd(context(authorization).get(), altered, &receipt).error_code(),
            StatusCode::FAILED_PRECONDITION);
  // The body has been received in full by now, but the object does not appear until PutEnd.
  EXPECT_FALSE(store_->read_object(kTenant, kBucket, "k"));

  ASSERT_TRUE(objects_->PutEnd(context(authorization).get(), second, &receipt).ok());
  EXPECT_EQ(store_->read_object(kTenant, kBucket, "k"), "body");
  // Repeating a finished PutEnd is an error and does not return the receipt again.
  EXPECT_EQ(objects_->PutEnd(context(authorization).get(), second, &receipt).error_code(),
            StatusCode::FAILED_PRECONDITION);
}

TEST_F(StoreTest, PutStreamsThatAreEmptyMixedOrUnknownAreRefused) {
  const std::string authorization = bearer();
  v1::PutToken first;
  ASSERT_TRUE(
      objects_->StartPut(context(authorization).get(), start_put_request(ref("k")), &first).ok());
  v1::PutToken out;
  // A stream without messages names no token, so the put that was started is not affected by it.
  EXPECT_EQ(put_stream(authorization, {}, &out).error_code(), StatusCode::INVALID_ARGUMENT);

  v1::PutRequest unknown;
  unknown.mutable_token()->set_value("not a token");
  EXPECT_EQ(put_stream(authorization, {unknown}, &out).error_code(),
            StatusCode::FAILED_PRECONDITION);

  v1::PutRequest good;
  *good.mutable_token() = first;
  good.set_data("a");
  // The same unknown token gives FAILED_PRECONDITION on its own, but here it follows a good one. A
  // change of token within a stream is an invalid request, whatever the second token is.
  EXPECT_EQ(put_stream(authorization, {good, unknown}, &out).error_code(),
            StatusCode::INVALID_ARGUMENT);
  // The failed stream ended the put.
  EXPECT_EQ(put_stream(authorization, {good}, &out).error_code(), StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(store_->pending_put_count(), 0u);
}

TEST_F(StoreTest, PutMemoryIsBounded) {
  store_.reset();
  Options o = options();
  o.max_object_bytes = 10;
  o.max_pending_puts = 2;
  start(o);
  const std::string authorization = bearer();
  // Exactly at the limit: 5 + 5 = 10 bytes. The next put has 5 + 6 = 11 bytes, which shows that
  // the limit covers the sum of the chunks and not each one alone.
  EXPECT_TRUE(put_object(authorization, ref("fits"), {"12345", "67890"}).ok());
  EXPECT_EQ(put_object(authorization, ref("big"), {"12345", "678901"}).error_code(),
            StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_FALSE(store_->read_object(kTenant, kBucket, "big"));
  v1::BulkWriteRequest request;
  *request.add_items() = write_item("bulk-big", std::string(11, 'x'));
  v1::BulkWriteResponse response;
  ASSERT_TRUE(bulk_write(authorization, request, &response).ok());
  EXPECT_TRUE(response.outcomes(0).has_failure());

  v1::PutToken token;
  // Two pending puts fit only if the finished one and the oversized one above have both given up
  // their places.
  ASSERT_TRUE(
      objects_->StartPut(context(authorization).get(), start_put_request(ref("a")), &token).ok());
  ASSERT_TRUE(
      objects_->StartPut(context(authorization).get(), start_put_request(ref("b")), &token).ok());
  EXPECT_EQ(objects_->StartPut(context(authorization).get(), start_put_request(ref("c")), &token)
                .error_code(),
            StatusCode::RESOURCE_EXHAUSTED);
  // Pending puts expire and make room again.
  clock_.advance(o.put_token_lifetime);
  EXPECT_EQ(store_->pending_put_count(), 0u);
  EXPECT_TRUE(
      objects_->StartPut(context(authorization).get(), start_put_request(ref("c")), &token).ok());
}

TEST_F(StoreTest, AnExpiredPutTokenIsRefused) {
  const std::string authorization = bearer();
  v1::PutToken first;
  ASSERT_TRUE(
      objects_->StartPut(context(authorization).get(), start_put_request(ref("k")), &first).ok());
  // Has to be longer than the lifetime of put tokens in the fixture's options; raising that to
  // more than 301 seconds would break this test. The refusal has the same code as an unknown
  // token.
  clock_.advance(std::chrono::seconds(301));
  v1::PutRequest message;
  *message.mutable_token() = first;
  v1::PutToken out;
  EXPECT_EQ(put_stream(authorization, {message}, &out).error_code(),
            StatusCode::FAILED_PRECONDITION);
}

TEST_F(StoreTest, ConcurrentWritersAllSucceed) {
  const std::string authorization = bearer();
  std::vector<std::thread> threads;
  // The threads count their failures here, and the test checks the total once they have all been
  // joined.
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    // The thread number is captured by value, because the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        // Ten writes per thread fall on three keys, so the 80 writes keep meeting on the same
        // objects. Even threads use the put sequence and odd ones BulkWrite, which sets the two
        // paths against each other.
        const std::string key = "shared/" + std::to_string(i % 3);
        if (t % 2 == 0) {
          if (!put_object(authorization, ref(key), {std::to_string(t)}).ok())
            ++failures;
        } else {
          v1::BulkWriteRequest request;
          *request.add_items() = write_item(key, std::to_string(t));
          v1::BulkWriteResponse response;
          // The order of the two tests matters: after a failed call there may be no outcome at
          // index 0 to look at.
          if (!bulk_write(authorization, request, &response).ok() ||
              !response.outcomes(0).has_receipt())
            ++failures;
        }
      }
    });
  }
  for (auto& thread : threads)
    thread.join();
  EXPECT_EQ(failures.load(), 0);
  // Which thread wrote last is not fixed, so the test compares the keys and not the contents.
  EXPECT_EQ(store_->list_keys(kTenant, kBucket),
            (std::vector<std::string>{"shared/0", "shared/1", "shared/2"}));
}

// --- Start-up ---------------------------------------------------------------------------------

TEST(StoreStart, RefusesUnsafeOrIncompleteOptions) {
  tarn::testing::TempDir root;
  struct Case {
    const char* name;
    std::string listen;
    std::string id;
    std::string secret;
  };
  // Each row has a single reason to be refused. Without TLS only a literal loopback address will
  // do: a host name is refused, and so is the IPv4 loopback in its IPv6-mapped form. Port 65536 is
  // one above the largest possible.
  const Case cases[] = {
      {"any address without TLS", "0.0.0.0:0", "id", "secret"},
      {"host name without TLS", "localhost:0", "id", "secret"},
      {"other address without TLS", "10.0.0.1:0", "id", "secret"},
      {"mapped loopback without TLS", "[::ffff:127.0.0.1]:0", "id", "secret"},
      {"no port", "127.0.0.1", "id", "secret"},
      {"bad port", "127.0.0.1:65536", "id", "secret"},
      {"no secret", "127.0.0.1:0", "id", ""},
      {"no client id", "127.0.0.1:0", "", "secret"},
  };
  for (const Case& c : cases) {
    // Made anew for each row, so that no setting carries over from the row before.
    Options o;
    o.listen_address = c.listen;
    o.root = root.path();
    o.client_id = c.id;
    o.client_secret = c.secret;
    EXPECT_FALSE(DevStore::start(o)) << c.name;
  }
}

TEST(StoreStart, ReportsTheBoundPortAndRefusesAPortInUse) {
  tarn::testing::TempDir root;
  Options o;
  // Port 0 lets the system pick a free port, so tests running at the same time do not collide. The
  // real number is then available from port() and address().
  o.listen_address = "127.0.0.1:0";
  o.root = root.path();
  // The client id keeps its default, which cannot be empty, as a start without an id is refused in
  // the test above.
  o.client_secret = "secret";
  auto first = DevStore::start(o);
  ASSERT_TRUE(first);
  EXPECT_GT((*first)->port(), 0);
  EXPECT_EQ((*first)->address(), "127.0.0.1:" + std::to_string((*first)->port()));
  // The first store is still running and holds this port, so the second start must report the
  // failure and not return a store.
  o.listen_address = (*first)->address();
  EXPECT_FALSE(DevStore::start(o));
}

}  // namespace
}  // namespace drevon::devstore::testing

namespace drevon::devstore::testing {
namespace {

TEST(StoreStart, ServesOnTheIpv6Loopback) {
  tarn::testing::TempDir root;
  Options o;
  o.listen_address = "[::1]:0";
  o.root = root.path();
  o.client_id = kClientId;
  o.client_secret = kSecret;
  auto store = DevStore::start(o);
  // A machine without IPv6 cannot bind this address, and the test is then skipped.
  if (!store)
    GTEST_SKIP() << "no IPv6 loopback here";
  // The address keeps the brackets around the IPv6 part, without which the port could not be told
  // apart, and so it can be passed straight to CreateChannel.
  EXPECT_EQ((*store)->address(), "[::1]:" + std::to_string((*store)->port()));
  auto stub = v1::CredentialService::NewStub(
      grpc::CreateChannel((*store)->address(), grpc::InsecureChannelCredentials()));
  grpc::ClientContext context;
  // Without a deadline a gRPC call may wait forever, so a store that did not answer would block
  // the test run.
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  v1::ExchangeClientCredentialsRequest request;
  request.set_client_id(kClientId);
  request.set_client_secret(kSecret);
  v1::AccessToken answer;
  EXPECT_TRUE(stub->ExchangeClientCredentials(&context, request, &answer).ok());
}

}  // namespace
}  // namespace drevon::devstore::testing
