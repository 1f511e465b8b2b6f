#!/usr/bin/env bash
# The demo's Ctrl-C as a terminal sends it: SIGINT to the whole process group of the demo,
# once sorvexd steers the household. sorvexd used to lose the stand-in in the middle of
# its hand-back (ERROR 142/143); now it ends by itself, its log ends with the INFO line and
# holds no ERROR, the demo ends with status 0 within 10 s, and none of its processes is
# left.
#
#   tests/e2e/demo_ctrl_c_test.sh BUILD_DIR    (sorvexd and nymea-standin built there)
set -euo pipefail

build=$(cd "$1" && pwd)
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
demo_pid=""
cleanup() {
  if [ -n "$demo_pid" ]; then kill -KILL -- "-$demo_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "demo_ctrl_c: $*" >&2
  echo "--- the demo's output" >&2
  cat "$work/out" >&2
  echo "--- its error output (sorvexd's log)" >&2
  cat "$work/err" >&2
  exit 1
}

# The processes of process group $1, as " pid pid ...".
in_group() {
  local stat line fields found=""
  for stat in /proc/[0-9]*/stat; do
    line=$(cat "$stat" 2>/dev/null) || continue
    read -r -a fields <<<"${line##*) }"  # state, parent, process group, ...
    if [ "${fields[2]}" = "$1" ]; then found+=" ${line%% *}"; fi
  done
  echo "$found"
}

# A process group of its own, as a terminal gives its foreground job, and SIGINT handled
# as there (a shell starts a job in the background with SIGINT ignored).
SORVEX_DEMO_BUILD="$build" SORVEX_DEMO_BUILT=1 setsid env --default-signal=INT "$source_dir/scripts/demo" \
  >"$work/out" 2>"$work/err" &
demo_pid=$!

# sorvexd steers the household: an action of its changed a state in the stand-in.
for _ in $(seq 1 600); do
  grep -q '^\[stand-in\] action ' "$work/out" && break
  kill -0 "$demo_pid" 2>/dev/null || fail "the demo ended before sorvexd steered the household"
  sleep 0.1
done
grep -q '^\[stand-in\] action ' "$work/out" || fail "no action of sorvexd within 60 s"
sorvexd_pid=$(sed -n 's/^demo: sorvexd (pid \([0-9]*\)) .*/\1/p' "$work/out")
standin_pid=$(sed -n 's/^demo: nymea stand-in (pid \([0-9]*\)) .*/\1/p' "$work/out")
[ -n "$sorvexd_pid" ] && [ -n "$standin_pid" ] || fail "the demo did not name its processes"

kill -INT -- "-$demo_pid"
stopped_at=$(date +%s%N)
for _ in $(seq 1 150); do
  kill -0 "$demo_pid" 2>/dev/null || break
  sleep 0.1
done
kill -0 "$demo_pid" 2>/dev/null && fail "the demo did not end within 15 s of Ctrl-C"
took_ms=$((($(date +%s%N) - stopped_at) / 1000000))
status=0
wait "$demo_pid" || status=$?

[ "$status" -eq 0 ] || fail "the demo ended with status $status"
[ "$took_ms" -lt 10000 ] || fail "the stop took $took_ms ms"
last_line=$(grep -v '^demo: ' "$work/err" | tail -n 1)
[ "$last_line" = "sorvex INFO - Interrupted by user. Exiting gracefully..." ] ||
  fail "sorvexd's log ends with: $last_line"
if grep -q ' ERROR ' "$work/err"; then fail "sorvexd's log holds an ERROR"; fi
for pid in "$sorvexd_pid" "$standin_pid"; do
  if kill -0 "$pid" 2>/dev/null; then fail "process $pid is left"; fi
done
left=$(in_group "$demo_pid")
[ -z "$left" ] || fail "processes of the demo are left:$left"
demo_pid=""
echo "demo_ctrl_c: passed (the stop took $took_ms ms)"
