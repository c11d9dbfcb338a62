// The message limits of the store protocol, shared by the client and the development store.
#pragma once

namespace drevon {

// The limit of the channel and of the ObjectService client, both directions (72 MiB); the
// development store sends no larger message and accepts at least this much.
inline constexpr int kMaxMessageBytes = 75'497'472;
// The limit that CredentialService keeps, both directions (grpc's default, 4 MiB).
inline constexpr int kCredentialMessageBytes = 4 * 1024 * 1024;

}  // namespace drevon
