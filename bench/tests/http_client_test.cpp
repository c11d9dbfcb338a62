// The bench tools' HTTP/1.1 client: the response reader on whole, split, chunked and malformed
// answers, and the connection against a scripted loopback server (keep-alive, a body cut short,
// a server that closes).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tarn/bench/http_client.hpp"

namespace tarn::bench {
namespace {

using State = ParsedResponse::State;

struct Whole {
  const char* name;
  std::string bytes;
  int status;
  std::string body;
  // Expected verdict on whether the connection ends after this response: a close token in the
  // Connection header says so, and HTTP/1.0 implies it unless keep-alive is given.
  bool closes;
};

const std::vector<Whole>& whole_responses() {
  // Built once and shared by three tests, so a case added here must also hold for every prefix and
  // with another response behind it. Chunk sizes are hexadecimal and the data is counted, not
  // searched for a line end: A takes ten bytes and 1 takes one, giving the eleven of
  // "0123456789!", and a chunk of size 4 may consist of two CRLF pairs.
  static const std::vector<Whole> cases = {
      {"length",
       "HTTP/1.1 200 OK\r\nContent-Type: application/x-protobuf\r\nContent-Length: 2\r\n\r\n{}",
       200, "{}", false},
      {"no reason phrase, header name in any case",
       "HTTP/1.1 200\r\ncontent-LENGTH:  3 \r\n\r\nabc", 200, "abc", false},
      {"empty body", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 200, "", false},
      {"the same length twice",
       "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\nx", 200, "x", false},
      {"retry with close",
       "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 1\r\nContent-Length: 5\r\n"
       "Connection: close\r\n\r\nretry",
       503, "retry", true},
      {"close in a token list",
       "HTTP/1.1 429 Too Many\r\nConnection: keep-alive, Close\r\n"
       "Content-Length: 0\r\n\r\n",
       429, "", true},
      {"HTTP/1.0 closes", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", 200, "ok", true},
      {"HTTP/1.0 keep-alive",
       "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\nok", 200, "ok",
       false},
      {"204 without a length", "HTTP/1.1 204 No Content\r\n\r\n", 204, "", false},
      {"chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nWiki\r\n5\r\npedia\r\n0\r\n\r\n",
       200, "Wikipedia", false},
      {"chunked: extensions, upper-case size, trailer",
       "HTTP/1.1 400 Bad Request\r\ntransfer-encoding: Chunked\r\n\r\n"
       "A;name=value\r\n0123456789\r\n1 \r\n!\r\n0\r\nX-Checksum: 1\r\n\r\n",
       400, "0123456789!", false},
      {"chunked: a chunk holding CRLF",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
       "4\r\n\r\n\r\n\r\n0\r\n\r\n",
       200, "\r\n\r\n", false},
  };
  return cases;
}

TEST(ParseResponse, ReadsWholeResponses) {
  for (const Whole& c : whole_responses()) {
    SCOPED_TRACE(c.name);
    const ParsedResponse parsed = parse_response(c.bytes);
    // A failed ASSERT leaves the whole test, not just this case, since the fields below mean
    // little without a complete response.
    ASSERT_EQ(parsed.state, State::Complete);
    EXPECT_EQ(parsed.status, c.status);
    EXPECT_EQ(parsed.body, c.body);
    EXPECT_EQ(parsed.closes, c.closes);
    EXPECT_EQ(parsed.consumed, c.bytes.size());
  }
}

// A response arrives in pieces: every cut before its last byte leaves it incomplete.
TEST(ParseResponse, EveryProperPrefixIsIncomplete) {
  for (const Whole& c : whole_responses()) {
    SCOPED_TRACE(c.name);
    // The cut at 0 covers empty input. A prefix may end inside a header name, a chunk size or a
    // CRLF, and none of these may be taken for malformed merely because the rest has not arrived.
    for (std::size_t cut = 0; cut < c.bytes.size(); ++cut) {
      SCOPED_TRACE(cut);
      EXPECT_EQ(parse_response(std::string_view(c.bytes).substr(0, cut)).state, State::Incomplete);
    }
  }
}

// On a keep-alive connection the next answer may follow in the same read: a response takes its
// own bytes only.
TEST(ParseResponse, LeavesTheNextResponseInPlace) {
  const std::string next = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}";
  for (const Whole& c : whole_responses()) {
    SCOPED_TRACE(c.name);
    const ParsedResponse parsed = parse_response(c.bytes + next);
    ASSERT_EQ(parsed.state, State::Complete);
    EXPECT_EQ(parsed.body, c.body);
    EXPECT_EQ(parsed.consumed, c.bytes.size());
  }
}

// The body bound is 1048576 bytes, hexadecimal 100000, and the cases sit one byte above it:
// 1048577 as a length, 100001 as a chunk size, and 80000 plus 80001 as two chunks. These are
// refused from the size alone, before the excess data arrives. The chunk size beyond 64 bits is
// 16^18, or 2^72, whose low 64 bits are zero, so a wrapping reader would take it for the last
// chunk. The oversized head has no blank line and must still be refused, or a client would go on
// reading it.
TEST(ParseResponse, RefusesMalformedResponses) {
  // This head is complete and valid, so the cases that append to it can fail only in the chunks.
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"two different lengths",
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n{}"},
      {"length and chunked",
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n"},
      {"another coding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n"},
      {"chunked twice",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n"
       "Transfer-Encoding: chunked\r\n\r\n"},
      {"no length", "HTTP/1.1 200 OK\r\n\r\nabc"},
      {"negative length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n"},
      {"length with text", "HTTP/1.1 200 OK\r\nContent-Length: 2x\r\n\r\n"},
      {"empty length", "HTTP/1.1 200 OK\r\nContent-Length:\r\n\r\n"},
      {"length beyond the body bound", "HTTP/1.1 200 OK\r\nContent-Length: 1048577\r\n\r\n"},
      {"length beyond 64 bits", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n"},
      {"interim answer", "HTTP/1.1 100 Continue\r\n\r\n"},
      {"other protocol", "HTTP/2 200\r\nContent-Length: 0\r\n\r\n"},
      {"lower-case protocol", "http/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"},
      {"two-digit status", "HTTP/1.1 20 OK\r\nContent-Length: 0\r\n\r\n"},
      {"four-digit status", "HTTP/1.1 2000 OK\r\nContent-Length: 0\r\n\r\n"},
      {"line without a colon", "HTTP/1.1 200 OK\r\nContent-Length 0\r\n\r\n"},
      {"folded line", "HTTP/1.1 200 OK\r\nX-A: 1\r\n folded\r\nContent-Length: 0\r\n\r\n"},
      {"blank before the colon", "HTTP/1.1 200 OK\r\nContent-Length : 0\r\n\r\n"},
      {"chunk size not hexadecimal", chunked + "zz\r\n"},
      {"chunk size missing", chunked + "\r\n"},
      {"chunk longer than its size", chunked + "3\r\nabcd\r\n0\r\n\r\n"},
      {"chunk size beyond the body bound", chunked + "100001\r\n"},
      {"chunk size beyond 64 bits", chunked + "1000000000000000000\r\n"},
      {"chunks beyond the body bound together",
       chunked + "80000\r\n" + std::string(0x80000, 'a') + "\r\n80001\r\n"},
      {"head beyond its bound", "HTTP/1.1 200 OK\r\nX-Long: " + std::string(70000, 'a')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_response(c.bytes).state, State::Malformed);
  }
}

// ---------------------------------------------------------------------------------------------
// The connection against a loopback server that answers with scripted bytes.

// One request as the server read it.
struct Received {
  std::string head;
  std::string body;
};

class ScriptedServer {
 public:
  // Each connection the server accepts is answered from `script`: one entry per connection, one
  // reply per request on it; after its last reply the server closes that connection.
  explicit ScriptedServer(std::vector<std::vector<std::string>> script)
      : script_(std::move(script)) {
    // The port in address stays zero, so the kernel picks a free one and getsockname reads it
    // back. If any step fails, address_ stays empty and no thread starts, which is why the tests
    // assert address() before connecting.
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(listener_, 4) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
      return;
    address_ = address;
    // Started last, when the socket is already listening: a client may connect before the thread
    // reaches accept4 and simply waits in the backlog. All members exist by now, including
    // received_, which is declared after thread_.
    thread_ = std::thread([this] { serve(); });
  }
  // The join comes before the close because the thread still accepts on listener_, and destroying
  // a joinable std::thread would terminate the process. The join returns only once each scripted
  // connection has been made, so a script must not list more connections than its client opens.
  ~ScriptedServer() {
    if (thread_.joinable())
      thread_.join();
    if (listener_ >= 0)
      ::close(listener_);
  }

  const std::optional<sockaddr_in>& address() const { return address_; }
  // Read once the client is done (the server thread has ended after its last connection).
  const std::vector<Received>& finish() {
    if (thread_.joinable())
      thread_.join();
    return received_;
  }

 private:
  // Connections are served strictly one after another, so a client's second connection is answered
  // only after the first one has ended.
  void serve() {
    for (const auto& replies : script_) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0)
        return;
      // A client that sends nothing for ten seconds makes recv fail, which ends this connection
      // instead of blocking the join.
      const timeval limit{10, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      // Lives as long as the connection, so bytes read beyond one request are kept for the next.
      std::string buffer;
      for (const std::string& reply : replies) {
        auto request = read_request(fd, buffer);
        // The client has closed or stalled, so the remaining replies of this connection are
        // dropped and the next script entry is served.
        if (!request)
          break;
        received_.push_back(std::move(*request));
        for (std::string_view left = reply; !left.empty();) {
          // send may take only part of the reply, hence the loop. MSG_NOSIGNAL turns a write to a
          // closed connection into an error instead of a SIGPIPE that would kill the test process.
          const ssize_t sent = ::send(fd, left.data(), left.size(), MSG_NOSIGNAL);
          if (sent <= 0)
            break;
          left.remove_prefix(static_cast<std::size_t>(sent));
        }
      }
      ::close(fd);
    }
  }

  // Takes exactly one request off the front of buffer, receiving more only when it is needed.
  // Nothing is returned if the connection ends, fails or times out before the request is whole.
  static std::optional<Received> read_request(int fd, std::string& buffer) {
    auto fill = [&] {
      char chunk[65536];
      const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
      if (got <= 0)
        return false;
      buffer.append(chunk, static_cast<std::size_t>(got));
      return true;
    };
    std::size_t end;
    // The whole buffer is searched after each read, because the blank line may be split between
    // two of them.
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos)
      if (!fill())
        return std::nullopt;
    Received request;
    request.head = buffer.substr(0, end + 4);
    const std::size_t at = request.head.find("Content-Length: ");
    // The offset 16 is the length of "Content-Length: ", and stoul stops at the CR that follows
    // the digits. The search is case-sensitive, and a request without the header counts as having
    // no body.
    const std::size_t length =
        at == std::string::npos ? 0 : std::stoul(request.head.substr(at + 16));
    while (buffer.size() < end + 4 + length)
      if (!fill())
        return std::nullopt;
    request.body = buffer.substr(end + 4, length);
    buffer.erase(0, end + 4 + length);
    return request;
  }

