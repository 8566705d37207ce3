#!/usr/bin/env bash
# Runs a test's command with the paths it keeps beside the build resolved (see
# tree_output.h): each word, and each exported variable's value, of the form
# "@out/RELATIVE" becomes RELATIVE under TVN_TEST_OUTPUT_DIR when the run names
# one, else under TREE, with the folder that holds it made.
#   with_tree_output.sh TREE COMMAND [WORDS...]
set -euo pipefail
out=${TVN_TEST_OUTPUT_DIR:-$1}
shift
resolve() {
  resolved=$1
  if [[ "$1" == @out/* ]]; then
    resolved=$out/${1#@out/}
    mkdir -p "$(dirname "$resolved")"
  fi
}
while IFS= read -r name; do
  [[ "${!name}" == @out/* ]] || continue
  resolve "${!name}"
  export "$name=$resolved"
done < <(compgen -e)
words=()
for word in "$@"; do
  resolve "$word"
  words+=("$resolved")
done
exec "${words[@]}"
