#!/usr/bin/env bash
# scripts/install and scripts/uninstall, staged under a root of this test's own
# (DESTDIR), so that it runs as any user and beside an installed Tolvane:
# - the scripts (and setup) refuse words they do not take, with their usage,
#   before building;
# - an install links the polkit action (and, outside /usr and /usr/local, the
#   desktop entry and the icon) where the system reads them;
# - an install into a second prefix over a first, in both orders of /usr/local
#   and /usr and of /usr/local and /opt/..., refuses to take the first one's
#   places unless told to (--take-over-links, before or after the prefix);
# - the polkit action and the menu entry the desktop reads first lead to the
#   install that holds the places;
# - uninstalling the one that took them gives them back, whole; uninstalling the
#   one they were taken from leaves the other whole;
# - an uninstall removes every file, folder and link its install made and no
#   other: a foreign file in the prefix stays, with its folders; the shared
#   folders end as they were, and on a root with nothing in it, two installs
#   removed in either order leave nothing; no record names what its install did
#   not make;
# - a staged refusal gives the uninstall commands with the stage's DESTDIR.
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
# It configures and builds there: a user who may read the tree but not change it
# (the test user of a root run, which runs it again as root) cannot.
if [[ ! -w "$build_dir" ]]; then
  echo "skipped: scripts/install configures and builds in $build_dir, which this user may not change"; exit 77
fi
stage=$(mktemp -d "${TMPDIR:-/tmp}/tolvane-links-check.XXXXXX")
trap 'rm -rf "$stage"' EXIT
export DESTDIR=$stage TVN_INSTALL_BUILD_DIR=$build_dir
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
# Every path under the root, with its kind and where a link leads.
snapshot() { (cd "$stage" && find . -printf '%p %y %l\n' | sort); }
same() {  # WHAT SNAPSHOT: the root is as it was then
  local now
  now=$(snapshot)
  if [[ "$now" != "$2" ]]; then
    fail "$1:"
    diff <(echo "$2") <(echo "$now") || true
  fi
}
install() { "$source_dir/scripts/install" "$@" 2>&1 </dev/null; }
uninstall() { "$source_dir/scripts/uninstall" "$@" 2>&1 </dev/null; }

policy=share/polkit-1/actions/com.brakmoor.tolvane.policy
entry=share/applications/com.brakmoor.tolvane.desktop
icon=share/icons/hicolor/scalable/apps/com.brakmoor.tolvane.svg
resolve() {  # PLACE: the staged file it leads to, through links; empty when none
  local at=$stage$1 hops=0
  while [[ -L "$at" ]] && ((hops++ < 8)); do at=$stage$(readlink "$at"); done
  [[ -f "$at" ]] && echo "$at"
  return 0
}
seen() {  # PLACE...: the first that leads to a file, as the menu reads them
  local place file
  for place in "$@"; do
    file=$(resolve "$place")
    if [[ -n "$file" ]]; then echo "$file"; return 0; fi
  done
}
uses() {  # PREFIX WHEN: the system's polkit action, menu entry and icon are that install's
  local file
  file=$(resolve "/usr/$policy")
  grep -qF "exec.path\">$1/libexec/tolvane/tolvane-cli<" "${file:-/dev/null}" ||
    fail "$2: the polkit action does not name $1's engine (${file:-none})"
  file=$(seen "/usr/local/$entry" "/usr/$entry")
  grep -qxF "Exec=\"$1/bin/Tolvane\"" "${file:-/dev/null}" ||
    fail "$2: the menu's entry does not start $1/bin/Tolvane (${file:-none})"
  file=$(seen "/usr/local/$icon" "/usr/$icon")
  [[ "$file" == "$stage$1/$icon" ]] || fail "$2: the menu's icon is not $1's (${file:-none})"
}
# Each of these leaves the scripts' output in $out, and counts its failures here.
refused() {  # WHEN WORDS...: the install stops before it builds or makes anything
  local what=$1 status=0 before
  shift
  before=$(snapshot)
  out=$(install "$@") || status=$?
  [[ $status -ne 0 ]] || fail "$what: the install went ahead: $out"
  [[ "$out" == *"--take-over-links"* || "$out" == *"usage: scripts/install"* ]] ||
    fail "$what: the refusal does not say what to do: $out"
  same "$what: the refused install changed the root" "$before"
}
installed() {  # WORDS...: an install that must succeed
  out=$(install "$@") || { echo "$out"; fail "scripts/install $* failed"; }
}
removed() {  # PREFIX: an uninstall that must succeed, with no complaint about its record
  out=$(uninstall "$1") || { echo "$out"; fail "scripts/uninstall $1 failed"; }
  [[ "$out" != *"no install makes"* && "$out" != *"no install takes"* && "$out" != *"outside"* ]] ||
    fail "scripts/uninstall $1 found its record naming what is not its install's: $out"
}

# Words the scripts do not take, before anything is built.
for words in "--bogus" "/opt/a /opt/b" "/opt/a --take-over-links extra"; do
  # shellcheck disable=SC2086 # the words apart
  refused "scripts/install $words" $words
