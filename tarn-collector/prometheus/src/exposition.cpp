/*
 * Renders a snapshot of the collector's figures as Prometheus text and serves it to scrapes.
 * exposition() lets telemetry::write_figures() drive a TextWriter, which turns each figure it is
 * given into sample lines and puts a header in front when a new family begins; the process figures
 * follow. The header logic relies on the series of one figure arriving one after another.
 * make_scrape_router() wraps this in a handler that takes a fresh snapshot for each request.
 */
#include <charconv>
#include <string_view>

#include "tarn/prometheus.hpp"

namespace tarn::prometheus {
namespace {

using telemetry::FigureAttributes;
using telemetry::FigureKind;

// A number as the text format writes it: the shortest decimal text that reads back the same,
// without an exponent (the figures are far from where that would matter).
std::string number_text(double value) {
  // Without an exponent the largest double needs 309 digits before the point, which fits here.
  char text[400];
  const auto written = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed);
  return written.ec == std::errc() ? std::string(text, written.ptr) : std::string("NaN");
}

// Label values escape backslash, double quote and line feed; HELP text backslash and line feed.
void append_escaped(std::string& out, std::string_view text, bool quotes) {
  for (const char c : text) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else if (c == '"' && quotes)
      out += "\\\"";
    else
      out.push_back(c);
  }
}

// The OpenTelemetry unit's suffix, or nothing for a unit of annotations alone ("{request}").
std::string_view unit_suffix(std::string_view unit) {
  if (unit == "s")
    return "seconds";
  if (unit == "By")
    return "bytes";
  // Any other unit adds nothing either, so a figure in a further unit needs a case here to get its
  // suffix.
  return {};
}

// Collects the text in out_ while the figures are written to it, and gives it up once through
// take(). Its state between calls is the current family, which decides whether a header is due.
class TextWriter final : public telemetry::FigureWriter {
 public:
  void number(const telemetry::Figure& figure, std::uint64_t value,
              FigureAttributes attributes) override {
    family(figure);
    sample(name_, {}, attributes, {}, std::to_string(value));
  }

  void histogram(const telemetry::Figure& figure, const telemetry::DurationHistogram& durations,
                 FigureAttributes attributes) override {
    family(figure);
    // The stored counts are per bucket, while the format wants each bucket to include the smaller
    // ones: counts 0, 1, 2 are written as 0, 1, 3.
    std::uint64_t cumulative = 0;
    for (std::size_t bucket = 0; bucket < durations.bucket_counts.size(); ++bucket) {
      cumulative += durations.bucket_counts[bucket];
      // The bucket after the last bound has no upper limit and becomes +Inf, so its cumulative
      // value covers the counts of the whole array.
      const std::string bound = bucket < telemetry::kDurationBoundsSeconds.size()
                                    ? number_text(telemetry::kDurationBoundsSeconds[bucket])
                                    : "+Inf";
      sample(name_, "_bucket", attributes, bound, std::to_string(cumulative));
    }
    // The sum is kept in nanoseconds and written in seconds: 1234567891 becomes 1.234567891.
    sample(name_, "_sum", attributes, {},
           number_text(static_cast<double>(durations.sum_nanos) / 1e9));
    sample(name_, "_count", attributes, {}, std::to_string(durations.count()));
  }

  // A family of this process's own (process_*): its header and its one series.
  void process(std::string_view name, std::string_view type, std::string_view help,
               const std::string& value) {
    header(name, type, help);
    sample(name, {}, {}, {}, value);
  }

  std::string take() { return std::move(out_); }

 private:
  void family(const telemetry::Figure& figure) {
    // Further series of the same figure, such as another signal, add no second header. A figure
    // that came back after a different one would get its header again.
    if (figure.name == current_)
      return;
    current_ = figure.name;
    name_ = metric_name(figure);
    header(name_,
           figure.kind == FigureKind::sum         ? "counter"
           : figure.kind == FigureKind::histogram ? "histogram"
                                                  : "gauge",
           figure.help);
  }

