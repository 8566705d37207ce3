#!/usr/bin/env bash
# scripts/install and scripts/uninstall, staged under a root of this test's own
# (DESTDIR), so that it runs as any user and beside an installed Tolvane:
# - an install into a prefix the system does not read (/opt/...) links the polkit
#   action, the desktop entry and the icon where the system reads them, and they
#   name that prefix's files;
# - a second install into another prefix refuses, before it builds, to take those
#   links unless told to (--take-over-links);
# - an uninstall removes every file, folder and link its install made and no
#   other: a foreign file in the prefix stays, with its folders; a link that the
#   other install took stays that install's; the shared folders end as they were.
# Exits 77 (a skip) with its reason where it cannot run. Reuses the Release tree
# given (it builds nothing new there).
set -euo pipefail
source_dir="$1"
build_dir="$2"
cache="$build_dir/CMakeCache.txt"
if ! grep -qx 'CMAKE_BUILD_TYPE:STRING=Release' "$cache" || ! grep -qx 'TVN_SANITIZE:BOOL=OFF' "$cache" ||
   [[ ! -x "$build_dir/gui/app/Tolvane" ]]; then
  echo "skipped: $build_dir is not the Release tree with the app that scripts/install builds"; exit 77
fi
stage=$(mktemp -d "${TMPDIR:-/tmp}/tolvane-links-check.XXXXXX")
trap 'rm -rf "$stage"' EXIT
export DESTDIR=$stage TVN_INSTALL_BUILD_DIR=$build_dir
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
# Every path under the root, with its kind and where a link leads.
snapshot() { (cd "$stage" && find . -printf '%p %y %l\n' | sort); }

# Shared folders as a system has them, with another program's entry in one.
mkdir -p "$stage/usr/share/applications" "$stage/opt"
echo '[Desktop Entry]' > "$stage/usr/share/applications/other.desktop"
before=$(snapshot)

first=/opt/tolvane-first
second=/opt/tolvane-second
links=(/usr/share/polkit-1/actions/com.brakmoor.tolvane.policy
       /usr/share/applications/com.brakmoor.tolvane.desktop
       /usr/share/icons/hicolor/scalable/apps/com.brakmoor.tolvane.svg)
files=(share/polkit-1/actions/com.brakmoor.tolvane.policy
       share/applications/com.brakmoor.tolvane.desktop
       share/icons/hicolor/scalable/apps/com.brakmoor.tolvane.svg)
leads_to() {  # PREFIX: every link leads to that prefix's file, which is there
  local i
  for i in "${!links[@]}"; do
    if [[ "$(readlink "$stage${links[$i]}")" != "$1/${files[$i]}" || ! -f "$stage$1/${files[$i]}" ]]; then
      fail "${links[$i]} does not lead to $1/${files[$i]}"
    fi
  done
}

out=$("$source_dir/scripts/install" "$first" 2>&1 </dev/null) || { echo "$out"; fail "the install failed"; exit 1; }
leads_to "$first"
if ! grep -q "Exec=\"$first/bin/Tolvane\"" "$stage$first/${files[1]}"; then
  fail "the desktop entry does not start $first/bin/Tolvane"
fi
[[ "$(readlink "$stage$first/bin/tolvane-cli")" == ../libexec/tolvane/tolvane-cli ]] ||
  fail "$first/bin/tolvane-cli does not lead to the engine"

# A second prefix: refused, with nothing made, until told.
status=0
out=$("$source_dir/scripts/install" "$second" 2>&1 </dev/null) || status=$?
[[ $status -ne 0 ]] || fail "a second install took the first one's links"
[[ "$out" == *"${links[0]} leads to $first/${files[0]}"*"--take-over-links"* ]] ||
  fail "the refusal does not say which link and how to take it: $out"
[[ ! -e "$stage$second" ]] || fail "the refused install made $second"
leads_to "$first"
out=$("$source_dir/scripts/install" --take-over-links "$second" 2>&1 </dev/null) ||
  { echo "$out"; fail "the install with --take-over-links failed"; }
leads_to "$second"

# The first one's uninstall leaves the links the second took, and a file of
# someone else's in its prefix.
echo 'my notes' > "$stage$first/share/tolvane/notes.txt"
out=$("$source_dir/scripts/uninstall" "$first" 2>&1) || { echo "$out"; fail "the first uninstall failed"; }
leads_to "$second"
[[ -f "$stage$first/share/tolvane/notes.txt" ]] || fail "the uninstall removed a file it did not install"
left=$(cd "$stage$first" && find . -mindepth 1 -printf '%P\n' | sort | tr '\n' ' ')
[[ "$left" == "share share/tolvane share/tolvane/notes.txt " ]] ||
  fail "the first uninstall left more than the foreign file and its folders: $left"
rm -r "${stage:?}$first"

out=$("$source_dir/scripts/uninstall" "$second" 2>&1) || { echo "$out"; fail "the second uninstall failed"; }
after=$(snapshot)
if [[ "$after" != "$before" ]]; then
  fail "install and uninstall did not leave the root as it was:"
  diff <(echo "$before") <(echo "$after") || true
fi
status=0
out=$("$source_dir/scripts/uninstall" "$second" 2>&1) || status=$?
[[ $status -ne 0 && "$out" == *"no install of Tolvane is recorded"* ]] ||
  fail "an uninstall of nothing did not say so: $out"

if [[ $failures -ne 0 ]]; then exit 1; fi
echo "an /opt install is linked where the system reads it, keeps another's links, and comes off cleanly"
