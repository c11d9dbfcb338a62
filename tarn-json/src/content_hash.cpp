// SHA-256 content hashes (OpenSSL) and record identifiers.
#include "tarn/content_hash.hpp"

#include <openssl/evp.h>

#include <cstdlib>
#include <memory>

#include "tarn/hex.hpp"

namespace tarn {

namespace {

const EVP_MD* sha256() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

struct DigestContextDeleter {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// SHA-256 of the concatenated parts, as 32 raw bytes.
void sha256_of(std::initializer_list<std::string_view> parts, unsigned char* digest) {
  // One digest context per thread, reset for every hash.
  thread_local std::unique_ptr<EVP_MD_CTX, DigestContextDeleter> context(EVP_MD_CTX_new());
  unsigned int digest_length = 0;
  bool ok = sha256() != nullptr && context != nullptr &&
            EVP_DigestInit_ex2(context.get(), sha256(), nullptr) == 1;
  for (std::string_view part : parts)
    ok = ok && EVP_DigestUpdate(context.get(), part.data(), part.size()) == 1;
  ok = ok && EVP_DigestFinal_ex(context.get(), digest, &digest_length) == 1 && digest_length == 32;
  // Only a broken OpenSSL installation or exhausted memory fails here; there is no digest to
  // give and no sound way on.
  if (!ok)
    std::abort();
}

}  // namespace

std::string content_hash(std::initializer_list<std::string_view> parts) {
  unsigned char digest[32];
  sha256_of(parts, digest);
  std::string out(64, '0');
  write_hex(out.data(), digest, 32);
  return out;
}

std::string content_hash(std::string_view bytes) {
  return content_hash({bytes});
}

std::string assign_record_id(std::string record_json, std::size_t record_id_at) {
  const std::string record_id = content_hash(record_json);
  record_json.insert(record_id_at, record_id);
  return record_json;
}

std::string assign_reserved_record_id(std::string record_json, std::size_t record_id_at) {
  const std::string_view text = record_json;
  unsigned char digest[32];
  sha256_of({text.substr(0, record_id_at), text.substr(record_id_at + 64)}, digest);
  write_hex(record_json.data() + record_id_at, digest, 32);
  return record_json;
}

}  // namespace tarn
