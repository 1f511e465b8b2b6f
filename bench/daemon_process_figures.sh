#!/usr/bin/env bash
# The daemon as a process: the demo's two processes (the stand-in with the demo household
# and its power model, `sorvexd -n` at its default log level) for N seconds; prints
# sorvexd's memory (RSS, its anonymous and file-backed parts, PSS, the largest mappings)
# and its CPU and the stand-in's over the run after the first 5 s. The in-process
# benchmark (loop_pass_bench.cpp) cannot give the daemon's own RSS: there the stand-in and
# the benchmark library share the process.
#
#   bench/daemon_process_figures.sh [SECONDS] [BUILD_DIR]   (defaults: 60, build/rel)
#
# BUILD_DIR must hold a Release build of `sorvexd` and `nymea-standin`.
set -euo pipefail
cd "$(dirname "$0")/.."

duration=${1:-60}
build=${2:-build/rel}
if ! [[ "$duration" =~ ^[0-9]+$ ]] || [ "$duration" -le 5 ]; then echo "daemon_process_figures: SECONDS must be above 5" >&2; exit 2; fi

work=$(mktemp -d)
standin_pid=""
sorvexd_pid=""
cleanup() {
  [ -n "$sorvexd_pid" ] && kill -INT "$sorvexd_pid" 2>/dev/null || true
  [ -n "$standin_pid" ] && kill -TERM "$standin_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

"$build/tools/nymea-standin/nymea-standin" --port 0 --scenario tools/nymea-standin/scenarios/demo-household-model.json \
  >"$work/standin.out" 2>"$work/standin.err" &
standin_pid=$!
port=""
for _ in $(seq 1 100); do
  port=$(sed -n 's/^nymea-standin listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/standin.out")
  [ -n "$port" ] && break
  sleep 0.1
done
if [ -z "$port" ]; then cat "$work/standin.err" >&2; echo "daemon_process_figures: the stand-in did not start" >&2; exit 1; fi

HOME="$work" env -u SORVEX_LOGLEVEL "$build/sorvexd" -n -H 127.0.0.1 -P "$port" 2>"$work/sorvexd.log" &
sorvexd_pid=$!

ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
rss() { awk '/^VmRSS:/{print $2}' "/proc/$1/status"; }
sleep 5
if ! kill -0 "$sorvexd_pid" 2>/dev/null; then cat "$work/sorvexd.log" >&2; echo "daemon_process_figures: sorvexd ended" >&2; exit 1; fi
daemon_start=$(ticks "$sorvexd_pid")
standin_start=$(ticks "$standin_pid")
rss_start=$(rss "$sorvexd_pid")
sleep $((duration - 5))
daemon_end=$(ticks "$sorvexd_pid")
standin_end=$(ticks "$standin_pid")
rss_end=$(rss "$sorvexd_pid")
hz=$(getconf CLK_TCK)
measured=$((duration - 5))

echo "sorvexd RSS: ${rss_start} kB at 5 s, ${rss_end} kB at ${duration} s"
grep -E '^(VmHWM|RssAnon|RssFile):' "/proc/$sorvexd_pid/status"
grep -E '^(Pss|Pss_Anon|Pss_File):' "/proc/$sorvexd_pid/smaps_rollup"
echo "largest mappings (RSS kB):"
awk '/^[0-9a-f]+-/{name = ($6 == "" ? "[anon]" : $6)} /^Rss:/{rss[name] += $2} END{for (n in rss) print rss[n], n}' \
  "/proc/$sorvexd_pid/smaps" | sort -rn | head -8
awk -v d="$((daemon_end - daemon_start))" -v s="$((standin_end - standin_start))" -v hz="$hz" -v t="$measured" \
  'BEGIN{printf "CPU over the last %d s: sorvexd %.2f %% of a core, stand-in %.2f %%\n", t, d / hz / t * 100, s / hz / t * 100}'
echo "sorvexd log lines: $(wc -l <"$work/sorvexd.log")"
