// tarn-bench: the helper of scripts/bench-end-to-end, scripts/bench-cost and scripts/bench-spool.
//
//   tarn-bench make-bodies --out DIR --count N --start-seconds S [--signal metrics|traces|logs]
//                          [--items K] [--form protobuf|json|gzip]
//       writes N distinct OTLP export bodies (body-00000.pb ...) of K items each (default 100),
//       as binary protobuf, as OTLP/JSON (body-00000.json: identifiers in hexadecimal, enums as
//       integers) or gzip-compressed protobuf (body-00000.pb.gz); the forms hold the same records:
//       metrics: points over three metrics (two gauges, one histogram), points of 5 attributes;
//       traces: server spans of 6 attributes with one event; logs: records with a text body and
//       4 attributes. Every body has a resource of 8 attributes and one scope; times and
//       identifiers differ from body to body and item to item, so every item is a new object.
//       (make_bodies.cpp)
//   tarn-bench post --address HOST:PORT --bodies DIR --connections C --max-requests N
//                   --max-seconds T [--path /v1/metrics] [--transport http|grpc]
//                   [--content-type TYPE] [--content-encoding CODING] [--rate R] [--repeat 1]
//                   [--log FILE]
//       POSTs the bodies (the files body-* of DIR, each at most once) to the path over C
//       keep-alive HTTP/1.1 connections, until N requests are sent or T seconds have passed,
//       with the content type TYPE (default application/x-protobuf) and, when given, the content
//       encoding CODING. With --transport grpc the bodies go as OTLP/gRPC export calls (the
//       service of the path's signal) over C connections of their own; an OK call counts as
//       status 200, any other code c as 1000 + c. --rate R paces the exports at R per second in
//       all (export i leaves no earlier than i/R s after the start; late ones leave as soon as a
//       connection is free), as steady senders send; --repeat 1 sends the bodies again in turn
//       until N (the same objects rewritten); --log FILE writes one line per export as it is
//       answered: the Unix time it was sent, its status and its milliseconds. The line printed
//       gives the p50, p99 and p99.9 export times and the longest. (post.cpp)
//   tarn-bench bulk-write --store HOST:PORT --client-id ID --client-secret-file FILE
//                         --tenant T --bucket B --objects DIR --concurrency C --group G
//                         [--group-bytes B] --max-seconds T
//       writes every file under DIR (key = its path below DIR) to the store with BulkWrite, at
//       most G objects and B body bytes a call (as the collector groups metric points), C calls
//       at once, until done or T seconds have passed. (bulk_write.cpp)
//   tarn-bench put-objects --store HOST:PORT --client-id ID --client-secret-file FILE
//                          --tenant T --bucket B --objects DIR --concurrency C --max-seconds T
//       writes every file under DIR through the put sequence (StartPut, one Put message with the
//       whole body, PutEnd), one object after another on each of C threads, as the collector
//       writes spans and log records. (put_objects.cpp)
//
// bulk-write and put-objects are the floor of scripts/bench-cost: plain synchronous grpc++ calls
// with no HTTP and no normalization; their cpu_seconds figure is this process's utime + stime
// (/proc/self/stat) over the timed writes alone, objects read and token exchanged before
// (timed_threads in tool.hpp).
//
// Each command prints one line of key=value figures on standard output; failures go to standard
// error with exit status 1 (2 for usage errors). Only loopback addresses are accepted.
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <sstream>
#include <string>
#include <string_view>

#include "tarn/testing.hpp"
#include "tool.hpp"

namespace tarn::bench {

double process_cpu_seconds() {
  auto stat = tarn::testing::read_file("/proc/self/stat");
  if (!stat)
    return 0;
  const auto close = stat->rfind(')');
  if (close == std::string::npos)
    return 0;
  std::istringstream fields(stat->substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {  // field 3 is the state
    if (i == 14)
      utime = std::stoull(field);
    if (i == 15)
      stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

int usage(std::string_view what) {
  std::fprintf(stderr,
               "tarn-bench: %.*s (see the comment at the top of bench/tarn-bench/main.cpp)\n",
               static_cast<int>(what.size()), what.data());
  return 2;
}

int failure(std::string_view what) {
  std::fprintf(stderr, "tarn-bench: %.*s\n", static_cast<int>(what.size()), what.data());
  return 1;
}

}  // namespace tarn::bench

int main(int argc, char** argv) {
  using namespace tarn::bench;
  if (argc < 2)
    return usage("no command");
  const std::string_view command = argv[1];
  const Args args(argc, argv, 2);
  if (args.missing_value())
    return usage("options come in --name value pairs");
  try {
    if (command == "make-bodies")
      return make_bodies(args);
    if (command == "post")
      return post(args);
    if (command == "bulk-write")
      return bulk_write(args);
    if (command == "put-objects")
      return put_objects(args);
  } catch (const std::exception& e) {  // filesystem and thread errors of this small tool
    return failure(e.what());
  }
  return usage("unknown command");
}
