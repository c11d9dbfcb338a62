// The throw-away test PKI, built with the OpenSSL 3 API.
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>
#include <utility>

#include "tarn/testing.hpp"

namespace tarn::testing {
namespace {

// Carries the free function in the type, so the unique_ptr stores no function pointer. The
// function must return void, which is why BioPtr uses BIO_free_all: BIO_free returns int.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using NamePtr = std::unique_ptr<X509_NAME, Deleter<X509_NAME, X509_NAME_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;

// Shared by the server and untrusted certificates, so both match the same hosts.
constexpr const char* kServerNames = "IP:127.0.0.1,IP:::1,DNS:localhost";

Result<KeyPtr> new_key() {
  KeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key)
    return fail("cannot generate test key");
  return key;
}

// The context tells OpenSSL which certificates "hash" and "keyid" values are computed from; for a
// self-signed certificate `issuer` and `cert` are the same object. X509_add_ext stores a copy, so
// `ext` is still freed here, and -1 appends it after the existing extensions.
Result<void> add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1)
    return fail("cannot add certificate extension");
  return ok();
}

struct Extension {
  int nid;
  // Written in OpenSSL's configuration syntax, where a leading "critical," marks the extension
  // critical.
  const char* value;
};

// A certificate for `key` named `common_name`, signed by `issuer_key` on behalf of `issuer`
// (null: self-signed).
Result<CertPtr> new_cert(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key,
                         std::initializer_list<Extension> extensions) {
  CertPtr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1)
    return fail("cannot create certificate");

  unsigned char serial_bytes[16];
  if (RAND_bytes(serial_bytes, sizeof serial_bytes) != 1)
    return fail("cannot draw certificate serial");
  // Clearing the top bit, for example 0xff to 0x7f, keeps the number below 2^127, so its DER form
  // needs no leading zero byte and fits in 16 bytes.
  serial_bytes[0] &= 0x7f;  // positive
  BnPtr serial(BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr));
  if (!serial || BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) == nullptr)
    return fail("cannot set certificate serial");

  // Offsets are seconds from now: -3600 lets a verifier whose clock is up to an hour behind accept
  // the certificate, and 30 * 86400 = 2592000 is 30 days.
  if (X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 86400) == nullptr)
    return fail("cannot set certificate validity");
  if (X509_set_pubkey(cert.get(), key) != 1)
    return fail("cannot set certificate key");

  // Both X509_set_subject_name and X509_set_issuer_name copy the name, so NamePtr keeps ownership
  // of this one.
  NamePtr name(X509_NAME_new());
  if (!name ||
      X509_NAME_add_entry_by_txt(name.get(), "O", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>("tarn tests"), -1, -1,
                                 0) != 1 ||
      X509_NAME_add_entry_by_txt(name.get(), "CN", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>(common_name), -1, -1,
                                 0) != 1 ||
      X509_set_subject_name(cert.get(), name.get()) != 1)
    return fail("cannot set certificate subject");
  // The self-signed case reads the subject back from `cert` itself, so the subject has to be set
  // before this point. Chain building looks for an issuer whose subject equals this issuer name.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  if (X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)) != 1)
    return fail("cannot set certificate issuer");

  // The subject key identifier must exist before a self-signed certificate can name itself as
  // its authority.
  if (auto r = add_extension(cert.get(), signer, NID_subject_key_identifier, "hash"); !r)
    return unexpected(r.error());
  // Copies the signer's subject key identifier; "always" makes a missing one an error. "hash"
  // above is computed from the public key, so the key must already be set as well.
  if (auto r = add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid:always"); !r)
    return unexpected(r.error());
  for (const Extension& e : extensions) {
    if (auto r = add_extension(cert.get(), signer, e.nid, e.value); !r)
      return unexpected(r.error());
  }
  // Signing comes last because the signature covers all fields and extensions; a later change
  // would invalidate it. X509_sign returns the signature's size, so success is not 1 but any
  // nonzero value.
  if (X509_sign(cert.get(), issuer_key, EVP_sha256()) == 0)
    return fail("cannot sign certificate");
  return cert;
}

