// Raw clients for tests of the collector's listeners: a blocking HTTP/1.1 client, HTTP/2 frames
// written by hand, and an HTTP/2 client that reads the frames the server sends, for what curl
// and gRPC's own client cannot show (a stream without its message, a second message, a frame cut
// short). Every wait gives up after ten seconds.
#pragma once

#include <nghttp2/nghttp2.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

namespace tarn::http::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;
using namespace std::chrono_literals;

struct Reply {
  unsigned status = 0;  // 0: no answer could be read
  std::string body;
  beast::http::fields headers;
  bool keep_alive = false;
};

// A blocking HTTP/1.1 client; every operation gives up after ten seconds.
class Client {
 public:
  explicit Client(uint16_t port) : socket_(io_) {
    boost::system::error_code ec;
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    connected_ = !ec;
  }

  bool connected() const { return connected_; }

  void send(std::string_view bytes) {
    boost::system::error_code ec;
    asio::write(socket_, asio::buffer(bytes), ec);
  }

  Reply read_reply(bool head_request = false) {
    beast::http::response_parser<beast::http::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    if (head_request)
      parser.skip(true);
    boost::system::error_code result = asio::error::timed_out;
    beast::http::async_read(socket_, buffer_, parser,
                            [&](boost::system::error_code ec, size_t) { result = ec; });
    run();
    Reply reply;
    if (result)
      return reply;
    reply.status = parser.get().result_int();
    reply.body = parser.get().body();
    reply.headers = parser.get().base();
    reply.keep_alive = parser.get().keep_alive();
    return reply;
  }

  // Reads until the server closes the connection; false when it stays open for ten seconds.
  bool wait_closed() {
    bool closed = false;
    std::function<void()> read_more = [&] {
      socket_.async_read_some(buffer_.prepare(4096), [&](boost::system::error_code ec, size_t n) {
        buffer_.commit(n);
        if (ec)
          closed = true;
        else
          read_more();
      });
    };
    read_more();
    run();
    return closed;
  }

  // Waits for the first bytes from the server; they stay in the buffer.
  bool wait_for_bytes() {
    bool received = false;
    socket_.async_read_some(buffer_.prepare(4096), [&](boost::system::error_code ec, size_t n) {
      buffer_.commit(n);
      received = !ec && n > 0;
    });
    run();
    return received;
  }

  // The bytes received so far and any that arrive within ten seconds; empty once closed.
  std::string take() {
    if (buffer_.size() == 0)
      wait_for_bytes();
    std::string bytes = beast::buffers_to_string(buffer_.data());
    buffer_.consume(buffer_.size());
    return bytes;
  }

  // Everything received until the server closes the connection.
  std::string read_to_end() {
    wait_closed();
    return beast::buffers_to_string(buffer_.data());
  }

  void shutdown_send() {
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
  }
  void close() {
    boost::system::error_code ignored;
    socket_.close(ignored);
  }

 private:
  void run() {
    io_.restart();
    io_.run_for(10s);
    if (!io_.stopped()) {
      boost::system::error_code ignored;
      socket_.cancel(ignored);
      io_.restart();
      io_.run();
    }
  }

  asio::io_context io_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
  bool connected_ = false;
};

inline Reply ask(uint16_t port, const std::string& request, bool head_request = false) {
  Client client(port);
  client.send(request);
  return client.read_reply(head_request);
}

// Raw HTTP/2 frames, for what curl cannot show.
inline std::string frame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload) {
  std::string out;
  out.push_back(static_cast<char>((payload.size() >> 16) & 0xff));
  out.push_back(static_cast<char>((payload.size() >> 8) & 0xff));
  out.push_back(static_cast<char>(payload.size() & 0xff));
  out.push_back(static_cast<char>(type));
  out.push_back(static_cast<char>(flags));
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<char>((stream >> shift) & 0xff));
  out += payload;
  return out;
}

inline const std::string kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Frame types in the order received.
inline std::vector<uint8_t> frame_types(std::string_view bytes) {
  std::vector<uint8_t> types;
  while (bytes.size() >= 9) {
    const size_t length = (static_cast<uint8_t>(bytes[0]) << 16) |
                          (static_cast<uint8_t>(bytes[1]) << 8) | static_cast<uint8_t>(bytes[2]);
    types.push_back(static_cast<uint8_t>(bytes[3]));
    bytes.remove_prefix(std::min(bytes.size(), 9 + length));
  }
  return types;
}

// HPACK literal header fields without indexing (no Huffman), enough for requests.
inline std::string header_block(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string block;
  for (const auto& [name, value] : fields) {
    block.push_back('\0');
    block.push_back(static_cast<char>(name.size()));
    block += name;
    block.push_back(static_cast<char>(value.size()));
    block += value;
  }
  return block;
}

