#!/usr/bin/env bash
# The Debian package, built with CPack from a configured build tree, and what it holds:
#   - its control fields, files, owners and modes, conffiles and maintainer scripts;
#   - the maintainer scripts under every action dpkg calls them with, twice over, against
#     stand-ins for adduser, dpkg-statoverride and deb-systemd-helper;
#   - lintian reports no error;
#   - the packaged unit passes `systemd-analyze verify`, and its offline exposure score is at
#     most 2.0;
#   - the packaged (stripped) verifier runs;
#   - the packaged (stripped) collector starts from the shipped example configuration, with
#     only the store's address and secret filled in (and its listeners on free ports, its spool in
#     the test's folder), against the development store; the OpenTelemetry JS exporters, each
#     with its defaults (http/json, http/protobuf with gzip, gRPC), store their spans through it;
#     its scrape endpoint answers; the packaged verifier finds every stored object intact.
#
#   package_test.sh --build-dir DIR --version X.Y.Z --devstore PATH [--interop DIR]
#
# DIR of --interop holds export.mjs and its node_modules (scripts/install-interop-exporters).
#
# Exit 77 (skipped) when dpkg-deb is missing. A check whose tool (lintian, systemd-analyze) is
# missing is skipped by name, and the run then ends 77 unless another check failed.
set -uo pipefail
# shellcheck source-path=SCRIPTDIR/../..
# shellcheck source=scripts/lib.sh
source "$(dirname "$0")/../../scripts/lib.sh"

build_dir="" version="" devstore="" interop=""
while (($#)); do
  case $1 in
    --build-dir) build_dir=$2 ;;
    --version) version=$2 ;;
    --devstore) devstore=$2 ;;
    --interop) interop=$2 ;;
    *) echo "unknown argument $1" >&2; exit 2 ;;
  esac
  shift 2
done
[[ -n $build_dir && -n $version && -n $devstore ]] || { echo "missing arguments" >&2; exit 2; }

if ! command -v dpkg-deb >/dev/null; then
  echo "skipped: dpkg-deb is missing (scripts/install-deps installs dpkg-dev)"
  exit 77
fi

failures=0
skipped=()
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
skip() { echo "skipped: $*"; skipped+=("$1"); }

umask 077
work=$(mktemp -d "${TMPDIR:-/tmp}/tarn-package-test.XXXXXX")
store_pid="" collector_pid=""
stop_process() {
  [[ -n $1 ]] || return 0
  kill -TERM "$1" 2>/dev/null || return 0
  for _ in $(seq 1 100); do kill -0 "$1" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}
cleanup() {
  stop_process "$collector_pid"
  stop_process "$store_pid"
  rm -rf "$work"
}
trap cleanup EXIT

# --- the package builds ------------------------------------------------------------------------
deb=$work/cpack/tarn-collector_${version}_amd64.deb
if ! cpack --config "$build_dir/CPackConfig.cmake" -B "$work/cpack" >"$work/cpack.log" 2>&1 ||
  [[ ! -f $deb ]]; then
  cat "$work/cpack.log"
  fail "cpack did not produce $(basename "$deb")"
  exit 1
fi
echo "built $(basename "$deb")"

# --- control fields ----------------------------------------------------------------------------
for field in Package=tarn-collector Version="$version" Architecture=amd64; do
  actual=$(dpkg-deb -f "$deb" "${field%%=*}")
  [[ $actual == "${field#*=}" ]] || fail "control field ${field%%=*} is '$actual', not '${field#*=}'"
done
depends=$(dpkg-deb -f "$deb" Depends)
for needed in adduser libc6 libssl3; do
  [[ ", $depends," == *", $needed"[\ ,]* ]] || fail "Depends lacks $needed: $depends"
done

