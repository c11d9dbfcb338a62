// The endpoint rule: which configured endpoints the collector may send credentials to.
#include <cstring>

#include <boost/url/parse.hpp>

#include "drevon/client.hpp"
#include "tarn/loopback.hpp"

namespace drevon {
namespace {

bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.';
}

// Whether the text begins with "scheme:" (RFC 3986: a letter, then letters, digits, "+-.").
bool starts_with_scheme(std::string_view text) {
  if (text.empty() || !((text[0] >= 'a' && text[0] <= 'z') || (text[0] >= 'A' && text[0] <= 'Z')))
    return false;
  for (char c : text) {
    if (c == ':')
      return true;
    if (!is_scheme_char(c))
      return false;
  }
  return false;
}

std::string strip_brackets(std::string_view host) {
  while (!host.empty() && host.front() == '[')
    host.remove_prefix(1);
  while (!host.empty() && host.back() == ']')
    host.remove_suffix(1);
  return std::string(host);
}

bool valid_port(std::string_view port) {
  if (port.empty() || port.size() > 5)
    return false;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9')
      return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value >= 1 && value <= 65535;
}

}  // namespace

tarn::Result<Endpoint> parse_endpoint(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) {
    if (!starts_with_scheme(text))
      return tarn::fail(std::string(kHttpsRequired));
    return tarn::fail("Drevon endpoint is not a valid URI");
  }
  const boost::urls::url_view& uri = *parsed;
  const bool https = uri.scheme() == "https";
  std::string host;
  if (uri.has_authority())
    host = strip_brackets(std::string_view(uri.encoded_host()));
  if (!https && !(uri.scheme() == "http" && tarn::is_numeric_loopback(host)))
    return tarn::fail(std::string(kHttpsRequired));
  if (host.empty())
    return tarn::fail("Drevon endpoint has no host");

  std::string port = https ? "443" : "80";
  if (uri.has_port() && !uri.port().empty()) {
    if (!valid_port(uri.port()))
      return tarn::fail("Drevon endpoint port is not valid");
    port = uri.port();
  }
  Endpoint endpoint;
  endpoint.tls = https;
  endpoint.target = std::string(std::string_view(uri.encoded_host())) + ":" + port;
  endpoint.host = std::move(host);
  return endpoint;
}

}  // namespace drevon
