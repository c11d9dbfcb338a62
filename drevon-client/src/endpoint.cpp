// The endpoint rule: which configured endpoints the collector may send credentials to.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <optional>

#include "drevon/client.hpp"
#include "tarn/loopback.hpp"

namespace drevon {
namespace {

// The parts of an absolute URI that the endpoint rule looks at.
struct UriParts {
  // The views point into the text given to parse_uri, so a UriParts must not outlive that text.
  std::string_view scheme;
  bool has_authority = false;
  std::string_view host;                 // as written: an IP literal keeps its brackets
  std::optional<std::string_view> port;  // the text after the host's ':', possibly empty
};

// Written out for ASCII because std::isalpha depends on the locale and is undefined for negative
// char values.
bool is_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_hex_digit(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_scheme_char(char c) {
  return is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.';
}

bool is_unreserved(char c) {
  return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

bool is_sub_delim(char c) {
  return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos;
}

// Whether every character of `text` is unreserved, a sub-delimiter, one of `extra`, or part of
// a percent-encoded octet.
bool all_uri_chars(std::string_view text, std::string_view extra) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      // Two more characters must follow the '%'. For "%4", 0 + 2 >= 2 rejects it; for "%41", 2 >=
      // 3 is false and the digits are checked.
      if (i + 2 >= text.size() || !is_hex_digit(text[i + 1]) || !is_hex_digit(text[i + 2]))
        return false;
      i += 2;
    } else if (!is_unreserved(c) && !is_sub_delim(c) && extra.find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// RFC 3986 scheme: a letter, then letters, digits, "+", "-", ".".
bool valid_scheme(std::string_view text) {
  if (text.empty() || !is_alpha(text[0]))
    return false;
  for (char c : text) {
    if (!is_scheme_char(c))
      return false;
  }
  return true;
}

// The inside of an IP literal: an IPv6 address or "v" HEXDIG+ "." followed by a future form.
bool valid_ip_literal(std::string_view inside) {
  if (!inside.empty() && (inside[0] == 'v' || inside[0] == 'V')) {
    const std::size_t dot = inside.find('.');
    // A dot below index 2 means no digit after the "v": "v.x" has it at 1 and fails, "v1.x" has it
    // at 2 and passes. "v1." fails because nothing follows the dot.
    if (dot == std::string_view::npos || dot < 2 || dot + 1 >= inside.size())
      return false;
    for (char c : inside.substr(1, dot - 1)) {
      if (!is_hex_digit(c))
        return false;
    }
    const std::string_view rest = inside.substr(dot + 1);
    // all_uri_chars would accept percent-encoded octets, which this form does not allow, so '%' is
    // ruled out separately.
    return rest.find('%') == std::string_view::npos && all_uri_chars(rest, ":");
  }
  in6_addr address{};
  return ::inet_pton(AF_INET6, std::string(inside).c_str(), &address) == 1;
}

// Splits and checks an absolute URI (RFC 3986 section 4.3, no fragment allowed there but
// accepted here as in section 3): scheme ":" hier-part ["?" query] ["#" fragment]. Nothing when
// the text is not such a URI.
std::optional<UriParts> parse_uri(std::string_view text) {
  UriParts parts;
  // The first colon ends the scheme, so "localhost:8080" parses with the scheme "localhost" and is
  // turned down only later, by parse_endpoint.
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || !valid_scheme(text.substr(0, colon)))
    return std::nullopt;
  parts.scheme = text.substr(0, colon);
  std::string_view rest = text.substr(colon + 1);

  // The fragment must be cut before the query. With '?' first, "//h?a#b" would give the query
  // "a#b", and its '#' would be rejected.
  if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    if (!all_uri_chars(rest.substr(hash + 1), ":@/?"))
      return std::nullopt;
    rest = rest.substr(0, hash);
  }
  if (const std::size_t question = rest.find('?'); question != std::string_view::npos) {
    if (!all_uri_chars(rest.substr(question + 1), ":@/?"))
      return std::nullopt;
    rest = rest.substr(0, question);
  }

  std::string_view path = rest;
  if (rest.starts_with("//")) {
    // The search starts after the leading "//". In "//h:80/p" the slash is at 6, so the authority
    // is the 4 characters "h:80".
    const std::size_t slash = rest.find('/', 2);
    std::string_view authority =
        rest.substr(2, slash == std::string_view::npos ? slash : slash - 2);
    path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    parts.has_authority = true;

    // User information is checked and then dropped. The split is at the first '@'; a second one
    // stays in the host or port text and fails the checks there.
    if (const std::size_t at = authority.find('@'); at != std::string_view::npos) {
      if (!all_uri_chars(authority.substr(0, at), ":"))
        return std::nullopt;
      authority = authority.substr(at + 1);
    }
    std::string_view after_host;
    // Brackets are handled first because the colons of an IPv6 address are not port separators:
    // "[::1]:8443" gives the host "[::1]" and leaves ":8443".
    if (authority.starts_with("[")) {
      const std::size_t close = authority.find(']');
      if (close == std::string_view::npos || !valid_ip_literal(authority.substr(1, close - 1)))
        return std::nullopt;
      parts.host = authority.substr(0, close + 1);
      after_host = authority.substr(close + 1);
    } else {
      // An IPv6 address without brackets fails here: "::1" splits into an empty host and the port
      // text ":1", which is not all digits.
      const std::size_t port_colon = authority.find(':');
      parts.host = authority.substr(0, port_colon);
      after_host =
          port_colon == std::string_view::npos ? std::string_view() : authority.substr(port_colon);
      if (!all_uri_chars(parts.host, ""))
        return std::nullopt;
    }
    if (!after_host.empty()) {
      if (after_host[0] != ':')
        return std::nullopt;
      parts.port = after_host.substr(1);
      // Only digits are checked here; the length and range are left to valid_port.
      for (char c : *parts.port) {
        if (!is_digit(c))
          return std::nullopt;
      }
    }
  }
  if (!all_uri_chars(path, ":@/"))
    return std::nullopt;
  return parts;
}

std::string strip_brackets(std::string_view host) {
  while (!host.empty() && host.front() == '[')
    host.remove_prefix(1);
  while (!host.empty() && host.back() == ']')
    host.remove_suffix(1);
  return std::string(host);
}

bool valid_port(std::string_view port) {
  // Five digits at most keep the value at or below 99999, so the sum cannot overflow. Leading
  // zeros count: "00080" passes, "000080" does not.
  if (port.empty() || port.size() > 5)
    return false;
  unsigned value = 0;
  for (char c : port) {
    if (!is_digit(c))
      return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value >= 1 && value <= 65535;
}

}  // namespace

tarn::Result<Endpoint> parse_endpoint(std::string_view text) {
  const std::optional<UriParts> uri = parse_uri(text);
  if (!uri) {
    // Text without a valid scheme, such as a bare host name, gets the message that https is
    // required. Text that has a scheme but is malformed further on gets the URI message.
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos || !valid_scheme(text.substr(0, colon)))
      return tarn::fail(std::string(kHttpsRequired));
    return tarn::fail("Drevon endpoint is not a valid URI");
  }
  const bool https = uri->scheme == "https";
  std::string host;
  if (uri->has_authority)
    host = strip_brackets(uri->host);
  // Plain http passes only if tarn::is_numeric_loopback accepts the host, which is why the
  // brackets are stripped first.
  if (!https && !(uri->scheme == "http" && tarn::is_numeric_loopback(host)))
    return tarn::fail(std::string(kHttpsRequired));
  if (host.empty())
    return tarn::fail("Drevon endpoint has no host");

  std::string port = https ? "443" : "80";
  if (uri->port && !uri->port->empty()) {
    if (!valid_port(*uri->port))
      return tarn::fail("Drevon endpoint port is not valid");
    port = *uri->port;
  }
  Endpoint endpoint;
  endpoint.tls = https;
  // The target keeps the brackets so that the port stays separable, as in "[::1]:443", while host
  // holds the bare "::1". Path, query and fragment are not carried over.
  endpoint.target = std::string(uri->host) + ":" + port;
  endpoint.host = std::move(host);
  return endpoint;
}

}  // namespace drevon