# --- files, owners, modes ------------------------------------------------------------------------
# Every non-directory entry, as "mode owner path"; directories must be root-owned 0755.
dpkg-deb -c "$deb" >"$work/contents"
awk '$1 !~ /^d/ { print $1, $2, $6 }' "$work/contents" | sort >"$work/files"
sort >"$work/files.expected" <<'EOF'
-rwxr-xr-x root/root ./usr/bin/tarn-collector
-rwxr-xr-x root/root ./usr/bin/tarn-verify
-rw-r--r-- root/root ./lib/systemd/system/tarn-collector.service
-rw-r--r-- root/root ./etc/tarn/collector.toml.example
-rw-r--r-- root/root ./usr/share/doc/tarn-collector/README.md
-rw-r--r-- root/root ./usr/share/doc/tarn-collector/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/tarn-collector/copyright
-rw-r--r-- root/root ./usr/share/doc/tarn-collector/examples/prometheus-rules.yml
EOF
diff -u "$work/files.expected" "$work/files" || fail "the package's files differ from the list above"
awk '$1 ~ /^d/ && ($1 != "drwxr-xr-x" || $2 != "root/root") { print }' "$work/contents" \
  >"$work/odd-dirs"
[[ ! -s $work/odd-dirs ]] || fail "directories not root:root 0755: $(cat "$work/odd-dirs")"

root=$work/root
dpkg-deb -x "$deb" "$root"
collector=$root/usr/bin/tarn-collector
verifier=$root/usr/bin/tarn-verify
for binary in "$collector" "$verifier"; do
  if readelf -S "$binary" | grep -qE '\.symtab|\.debug_'; then
    fail "the packaged $(basename "$binary") is not stripped"
  fi
done
[[ $("$collector" --version) == "tarn-collector $version" ]] ||
  fail "the packaged collector does not print 'tarn-collector $version'"
[[ $(gzip -dc "$root/usr/share/doc/tarn-collector/changelog.gz" | head -n 1) == \
  "tarn-collector ($version) "* ]] || fail "the changelog's first entry is not version $version"

# The packaged verifier runs: a folder without any object does not pass as verified (status 1).
mkdir -p "$work/no-objects"
"$verifier" "$work/no-objects" >"$work/verify-empty.out" 2>&1
status=$?
((status == 1)) || fail "the packaged tarn-verify ended with status $status on an empty folder, not 1"

# --- control archive: scripts, conffiles ---------------------------------------------------------
dpkg-deb --ctrl-tarfile "$deb" | tar -tvf - | awk '$6 != "./" { print $1, $2, $6 }' | sort \
  >"$work/control"
sort >"$work/control.expected" <<'EOF'
-rw-r--r-- root/root ./conffiles
-rw-r--r-- root/root ./control
-rw-r--r-- root/root ./md5sums
-rwxr-xr-x root/root ./postinst
-rwxr-xr-x root/root ./postrm
-rwxr-xr-x root/root ./prerm
EOF
diff -u "$work/control.expected" "$work/control" || fail "the control archive differs from the list above"
control=$work/control-files
mkdir -p "$control"
dpkg-deb -e "$deb" "$control"
[[ $(cat "$control/conffiles") == /etc/tarn/collector.toml.example ]] ||
  fail "conffiles is not exactly /etc/tarn/collector.toml.example: $(cat "$control/conffiles")"
for script in postinst prerm postrm; do
  [[ $(head -n 1 "$control/$script") == "#!/bin/sh" ]] || fail "$script does not start with #!/bin/sh"
  grep -qx 'set -e' "$control/$script" || fail "$script lacks 'set -e'"
  sh -n "$control/$script" || fail "$script has a shell syntax error"
done

# --- maintainer scripts under every action, twice ------------------------------------------------
# Stand-ins record their calls and keep the account and the statoverride as files in $state.
# Where systemd runs (/run/systemd/system), the scripts also call systemctl and
# deb-systemd-invoke; these stand-ins answer those too.
stubs=$work/stubs state=$work/state
mkdir -p "$stubs" "$state"
for tool in adduser getent dpkg-statoverride deb-systemd-helper deb-systemd-invoke systemctl; do
  cat >"$stubs/$tool" <<EOF
#!/bin/sh
echo "$tool \$*" >>"$state/calls"
case "$tool \$*" in
  "getent passwd tarn") [ -e "$state/account" ] ;;
  "adduser "*) [ ! -e "$state/account" ] && touch "$state/account" ;;
  "dpkg-statoverride --list /etc/tarn") [ -e "$state/override" ] ;;
  "dpkg-statoverride --update --add root tarn 0750 /etc/tarn")
    [ ! -e "$state/override" ] && touch "$state/override" ;;
  "dpkg-statoverride --remove /etc/tarn") [ -e "$state/override" ] && rm "$state/override" ;;
  *) exit 0 ;;
esac
EOF
  chmod 700 "$stubs/$tool"
