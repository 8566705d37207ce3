#!/usr/bin/env bash
# scripts/install into a prefix the system does not read (/opt/...) links the
# polkit action, the desktop entry and the icon where the system reads them, and
# they name that prefix's files. Exits 77 (a skip) with its reason where it
# cannot run. Reuses the Release tree given (it builds nothing
# new there) and removes what it installed.
set -euo pipefail
source_dir="$1"
build_dir="$2"
if [[ $(id -u) -ne 0 ]]; then
  echo "skipped: installing into /opt and linking into /usr/share needs root"; exit 77
fi
cache="$build_dir/CMakeCache.txt"
if ! grep -qx 'CMAKE_BUILD_TYPE:STRING=Release' "$cache" || ! grep -qx 'TVN_SANITIZE:BOOL=OFF' "$cache" ||
   [[ ! -x "$build_dir/gui/app/Tolvane" ]]; then
  echo "skipped: $build_dir is not the Release tree with the app that scripts/install builds"; exit 77
fi
links=(/usr/share/polkit-1/actions/com.brakmoor.tolvane.policy
       /usr/share/applications/com.brakmoor.tolvane.desktop
       /usr/share/icons/hicolor/scalable/apps/com.brakmoor.tolvane.svg)
for link in "${links[@]}"; do
  if [[ -e "$link" || -L "$link" ]]; then
    echo "skipped: $link is already there (an installed Tolvane?)"; exit 77
  fi
done
prefix=$(mktemp -d /opt/tolvane-links-check.XXXXXX)
chmod 0755 "$prefix"
trap 'rm -rf "$prefix"; rm -f "${links[@]}"' EXIT

out=$(TVN_INSTALL_BUILD_DIR="$build_dir" "$source_dir/scripts/install" "$prefix" 2>&1 </dev/null) ||
  { echo "$out"; echo "FAIL: the install failed"; exit 1; }
failures=0
targets=("$prefix/share/polkit-1/actions/com.brakmoor.tolvane.policy"
         "$prefix/share/applications/com.brakmoor.tolvane.desktop"
         "$prefix/share/icons/hicolor/scalable/apps/com.brakmoor.tolvane.svg")
for i in "${!links[@]}"; do
  if [[ "$(readlink "${links[$i]}")" != "${targets[$i]}" || ! -f "${links[$i]}" ]]; then
    echo "FAIL: ${links[$i]} does not lead to ${targets[$i]}"; failures=$((failures + 1))
  fi
done
if ! grep -q "Exec=\"$prefix/bin/Tolvane\"" /usr/share/applications/com.brakmoor.tolvane.desktop; then
  echo "FAIL: the linked desktop entry does not start $prefix/bin/Tolvane"; failures=$((failures + 1))
fi
if [[ $failures -ne 0 ]]; then echo "$out"; exit 1; fi
echo "an /opt install is linked where the system reads it"
