// The commands of tarn-bench (main.cpp describes them) and the way they end.
#pragma once

#include <string>
#include <string_view>

#include "tarn/bench/args.hpp"

namespace tarn::bench {

int make_bodies(const Args& args);
int post(const Args& args);
int bulk_write(const Args& args);
int put_objects(const Args& args);

// A usage error: the message on standard error, exit status 2.
int usage(std::string_view what);
// A failure: the message on standard error, exit status 1.
int failure(std::string_view what);

}  // namespace tarn::bench