done
run_script() {  # run_script SCRIPT ARGS...: the script must end with status 0
  local script=$1
  shift
  PATH=$stubs:/usr/bin:/bin sh "$control/$script" "$@" >>"$work/script.out" 2>&1 ||
    fail "$script $* ended with status $?"
}
count_calls() { grep -c -- "$1" "$state/calls" || true; }
# A fresh installation, then the same once more (dpkg repeats configure after an error).
for _ in 1 2; do run_script postinst configure ""; done
[[ -e $state/account && -e $state/override ]] ||
  fail "postinst configure did not create the tarn account and the /etc/tarn statoverride"
[[ $(count_calls '^adduser ') == 1 ]] || fail "postinst added the account more than once"
[[ $(count_calls '^dpkg-statoverride --update --add') == 1 ]] ||
  fail "postinst added the /etc/tarn statoverride more than once"
# Every other action dpkg calls the scripts with, each twice.
while read -r script args; do
  for _ in 1 2; do
    # shellcheck disable=SC2086 # the arguments are words
    run_script "$script" $args
  done
done <<'EOF'
prerm upgrade 0.1.2
prerm remove
prerm failed-upgrade 0.1.2
prerm deconfigure in-favour other 1.0
postinst configure 0.1.1
postinst abort-upgrade 0.1.2
postinst abort-remove
postinst abort-deconfigure in-favour other 1.0
postrm upgrade 0.1.2
postrm failed-upgrade 0.1.1
postrm abort-install
postrm abort-upgrade 0.1.1
postrm disappear other 1.0
postrm remove
postrm purge
EOF
[[ ! -e $state/override ]] || fail "postrm purge left the /etc/tarn statoverride"
if [[ ! -d /run/systemd/system ]] && grep -qE '^(systemctl|deb-systemd-invoke) ' "$state/calls"; then
  fail "the scripts called systemctl or deb-systemd-invoke on a machine without systemd"
fi
[[ -e $state/account ]] || fail "postrm purge removed the tarn account"
if ((failures)); then cat "$work/script.out" "$state/calls"; fi

# --- lintian -----------------------------------------------------------------------------------
if command -v lintian >/dev/null; then
  lintian --tag-display-limit 0 "$deb" >"$work/lintian.out" 2>&1
  if grep -q '^E:' "$work/lintian.out"; then
    cat "$work/lintian.out"
    fail "lintian reports errors"
  fi
else
  skip lintian "lintian is missing (scripts/install-deps)"
fi

# --- the unit: verify and exposure -------------------------------------------------------------
if command -v systemd-analyze >/dev/null; then
  # verify needs ExecStart's binary to exist: a copy of the packaged unit runs the packaged one.
  unit=$work/unit/tarn-collector.service
  mkdir -p "$work/unit"
  sed "s|^ExecStart=/usr/bin/tarn-collector |ExecStart=$collector |" \
    "$root/lib/systemd/system/tarn-collector.service" >"$unit"
  grep -q "^ExecStart=$collector --config /etc/tarn/collector.toml$" "$unit" ||
    fail "the unit's ExecStart is not '/usr/bin/tarn-collector --config /etc/tarn/collector.toml'"
  if ! systemd-analyze verify --man=no "$unit" >"$work/verify.out" 2>&1 ||
    grep -q 'tarn-collector' "$work/verify.out"; then
    cat "$work/verify.out"
    fail "systemd-analyze verify does not accept the unit"
  fi
  exposure=$(systemd-analyze security --offline=true "$unit" 2>&1 |
    sed -n 's/^.*Overall exposure level for tarn-collector\.service: \([0-9.]*\).*$/\1/p')
  if [[ -z $exposure ]]; then
    fail "no exposure level from systemd-analyze security"
  elif awk -v e="$exposure" 'BEGIN { exit !(e > 2.0) }'; then
    fail "exposure level $exposure is above 2.0"
  else
    echo "exposure level $exposure"
  fi
else
  skip systemd-analyze "systemd-analyze is missing (scripts/install-deps installs systemd)"
fi

# --- the example configuration starts the packaged collector -----------------------------------
openssl rand -hex 32 >"$work/secret"
store_address=""
start_store_and_wait "$work/store.out" 30 "$devstore" --listen 127.0.0.1:0 --root "$work/objects" \
  --client-id tarn-node-1 --client-secret-file "$work/secret" 2>"$work/store.err" &&
  store_address=$started_address
