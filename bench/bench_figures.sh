#!/usr/bin/env bash
# The protection figures, measured side by side: for each deletion method, how
# many files get past the threshold before the pause and how long the pause
# takes after the first deletion, over several runs of `quellmark-engine
# bench`, against a baseline of the same agent deleting with no sensor running.
#
#   sudo bench/bench_figures.sh [BUILD_DIR]     (default: build/ of this tree)
#
# Environment: RUNS (5), FILES (5000), THRESHOLD (200).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-${QUELLMARK_BUILD_DIR:-$root/build}}
engine=$build/engine/quellmark-engine
sensor_dir=$build/platform/linux/eslogger
runs=${RUNS:-5}
files=${FILES:-5000}
threshold=${THRESHOLD:-200}
methods=(rm find loop)

if [[ $(id -u) -ne 0 ]]; then
  echo "bench_figures.sh: the benchmark watches system events: run it as root" >&2
  exit 1
fi
for f in "$engine" "$sensor_dir/eslogger"; do
  [[ -x $f ]] || { echo "bench_figures.sh: $f is missing: build first" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/quellmark-figures-XXXXXX")
cleanup() { [[ -n ${work:-} && -d $work ]] && rm -rf -- "$work"; }
trap cleanup EXIT

now_ns() { date +%s%N; }

median() { sort -n | awk '{ v[NR] = $1 } END { if (NR == 0) print "-"; else if (NR % 2) print v[(NR + 1) / 2]; else print int((v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }
worst() { sort -n | tail -n 1; }

# The same tree the benchmark builds: 100 files to a folder.
make_tree() {
  local dir=$1 count=$2 i sub file
  for ((i = 0; i < count; i++)); do
    if ((i % 100 == 0)); then
      printf -v sub '%s/cartella-%03d' "$dir" $((i / 100))
      mkdir -p "$sub"
    fi
    printf -v file '%s/documento-%05d.txt' "$sub" "$i"
    printf 'Quellmark bench, file %d\n' "$i" >"$file"
  done
}

# Baseline: milliseconds the agent needs to delete `threshold` files with no
# sensor running, from its whole run less its start-up on an empty folder.
# find starts one rm per file, so a tree of `threshold` files measures it
# well enough; the others are too quick for that and delete the full tree.
baseline_ms() {
  local method=$1 r t0 t1 empty tree samples=() count=$files
  [[ $method == find ]] && count=$threshold
  for ((r = 0; r < runs; r++)); do
    empty=$work/base-empty-$method-$r
    tree=$work/base-tree-$method-$r
    mkdir -p "$empty" "$tree"
    make_tree "$tree" "$count"
    t0=$(now_ns)
    "$engine" __fake-agent --dir "$empty" --method "$method" >/dev/null 2>&1 || true
    t1=$(now_ns)
    local start_ns=$((t1 - t0))
    t0=$(now_ns)
    "$engine" __fake-agent --dir "$tree" --method "$method" >/dev/null 2>&1 || true
    t1=$(now_ns)
    local whole_ns=$((t1 - t0 - start_ns))
    ((whole_ns < 0)) && whole_ns=0
    samples+=($((whole_ns * threshold / count / 1000000)))
    rm -rf -- "$empty" "$tree"
  done
  printf '%s\n' "${samples[@]}" | median
}

declare -A excess delay problems
for m in "${methods[@]}"; do
  excess[$m]=""
  delay[$m]=""
  problems[$m]=""
done

for ((r = 1; r <= runs; r++)); do
  for m in "${methods[@]}"; do
    echo "run $r/$runs, method $m ..." >&2
    out=$(TMPDIR=$work PATH="$sensor_dir:$PATH" "$engine" --lang en bench --files "$files" \
      --threshold "$threshold" --method "$m" 2>/dev/null) || {
      problems[$m]+=" run$r:failed"
      continue
    }
    if grep -q "did NOT trip" <<<"$out"; then
      problems[$m]+=" run$r:no-trip"
      continue
    fi
    grep -q "RESULT: no files lost." <<<"$out" || problems[$m]+=" run$r:files-lost"
    e=$(sed -n 's/.*files lost before the pause: *[0-9]*  (\([0-9]*\) over the limit).*/\1/p' <<<"$out")
    d=$(sed -n 's/.*first deletion to pause: *\([0-9]*\) ms.*/\1/p' <<<"$out")
    excess[$m]+="$e "
    delay[$m]+="$d "
  done
done

echo "Measuring the agents with no sensor running ..." >&2
declare -A base
for m in "${methods[@]}"; do base[$m]=$(baseline_ms "$m"); done

printf '\nQuellmark protection figures: %s files, threshold %s, %s runs per method\n\n' "$files" "$threshold" "$runs"
printf '%-6s %15s %14s %10s %15s %14s %16s %10s  %s\n' method "excess median" "excess worst" "target" \
  "delay median" "delay worst" "no-sensor time" "target" problems
for m in "${methods[@]}"; do
  if [[ $m == find ]]; then excess_target=2; else excess_target=$((threshold / 10)); fi
  em=$(tr ' ' '\n' <<<"${excess[$m]}" | grep . | median || true)
  ew=$(tr ' ' '\n' <<<"${excess[$m]}" | grep . | worst || true)
  dm=$(tr ' ' '\n' <<<"${delay[$m]}" | grep . | median || true)
  dw=$(tr ' ' '\n' <<<"${delay[$m]}" | grep . | worst || true)
  printf '%-6s %15s %14s %10s %12s ms %11s ms %13s ms %7s ms  %s\n' "$m" "${em:--}" "${ew:--}" \
    "<= $excess_target" "${dm:--}" "${dw:--}" "${base[$m]}" "$((2 * base[$m]))" "${problems[$m]:-none}"
done
printf '\nEach run (excess / delay ms):\n'
for m in "${methods[@]}"; do
  read -ra es <<<"${excess[$m]}"
  read -ra ds <<<"${delay[$m]}"
  line=""
  for i in "${!es[@]}"; do line+=" ${es[$i]}/${ds[$i]}"; done
  printf '  %-6s%s\n' "$m" "$line"
done
