#!/usr/bin/env bash
# scripts/install refuses, before it builds anything or links anything into the
# system's folders: a relative prefix, and a prefix under a folder another user
# can change (the app would not run the engine as administrator from there).
# Run as an ordinary user with no sudo rights, it says so before building too.
# Usage: install_script_check.sh SOURCE [as-root]
# as-root: the cases only root can set up (a folder root owns that others may
# change, a folder the test user owns, the test user without sudo, and, for the
# test user, no sudo prompt before a refusal that needs no root); exits 77 (a
# skip) with its reason elsewhere.
set -euo pipefail
source_dir="$1"
# shellcheck source=tests/packaging/test_user.sh
source "$source_dir/tests/packaging/test_user.sh"
mode=${2:-}
if [[ "$mode" == as-root ]]; then
  if [[ $(id -u) -ne 0 ]]; then
    echo "skipped: a root-owned folder others may change, a folder of the test user's and the test user" \
         "without sudo need root to set up"
    exit 77
  fi
  if ! id tolvane-test >/dev/null 2>&1; then
    echo "skipped: the test user tolvane-test is missing (scripts/setup as root makes it)"; exit 77
  fi
fi
scratch=$(mktemp -d "${TMPDIR:-/tmp}/tolvane-install-check.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
chmod 0755 "$scratch"
failures=0

expect_refusal() {  # name, expected message part, command...
  local name=$1 message=$2
  shift 2
  local out status=0
  out=$("$@" 2>&1) || status=$?
  if [[ $status -eq 0 ]]; then
    echo "FAIL $name: the install went ahead: $out"; failures=$((failures + 1)); return
  fi
  if [[ "$out" != *"$message"* ]]; then
    echo "FAIL $name: no \"$message\" in: $out"; failures=$((failures + 1))
  fi
  if [[ -e "$scratch/build" ]]; then
    echo "FAIL $name: it built before refusing"; failures=$((failures + 1))
  fi
  if [[ -L /usr/share/polkit-1/actions/com.brakmoor.tolvane.policy &&
        "$(readlink /usr/share/polkit-1/actions/com.brakmoor.tolvane.policy)" == "$scratch"* ]]; then
    echo "FAIL $name: it linked the polkit action before refusing"; failures=$((failures + 1))
  fi
}

export TVN_INSTALL_BUILD_DIR="$scratch/build"
if [[ "$mode" != as-root ]]; then
  expect_refusal relative "the prefix must be an absolute path" "$source_dir/scripts/install" opt/tolvane
  expect_refusal relative-uninstall "the prefix must be an absolute path" "$source_dir/scripts/uninstall" opt/tolvane

  # A folder everybody may write to (as /tmp is), with the prefix inside it.
  mkdir -m 0777 "$scratch/shared"
  chmod 0777 "$scratch/shared"
  expect_refusal shared-folder "$scratch/shared is not owned by root, or is writable by others" \
    "$source_dir/scripts/install" "$scratch/shared/tolvane"
else
  # A prefix that is sound but holds a folder on the way to the engine that
  # others may change: the install would leave that folder as it is.
  mkdir -p -m 0755 "$scratch/prefix/libexec"
  chmod 0775 "$scratch/prefix/libexec"
  expect_refusal writable-libexec "$scratch/prefix/libexec is not owned by root, or is writable by others" \
    "$source_dir/scripts/install" "$scratch/prefix"

  # A folder a user owns, and a link on the way.
  mkdir -m 0755 "$scratch/users"
  chown tolvane-test "$scratch/users"
  expect_refusal user-folder "$scratch/users is not owned by root" \
    "$source_dir/scripts/install" "$scratch/users/tolvane"
  # As a user whom sudo does not let install, before any build. A sudo that
  # grants nothing stands in for the real one, whose rules for the test user
  # change while other tests run (one lets it run an installed engine).
  # (a prefix that passes the folder check and is never made: the run stops first)
  mkdir -m 0755 "$scratch/own" "$scratch/no-sudo"
  chown tolvane-test "$scratch/own"
  printf '#!/bin/sh\necho "sudo: a password is required" >&2\nexit 1\n' > "$scratch/no-sudo/sudo"
  chmod 0755 "$scratch/no-sudo/sudo"
  expect_refusal no-sudo "installing needs root, and sudo did not grant it" \
    "${as_test_user[@]}" "PATH=$scratch/no-sudo:$PATH" "TVN_INSTALL_BUILD_DIR=$scratch/own/build" \
    "$source_dir/scripts/install" "/opt/tolvane-install-check-$$" </dev/null
  if [[ -e "$scratch/own/build" ]]; then
    echo "FAIL no-sudo: it built before refusing"; failures=$((failures + 1))
  fi
  if [[ -e "/opt/tolvane-install-check-$$" ]]; then
    echo "FAIL no-sudo: the prefix was made"; failures=$((failures + 1))
  fi

  # A refusal that needs no root comes before sudo asks for a password: an
  # unknown word, and a prefix whose places another install holds. That install
  # is made up in a mount namespace of this check's own (/opt and the polkit
  # folder as tmpfs), so the system's folders stay untouched.
  mkdir -m 0755 "$scratch/asking-sudo"
  printf '#!/bin/sh
touch %q
echo "sudo: a password is required" >&2
exit 1
' "$scratch/own/asked" \
    > "$scratch/asking-sudo/sudo"
  chmod 0755 "$scratch/asking-sudo/sudo"
  as_user=("${as_test_user[@]}" "PATH=$scratch/asking-sudo:$PATH" "TVN_INSTALL_BUILD_DIR=$scratch/own/build")
  expect_refusal unknown-word "unknown option: --bogus" "${as_user[@]}" "$source_dir/scripts/install" --bogus </dev/null
  if unshare -m --propagation private true 2>/dev/null && [[ -d /usr/share/polkit-1/actions ]]; then
    other=/opt/tolvane-other/share/polkit-1/actions/com.brakmoor.tolvane.policy
    # shellcheck disable=SC2016 # expanded by the inner shell
    expect_refusal held-prefix "leads to $other, which the install of Tolvane in /opt/tolvane-other made" \
      unshare -m --propagation private bash -c 'set -e
        mount -t tmpfs -o mode=0755 none /opt
        mkdir -p "$(dirname "$1")" && touch "$1"
        mount -t tmpfs -o mode=0755 none /usr/share/polkit-1/actions
        ln -s "$1" /usr/share/polkit-1/actions/
        shift
        exec "$@" </dev/null' sh "$other" "${as_user[@]}" "$source_dir/scripts/install" /opt/tolvane-mine
  else
    echo "note: no mount namespace here (unshare -m), so a prefix another install holds is not checked"
  fi
  if [[ -e "$scratch/own/asked" ]]; then
    echo "FAIL: sudo was asked before a refusal that needs no root"; failures=$((failures + 1))
  fi
  if [[ -e "$scratch/own/build" ]]; then
    echo "FAIL: it built before refusing"; failures=$((failures + 1))
  fi
fi

if [[ $failures -ne 0 ]]; then exit 1; fi
echo "install script checks passed"
