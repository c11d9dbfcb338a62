/*
 * Turns the common command-line options into a StoreClient that is ready for timed writes. It
 * checks the options first, then loads the secret and every object into memory, and last opens the
 * channel and trades the client credentials for a bearer token over it. The first step that fails
 * ends the work, and its exit status comes back in place of the client. File reading and the token
 * exchange are thus over before a caller starts its clock.
 */
#include "store_floor.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "drevon/message_limits.hpp"
#include "drevon/v1/drevon.grpc.pb.h"
#include "tarn/testing.hpp"
#include "tool.hpp"

namespace tarn::bench {

namespace fs = std::filesystem;
using tarn::testing::read_file;

// Callers test the variant for int first; a StoreClient is there only when every step succeeded.
std::variant<StoreClient, int> open_store_client(const Args& args, const char* command) {
  auto store = args.text("--store");
  auto client_id = args.text("--client-id");
  auto secret_file = args.text("--client-secret-file");
  auto tenant = args.text("--tenant");
  auto bucket = args.text("--bucket");
  auto objects_dir = args.text("--objects");
  auto concurrency = args.number("--concurrency");
  auto max_seconds = args.number("--max-seconds");
  if (!store || !client_id || !secret_file || !tenant || !bucket || !objects_dir || !concurrency ||
      !max_seconds || *concurrency == 0 || *concurrency > 256 || *max_seconds == 0)
    return usage(std::string(command) +
                 " needs --store, --client-id, --client-secret-file, --tenant, --bucket, "
                 "--objects, --concurrency (1..256) and --max-seconds");
  if (!loopback_address(*store))
    return usage("--store must be a loopback 127.x.y.z:port");
  auto secret = read_file(*secret_file);
  if (!secret)
    return failure("cannot read the client secret file");
  // One trailing newline is dropped, as editors add it; any other whitespace stays part of the
  // secret.
  if (!secret->empty() && secret->back() == '\n')
    secret->pop_back();

  StoreClient client;
  client.tenant = *tenant;
  client.bucket = *bucket;
  client.concurrency = *concurrency;
  client.max_seconds = *max_seconds;
  // Every object; the store's temporary files are skipped.
  std::error_code error;
  // An error ends the loop and is told apart from a normal end by the check after it.
  for (fs::recursive_directory_iterator it(*objects_dir, error), end; !error && it != end;
       it.increment(error)) {
    if (!it->is_regular_file() || it->path().filename().string().starts_with(".devstore-tmp-"))
      continue;
    auto body = read_file(it->path());
    if (!body)
      return failure("cannot read " + it->path().string());
    client.objects.emplace_back(fs::relative(it->path(), *objects_dir).generic_string(),
                                std::move(*body));
  }
  if (error)
    return failure("cannot list " + *objects_dir + ": " + error.message());
  if (client.objects.empty())
    return failure("no objects under " + *objects_dir);
  // Directory order is unspecified, so sorting by key makes the write order repeatable.
  std::sort(client.objects.begin(), client.objects.end());

  grpc::ChannelArguments channel_args;
  channel_args.SetMaxReceiveMessageSize(drevon::kMaxMessageBytes);
  channel_args.SetMaxSendMessageSize(drevon::kMaxMessageBytes);
  client.channel =
      grpc::CreateCustomChannel(*store, grpc::InsecureChannelCredentials(), channel_args);
  auto credentials = drevon::v1::CredentialService::NewStub(client.channel);
  grpc::ClientContext context;
  // The deadline keeps a store that does not answer from blocking the command beyond 15 seconds.
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(15));
  drevon::v1::ExchangeClientCredentialsRequest request;
  request.set_client_id(*client_id);
  request.set_client_secret(*secret);
  drevon::v1::AccessToken answer;
  grpc::Status status = credentials->ExchangeClientCredentials(&context, request, &answer);
  if (!status.ok())
    return failure("credential exchange failed with gRPC code " +
                   std::to_string(static_cast<int>(status.error_code())));
  client.authorization = "Bearer " + answer.access_token();
  return client;
}

}  // namespace tarn::bench
