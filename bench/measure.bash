# Shared timing and printing of the side-by-side benches (sourced, never run:
# scripts/bench runs bench/*.sh only).
#
#   bench_header "what is compared"
#   for run in $(seq 1 "$runs"); do        # ours and the peers in alternation
#     bench_time ours  -- command ...
#     bench_time peer  -- other command ...
#   done
#   bench_row "label" ours "peer's name" peer
#
# bench_time runs the command under /usr/bin/time and keeps its wall time, its CPU
# time (user + system, with every child it waited for) and its peak resident size
# (the largest of it and its children). bench_row prints the medians of both sides
# and peer ÷ ours, for wall and CPU time: above 1, we are faster. Every row carries
# the load average at its printing, so figures from different hours can be
# compared.

declare -A _bench_wall=() _bench_cpu=() _bench_rss=()

bench_load() { cut -d' ' -f1-3 /proc/loadavg; }

bench_header() {
  echo "== $1"
  echo "   $(nproc) cores, $(awk '/MemTotal/ { printf "%.0f GiB", $2 / 1048576 }' /proc/meminfo), load average $(bench_load)"
}

# bench_time KEY -- command...: one timed run; output of the command is discarded
# unless redirected inside it. Fails the bench when the command fails.
bench_time() {
  local key=$1
  shift
  [[ $1 == -- ]] && shift
  local measured
  # time writes its figures through descriptor 3, the command's output is dropped.
  if ! measured=$({ /usr/bin/time -f '%e %U %S %M' -o /dev/fd/3 "$@" >/dev/null 2>&1; } 3>&1); then
    echo "bench: failed: $*" >&2
    return 1
  fi
  local wall user sys rss
  read -r wall user sys rss <<<"$(tail -n 1 <<<"$measured")"
  _bench_wall[$key]+=" $wall"
  _bench_cpu[$key]+=" $(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.2f", u + s }')"
  _bench_rss[$key]+=" $rss"
}

# bench_add KEY WALL_SECONDS: a sample timed by the script itself (no CPU or RSS).
bench_add() { _bench_wall[$1]+=" $2"; }

bench_reset() {
  local key
  for key in "$@"; do
    unset "_bench_wall[$key]" "_bench_cpu[$key]" "_bench_rss[$key]"
  done
}

bench_median() {
  printf '%s\n' $1 | sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print ""; else printf "%.2f", NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# bench_value KEY wall|cpu|rss: the median (rss in MiB).
bench_value() {
  case $2 in
    wall) bench_median "${_bench_wall[$1]:-}" ;;
    cpu) bench_median "${_bench_cpu[$1]:-}" ;;
    rss) local kib
         kib=$(bench_median "${_bench_rss[$1]:-}")
         [[ -n $kib ]] && awk -v k="$kib" 'BEGIN { printf "%.0f", k / 1024 }' ;;
  esac
}

_bench_side() {  # KEY: "12.34 s (cpu 56.78 s, 1234 MiB)"
  local wall cpu rss
  wall=$(bench_value "$1" wall)
  cpu=$(bench_value "$1" cpu)
  rss=$(bench_value "$1" rss)
  if [[ -n $cpu ]]; then
    printf '%s s (cpu %s s, %s MiB)' "$wall" "$cpu" "$rss"
  else
    printf '%s s' "$wall"
  fi
}

_bench_ratio() { awk -v p="$1" -v o="$2" 'BEGIN { if (o > 0 && p != "") printf "%.2fx", p / o; else printf "-" }'; }

# bench_row LABEL OURS_KEY PEER_NAME PEER_KEY
bench_row() {
  local label=$1 ours=$2 name=$3 peer=$4 runs
  runs=$(printf '%s\n' ${_bench_wall[$ours]:-} | grep -c .)
  printf '%s (median of %s)\n' "$label" "$runs"
  printf '   ours:  %s   runs: %s\n' "$(_bench_side "$ours")" "${_bench_wall[$ours]# }"
  printf '   %s:  %s   runs: %s\n' "$name" "$(_bench_side "$peer")" "${_bench_wall[$peer]# }"
  local cpuRatio=""
  if [[ -n ${_bench_cpu[$ours]:-} && -n ${_bench_cpu[$peer]:-} ]]; then
    cpuRatio=", cpu $(_bench_ratio "$(bench_value "$peer" cpu)" "$(bench_value "$ours" cpu)")"
  fi
  printf '   peer / ours: wall %s%s (above 1: we are faster)   load average %s\n' \
    "$(_bench_ratio "$(bench_value "$peer" wall)" "$(bench_value "$ours" wall)")" "$cpuRatio" "$(bench_load)"
}

# The account unprivileged work runs under: the caller, or the test user when the
# bench runs as root. bench_as_user prefixes a command with it.
bench_user() {
  if [[ $(id -u) -eq 0 ]]; then
    id tolvane-test >/dev/null 2>&1 || { echo "bench: the user tolvane-test is missing (run scripts/setup)" >&2; return 1; }
    echo tolvane-test
  else
    id -un
  fi
}
bench_as_user() {
  if [[ $(id -u) -eq 0 ]]; then
    runuser -u "$(bench_user)" -- "$@"
  else
    "$@"
  fi
}