// `data` points into memory the BIO owns, so the text is copied out before the caller's BioPtr
// frees it.
Result<std::string> bio_text(BIO* bio) {
  char* data = nullptr;
  long length = BIO_get_mem_data(bio, &data);
  if (length < 0 || (length > 0 && data == nullptr))
    return fail("cannot read PEM text");
  return std::string(data, static_cast<std::size_t>(length));
}

Result<std::string> cert_pem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1)
    return fail("cannot write certificate PEM");
  return bio_text(bio.get());
}

Result<std::string> key_pem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  // With no cipher and no passphrase the key is written unencrypted, so a program can load it
  // without a prompt.
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return fail("cannot write key PEM");
  return bio_text(bio.get());
}

}  // namespace

Result<TestPki> make_test_pki(const std::filesystem::path& directory) {
  auto ca_key = new_key();
  auto server_key = new_key();
  auto untrusted_key = new_key();
  if (!ca_key || !server_key || !untrusted_key)
    return fail("cannot generate test keys");

  // A null issuer together with its own key makes the CA self-signed. CA:TRUE and keyCertSign are
  // what allow a verifier to accept it as the signer of the server certificate.
  auto ca = new_cert(ca_key->get(), "tarn test CA", nullptr, ca_key->get(),
                     {{NID_basic_constraints, "critical,CA:TRUE"},
                      {NID_key_usage, "critical,keyCertSign,cRLSign"}});
  if (!ca)
    return unexpected(ca.error());
  auto server = new_cert(server_key->get(), "localhost", ca->get(), ca_key->get(),
                         {{NID_basic_constraints, "critical,CA:FALSE"},
                          {NID_key_usage, "critical,digitalSignature,keyEncipherment"},
                          {NID_ext_key_usage, "serverAuth"},
                          {NID_subject_alt_name, kServerNames}});
  if (!server)
    return unexpected(server.error());
  // Same subject, names and usages as the server certificate, but signed by its own key: a client
  // that trusts only ca.pem rejects it for its issuer, not for a wrong host name.
  auto untrusted = new_cert(untrusted_key->get(), "localhost", nullptr, untrusted_key->get(),
                            {{NID_basic_constraints, "critical,CA:FALSE"},
                             {NID_key_usage, "critical,digitalSignature,keyEncipherment"},
                             {NID_ext_key_usage, "serverAuth"},
                             {NID_subject_alt_name, kServerNames}});
  if (!untrusted)
    return unexpected(untrusted.error());

  // The CA key is neither stored here nor written out, so no further certificates can be signed by
  // this CA once the function returns.
  TestPki pki;
  pki.ca_cert = directory / "ca.pem";
  pki.server_cert = directory / "server.pem";
  pki.server_key = directory / "server.key";
  pki.untrusted_cert = directory / "untrusted.pem";
  pki.untrusted_key = directory / "untrusted.key";

  // The pointers lead into `pki`, which therefore has to stay in place until the loop below has
  // finished.
  struct Output {
    Result<std::string> text;
    std::string* field;
    const std::filesystem::path* path;
  };
  Output outputs[] = {
      {cert_pem(ca->get()), &pki.ca_cert_pem, &pki.ca_cert},
      {cert_pem(server->get()), &pki.server_cert_pem, &pki.server_cert},
      {key_pem(server_key->get()), &pki.server_key_pem, &pki.server_key},
      {cert_pem(untrusted->get()), &pki.untrusted_cert_pem, &pki.untrusted_cert},
      {key_pem(untrusted_key->get()), &pki.untrusted_key_pem, &pki.untrusted_key},
  };
  // Stops at the first error, leaving files already written in the directory; the caller then gets
  // no TestPki.
  for (Output& out : outputs) {
    if (!out.text)
      return unexpected(out.text.error());
    *out.field = std::move(*out.text);
    // No mode is passed, so write_file's default of 0600 applies to certificates and keys alike.
    if (auto written = write_file(*out.path, *out.field); !written)
      return unexpected(Error("cannot write test PKI file", written.error()));
  }
  return pki;
}

}  // namespace tarn::testing
