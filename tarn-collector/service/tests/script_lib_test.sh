#!/usr/bin/env bash
# scripts/lib.sh: start_and_wait takes the address a process announces, from that process alone
# (never a line left in the file by an earlier run, never half a line), gives up as soon as the
# process has ended, and waits no longer than its bound. Then the real development store and the
# real collector, both started on port 0 over stale output files, are found where they announced
# themselves.
#
# Usage: script_lib_test.sh SOURCE_DIR DEVSTORE_BINARY COLLECTOR_BINARY
set -euo pipefail

source_dir=$1
devstore=$2
collector=$3
# shellcheck source-path=SCRIPTDIR/../../..
# shellcheck source=scripts/lib.sh
source "$source_dir/scripts/lib.sh"

work=$(mktemp -d)
started=()
cleanup() {
  {
    for pid in "${started[@]}"; do
      kill -KILL "$pid" || true
      wait "$pid" || true
    done
  } 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
fail() {
  echo "FAIL ($1): $2" >&2
  failures=$((failures + 1))
}

# check NAME STATUS ADDRESS [--append] STREAM FILE SECONDS EXPRESSION COMMAND...
# Runs start_and_wait with the arguments after ADDRESS and compares its status and address.
check() {
  local name=$1 want_status=$2 want_address=$3
  shift 3
  local status=0
  start_and_wait "$@" || status=$?
  [[ -n $started_pid ]] && started+=("$started_pid")
  [[ $status == "$want_status" ]] || fail "$name" "status $status, expected $want_status"
  [[ $started_address == "$want_address" ]] ||
    fail "$name" "address '$started_address', expected '$want_address'"
}

store_line() { echo "drevon-devstore listening on $1"; }
collector_line() {
  printf '{"timestamp":"2026-01-01T00:00:00.000000Z","level":"INFO","fields":{"message":"Tarn Collector listening","listen_address":"%s","durable_acknowledgments":true},"target":"tarn_collector"}\n' "$1"
}
export -f store_line collector_line

# --- the table ---------------------------------------------------------------------------------
store_line 127.0.0.1:1 >"$work/stale.out"
check "a stale line is not taken" 0 127.0.0.1:4242 \
  stdout "$work/stale.out" 20 "$store_announcement" \
  bash -c 'sleep 0.5; store_line 127.0.0.1:4242; exec sleep 60'
[[ $(cat "$work/stale.out") == "drevon-devstore listening on 127.0.0.1:4242" ]] ||
  fail "a stale line is not taken" "the file was not made fresh: $(cat "$work/stale.out")"

check "half a line is not taken" 0 127.0.0.1:1234 \
  stdout "$work/half.out" 20 "$store_announcement" \
  bash -c 'printf "drevon-devstore listening on 127.0.0.1:12"; sleep 1; printf "34\n"; exec sleep 60'

check "the collector's event on standard error" 0 "[::1]:4318" \
  stderr "$work/collector.err" 20 "$collector_announcement" \
  bash -c 'echo "noise on stdout" >/dev/null; echo "{\"unrelated\":1}" >&2; collector_line "[::1]:4318" >&2; exec sleep 60'

collector_line 127.0.0.1:1111 >"$work/appended.err"
check "--append keeps the log and takes only the new event" 0 127.0.0.1:2222 \
  --append stderr "$work/appended.err" 20 "$collector_announcement" \
  bash -c 'sleep 0.5; collector_line 127.0.0.1:2222 >&2; exec sleep 60'
[[ $(grep -c 'Tarn Collector listening' "$work/appended.err") == 2 ]] ||
  fail "--append keeps the log" "$(cat "$work/appended.err")"

check "announced, then ended at once" 0 127.0.0.1:7 \
  stdout "$work/brief.out" 20 "$store_announcement" bash -c 'store_line 127.0.0.1:7'

before=$SECONDS
check "ended without announcing" 1 "" \
  stdout "$work/ended.out" 120 "$store_announcement" bash -c 'echo starting; exit 3'
((SECONDS - before < 60)) ||
  fail "ended without announcing" "waited $((SECONDS - before)) s for a process that had ended"

before=$SECONDS
check "silent past the bound" 1 "" stdout "$work/silent.out" 1 "$store_announcement" sleep 60
((SECONDS - before < 60)) || fail "silent past the bound" "waited $((SECONDS - before)) s"
kill -0 "$started_pid" 2>/dev/null || fail "silent past the bound" "the process was not left to the caller"

check "an unknown stream" 2 "" stdin "$work/x.out" 1 "$store_announcement" true 2>/dev/null

# --- the development store itself --------------------------------------------------------------
openssl rand -hex 32 >"$work/secret"
store_line 127.0.0.1:1 >"$work/store.out"
mkdir -p "$work/objects"
if start_store_and_wait "$work/store.out" 60 "$devstore" --listen 127.0.0.1:0 \
  --root "$work/objects" --client-id lib-test --client-secret-file "$work/secret"; then
  started+=("$started_pid")
  [[ $started_address =~ ^127\.0\.0\.1:[0-9]+$ && $started_address != 127.0.0.1:1 &&
    $started_address != 127.0.0.1:0 ]] || fail store "announced '$started_address'"
  (exec 3<>"/dev/tcp/${started_address%:*}/${started_address##*:}") 2>/dev/null ||
    fail store "nothing listens on $started_address"
else
  [[ -n $started_pid ]] && started+=("$started_pid")
  fail store "the development store did not announce itself: $(cat "$work/store.out")"
fi

# --- the collector, on port 0 ------------------------------------------------------------------
if [[ -n $started_address ]]; then
  cat >"$work/collector.toml" <<TOML
collector_id = "lib-test"
listen = "127.0.0.1:0"
collect_host = false

[drevon]
endpoint = "http://$started_address"
tenant = "t"
client_id = "lib-test"
client_secret = "$(cat "$work/secret")"
TOML
  chmod 600 "$work/collector.toml"
  collector_line 127.0.0.1:1 >"$work/collector.log"
  if start_collector_and_wait "$work/collector.log" 60 "$collector" --config "$work/collector.toml"; then
    started+=("$started_pid")
    [[ $started_address =~ ^127\.0\.0\.1:[0-9]+$ && $started_address != 127.0.0.1:1 &&
      $started_address != 127.0.0.1:0 ]] || fail collector "announced '$started_address'"
    health=$(curl -s --max-time 10 "http://$started_address/health" || true)
    [[ $health == ok ]] || fail collector "/health on $started_address answered '$health'"
    kill -TERM "$started_pid"
    status=0
    wait "$started_pid" || status=$?
    [[ $status == 0 ]] || fail collector "ended with status $status after SIGTERM"
  else
    [[ -n $started_pid ]] && started+=("$started_pid")
    fail collector "the collector did not announce itself: $(cat "$work/collector.log")"
  fi
fi

[[ $failures -eq 0 ]] || exit 1
echo "start_and_wait takes the address from the process it started, within its bound"
