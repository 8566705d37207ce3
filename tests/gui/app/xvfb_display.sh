#!/usr/bin/env bash
# Starts or stops the virtual display the app's tests share.
#   xvfb_display.sh start STATE [WxHxD]   starts Xvfb (1920x1200x24 unless given) on a free
#                                        display and writes "pid display" to STATE
#   xvfb_display.sh stop STATE    stops it
# Xvfb picks its own free display (-displayfd), so test runs side by side never meet.
# -noreset: by default the server resets whenever its last client leaves, and a
# test that connects during that reset is refused.
set -euo pipefail
action=$1
state=$2
screen=${3:-1920x1200x24}
case "$action" in
  start)
    rm -f "$state" "$state.fd"
    setsid Xvfb -displayfd 3 -screen 0 "$screen" -nolisten tcp -noreset 3>"$state.fd" </dev/null >/dev/null 2>&1 &
    pid=$!
    for _ in $(seq 600); do
      if [[ -s "$state.fd" ]] && grep -q '^[0-9][0-9]*$' "$state.fd"; then
        echo "$pid $(cat "$state.fd")" > "$state"
        exit 0
      fi
      kill -0 "$pid" 2>/dev/null || { echo "Xvfb did not start" >&2; exit 1; }
      sleep 0.1
    done
    echo "Xvfb gave no display within a minute" >&2
    kill "$pid" 2>/dev/null || true
    exit 1 ;;
  stop)
    [[ -s "$state" ]] || exit 0
    read -r pid _ < "$state"
    kill "$pid" 2>/dev/null || true
    rm -f "$state" "$state.fd" ;;
  *)
    echo "usage: $0 start|stop STATE [WxHxD]" >&2
    exit 2 ;;
esac
