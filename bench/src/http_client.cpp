/*
 * Sends POSTs over one kept-open TCP connection and parses the answers out of whatever bytes have
 * arrived. A post opens the socket if none is open, sends head and body together, then alternates
 * between parsing the buffer and receiving more until the parser reports a complete or malformed
 * answer. The parser holds no state between calls: it starts from the front of the buffer each
 * time and reports how many bytes an answer took, so that exactly those are removed. Closing
 * resets descriptor and buffer together, which lets the next post start afresh.
 */
#include "tarn/bench/http_client.hpp"

#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <utility>

#include "tarn/bench/args.hpp"

namespace tarn::bench {

namespace {

using State = ParsedResponse::State;

// Incomplete is the default state, so nothing half-read reaches the caller.
ParsedResponse incomplete() {
  return {};
}

ParsedResponse malformed() {
  ParsedResponse response;
  response.state = State::Malformed;
  return response;
}

// Folds ASCII letters only, whatever the locale, which is enough to compare header names and
// tokens without regard to case.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_blank(text.front()))
    text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back()))
    text.remove_suffix(1);
  return text;
}

// The next line of `text` from `at` (without its CRLF); `at` moves past the CRLF. Nothing when
// no CRLF follows.
std::optional<std::string_view> next_line(std::string_view text, std::size_t& at) {
  const std::size_t end = text.find("\r\n", at);
  if (end == std::string_view::npos)
    return std::nullopt;
  std::string_view line = text.substr(at, end - at);
  at = end + 2;
  return line;
}

// "HTTP/1.x NNN[ reason]": the status and whether the version is 1.0.
std::optional<std::pair<int, bool>> status_line(std::string_view line) {
  // The fixed columns of "HTTP/1.1 200 OK": version digit at 7, blank at 8, code at 9 to 11, and a
  // blank at 12 if the line goes on. The length is tested first so that the indexing stays inside
  // the line.
  if (line.size() < 12 || line.substr(0, 7) != "HTTP/1." || (line[7] != '0' && line[7] != '1') ||
      line[8] != ' ' || (line.size() > 12 && line[12] != ' '))
    return std::nullopt;
  const auto code = parse_number(line.substr(9, 3), 3);
  if (!code || *code < 100)
    return std::nullopt;
  return std::pair{static_cast<int>(*code), line[7] == '0'};
}

// The hexadecimal size at the front of a chunk-size line (extensions after ';' are ignored).
std::optional<uint64_t> chunk_size(std::string_view line, std::size_t max) {
  uint64_t size = 0;
  std::size_t digits = 0;
  for (; digits < line.size(); ++digits) {
    const char c = line[digits];
    int value = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : -1;
    if (value < 0)
      break;
    // Tested against `max` after every digit, so a long run of digits stops as soon as it passes
    // what the body may still take. "1a;x" gives 1 * 16 + 10 = 26, and the rest begins with ';'.
    size = size * 16 + static_cast<uint64_t>(value);
    if (size > max)
      return std::nullopt;
  }
  if (digits == 0)
    return std::nullopt;
  const std::string_view rest = trim(line.substr(digits));
  if (!rest.empty() && rest.front() != ';')
    return std::nullopt;
  return size;
}

