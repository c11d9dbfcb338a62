// OpenSSL's exit handler and the threads that grpc leaves running.
#pragma once

#include <openssl/crypto.h>

namespace drevon {

// By default OpenSSL frees its tables from an exit handler, and deletes the thread keys whose
// destructors free each thread's error state. grpc does not join all of its own threads before
// the process exits: one that ends its TLS work after that handler leaks its error state (the
// key's destructor is gone) or frees what the handler already freed. The tables go back to the
// system at exit anyway, so a process that speaks TLS through grpc tells OpenSSL to leave them.
//
// Only OpenSSL's first initialisation decides, and grpc initialises it on first use, so each
// library that opens TLS channels or serves them calls this from a namespace-scope initialiser,
// which runs before main.
inline bool leave_openssl_tables_at_exit() {
  return OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
}

}  // namespace drevon
