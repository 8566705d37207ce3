#!/usr/bin/env bash
# PAR2 sets made, verified and repaired by this engine beside par2-turbo (the
# fastest PAR 2.0 tool a user would pick, a black box under ../shared/peers) on
# random files of PAR2_BENCH_SIZES MiB (default "256 1024"), about 2000 slices,
# 100 % redundancy, at each of PAR2_BENCH_THREADS (default "2 8"). Runs of ours
# and theirs alternate, PAR2_BENCH_RUNS times (default 3), and the median of each
# is kept, so a busy machine weighs on both alike.
# Below the machine's processor count both run confined to that many processors
# (taskset), so "2 threads" means two cores for each, whatever threads they start:
# the first ones of PAR2_BENCH_CORES (a taskset list such as "6,7" or "4-7"; by
# default 0, 1, 2, ...), so benchmarks sharing the machine can keep to their own.
# Debian's par2 is timed beside them on a 64 MiB file only (it takes minutes on
# the large ones; PAR2_BENCH_DEBIAN=0 leaves it out). Printed through
# bench/measure.bash: medians of wall and CPU time and peak resident size, and
# theirs / ours (above 1: we are faster); also whether par2 verify accepts our set.
# Verification is timed on the intact file and again with 5 % of it overwritten.
# PAR2_BENCH_BEFORE names another par2_bench (say, a build of the main branch)
# whose verification is timed in the same alternation and printed as before /
# ours; PAR2_BENCH_ONLY=verify times verification alone (the sets are made once).
# Every timed run starts after a sync: par2-turbo leaves its volumes unwritten in
# the page cache, and their write-back would otherwise land in the next run's time
# (ours syncs its files, so it would pay for both).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/measure.bash
bench=build/bench/par2_bench
[[ -x "$bench" ]] || { echo "par2_vs_par2: $bench is not built" >&2; exit 1; }
turbo=${PAR2_TURBO:-../shared/peers/par2-turbo}
[[ -x "$turbo" ]] || turbo=/work/shared/peers/par2-turbo
sizes=${PAR2_BENCH_SIZES:-256 1024}
threads_list=${PAR2_BENCH_THREADS:-2 8}
runs=${PAR2_BENCH_RUNS:-3}
before=${PAR2_BENCH_BEFORE:-}
[[ -z "$before" || -x "$before" ]] || { echo "par2_vs_par2: $before is not a par2_bench" >&2; exit 1; }
only=${PAR2_BENCH_ONLY:-}
createRuns=$runs
repairRuns=$runs
[[ $only == verify ]] && createRuns=1 && repairRuns=0
# A verification that finds damage is no failure here: ours exits 3, par2-turbo 1
# (each is run through sh -c '"$@"; [ $? -le 3 ]').
# The processors to confine to, in order, expanded from the taskset list.
cores=()
IFS=, read -r -a parts <<<"${PAR2_BENCH_CORES:-0-$(($(nproc) - 1))}"
for part in "${parts[@]}"; do
  if [[ "$part" == *-* ]]; then
    for ((c = ${part%-*}; c <= ${part#*-}; c++)); do cores+=("$c"); done
  else
    cores+=("$part")
  fi
done

work=$(mktemp -d "${PAR2_BENCH_TMP:-${TMPDIR:-/tmp}}/par2bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

sliceFor() { echo $(( (($1 + 1999) / 2000 + 3) / 4 * 4 )); }

# The data file, pristine beside it, in both folders.
prepare() {
  rm -rf "$work/ours" "$work/theirs"
  mkdir "$work/ours" "$work/theirs"
  head -c "$1" /dev/urandom > "$work/ours/data.bin"
  cp "$work/ours/data.bin" "$work/ours/pristine"
  cp "$work/ours/data.bin" "$work/theirs/data.bin"
}

# Overwrites 5 % of the file in the middle, the same bytes in both folders.
damage() {
  local bytes=$1
  for side in ours theirs; do
    cp "$work/ours/pristine" "$work/$side/data.bin"
    head -c $((bytes / 20)) /dev/zero |
      dd of="$work/$side/data.bin" bs=1M seek=$((bytes / 2)) oflag=seek_bytes conv=notrunc status=none
  done
  # The copies reach the disk first: neither repair pays for writing them back.
  sync
}

bench_header "PAR2 beside par2-turbo (confined to ${PAR2_BENCH_CORES:-the first N cores})"
for mib in $sizes; do
  bytes=$((mib << 20))
  slice=$(sliceFor "$bytes")
  prepare "$bytes"
  for threads in $threads_list; do
    confine=()
    if ((threads < $(nproc))) || [[ -n "${PAR2_BENCH_CORES:-}" ]]; then
      ((threads <= ${#cores[@]})) || { echo "par2_vs_par2: $threads threads but only ${#cores[@]} cores in PAR2_BENCH_CORES" >&2; exit 1; }
      set_list=$(IFS=,; echo "${cores[*]:0:threads}")
      confine=(taskset -c "$set_list")
    fi
    bench_reset create_ours create_theirs verify_ours verify_theirs verify_before repair_ours repair_theirs \
      damaged_ours damaged_theirs damaged_before
    for ((run = 1; run <= createRuns; run++)); do
      rm -f "$work"/ours/*.par2
      sync
      bench_time create_ours -- "${confine[@]}" "$bench" create "$work/ours/data.bin" "$work/ours/data.bin.par2" "$slice" "$threads"
      rm -f "$work"/theirs/*.par2
      sync
      bench_time create_theirs -- "${confine[@]}" "$turbo" c -q -q -t"$threads" -s"$slice" -r100 -B"$work/theirs" \
        "$work/theirs/data.bin.par2" "$work/theirs/data.bin"
    done
    # Verification and repair take no thread count of ours: they use the processors they may run on.
    # The sides alternate, intact and damaged in turn.
    for ((run = 1; run <= runs; run++)); do
      for state in verify damaged; do
        if [[ $state == damaged ]]; then damage "$bytes"; else
          for side in ours theirs; do cp "$work/ours/pristine" "$work/$side/data.bin"; done
        fi
        sync
        bench_time ${state}_ours -- "${confine[@]}" "$(command -v sh)" -c '"$@"; [ $? -le 3 ]' sh "$bench" verify "$work/ours/data.bin.par2"
        if [[ -n "$before" ]]; then
          sync
          bench_time ${state}_before -- "${confine[@]}" "$(command -v sh)" -c '"$@"; [ $? -le 3 ]' sh "$before" verify "$work/ours/data.bin.par2"
        fi
        sync
        bench_time ${state}_theirs -- "${confine[@]}" "$(command -v sh)" -c '"$@"; [ $? -le 3 ]' sh "$turbo" v -q -q -t"$threads" -B"$work/theirs" "$work/theirs/data.bin.par2"
      done
    done
    for side in ours theirs; do cp "$work/ours/pristine" "$work/$side/data.bin"; done
    for ((run = 1; run <= repairRuns; run++)); do
      damage "$bytes"
      sync
      bench_time repair_ours -- "${confine[@]}" "$bench" repair "$work/ours/data.bin.par2"
      sync
      bench_time repair_theirs -- "${confine[@]}" "$turbo" r -q -q -t"$threads" -B"$work/theirs" "$work/theirs/data.bin.par2"
      cmp -s "$work/ours/data.bin" "$work/ours/pristine" || { echo "par2_vs_par2: our repair is wrong" >&2; exit 1; }
      rm -f "$work"/ours/data.bin.1 "$work"/theirs/data.bin.1
    done
    if par2 verify -q -q -B"$work/ours" "$work/ours/data.bin.par2" >/dev/null 2>&1; then accepted=yes; else accepted=NO; fi
    shape="$mib MiB, $((bytes / slice + (bytes % slice > 0))) slices of $slice bytes, 100 %, $threads threads${confine:+ on ${confine[2]}}"
    echo "$shape (par2 verify accepts ours: $accepted)"
    [[ $only == verify ]] || bench_row "   create" create_ours "par2-turbo" create_theirs
    bench_row "   verify, intact" verify_ours "par2-turbo" verify_theirs
    bench_row "   verify, 5 % overwritten" damaged_ours "par2-turbo" damaged_theirs
    if [[ -n "$before" ]]; then
      bench_row "   verify, intact" verify_ours "before" verify_before
      bench_row "   verify, 5 % overwritten" damaged_ours "before" damaged_before
    fi
    [[ $only == verify ]] && continue
    bench_row "   repair, 5 % overwritten" repair_ours "par2-turbo" repair_theirs
  done
done

# Debian's par2 on 64 MiB, 8 threads.
[[ "${PAR2_BENCH_DEBIAN:-1}" == 0 || $only == verify ]] && exit 0
bytes=$((64 << 20))
slice=$(sliceFor "$bytes")
prepare "$bytes"
bench_reset ours theirs
for run in 1 2; do
  rm -f "$work"/ours/*.par2
  sync
  bench_time ours -- "$bench" create "$work/ours/data.bin" "$work/ours/data.bin.par2" "$slice" 8
  rm -f "$work"/theirs/*.par2
  sync
  bench_time theirs -- par2 create -q -q -t8 -m2048 -s"$slice" -r100 -B"$work/theirs" \
    "$work/theirs/data.bin.par2" "$work/theirs/data.bin"
done
bench_row "64 MiB, 8 threads, create" ours "Debian's par2 $(par2 -V 2>/dev/null | head -1 | awk '{print $NF}')" theirs
