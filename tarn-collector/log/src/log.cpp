/*
 * Turns diagnostic events into single JSON lines and hands them to a replaceable writer. The event
 * functions at the end choose level, target, message and fields and pass them to emit(), which
 * builds the whole line first and then takes the lock of the one shared Writer to hand it over.
 * The default writer sends the line to standard error through write_all(), and set_line_writer()
 * swaps it under the same lock.
 */
#include "tarn/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <initializer_list>
#include <iterator>
#include <mutex>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "tarn/canonical_json.hpp"

namespace tarn::log {
namespace {

void write_to_stderr(std::string_view line) {
  write_all(STDERR_FILENO, line);  // one write per line unless it comes back short
}

struct Writer {
  std::mutex mutex;
  LineWriter write = write_to_stderr;
};

// A function-local static, so it is built on first use, even when an event is logged during static
// initialisation.
Writer& writer() {
  static Writer instance;
  return instance;
}

// The log's JSON strings are escaped like every stored text.
void append_json_string(std::string& out, std::string_view text) {
  json::append_string(out, text);
}

// Both members may be views into the caller's strings, which is enough because emit() copies them
// into the line before it returns. A bool is written as a bare true or false, without quotes.
struct Field {
  std::string_view key;
  std::variant<std::string_view, bool> value;
};

void emit(std::string_view level, std::string_view target, std::string_view message,
          std::span<const Field> fields) {
  std::string line;
  line.reserve(256);
  line += "{\"timestamp\":";
  append_json_string(line, rfc3339_utc_micros(std::chrono::system_clock::now()));
  line += ",\"level\":";
  append_json_string(line, level);
  line += ",\"fields\":{\"message\":";
  append_json_string(line, message);
  for (const Field& field : fields) {
    line.push_back(',');
    append_json_string(line, field.key);
    line.push_back(':');
    if (const auto* text = std::get_if<std::string_view>(&field.value)) {
      append_json_string(line, *text);
    } else {
      line += std::get<bool>(field.value) ? "true" : "false";
    }
  }
  line += "},\"target\":";
  append_json_string(line, target);
  line += "}\n";

  // Locked only for the hand-over, so lines from several threads may appear slightly out of
  // timestamp order. The writer runs with the mutex held and must not log or call
  // set_line_writer() itself.
  Writer& w = writer();
  std::lock_guard lock(w.mutex);
  w.write(line);
}

// Lets the event functions pass fields in braces; the list's array lives until the call returns,
// so the span over it stays valid.
void emit(std::string_view level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields) {
  emit(level, target, message, std::span<const Field>(fields.begin(), fields.size()));
}

}  // namespace

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR)
        continue;
      return;  // nowhere left to report a failing standard stream
    }
    // After a short write of 4 bytes out of 10, the loop goes on with the remaining 6.
    text.remove_prefix(static_cast<size_t>(written));
  }
}

std::string rfc3339_utc_micros(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto micros = duration_cast<microseconds>(time.time_since_epoch()).count();
  auto seconds = static_cast<time_t>(micros / 1'000'000);
  auto fraction = micros % 1'000'000;
  // Division truncates toward zero, so a time before 1970 leaves a negative fraction. One
  // microsecond before the epoch gives seconds 0 and fraction -1, which become -1 and 999999:
  // 1969-12-31T23:59:59.999999Z.
  if (fraction < 0) {
    fraction += 1'000'000;
    seconds -= 1;
  }
  std::tm utc{};
  // The reentrant form, since emit() calls this from any thread before it takes the lock.
  gmtime_r(&seconds, &utc);
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                static_cast<long long>(fraction));
  return text;
}

// Once this returns, the previous writer is no longer running for any event, because emit() calls
// it under the same lock. The replacement must be callable: an empty function would make the next
// event throw.
LineWriter set_line_writer(LineWriter replacement) {
  Writer& w = writer();
  std::lock_guard lock(w.mutex);
  return std::exchange(w.write, std::move(replacement));
}

void listening(std::string_view listen_address, std::optional<std::string_view> grpc_listen_address,
               std::optional<std::string_view> prometheus_listen_address) {
  // These two lead the optional addresses in a fixed order; durable_acknowledgments is a constant
  // here, not a setting.
  const Field always[] = {{"listen_address", listen_address}, {"durable_acknowledgments", true}};
  std::vector<Field> fields(std::begin(always), std::end(always));
  if (grpc_listen_address)
    fields.push_back({"grpc_listen_address", *grpc_listen_address});
  if (prometheus_listen_address)
    fields.push_back({"prometheus_listen_address", *prometheus_listen_address});
  emit("INFO", "tarn_collector", "Tarn Collector listening", fields);
}

void collector_failed(std::string_view failure_category) {
  emit("ERROR", "tarn_collector", "Tarn Collector failed; check configuration/connectivity",
       {{"failure_category", failure_category}});
}

void export_failed(std::string_view signal, std::string_view failure_category) {
  emit("ERROR", "tarn_collector::receiver", "Export failed; request not acknowledged",
       {{"signal", signal}, {"failure_category", failure_category}});
}

void host_export_failed(std::string_view failure_category) {
  emit("ERROR", "tarn_collector::host", "Host export failed; observation not stored",
       {{"signal", "host_metrics"}, {"failure_category", failure_category}});
}

void spool_segment_corrupt(std::string_view segment) {
  emit("ERROR", "tarn_collector::spool", "Spool segment corrupt; moved aside",
       {{"segment", segment}});
}

void spool_drainer_failed() {
  emit("ERROR", "tarn_collector::spool", "Spool drainer failed; restarting", {});
}

}  // namespace tarn::log