inline std::string request_headers(uint32_t stream, std::string_view method, std::string_view path,
                                   bool end_stream,
                                   std::vector<std::pair<std::string, std::string>> extra = {}) {
  std::vector<std::pair<std::string, std::string>> fields = {{":method", std::string(method)},
                                                             {":scheme", "http"},
                                                             {":authority", "t"},
                                                             {":path", std::string(path)}};
  fields.insert(fields.end(), extra.begin(), extra.end());
  return frame(1, end_stream ? 0x5 : 0x4, stream, header_block(fields));
}

constexpr uint8_t kData = 0, kHeaders = 1, kRstStream = 3, kGoaway = 7;

struct H2Response {
  std::map<std::string, std::string> headers;
  std::string body;
  bool reset = false;  // RST_STREAM instead of a complete answer
  uint32_t reset_code = 0;
};

// A raw HTTP/2 client: frames written by hand, answers read with nghttp2's HPACK decoder.
class H2Client {
 public:
  explicit H2Client(uint16_t port) : client_(port) {
    nghttp2_hd_inflate_new(&inflater_);
    client_.send(kPreface + frame(4, 0, 0, ""));
  }
  ~H2Client() { nghttp2_hd_inflate_del(inflater_); }

  void send(std::string_view bytes) { client_.send(bytes); }
  void close() { client_.close(); }
  // The frames not yet looked at and everything else until the server closes the connection.
  std::string read_to_end() { return std::exchange(received_, {}) + client_.read_to_end(); }

  // Frames until `stream` ends. Other streams' frames are kept for them, so that streams may be
  // asked for in any order, whatever order the server ended them in.
  std::optional<H2Response> response(uint32_t stream) {
    for (;;) {
      if (const auto ended = ended_.find(stream); ended != ended_.end()) {
        H2Response response = std::move(ended->second);
        ended_.erase(ended);
        return response;
      }
      while (received_.size() < 9 || received_.size() < 9 + length()) {
        const std::string more = client_.take();
        if (more.empty())
          return std::nullopt;
        received_ += more;
      }
      const size_t size = length();
      const uint8_t type = static_cast<uint8_t>(received_[3]);
      const uint8_t flags = static_cast<uint8_t>(received_[4]);
      const uint32_t id =
          (static_cast<uint8_t>(received_[5]) << 24 | static_cast<uint8_t>(received_[6]) << 16 |
           static_cast<uint8_t>(received_[7]) << 8 | static_cast<uint8_t>(received_[8])) &
          0x7fffffff;
      const std::string payload = received_.substr(9, size);
      received_.erase(0, 9 + size);
      // Every header block goes through the decoder, in order: its table is the connection's.
      // A frame after a stream's end (the RST_STREAM a server may send after its trailers) is
      // not a new answer: the ended one is kept.
      H2Response* response = id == 0 || ended_.contains(id) ? nullptr : &open_[id];
      if (type == kHeaders)
        inflate(payload, response != nullptr ? &response->headers : nullptr);
      if (response == nullptr)
        continue;
      bool ended = false;
      if (type == kData)
        response->body += payload;
      if (type == kRstStream) {
        response->reset = true;
        for (size_t i = 0; i < 4 && i < payload.size(); ++i)
          response->reset_code = response->reset_code << 8 | static_cast<uint8_t>(payload[i]);
        ended = true;
      }
      if ((type == kData || type == kHeaders) && (flags & 0x1) != 0)
        ended = true;
      if (ended) {
        ended_[id] = std::move(*response);
        open_.erase(id);
      }
    }
  }

 private:
  size_t length() const {
    return static_cast<uint8_t>(received_[0]) << 16 | static_cast<uint8_t>(received_[1]) << 8 |
           static_cast<uint8_t>(received_[2]);
  }

  void inflate(std::string_view block, std::map<std::string, std::string>* headers) {
    auto* in = reinterpret_cast<const uint8_t*>(block.data());
    size_t left = block.size();
    for (;;) {
      nghttp2_nv field;
      int flags = 0;
      const ssize_t used = nghttp2_hd_inflate_hd2(inflater_, &field, &flags, in, left, 1);
      if (used < 0)
        return;
      in += used;
      left -= static_cast<size_t>(used);
      if ((flags & NGHTTP2_HD_INFLATE_EMIT) != 0 && headers != nullptr)
        (*headers)[std::string(reinterpret_cast<char*>(field.name), field.namelen)] =
            std::string(reinterpret_cast<char*>(field.value), field.valuelen);
      if ((flags & NGHTTP2_HD_INFLATE_FINAL) != 0) {
        nghttp2_hd_inflate_end_headers(inflater_);
        return;
      }
      if (used == 0 && left == 0)
        return;
    }
  }

  Client client_;
  nghttp2_hd_inflater* inflater_ = nullptr;
  std::string received_;
  std::map<uint32_t, H2Response> open_;   // streams under way
  std::map<uint32_t, H2Response> ended_;  // streams ended, not yet asked for
};

}  // namespace tarn::http::test