store_pid=$started_pid
if [[ -z $store_address ]]; then
  fail "the development store did not start: $(cat "$work/store.err")"
else
  # Only the store's endpoint and secret change, and what must be this test's own: the
  # listeners' ports (0: any free one) and the spool's folder.
  sed -e "s|^endpoint = .*|endpoint = \"http://$store_address\"|" \
    -e "s|^client_secret = .*|client_secret = \"$(cat "$work/secret")\"|" \
    -e 's|^#listen = "127.0.0.1:4318"$|listen = "127.0.0.1:0"|' \
    -e 's|^grpc_listen = "127.0.0.1:4317"$|grpc_listen = "127.0.0.1:0"|' \
    -e 's|^prometheus_listen = "127.0.0.1:9464"$|prometheus_listen = "127.0.0.1:0"|' \
    -e "s|^spool_dir = \"/var/lib/tarn/spool\"$|spool_dir = \"$work/spool\"|" \
    "$root/etc/tarn/collector.toml.example" >"$work/collector.toml"
  [[ $(diff "$root/etc/tarn/collector.toml.example" "$work/collector.toml" | grep -c '^>') == 6 ]] ||
    fail "the example no longer has the endpoint, client_secret, #listen, grpc_listen, prometheus_listen and spool_dir lines this test fills in"
  chmod 600 "$work/collector.toml"
  started=no
  start_collector_and_wait "$work/collector.err" 30 "$collector" --config "$work/collector.toml" &&
    started=yes
  collector_pid=$started_pid
  listen_address=$started_address
  event_field() { sed -n "1s/^.*\"$1\":\"\([^\"]*\)\".*$/\1/p" "$work/collector.err"; }
  if [[ $started == yes ]]; then
    grpc_address=$(event_field grpc_listen_address)
    scrape_address=$(event_field prometheus_listen_address)
    [[ -n $grpc_address && -n $scrape_address ]] ||
      fail "the listening event names no gRPC or scrape address: $(head -n 1 "$work/collector.err")"
    spans() { find "$work/objects/acme/metrics/trace" -name '*.json' 2>/dev/null | wc -l; }
    if [[ -n $interop && -d $interop/node_modules ]] && command -v node >/dev/null; then
      for form in json gzip grpc; do
        url=http://$listen_address
        [[ $form == grpc ]] && url=http://$grpc_address
        before=$(spans)
        timeout 120 node "$interop/export.mjs" "$url" "$form" >"$work/exporter.out" 2>&1 ||
          fail "the JS exporters ($form) were not all answered: $(cat "$work/exporter.out")"
        (($(spans) > before)) || fail "the JS exporters ($form) stored no span"
      done
      echo "the JS exporters (http/json, http/protobuf with gzip, gRPC) stored $(spans) spans"
    else
      skip interop "node or the JS exporters are missing (scripts/install-interop-exporters)"
    fi
    curl -sf "http://$scrape_address/metrics" >"$work/scrape.txt" ||
      fail "the scrape endpoint did not answer"
    grep -q '^process_open_fds ' "$work/scrape.txt" ||
      fail "the scrape holds no process figures: $(head -c 300 "$work/scrape.txt")"
  fi
  if [[ $started == yes ]]; then
    # Nothing is in flight, so the drain is short.
    kill -TERM "$collector_pid"
    for _ in $(seq 1 200); do kill -0 "$collector_pid" 2>/dev/null || break; sleep 0.1; done
    if kill -0 "$collector_pid" 2>/dev/null; then
      fail "the collector was still running 20 seconds after SIGTERM"
    else
      wait "$collector_pid"
      status=$?
      collector_pid=""
      ((status == 0)) || fail "the collector ended with status $status after SIGTERM"
    fi
    # The store's root, its buckets found below it.
    "$verifier" "$work/objects" >"$work/verify.out" 2>&1 ||
      fail "the packaged verifier did not verify the stored objects: $(cat "$work/verify.out")"
  else
    fail "the collector did not start from the example configuration: $(cat "$work/collector.err")"
  fi
fi

if ((failures)); then
  echo "$failures check(s) failed"
  exit 1
fi
if ((${#skipped[@]})); then
  echo "skipped: ${skipped[*]}"
  exit 77
fi
echo "all package checks passed"
