#!/usr/bin/env bash
# What a folder copy costs, beside `cp -a` of the same tree in the same run:
# the engine's first copy of a tree, then a second copy of the unchanged tree,
# which takes unchanged files over from the first as hard links. Prints, over
# RUNS runs, the median and worst time of each and the disk the second copy
# adds, as a share of the first copy's.
#
#   bench/snapshot_copy_bench.sh [BUILD_DIR]     (default: build/ of this tree)
#
# Each copy is timed twice over: until the command returns, and until its
# writes are on disk as well (a sync of the file system after it), since a
# copy's writes otherwise go on after it returns.
#
# Environment: RUNS (5), FILES (50000), SIZE_MB (1024). Needs a test build
# (the copies must go to this script's own folder under /tmp, not to
# /var/lib/quellmark); everything it makes is removed at the end.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-${QUELLMARK_BUILD_DIR:-$root/build}}
engine=$build/engine/quellmark-engine
runs=${RUNS:-5}
files=${FILES:-50000}
size_mb=${SIZE_MB:-1024}

[[ -x $engine ]] || { echo "snapshot_copy_bench.sh: $engine is missing: build first" >&2; exit 1; }

work=$(mktemp -d /tmp/quellmark-copy-bench-XXXXXX)
cleanup() { [[ -n ${work:-} && -d $work ]] && rm -rf -- "$work"; }
trap cleanup EXIT

tree=$work/tree
data=$work/data
store=$work/store
mkdir -p "$data"

# FILES files of equal size adding up to SIZE_MB, 100 to a folder.
python3 - "$tree" "$files" "$size_mb" <<'EOF'
import os, sys
tree, files, size_mb = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
each = size_mb * 1024 * 1024 // files
block = os.urandom(1 << 20)
for i in range(files):
    folder = os.path.join(tree, f"d{i // 100:04d}")
    if i % 100 == 0:
        os.makedirs(folder)
    with open(os.path.join(folder, f"f{i:06d}.bin"), "wb") as f:
        start = (i * 4099) % (len(block) - each) if each < len(block) else 0
        f.write((block * (each // len(block) + 1))[start:start + each])
EOF
printf '[scope]\nprotected = ["%s"]\n' "$tree" > "$data/config.toml"
sync
# The copies rely on change times older than the previous copy's start.
sleep 1

now_ns() { date +%s%N; }
ms_since() { echo $(( ($(now_ns) - $1) / 1000000 )); }
kib_of() { du -sk "$@" | awk '{ s += $1 } END { print s + 0 }'; }
median() { sort -n | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print int((v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }
worst_high() { sort -n | tail -n 1; }

snapshot() {
  QUELLMARK_DATA_DIR=$data QUELLMARK_TEST_SNAPSHOT_STORE=$store HOME=$work "$engine" --lang en snapshot >/dev/null
}

pct() { echo $(( $1 * 1000 / ($2 > 0 ? $2 : 1) )); }

cp_ms=() first_ms=() second_ms=() cp_sync_ms=() first_sync_ms=() second_sync_ms=()
time_pct=() cp_pct=() sync_pct=() cp_sync_pct=() disk_pct=()
for ((run = 1; run <= runs; run++)); do
  sync -f "$work"
  t=$(now_ns); cp -a "$tree" "$work/cp-copy"; cp_ms+=("$(ms_since "$t")"); sync -f "$work"; cp_sync_ms+=("$(ms_since "$t")")
  rm -rf -- "$work/cp-copy"
  rm -rf -- "$store" "$data/quellmark.db" "$data/quellmark.db-wal" "$data/quellmark.db-shm"
  sync -f "$work"

  t=$(now_ns); snapshot; first_ms+=("$(ms_since "$t")"); sync -f "$work"; first_sync_ms+=("$(ms_since "$t")")
  copies=$store/$(id -u)/snapshots-cp
  [[ -d $copies ]] || { echo "snapshot_copy_bench.sh: the copy did not land in $store: not a test build?" >&2; exit 1; }
  first_kib=$(kib_of "$copies")
  sleep 0.2
  t=$(now_ns); snapshot; second_ms+=("$(ms_since "$t")"); sync -f "$work"; second_sync_ms+=("$(ms_since "$t")")
  # du counts a file linked from both copies once: what is left is what the second added.
  added_kib=$(( $(kib_of "$copies") - first_kib ))
  time_pct+=("$(pct "${second_ms[-1]}" "${first_ms[-1]}")")
  cp_pct+=("$(pct "${second_ms[-1]}" "${cp_ms[-1]}")")
  sync_pct+=("$(pct "${second_sync_ms[-1]}" "${first_sync_ms[-1]}")")
  cp_sync_pct+=("$(pct "${second_sync_ms[-1]}" "${cp_sync_ms[-1]}")")
  disk_pct+=("$(pct "$added_kib" "$first_kib")")
  echo "run $run: cp -a ${cp_ms[-1]} ms (${cp_sync_ms[-1]} ms with sync), first copy ${first_ms[-1]} ms" \
    "(${first_sync_ms[-1]}), second copy ${second_ms[-1]} ms (${second_sync_ms[-1]}), second adds ${added_kib} KiB of ${first_kib} KiB" >&2
done

per_mille() { awk -v v="$1" 'BEGIN { printf "%.1f%%", v / 10 }'; }
line() {
  local label=$1 unit=$2; shift 2
  local values=("$@")
  local med worst
  med=$(printf '%s\n' "${values[@]}" | median)
  worst=$(printf '%s\n' "${values[@]}" | worst_high)
  if [[ $unit == ms ]]; then
    printf '  %-40s median %8s ms   worst %8s ms\n' "$label" "$med" "$worst"
  else
    printf '  %-40s median %8s      worst %8s\n' "$label" "$(per_mille "$med")" "$(per_mille "$worst")"
  fi
}

echo "Folder copies of $files files, $size_mb MiB, $runs runs (warm page cache):"
line "cp -a (baseline)" ms "${cp_ms[@]}"
line "first copy" ms "${first_ms[@]}"
line "second copy, tree unchanged" ms "${second_ms[@]}"
line "cp -a, then sync" ms "${cp_sync_ms[@]}"
line "first copy, then sync" ms "${first_sync_ms[@]}"
line "second copy, then sync" ms "${second_sync_ms[@]}"
line "second / first (time)" pct "${time_pct[@]}"
line "second / cp -a (time)" pct "${cp_pct[@]}"
line "second / first (time with sync)" pct "${sync_pct[@]}"
line "second / cp -a (time with sync)" pct "${cp_sync_pct[@]}"
line "disk added by the second copy / first" pct "${disk_pct[@]}"