done
for words in "--take-over-links" "/opt/a /opt/b"; do
  status=0
  # shellcheck disable=SC2086
  out=$(uninstall $words) || status=$?
  [[ $status -eq 2 && "$out" == *"usage: scripts/uninstall"* ]] || fail "scripts/uninstall $words: $out"
done
status=0
out=$("$source_dir/scripts/setup" --yes 2>&1) || status=$?
[[ $status -eq 2 && "$out" == *"usage: scripts/setup"* ]] || fail "scripts/setup --yes: $out"

# Shared folders as a system has them, with another program's entry in one.
mkdir -p "$stage/usr/share/applications" "$stage/usr/local/share" "$stage/opt"
echo '[Desktop Entry]' > "$stage/usr/share/applications/other.desktop"
start=$(snapshot)
local_prefix=/usr/local
opt=/opt/tolvane-second

# /usr/local first, then /usr over it, taken back and given back.
installed "$local_prefix"
[[ "$out" == *"DESTDIR=$stage scripts/uninstall $local_prefix removes it from the stage again."* &&
   "$out" != *"desktop menu"* ]] || fail "a staged install does not end with the stage's own lines: $out"
uses "$local_prefix" "/usr/local alone"
local_alone=$(snapshot)
refused "/usr over /usr/local" /usr
[[ "$out" == *"/usr/$policy leads to $local_prefix/$policy"* ]] ||
  fail "the refusal does not name the link and its install: $out"
# The commands it gives are the stage's.
[[ "$out" == *"(DESTDIR=$stage scripts/uninstall $local_prefix)"* &&
   "$out" == *"DESTDIR=$stage scripts/uninstall /usr gives it all back"* ]] ||
  fail "the staged refusal does not give the stage's uninstall commands: $out"
installed /usr --take-over-links
uses /usr "/usr over /usr/local"
removed /usr
uses "$local_prefix" "/usr/local after /usr was removed"
same "the /usr install did not give /usr/local back whole" "$local_alone"

# /opt/... over /usr/local: the menu entry /usr/local holds would shadow its own.
refused "/opt over /usr/local" "$opt"
installed --take-over-links "$opt"
uses "$opt" "/opt over /usr/local"
# The install it took them from goes; the other stays whole.
opt_before=$(cd "$stage$opt" && find . | sort)
removed "$local_prefix"
uses "$opt" "/opt after /usr/local was removed"
[[ "$(cd "$stage$opt" && find . | sort)" == "$opt_before" ]] || fail "removing /usr/local changed $opt"
opt_alone=$(snapshot)

# /usr/local over /opt/..., then removed: /opt's places come back.
refused "/usr/local over /opt" "$local_prefix"
installed "$local_prefix" --take-over-links
uses "$local_prefix" "/usr/local over /opt"
removed "$local_prefix"
uses "$opt" "/opt after /usr/local gave it back"
same "/usr/local did not give /opt back whole" "$opt_alone"

# A file of someone else's in the prefix stays, with its folders.
echo 'my notes' > "$stage$opt/share/tolvane/notes.txt"
removed "$opt"
left=$(cd "$stage$opt" && find . -mindepth 1 -printf '%P\n' | sort | tr '\n' ' ')
[[ "$left" == "share share/tolvane share/tolvane/notes.txt " ]] ||
  fail "the uninstall left more than the foreign file and its folders: $left"
rm -r "${stage:?}$opt"
same "installs and uninstalls did not leave the root as it was" "$start"

# /usr first, then /usr/local over it: /usr's own polkit file is kept aside and given back.
installed /usr
uses /usr "/usr alone"
usr_alone=$(snapshot)
refused "/usr/local over /usr" "$local_prefix"
[[ "$out" == *"/usr/$policy is a file of the install of Tolvane in /usr"* ]] ||
  fail "the refusal does not name the file and its install: $out"
installed --take-over-links "$local_prefix"
uses "$local_prefix" "/usr/local over /usr"
removed "$local_prefix"
uses /usr "/usr after /usr/local gave it back"
same "/usr/local did not give /usr back whole" "$usr_alone"
removed /usr
same "installs and uninstalls did not leave the root as it was" "$start"

status=0
out=$(uninstall /usr) || status=$?
[[ $status -ne 0 && "$out" == *"no install of Tolvane is recorded"* ]] ||
  fail "an uninstall of nothing did not say so: $out"

# On a root with nothing in it, each install over another, removed in either
# order: every folder either made goes again, and neither record names what its
# install did not make.
for pair in "/usr $local_prefix" "$local_prefix /usr" "$local_prefix $opt" "$opt $local_prefix" "/usr $opt" \
            "$opt /usr"; do
  read -r first second <<<"$pair"
  for order in "$first $second" "$second $first"; do
    bare=$(mktemp -d "$stage/bare.XXXXXX")
    export DESTDIR=$bare
    installed "$first"
    installed "$second" --take-over-links
    for prefix in $order; do removed "$prefix"; done
    export DESTDIR=$stage
    left=$(cd "$bare" && find . -mindepth 1 -printf '%P ')
    [[ -z "$left" ]] || fail "$first, then $second over it, removed in the order $order, left: $left"
    rm -rf "$bare"
  done
done

if [[ $failures -ne 0 ]]; then exit 1; fi
echo "installs beside installs: each refuses, takes over when told and gives back, and comes off cleanly"
