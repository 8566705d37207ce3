#!/usr/bin/env bash
# `archive --from-image` of a 4 GiB image holding one ext4 volume filled to about
# 25 %, plainly and with --allocation-priority (plan through the unelevated
# worker, the used pieces copied into the cache, then the sweep), the two in
# alternation. Two workloads: the capture with default settings (recovery data
# and the final verify included), and the reading alone (--skip-par2
# --skip-verify), where the priority phase weighs most. Prints the median of each
# and the extra time of the priority capture; the goal is at most 10 % of the
# capture time. Printed through bench/measure.bash, with the plain capture as the
# peer: peer / ours below 1 is the extra time.
# Knobs: PRIORITY_BENCH_RUNS (default 3), PRIORITY_BENCH_SIZE (default 4G),
# PRIORITY_BENCH_WORKLOADS (default "default reading"), TOLVANE_CLI (default
# build/engine/cli/tolvane-cli).
cli=${TOLVANE_CLI:-$PWD/build/engine/cli/tolvane-cli}
runs=${PRIORITY_BENCH_RUNS:-3}
read -r -a workloads <<< "${PRIORITY_BENCH_WORKLOADS:-default reading}"
size=${PRIORITY_BENCH_SIZE:-4G}
[[ -x "$cli" ]] || { echo "allocation_priority_vs_plain: $cli is not built" >&2; exit 1; }

# On disk, not in memory: the cache's synced writes are what is measured.
work=$(mktemp -d "${TMPDIR:-/var/tmp}/tolvane-priority-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
environment=()
if [[ $(id -u) -eq 0 ]]; then
  # The worker never runs as root: act for the unprivileged test user.
  uid=$(id -u tolvane-test) || { echo "allocation_priority_vs_plain: run scripts/setup" >&2; exit 1; }
  environment=(env "SUDO_UID=$uid" "SUDO_GID=$(id -g tolvane-test)" SUDO_USER=tolvane-test)
  chmod 0755 "$work"
fi

# A quarter of the volume: 16 files of random bytes and 16 of text per 4 GiB.
files=$(( $(numfmt --from=iec "$size") / (256 << 20) ))
mkdir "$work/files"
for i in $(seq 1 "$files"); do
  head -c $((32 << 20)) /dev/urandom > "$work/files/noise-$i.bin"
  (set +o pipefail; yes "letters, photos, tax returns and notes $i" | head -c $((32 << 20))) > "$work/files/text-$i.txt"
done
image=$work/disk.img
truncate -s "$size" "$image"
mkfs.ext4 -q -F -O ^metadata_csum,^uninit_bg -d "$work/files" "$image"
rm -rf "$work/files"
sync

source "$(dirname "$0")/measure.bash"
capture() {
  "${environment[@]}" "$cli" archive --from-image "$image" --out "$1" "${@:2}"
}

# One untimed capture first: the first read of the freshly made image pays for
# its write-back and would otherwise stand in the plain figures alone.
capture "$work/warm-up" --skip-par2 --skip-verify >/dev/null 2>&1
rm -rf "$work/warm-up"
sync

bench_header "allocation-priority capture beside the plain one, $size ext4"
for workload in "${workloads[@]}"; do
  case "$workload" in
    default) options=() title="default settings" ;;
    reading) options=(--skip-par2 --skip-verify) title="reading only (--skip-par2 --skip-verify)" ;;
    *) echo "allocation_priority_vs_plain: unknown workload $workload" >&2; exit 1 ;;
  esac
  bench_reset plain priority
  for run in $(seq 1 "$runs"); do
    bench_time plain -- capture "$work/plain" "${options[@]}"
    rm -rf "$work/plain"
    sync
    bench_time priority -- capture "$work/priority" "${options[@]}" --allocation-priority
    used=$(awk '$1 == "D" { print $2 }' "$work"/priority/*/allocation-order.txt)
    rm -rf "$work/priority"
    sync
  done
  bench_row "archive --from-image --allocation-priority, $((used >> 20)) MiB allocated, $title" priority \
    "plain capture" plain
  awk -v p="$(bench_value plain wall)" -v a="$(bench_value priority wall)" \
    'BEGIN { printf "   extra time: %.1f %% (goal: at most 10 %%)\n", (a - p) * 100 / p }'
done