  std::vector<std::vector<std::string>> script_;
  int listener_ = -1;
  std::optional<sockaddr_in> address_;
  std::thread thread_;
  std::vector<Received> received_;  // written by the server thread, read after it ended
};

const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}";

TEST(HttpConnection, SendsRequestsOverOneKeepAliveConnection) {
  // A body far larger than a socket buffer, so that it goes out in several sends.
  std::string large(3 << 20, '\0');
  for (std::size_t i = 0; i < large.size(); ++i)
    large[i] = static_cast<char>(i * 7 + i / 251);
  // Both replies belong to a single script entry, hence to one accepted connection: the second
  // answer can arrive only if the client reuses it, even though its status is 503.
  ScriptedServer server({{kOk, "HTTP/1.1 503 Unavailable\r\nContent-Length: 4\r\n\r\nbusy"}});
  ASSERT_TRUE(server.address());
  {
    HttpConnection connection(*server.address(), "127.0.0.1:4318");
    const HttpAnswer first = connection.post("/v1/metrics", large);
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.body, "{}");
    const HttpAnswer second = connection.post("/v1/logs", "abc");
    EXPECT_EQ(second.status, 503);
    EXPECT_EQ(second.body, "busy");
  }
  // Joining the server thread first is what makes reading its records free of a data race.
  const std::vector<Received>& received = server.finish();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].head,
            "POST /v1/metrics HTTP/1.1\r\nHost: 127.0.0.1:4318\r\n"
            "Content-Type: application/x-protobuf\r\nContent-Length: 3145728\r\n\r\n");
  // Compared as a bool so that a failure does not print two bodies of 3 MB.
  EXPECT_TRUE(received[0].body == large) << "the body arrived changed";
  EXPECT_TRUE(received[1].head.starts_with("POST /v1/logs HTTP/1.1\r\n"));
  EXPECT_EQ(received[1].body, "abc");
}

