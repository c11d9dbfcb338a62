// Loading the operating system's trusted root certificates for TLS.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <set>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "drevon/client.hpp"

namespace drevon {
namespace {

std::string environment_value(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::string();
}

// Collects the certificates of PEM texts, each once, re-encoded as plain PEM. Anything else in
// the files (keys, text, other PEM blocks) is left out.
class RootCollector {
 public:
  // Reads the certificates of one file; returns how many it held. A file that cannot be opened
  // or holds no certificate adds nothing.
  int add_file(const std::string& path) {
    BIO* file = BIO_new_file(path.c_str(), "r");
    if (file == nullptr) {
      ERR_clear_error();
      return 0;
    }
    int found = 0;
    while (X509* cert = PEM_read_bio_X509_AUX(file, nullptr, nullptr, nullptr)) {
      found += add(cert);
      X509_free(cert);
    }
    ERR_clear_error();  // the end of the file, or a block that is not a certificate
    BIO_free(file);
    return found;
  }

  const std::string& pem() const { return pem_; }

 private:
  int add(X509* cert) {
    unsigned char* der = nullptr;
    int der_length = i2d_X509(cert, &der);
    if (der_length <= 0)
      return 0;
    bool fresh = seen_.emplace(reinterpret_cast<const char*>(der), der_length).second;
    OPENSSL_free(der);
    if (!fresh)
      return 1;
    BIO* out = BIO_new(BIO_s_mem());
    if (out == nullptr)
      return 0;
    int found = 0;
    if (PEM_write_bio_X509(out, cert) == 1) {
      char* data = nullptr;
      long length = BIO_get_mem_data(out, &data);
      if (length > 0) {
        pem_.append(data, static_cast<std::size_t>(length));
        found = 1;
      }
    }
    BIO_free(out);
    return found;
  }

  std::set<std::string> seen_;
  std::string pem_;
};

// The regular files of one directory (symbolic links followed), in name order.
std::vector<std::string> regular_files(const std::string& directory) {
  std::vector<std::string> files;
  DIR* dir = opendir(directory.c_str());
  if (dir == nullptr)
    return files;
  while (const dirent* entry = readdir(dir)) {
    std::string path = directory + "/" + entry->d_name;
    struct stat info {};
    if (stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode))
      files.push_back(std::move(path));
  }
  closedir(dir);
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace

TrustStoreLocations TrustStoreLocations::from_environment() {
  TrustStoreLocations locations;
  locations.cert_file = environment_value("SSL_CERT_FILE");
  locations.cert_dirs = environment_value("SSL_CERT_DIR");
  return locations;
}

tarn::Result<std::string> load_trusted_roots(const TrustStoreLocations& locations) {
  RootCollector roots;
  if (!locations.cert_file.empty()) {
    roots.add_file(locations.cert_file);
  } else if (!locations.cert_dirs.empty()) {
    std::string_view dirs = locations.cert_dirs;
    while (true) {
      std::size_t colon = dirs.find(':');
      std::string dir(dirs.substr(0, colon));
      if (!dir.empty()) {
        for (const std::string& file : regular_files(dir))
          roots.add_file(file);
      }
      if (colon == std::string_view::npos)
        break;
      dirs.remove_prefix(colon + 1);
    }
  } else {
    roots.add_file(locations.default_file);
  }
  if (roots.pem().empty())
    return tarn::fail("no trusted root certificate found");
  return roots.pem();
}

}  // namespace drevon
