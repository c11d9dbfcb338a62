#!/usr/bin/env bash
# scripts/run-local stopped by a signal sent to the script alone (as a service manager, `kill` or
# a closing terminal send it; Ctrl-C reaches the whole process group instead): for SIGTERM,
# SIGHUP and SIGINT the script must stop the collector in order and the store, wait for both,
# and end by itself, leaving no process behind.
#
# Usage: run_local_test.sh SOURCE_DIR COLLECTOR_BINARY DEVSTORE_BINARY
# The script runs in a scratch copy of the layout it expects, with its install and build steps
# stubbed out: the binaries under test are the ones given.
set -euo pipefail
# Job control: the script under test gets a process group of its own and, unlike a background
# command of a script without it, does not start with SIGINT ignored.
set -m

source_dir=$1
collector=$2
devstore=$3

work=$(mktemp -d)
script_pid=""
cleanup() {
  if [[ -n $script_pid ]]; then
    for pid in $script_pid $(children_of "$script_pid"); do kill -KILL "$pid" 2>/dev/null || true; done
  fi
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/scripts" "$work/bin" "$work/build/tarn-collector" "$work/build/drevon-devstore"
cp "$source_dir/scripts/run-local" "$source_dir/scripts/lib.sh" "$work/scripts/"
printf '#!/bin/sh\nexit 0\n' >"$work/scripts/install-deps"
printf '#!/bin/sh\nexit 0\n' >"$work/bin/cmake"
chmod +x "$work/scripts/install-deps" "$work/bin/cmake"
ln -s "$collector" "$work/build/tarn-collector/tarn-collector"
ln -s "$devstore" "$work/build/drevon-devstore/drevon-devstore"

# The processes whose parent is $1, from /proc.
children_of() {
  local dir stat state ppid
  for dir in /proc/[0-9]*; do
    stat=$(cat "$dir/stat" 2>/dev/null) || continue
    read -r state ppid _ <<<"${stat##*) }"
    [[ $ppid == "$1" && $state != Z ]] && echo "${dir#/proc/}"
  done
  return 0
}

# True while the process exists and is not a zombie.
alive() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  [[ ${stat##*) } != Z* ]]
}

failures=0
fail() {
  echo "FAIL ($1): $2" >&2
  failures=$((failures + 1))
}

for signal in TERM HUP INT; do
  rm -rf "$work/.local"
  : >"$work/err"
  PATH="$work/bin:$PATH" TARN_LISTEN=127.0.0.1:0 TARN_GRPC_LISTEN=127.0.0.1:0 \
    "$work/scripts/run-local" >"$work/out" 2>"$work/err" &
  script_pid=$!

  listening=no
  for _ in $(seq 1 200); do
    if grep -q '"Tarn Collector listening"' "$work/err"; then listening=yes; break; fi
    alive "$script_pid" || break
    sleep 0.1
  done
  if [[ $listening != yes ]]; then
    fail "$signal" "the collector did not start: $(cat "$work/err")"
    continue
  fi
  started=$(children_of "$script_pid")
  [[ $(wc -w <<<"$started") -eq 2 ]] || fail "$signal" "expected the store and the collector, found: $started"

  kill -"$signal" "$script_pid"
  ended=no
  for _ in $(seq 1 300); do
    if ! alive "$script_pid"; then ended=yes; break; fi
    sleep 0.1
  done
  if [[ $ended != yes ]]; then
    fail "$signal" "the script is still running 30 s after SIG$signal"
  else
    status=0
    wait "$script_pid" || status=$?
    [[ $status -eq 0 ]] || fail "$signal" "the script ended with status $status"
  fi
  for pid in $started; do
    if alive "$pid"; then
      fail "$signal" "process $pid ($(tr '\0' ' ' <"/proc/$pid/cmdline")) is still running"
      kill -KILL "$pid" 2>/dev/null || true
    fi
  done
  if grep -q '"level":"ERROR"' "$work/err"; then
    fail "$signal" "the collector reported a failure: $(cat "$work/err")"
  fi
  script_pid=""
done

[[ $failures -eq 0 ]] || exit 1
echo "run-local stops both processes on SIGTERM, SIGHUP and SIGINT"