// The chunked body from `at`; `response` takes the body and the bytes consumed.
ParsedResponse read_chunked(std::string_view bytes, std::size_t at, const ResponseLimits& limits,
                            ParsedResponse response) {
  constexpr std::size_t kMaxChunkLine = 1024;
  for (;;) {
    const std::size_t line_start = at;
    const auto line = next_line(bytes, at);
    // Without this bound a size line that never ends would keep the caller receiving.
    if (!line)
      return bytes.size() - line_start > kMaxChunkLine ? malformed() : incomplete();
    if (line->size() > kMaxChunkLine)
      return malformed();
    // The allowance shrinks with each chunk, so the limit holds for the decoded body as a whole.
    const auto size = chunk_size(*line, limits.max_body_bytes - response.body.size());
    if (!size)
      return malformed();
    if (*size == 0)
      break;
    // The data and the CRLF after it must both be here before any of it is taken: a chunk of 26
    // bytes needs 28.
    if (bytes.size() - at < *size + 2)
      return incomplete();
    if (bytes.substr(at + *size, 2) != "\r\n")
      return malformed();
    response.body.append(bytes.substr(at, *size));
    at += *size + 2;
  }
  // Trailer lines up to an empty one; they count against the head's bound.
  const std::size_t trailers_start = at;
  for (;;) {
    const auto line = next_line(bytes, at);
    if (!line)
      return bytes.size() - trailers_start > limits.max_head_bytes ? malformed() : incomplete();
    if (at - trailers_start > limits.max_head_bytes)
      return malformed();
    if (line->empty())
      break;
    // Trailer fields are checked for a colon and then dropped; none reaches the response.
    if (line->find(':') == std::string_view::npos)
      return malformed();
  }
  response.state = State::Complete;
  response.consumed = at;
  return response;
}

}  // namespace

ParsedResponse parse_response(std::string_view bytes, const ResponseLimits& limits) {
  const std::size_t head_end = bytes.find("\r\n\r\n");
  if (head_end == std::string_view::npos)
    return bytes.size() > limits.max_head_bytes ? malformed() : incomplete();
  if (head_end + 4 > limits.max_head_bytes)
    return malformed();
  const std::string_view head = bytes.substr(0, head_end + 2);  // every line with its CRLF

  std::size_t at = 0;
  // The head ends in a CRLF, so next_line finds one here and in the loop below, and its result can
  // be dereferenced untested.
  const auto status = status_line(*next_line(head, at));
  if (!status || status->first < 200)
    return malformed();  // an interim answer is never asked for
  ParsedResponse response;
  response.status = status->first;
  const bool http_1_0 = status->second;

  std::optional<uint64_t> content_length;
  bool chunked = false;
  bool transfer_encoding = false;
  bool keep_alive = false;
  while (at < head.size()) {
    const std::string_view line = *next_line(head, at);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0 || is_blank(line.front()))
      return malformed();  // no field, or an obsolete folded line
    const std::string name = lower(line.substr(0, colon));
    if (name.find_first_of(" \t") != std::string::npos)
      return malformed();
    const std::string_view value = trim(line.substr(colon + 1));
    if (name == "content-length") {
      // Any 19 digits fit in 64 bits. A repeated header passes only with the same value.
      const auto length = parse_number(value, 19);
      if (!length || (content_length && *content_length != *length))
        return malformed();
      content_length = length;
    } else if (name == "transfer-encoding") {
      if (transfer_encoding || lower(value) != "chunked")
        return malformed();
      transfer_encoding = chunked = true;
    } else if (name == "connection") {
      std::string_view tokens = value;
      while (!tokens.empty()) {
        const std::size_t comma = tokens.find(',');
        const std::string token = lower(trim(tokens.substr(0, comma)));
        // Both flags gather over all tokens and all Connection lines; a close, once seen, holds
        // even if keep-alive follows.
        response.closes = response.closes || token == "close";
        keep_alive = keep_alive || token == "keep-alive";
        tokens = comma == std::string_view::npos ? std::string_view{} : tokens.substr(comma + 1);
      }
    }
  }
  // HTTP/1.0 closes by default and 1.1 stays open, so only the older version needs keep-alive
  // spelled out.
  if (http_1_0 && !keep_alive)
    response.closes = true;

  const std::size_t body_start = head_end + 4;
  // These answers end with their head, so this comes before the length checks: a 304 with
  // "Content-Length: 500" would otherwise wait for 500 bytes that never come.
  if (response.status == 204 || response.status == 304) {
    response.state = State::Complete;
    response.consumed = body_start;
    return response;
  }
  if (chunked && content_length)
    return malformed();
  if (chunked)
    return read_chunked(bytes, body_start, limits, std::move(response));
  // The stated length is held against the limit before any waiting, so an oversized body is
  // refused from its head alone.
  if (!content_length || *content_length > limits.max_body_bytes)
    return malformed();  // a body delimited by the end of the connection is not read
  if (bytes.size() - body_start < *content_length)
    return incomplete();
  response.body.assign(bytes.substr(body_start, *content_length));
  response.state = State::Complete;
  response.consumed = body_start + *content_length;
  return response;
}

