# shellcheck shell=bash
# What the Windows end-to-end scripts share; sourced, not run. Gives a work
# folder ($work, removed on exit), background processes to end on exit
# ($pids), `wait_for`, `fail` (prints the files in $fail_logs) and
# `start_display` (Xvfb and the Wine prefix: WINEPREFIX when set, otherwise
# one in $work) and `empty_staging`.
work=$(mktemp -d "${TMPDIR:-/tmp}/vt-e2e-win-XXXXXX")
pids=()
fail_logs=()
own_prefix=0
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  if [ "$own_prefix" = 1 ]; then wineserver -k 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAILED: $*" >&2
  for f in "${fail_logs[@]}"; do
    [ -f "$f" ] && { echo "== $f" >&2; tr -d '\r' <"$f" | tail -40 >&2; }
  done
  exit 1
}
# Waits up to $1 seconds for the command after it to succeed.
wait_for() {
  local limit=$1
  shift
  for _ in $(seq $((limit * 10))); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
if [ -z "${WINEPREFIX:-}" ]; then
  export WINEPREFIX=$work/prefix
  own_prefix=1
fi

# A screen for the windows, and the prefix booted.
start_display() {
  Xvfb -displayfd 3 -screen 0 800x600x24 -nolisten tcp 3>"$work/display" \
    >/dev/null 2>&1 &
  pids+=($!)
  wait_for 10 test -s "$work/display" || fail "Xvfb did not start"
  DISPLAY=:$(cat "$work/display")
  export DISPLAY
  wineboot -i >/dev/null 2>&1 || true
}

# Sets $staging to the player's staging folder in the prefix (%TEMP% is the
# user's Temp folder there) and removes it: a prefix shared by several tests
# would hand one test's staged files to the next one's installer.
empty_staging() {
  staging=$WINEPREFIX/drive_c/users/$(id -un)/Temp/VellumtideUpdate
  rm -rf "$staging"
}
