// A blocking HTTP/1.1 client for the bench tools: POSTs over one keep-alive connection to a
// loopback server, reading each answer's status and body.
//
// Every wait and buffer is bounded: a send or receive that stalls for 130 seconds (beyond the
// collector's 120-second request deadline) fails, an answer's head may take 64 KiB, its body
// `max_body_bytes`. A failure of any kind (connect, send, receive, an answer that is not
// well-formed HTTP/1.1) closes the connection and is answered with status 0; the next post
// opens a new one. Used by one thread at a time.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarn::bench {

struct HttpAnswer {
  int status = 0;  // 0: no well-formed answer was read (the connection is then closed)
  std::string body;
};

struct ResponseLimits {
  std::size_t max_head_bytes = 65536;
  std::size_t max_body_bytes = 1 << 20;
};

// One response read from the front of `bytes`, the bytes received on a connection so far.
struct ParsedResponse {
  enum class State { Incomplete, Complete, Malformed };
  State state = State::Incomplete;
  int status = 0;
  std::string body;          // a chunked body decoded
  bool closes = false;       // the server closes the connection after it
  std::size_t consumed = 0;  // bytes of `bytes` the response took (when Complete)
};

// Reads one response: a status line "HTTP/1.x NNN", header lines, and a body delimited by
// Content-Length or by chunked transfer coding (none for 204 and 304). Incomplete while more
// bytes may complete it; Malformed for anything else: no length of the body, a Content-Length
// given twice with different values or together with Transfer-Encoding, a coding other than
// chunked, an interim (1xx) answer, or a head or body beyond the limits.
ParsedResponse parse_response(std::string_view bytes, const ResponseLimits& limits = {});

class HttpConnection {
 public:
  // `host` is sent as the Host header (the address as given on the command line).
  HttpConnection(const sockaddr_in& address, std::string host, ResponseLimits limits = {});
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  // The content header lines of a plain protobuf export.
  static constexpr std::string_view kProtobufContent = "Content-Type: application/x-protobuf\r\n";

  // POSTs `body` to `path` with the header lines `content` (each ending in CRLF; by default the
  // content type application/x-protobuf) and reads the answer.
  HttpAnswer post(std::string_view path, std::string_view body,
                  std::string_view content = kProtobufContent);

 private:
  bool open();
  void close();
  bool send_all(std::string_view head, std::string_view body);
  HttpAnswer read_answer();

  sockaddr_in address_;
  std::string host_;
  ResponseLimits limits_;
  int fd_ = -1;
  std::string head_;    // the request head, rebuilt for each post
  std::string buffer_;  // bytes received and not yet taken by an answer
};

}  // namespace tarn::bench
