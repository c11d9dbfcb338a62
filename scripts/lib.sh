# shellcheck shell=bash
# Shared by the scripts and their tests (sourced, not run): configuring a build from a preset;
# starting a server process and waiting for the line in which it announces the address it listens
# on.
#
# The development store writes "drevon-devstore listening on HOST:PORT" to standard output; the
# collector writes its "Tarn Collector listening" event, with the bound address in
# `listen_address`, to standard error. Both are started with port 0 and read back this way.

# sed expressions that print the address of an announcement line (and nothing for other lines).
# shellcheck disable=SC2034  # used by the scripts that source this file
store_announcement='s/^drevon-devstore listening on \([^ ]*\)$/\1/p'
# shellcheck disable=SC2034
collector_announcement='s/^{.*"fields":{"message":"Tarn Collector listening","listen_address":"\([^"]*\)".*$/\1/p'

# start_and_wait [--append] STREAM FILE SECONDS EXPRESSION COMMAND [ARG...]
#
# Starts COMMAND in the background with its STREAM (stdout or stderr) written to FILE and waits
# at most SECONDS for a line of FILE from which the sed EXPRESSION prints an address. FILE is
# made empty before the start, so that a line of an earlier run is never taken; with --append it
# is kept and only lines written after the start count (for a log that spans restarts). The
# other stream stays the caller's: redirect the call itself (`start_and_wait ... 2>>err`).
#
# Sets `started_pid` (the process, also when it did not announce itself; stopping it is the
# caller's) and `started_address`. Returns 0 once the address is there, 1 when the process ended
# first or SECONDS passed.
start_and_wait() {
  local append=no
  if [[ ${1:-} == --append ]]; then
    append=yes
    shift
  fi
  if (($# < 5)); then
    echo "usage: start_and_wait [--append] STREAM FILE SECONDS EXPRESSION COMMAND [ARG...]" >&2
    return 2
  fi
  local stream=$1 file=$2 seconds=$3 expression=$4
  shift 4
  started_pid=""
  started_address=""
  if [[ ! $seconds =~ ^[0-9]+$ ]]; then
    echo "start_and_wait: SECONDS must be a whole number, not '$seconds'" >&2
    return 2
  fi
  if [[ $stream != stdout && $stream != stderr ]]; then
    echo "start_and_wait: STREAM must be stdout or stderr, not '$stream'" >&2
    return 2
  fi
  local skip=0
  if [[ $append == yes && -f $file ]]; then
    skip=$(wc -l <"$file")
  else
    : >"$file" || return 1
  fi
  if [[ $stream == stdout ]]; then
    "$@" >>"$file" &
  else
    "$@" 2>>"$file" &
  fi
  started_pid=$!
  local tries=$((seconds * 10)) try alive lines found
  for ((try = 0; try <= tries; try++)); do
    # Whether it lived is taken before the file is read: a process that announced itself and
    # ended at once still counts as announced.
    alive=yes
    kill -0 "$started_pid" 2>/dev/null || alive=no
    # Complete lines only: a line still being written could show half an address.
    lines=$(wc -l <"$file")
    found=$(head -n "$lines" "$file" | tail -n "+$((skip + 1))" | sed -n "$expression")
    started_address=${found%%$'\n'*}
    [[ -n $started_address ]] && return 0
    [[ $alive == yes ]] || return 1
    if ((try < tries)); then sleep 0.1; fi
  done
  return 1
}

# start_store_and_wait FILE SECONDS COMMAND [ARG...]: start_and_wait for the development store.
start_store_and_wait() {
  local file=$1 seconds=$2
  shift 2
  start_and_wait stdout "$file" "$seconds" "$store_announcement" "$@"
}

# start_collector_and_wait [--append] FILE SECONDS COMMAND [ARG...]: start_and_wait for the
# collector (its diagnostic log goes to FILE).
start_collector_and_wait() {
  local append=()
  if [[ ${1:-} == --append ]]; then
    append=(--append)
    shift
  fi
  local file=$1 seconds=$2
  shift 2
  start_and_wait "${append[@]}" stderr "$file" "$seconds" "$collector_announcement" "$@"
}

# configure_preset PRESET [ARG...]: configures the build of a configure preset of
# CMakePresets.json (release, asan, tsan, fuzz, bench: the build folder, compiler, build type and
# options), with ccache as the compiler launcher when it is installed; further arguments go to
# cmake (-B DIR for another build folder). cmake's output is dropped unless it fails.
configure_preset() {
  local preset=$1
  shift
  local launcher=()
  if command -v ccache >/dev/null 2>&1; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
  cmake --preset "$preset" "${launcher[@]}" "$@" >/dev/null
}
