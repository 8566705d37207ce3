#!/usr/bin/env bash
# mkfs.btrfs with the arguments given, run again when its check of whether the
# target is mounted fails: for each loop device in the mount table it reads the
# backing file from sysfs, and when that device was detached in between (tests
# running beside this one mount and detach loop devices all the time) it falls
# back to opening the device itself, which an ordinary user may not.
set -uo pipefail
errors=$(mktemp)
trap 'rm -f "$errors"' EXIT
for _ in 1 2 3 4 5 6 7 8; do
  mkfs.btrfs "$@" 2>"$errors" && { cat "$errors" >&2; exit 0; }
  status=$?
  grep -q 'cannot check mount status' "$errors" || break
done
cat "$errors" >&2
exit "$status"
