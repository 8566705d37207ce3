#!/usr/bin/env bash
# `archive --from-image` of a 4 GiB image holding one ext4 volume filled to about
# 25 %, once plainly and once with --allocation-priority (plan through the
# unelevated worker, the used pieces copied into the cache, then the sweep).
# Prints both times and the extra time of the priority capture; the goal is at
# most 10 %. Recovery data and the final verify are left out of both runs so the
# reading dominates.
set -euo pipefail
cd "$(dirname "$0")/.."
cli=$PWD/build/engine/cli/tolvane-cli
[[ -x "$cli" ]] || { echo "allocation_priority_vs_plain: $cli is not built" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
environment=()
if [[ $(id -u) -eq 0 ]]; then
  # The worker never runs as root: act for the unprivileged test user.
  uid=$(id -u tolvane-test) || { echo "allocation_priority_vs_plain: run scripts/setup" >&2; exit 1; }
  environment=(env "SUDO_UID=$uid" "SUDO_GID=$(id -g tolvane-test)" SUDO_USER=tolvane-test)
  chmod 0755 "$work"
fi

mkdir "$work/files"
for i in $(seq 1 16); do
  head -c $((32 << 20)) /dev/urandom > "$work/files/noise-$i.bin"
  (set +o pipefail; yes "letters, photos, tax returns and notes $i" | head -c $((32 << 20))) > "$work/files/text-$i.txt"
done
image=$work/disk.img
truncate -s 4G "$image"
mkfs.ext4 -q -F -O ^metadata_csum,^uninit_bg -d "$work/files" "$image"
rm -rf "$work/files"

now() { date +%s.%N; }
seconds() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b - a }'; }
capture() {
  "${environment[@]}" "$cli" archive --from-image "$image" --out "$1" --skip-par2 --skip-verify \
    "${@:2}" >/dev/null 2>&1
}

start=$(now)
capture "$work/plain"
plain=$(seconds "$start" "$(now)")
rm -rf "$work/plain"

start=$(now)
capture "$work/priority" --allocation-priority
priority=$(seconds "$start" "$(now)")
used=$(awk '$1 == "D" { print $2 }' "$work"/priority/*/allocation-order.txt)

echo "archive --from-image 4 GiB ext4, $((used >> 20)) MiB allocated"
echo "plain capture:                   ${plain} s"
echo "with --allocation-priority:      ${priority} s"
awk -v p="$plain" -v a="$priority" 'BEGIN { printf "extra time: %.1f %% (goal: at most 10 %%)\n", (a - p) * 100 / p }'