  void header(std::string_view name, std::string_view type, std::string_view help) {
    out_ += "# HELP ";
    out_ += name;
    out_ += ' ';
    append_escaped(out_, help, false);
    out_ += "\n# TYPE ";
    out_ += name;
    out_ += ' ';
    out_ += type;
    out_ += '\n';
  }

  // Writes one line: name, suffix, labels, value. An attribute method="BulkWrite" with `le` 0.005
  // gives {method="BulkWrite",le="0.005"}; with neither, the braces are left out. Label names are
  // written as they come, so attribute keys must already be valid label names. An empty `le` means
  // that the sample is not a bucket.
  void sample(std::string_view name, std::string_view suffix, FigureAttributes attributes,
              std::string_view le, const std::string& value) {
    out_ += name;
    out_ += suffix;
    if (attributes.size() != 0 || !le.empty()) {
      // Opens the braces before the first label, whichever that is, and becomes a comma after an
      // attribute.
      char separator = '{';
      for (const auto& [key, label] : attributes) {
        out_ += separator;
        out_ += key;
        out_ += "=\"";
        append_escaped(out_, label, true);
        out_ += '"';
        separator = ',';
      }
      if (!le.empty()) {
        out_ += separator;
        out_ += "le=\"";
        out_ += le;
        out_ += '"';
      }
      out_ += '}';
    }
    out_ += ' ';
    out_ += value;
    out_ += '\n';
  }

  std::string out_;
  // A view, so the figure's name must stay alive until the next family() call has compared it.
  std::string_view current_;  // the OpenTelemetry name of the family being written
  std::string name_;          // and its Prometheus name
};

}  // namespace

// The unit goes on before _total: "a-b.c/d" in "s" as a sum becomes a_b_c_d, then a_b_c_d_seconds,
// then a_b_c_d_seconds_total. The checks of the ending keep "spool.bytes" in "By" from becoming
// spool_bytes_bytes.
std::string metric_name(const telemetry::Figure& figure) {
  std::string name(figure.name);
  for (char& c : name) {
    const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '_' || c == ':';
    if (!kept)
      c = '_';
  }
  const std::string_view suffix = unit_suffix(figure.unit);
  if (!suffix.empty() && !std::string_view(name).ends_with("_" + std::string(suffix)))
    name += "_" + std::string(suffix);
  if (figure.kind == FigureKind::sum && !std::string_view(name).ends_with("_total"))
    name += "_total";
  return name;
}

std::string exposition(const telemetry::Snapshot& figures, std::uint64_t now_unix_nanos,
                       const std::optional<host::ProcessFigures>& process) {
  TextWriter writer;
  telemetry::write_figures(figures, now_unix_nanos, writer);
  if (process) {
    writer.process("process_cpu_seconds_total", "counter",
                   "Total user and system CPU time spent in seconds.",
                   number_text(process->cpu_seconds));
    writer.process("process_open_fds", "gauge", "Number of open file descriptors.",
                   std::to_string(process->open_fds));
    // An absent limit or start time drops the whole family, header included, instead of writing a
    // made-up value.
    if (process->max_fds) {
      writer.process("process_max_fds", "gauge", "Maximum number of open file descriptors.",
                     std::to_string(*process->max_fds));
    }
    writer.process("process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.",
                   std::to_string(process->virtual_bytes));
    writer.process("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.",
                   std::to_string(process->resident_bytes));
    if (process->start_time_seconds) {
      writer.process("process_start_time_seconds", "gauge",
                     "Start time of the process since unix epoch in seconds.",
                     number_text(*process->start_time_seconds));
    }
  }
  return writer.take();
}

http::RouterPtr make_scrape_router(std::string proc_root) {
  return http::make_plain_router(
      "/metrics", [reader = host::HostStatsReader(std::move(proc_root))] {
        // Read anew for each request; between scrapes the handler keeps just the reader for
        // proc_root.
        std::string text = exposition(telemetry::process().snapshot(), telemetry::unix_nanos_now(),
                                      reader.process_figures());
        return http::HttpAnswer{200, std::string(kContentType), std::move(text), {}};
      });
}

}  // namespace tarn::prometheus