TEST(HttpConnection, ABodyCutShortIsNoAnswerAndTheNextPostConnectsAgain) {
  // The first reply promises ten bytes and brings five before the server closes, so the client
  // meets the end of the stream in mid-body.
  ScriptedServer server({{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort"}, {kOk}});
  ASSERT_TRUE(server.address());
  HttpConnection connection(*server.address(), "127.0.0.1:1");
  EXPECT_EQ(connection.post("/v1/traces", "x").status, 0);
  const HttpAnswer again = connection.post("/v1/traces", "x");
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, "{}");
  // Two requests for two posts show that the failed one was not silently sent again; a retry would
  // have used up the second connection and returned 200 from the first post.
  EXPECT_EQ(server.finish().size(), 2u);
}

TEST(HttpConnection, AnAnswerThatClosesIsFollowedByANewConnection) {
  ScriptedServer server(
      {{"HTTP/1.1 429 Too Many Requests\r\nConnection: close\r\nContent-Length: 0\r\n\r\n",
        kOk},  // a second request on this connection would be answered 200, wrongly
       {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nnew"}});
  ASSERT_TRUE(server.address());
  HttpConnection connection(*server.address(), "127.0.0.1:1");
  EXPECT_EQ(connection.post("/v1/metrics", "x").status, 429);
  // The body tells the connections apart: "new" comes only from the second script entry, while
  // reusing the first would bring "{}" with the same status 200.
  const HttpAnswer again = connection.post("/v1/metrics", "x");
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, "new");
}

TEST(HttpConnection, AMalformedAnswerIsNoAnswer) {
  // The server closes after this reply, yet the client must not take that close as the end of a
  // body without a length.
  ScriptedServer server({{"HTTP/1.1 200 OK\r\n\r\nno length"}});
  ASSERT_TRUE(server.address());
  HttpConnection connection(*server.address(), "127.0.0.1:1");
  EXPECT_EQ(connection.post("/v1/metrics", "x").status, 0);
}

TEST(HttpConnection, NoServerIsNoAnswer) {
  sockaddr_in address{};
  {
    ScriptedServer closed({});  // bound and closed again: nothing listens on its port
    ASSERT_TRUE(closed.address());
    // Copied out because the server and its address_ are gone after this block.
    address = *closed.address();
  }
  HttpConnection connection(address, "127.0.0.1:1");
  EXPECT_EQ(connection.post("/v1/metrics", "x").status, 0);
}

}  // namespace
}  // namespace tarn::bench
