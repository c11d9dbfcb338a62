#include <gtest/gtest.h>

#include "drevon/client.hpp"

namespace drevon {
namespace {

struct Accepted {
  const char* endpoint;
  bool tls;
  const char* host;
  const char* target;
};

TEST(EndpointRule, AcceptsHttpsWithAnyHostAndHttpWithNumericLoopback) {
  const Accepted cases[] = {
      {"https://store.example.com", true, "store.example.com", "store.example.com:443"},
      {"https://store.example.com:8443/", true, "store.example.com", "store.example.com:8443"},
      {"https://localhost:9000", true, "localhost", "localhost:9000"},
      {"https://10.0.0.1:9000", true, "10.0.0.1", "10.0.0.1:9000"},
      {"https://user:pw@store.example.com:9000/path", true, "store.example.com",
       "store.example.com:9000"},
      {"https://[::1]:9000", true, "::1", "[::1]:9000"},
      {"http://127.0.0.1:50051", false, "127.0.0.1", "127.0.0.1:50051"},
      {"http://127.9.9.9:1", false, "127.9.9.9", "127.9.9.9:1"},
      {"http://[::1]:50051", false, "::1", "[::1]:50051"},
      {"http://127.0.0.1", false, "127.0.0.1", "127.0.0.1:80"},
      {"http://someone@127.0.0.1:7/", false, "127.0.0.1", "127.0.0.1:7"},
  };
  for (const Accepted& c : cases) {
    SCOPED_TRACE(c.endpoint);
    auto endpoint = parse_endpoint(c.endpoint);
    ASSERT_TRUE(endpoint.has_value()) << endpoint.error().text();
    EXPECT_EQ(endpoint->tls, c.tls);
    EXPECT_EQ(endpoint->host, c.host);
    EXPECT_EQ(endpoint->target, c.target);
  }
}

TEST(EndpointRule, RefusesEverythingElseWithTheHttpsMessage) {
  const char* cases[] = {
      "http://localhost:50051",        // a host name is never loopback here
      "http://10.0.0.1:50051",         // not loopback
      "http://[::ffff:127.0.0.1]:80",  // IPv4-mapped IPv6
      "http://[::2]:80",
      "http://128.0.0.1:80",
      "http://0x7f.0.0.1:80",       // not a plain dotted-decimal address
      "http://127.0.0.1'",          // a host name that only begins like a loopback address
      "HTTPS://store.example.com",  // the scheme is compared exactly
      "HTTP://127.0.0.1:80",
      "grpc://127.0.0.1:50051",
      "ftp://store.example.com",
      "127.0.0.1:50051",  // no scheme
      "localhost:50051",  // reads as the scheme "localhost"
      "//127.0.0.1:50051",
      "store.example.com",
      "",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    auto endpoint = parse_endpoint(text);
    ASSERT_FALSE(endpoint.has_value());
    EXPECT_EQ(endpoint.error().text(), kHttpsRequired);
    EXPECT_EQ(endpoint.error().find_store_status(), nullptr);
  }
}

TEST(EndpointRule, RefusesTextsThatAreNotUris) {
  // After the authority only a path beginning with "/", a query or a fragment may follow.
  for (const char* text : {"https://store example.com", "http://[::1:80", "https://a\nb",
                           "http://127.0.0.1:80x", "http://[::1]x", "http://[::1]:1:2",
                           "https://[not-an-address]", "https://store%zz", "https://u@v@store"}) {
    SCOPED_TRACE(text);
    auto endpoint = parse_endpoint(text);
    ASSERT_FALSE(endpoint.has_value());
    EXPECT_EQ(endpoint.error().text(), "Drevon endpoint is not a valid URI");
  }
}

TEST(EndpointRule, RefusesHttpsWithoutUsableHostOrPort) {
  EXPECT_EQ(parse_endpoint("https:store").error().text(), "Drevon endpoint has no host");
  EXPECT_EQ(parse_endpoint("https://store:99999").error().text(),
            "Drevon endpoint port is not valid");
  EXPECT_EQ(parse_endpoint("https://store:0").error().text(), "Drevon endpoint port is not valid");
}

}  // namespace
}  // namespace drevon
