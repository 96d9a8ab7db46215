#!/bin/sh
# How soon the recovery guard puts a killed program's gamma table back: runs
# the integration case that kills the watched program and waits for its
# table, RUNS times, and summarises its "kill-to-restore" figures against
# BOUND seconds. With LOAD=n, n busy loops run beside it (ended afterwards).
#
#   bench/recovery/guard-restore-latency.sh [build folder]   (default build/release)
#   RUNS=20 LOAD=16 BOUND=0.6 bench/recovery/guard-restore-latency.sh
set -eu
build=$(cd "${1:-build/release}" && pwd)
runs=${RUNS:-20}
load=${LOAD:-0}
bound=${BOUND:-0.6}
tests="$build/tests/integration/recovery/integration_recovery_tests"
[ -x "$tests" ] || { echo "no $tests: build the target integration_recovery_tests first" >&2; exit 2; }

busy=""
stop_load() { for p in $busy; do kill "$p" 2>/dev/null || true; done; }
trap stop_load EXIT INT TERM
i=0
while [ "$i" -lt "$load" ]; do
  sh -c 'while :; do :; done' &
  busy="$busy $!"
  i=$((i + 1))
done

out=$(mktemp)
env QT_QPA_PLATFORM=offscreen VISTREL_BUNDLE_DIR="$build/Vistrel.app" VISTREL_BINARY_DIR="$build" \
  "$tests" --gtest_filter='*KilledMainProgramGetsItsGammaTableBack' --gtest_repeat="$runs" >"$out" 2>&1 || true
stop_load
busy=""

grep -o 'kill-to-restore [0-9.]*' "$out" | awk -v bound="$bound" -v runs="$runs" -v load="$load" '
  { t[n++] = $2; if ($2 <= bound) ok++ }
  END {
    if (n == 0) { print "no figures: the case did not run"; exit 1 }
    for (i = 0; i < n; i++) for (j = i + 1; j < n; j++) if (t[j] < t[i]) { x = t[i]; t[i] = t[j]; t[j] = x }
    printf "load %d: %d of %d runs measured, %d within %.2f s; min %.3f median %.3f max %.3f s\n",
      load, n, runs, ok, bound, t[0], t[int(n / 2)], t[n - 1]
  }'
failed=$(grep -c '^\[  FAILED  \]' "$out" || true)
[ "$failed" = 0 ] || { echo "failures:"; grep '^\[  FAILED  \]' "$out"; }
rm -f "$out"
