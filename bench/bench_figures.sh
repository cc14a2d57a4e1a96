#!/usr/bin/env bash
# The protection figures: for each deletion method, how many files get past
# the threshold before the pause, over many runs of `quellmark-engine bench`,
# on a quiet machine and with busy processes pinned beside the benchmark.
# For every run the kernel's own trace gives the time from the agent's
# threshold-th deletion to the first SIGSTOP it receives.
#
#   sudo bench/bench_figures.sh [BUILD_DIR ...]   (default: build/ of this tree)
#
# Several build folders are measured side by side, run by run, so that an old
# and a new engine see the same machine. Environment: RUNS (20), FILES
# (5000), THRESHOLD (200), METHODS ("rm find loop"), CONDITIONS ("quiet
# busy"), BUSY_CPUS (0-3: the CPUs the benchmark shares with one busy process
# each in the busy condition).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
builds=("$@")
((${#builds[@]})) || builds=("${QUELLMARK_BUILD_DIR:-$root/build}")
runs=${RUNS:-20}
files=${FILES:-5000}
threshold=${THRESHOLD:-200}
read -ra methods <<<"${METHODS:-rm find loop}"
read -ra conditions <<<"${CONDITIONS:-quiet busy}"
busy_cpus=${BUSY_CPUS:-0-3}

if [[ $(id -u) -ne 0 ]]; then
  echo "bench_figures.sh: the benchmark watches system events: run it as root" >&2
  exit 1
fi
for b in "${builds[@]}"; do
  for f in "$b/engine/quellmark-engine" "$b/platform/linux/eslogger/eslogger"; do
    [[ -x $f ]] || { echo "bench_figures.sh: $f is missing: build first" >&2; exit 1; }
  done
done

work=$(mktemp -d "${TMPDIR:-/tmp}/quellmark-figures-XXXXXX")
tracefs=$work/tracefs
trace=""
hogs=()
cleanup() {
  for pid in "${hogs[@]}"; do kill "$pid" 2>/dev/null || true; done
  if [[ -n $trace && -d $trace ]]; then
    echo 0 >"$trace/tracing_on" 2>/dev/null || true
    rmdir "$trace" 2>/dev/null || true
  fi
  mountpoint -q "$tracefs" 2>/dev/null && umount "$tracefs"
  [[ -n ${work:-} && -d $work ]] && rm -rf -- "$work"
}
trap cleanup EXIT

# A trace instance of our own, so the system's trace is left as it is.
mkdir -p "$tracefs"
mount -t tracefs nodev "$tracefs"
trace=$tracefs/instances/quellmark-figures-$$
mkdir "$trace"
echo mono >"$trace/trace_clock"
echo 65536 >"$trace/buffer_size_kb"
for event in syscalls/sys_enter_unlinkat syscalls/sys_enter_unlink sched/sched_process_fork; do
  echo 1 >"$trace/events/$event/enable"
done
echo 'sig == 19' >"$trace/events/signal/signal_generate/filter"
echo 1 >"$trace/events/signal/signal_generate/enable"

start_hogs() {
  local cpus cpu
  cpus=$(python3 -c "import sys
out = []
for part in sys.argv[1].split(','):
    a, _, b = part.partition('-')
    out += range(int(a), int(b or a) + 1)
print(*out)" "$busy_cpus")
  for cpu in $cpus; do
    taskset -c "$cpu" sh -c 'while :; do :; done' &
    hogs+=($!)
  done
}

stop_hogs() {
  for pid in "${hogs[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${hogs[@]}"; do wait "$pid" 2>/dev/null || true; done
  hogs=()
}

results=$work/results.tsv
: >"$results"

for condition in "${conditions[@]}"; do
  pin=()
  if [[ $condition == busy ]]; then
    start_hogs
    pin=(taskset -c "$busy_cpus")
  fi
  for ((r = 1; r <= runs; r++)); do
    for m in "${methods[@]}"; do
      for b in "${builds[@]}"; do
        echo "$condition, run $r/$runs, method $m, $b ..." >&2
        echo 0 >"$trace/tracing_on"
        : >"$trace/trace"
        echo 1 >"$trace/tracing_on"
        status=0
        out=$(TMPDIR=$work PATH="$b/platform/linux/eslogger:$PATH" "${pin[@]}" "$b/engine/quellmark-engine" \
          --lang en bench --files "$files" --threshold "$threshold" --method "$m" 2>/dev/null) || status=$?
        echo 0 >"$trace/tracing_on"
        cp "$trace/trace" "$work/trace.txt"
        printf '%s\n' "$out" >"$work/report.txt"
        python3 - "$work/trace.txt" "$work/report.txt" "$threshold" "$status" "$condition" "$m" "$b" >>"$results" <<'PY'
import re, sys
path, report_path, threshold, status, condition, method, build = sys.argv[1:]
threshold = int(threshold)
report = open(report_path).read()
def field(pattern):
    m = re.search(pattern, report)
    return m.group(1) if m else None
excess = field(r"files lost before the pause: *\d+  \((\d+) over the limit\)")
agent = field(r"author recognised: *fake-agent \(pid (\d+)\)")
problem = "-"
if status != "0":
    problem = "failed"
elif "did NOT trip" in report:
    problem = "no-trip"
elif "RESULT: no files lost." not in report:
    problem = "files-lost"
delay = "-"
if agent:
    family = {int(agent)}
    deletions, stop = [], None
    line_re = re.compile(r"^\s*(.+?)-(\d+)\s+\[\d+\]\s+\S+\s+([\d.]+): (\w+)(?:: |\()(.*)$")
    for line in open(path, errors="replace"):
        m = line_re.match(line)
        if not m:
            continue
        pid, ts, event, rest = int(m.group(2)), float(m.group(3)), m.group(4), m.group(5)
        if event == "sched_process_fork":
            parent = int(re.search(r"(?:^| )pid=(\d+)", rest).group(1))
            child = int(re.search(r"child_pid=(\d+)", rest).group(1))
            if parent in family:
                family.add(child)
        elif event == "sys_unlinkat" or event == "sys_unlink":
            flag = re.search(r"flag: (0x[0-9a-f]+|\d+)", rest)
            if pid in family and (flag is None or int(flag.group(1), 0) == 0):
                deletions.append(ts)
        elif event == "signal_generate" and stop is None:
            target = int(re.search(r" pid=(\d+)", rest).group(1))
            if target in family:
                stop = ts
    if stop is not None and len(deletions) >= threshold:
        delay = str(round((stop - sorted(deletions)[threshold - 1]) * 1e6))
print("\t".join([condition, method, build, excess or "-", delay, problem]))
PY
      done
    done
  done
  stop_hogs
done

python3 - "$results" "$runs" "$files" "$threshold" <<'PY'
import statistics, sys
results, runs, files, threshold = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
rows = [line.rstrip("\n").split("\t") for line in open(results) if line.strip()]
def pct(values, p):
    if not values:
        return "-"
    values = sorted(values)
    k = max(0, min(len(values) - 1, round(p / 100 * len(values) + 0.5) - 1))
    return values[k]
print(f"\nQuellmark protection figures: {files} files, threshold {threshold}, {runs} runs per method")
print("delay: the agent's deletion number {} to the first SIGSTOP it gets, from the kernel's trace (µs)\n".format(threshold))
header = f"{'condition':<9} {'method':<6} {'build':<28} {'in goal':>8} {'excess med':>10} {'p90':>5} {'worst':>6} {'delay med':>10} {'p99':>8}  problems"
print(header)
seen = []
for row in rows:
    key = tuple(row[:3])
    if key not in seen:
        seen.append(key)
for condition, method, build in seen:
    mine = [r for r in rows if tuple(r[:3]) == (condition, method, build)]
    goal = 2 if method == "find" else threshold // 10
    excess = [int(r[3]) for r in mine if r[3] != "-"]
    delay = [int(r[4]) for r in mine if r[4] != "-"]
    within = sum(1 for r in mine if r[3] != "-" and int(r[3]) <= goal and r[5] == "-")
    problems = [r[5] for r in mine if r[5] != "-"]
    name = build if len(build) <= 28 else "…" + build[-27:]
    print(f"{condition:<9} {method:<6} {name:<28} {within:>3}/{len(mine):<4} "
          f"{(statistics.median(excess) if excess else '-'):>10} {pct(excess, 90):>5} {(max(excess) if excess else '-'):>6} "
          f"{(statistics.median(delay) if delay else '-'):>10} {pct(delay, 99):>8}  {', '.join(problems) or 'none'}")
print("\ngoal: at most 2 over for find, at most {} over for rm and loop".format(threshold // 10))
print("\nEach run (excess / delay µs):")
for condition, method, build in seen:
    mine = [r for r in rows if tuple(r[:3]) == (condition, method, build)]
    print(f"  {condition:<9} {method:<6} {build}: " + " ".join(f"{r[3]}/{r[4]}" for r in mine))
PY