HttpConnection::HttpConnection(const sockaddr_in& address, std::string host, ResponseLimits limits)
    : address_(address), host_(std::move(host)), limits_(limits) {}

HttpConnection::~HttpConnection() {
  close();
}

// The texts go into the head as given, so `content` must end in CRLF or Content-Length would join
// its last line. Nothing is sent twice: status 0 leaves open whether the server acted on the
// request.
HttpAnswer HttpConnection::post(std::string_view path, std::string_view body,
                                std::string_view content) {
  if (fd_ < 0 && !open())
    return {};
  head_.assign("POST ");
  head_.append(path);
  head_.append(" HTTP/1.1\r\nHost: ");
  head_.append(host_);
  head_.append("\r\n");
  head_.append(content);
  head_.append("Content-Length: ");
  head_.append(std::to_string(body.size()));
  head_.append("\r\n\r\n");
  if (!send_all(head_, body)) {
    close();
    return {};
  }
  return read_answer();
}

bool HttpConnection::open() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0)
    return false;
  const int one = 1;
  const timeval limit{130, 0};  // beyond the collector's 120-second request deadline
  // Set before connect, because on Linux the send timeout bounds connecting too. Without
  // TCP_NODELAY the last small segment of a request could wait for earlier ones to be
  // acknowledged.
  if (::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0 ||
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0 ||
      ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0 ||
      ::connect(fd_, reinterpret_cast<const sockaddr*>(&address_), sizeof address_) != 0) {
    close();
    return false;
  }
  return true;
}

// May be called with nothing open. Dropping the buffer keeps bytes of the old connection from
// being read as the start of an answer on the next.
void HttpConnection::close() {
  if (fd_ >= 0)
    ::close(fd_);
  fd_ = -1;
  buffer_.clear();
}

// Head and body in as few calls as the socket takes them; MSG_NOSIGNAL: a peer that closed gives
// EPIPE, not SIGPIPE.
bool HttpConnection::send_all(std::string_view head, std::string_view body) {
  iovec parts[2] = {{const_cast<char*>(head.data()), head.size()},
                    {const_cast<char*>(body.data()), body.size()}};
  int part = 0;
  while (part < 2) {
    // Steps over an empty body, so that the loop ends instead of calling sendmsg with nothing left
    // to send.
    if (parts[part].iov_len == 0) {
      ++part;
      continue;
    }
    msghdr message{};
    message.msg_iov = parts + part;
    message.msg_iovlen = static_cast<std::size_t>(2 - part);
    const ssize_t sent = ::sendmsg(fd_, &message, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR)
      continue;
    if (sent <= 0)
      return false;
    auto used = static_cast<std::size_t>(sent);
    // Skips the parts sent whole, then moves into the one sent in part. With a head of 100 bytes,
    // a body of 1000 and 300 sent, the head takes 100 and the body goes on at offset 200 with 800
    // left.
    while (part < 2 && used >= parts[part].iov_len) {
      used -= parts[part].iov_len;
      ++part;
    }
    if (part < 2) {
      parts[part].iov_base = static_cast<char*>(parts[part].iov_base) + used;
      parts[part].iov_len -= used;
    }
  }
  return true;
}

HttpAnswer HttpConnection::read_answer() {
  for (;;) {
    // Parsing comes before receiving, so bytes left behind the previous answer are used first; an
    // empty buffer is simply Incomplete.
    ParsedResponse response = parse_response(buffer_, limits_);
    if (response.state == State::Complete) {
      buffer_.erase(0, response.consumed);
      if (response.closes)
        close();
      return {response.status, std::move(response.body)};
    }
    if (response.state == State::Malformed)
      break;
    char chunk[16384];
    const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
    if (got < 0 && errno == EINTR)
      continue;
    if (got <= 0)
      break;  // closed, failed or timed out before the answer was whole
    buffer_.append(chunk, static_cast<std::size_t>(got));
  }
  close();
  return {};
}

}  // namespace tarn::bench
