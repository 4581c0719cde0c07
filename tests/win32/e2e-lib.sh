# shellcheck shell=bash
# What the Windows end-to-end scripts share; sourced, not run. Gives a work
# folder ($work, removed on exit), background processes to end on exit
# ($pids), `wait_for`, `fail` (prints the files in $fail_logs) and
# `start_display` (Xvfb, and a Wine prefix of the test's own booted on it),
# `boot_prefix` (the prefix alone) and `empty_staging`.
work=$(mktemp -d "${TMPDIR:-/tmp}/vt-e2e-win-XXXXXX")
pids=()
fail_logs=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wineserver -k 2>/dev/null || true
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
# shellcheck source=tests/win32/wait-for.sh
source "$(dirname "${BASH_SOURCE[0]}")/wait-for.sh"

# Never the prefix of the other tests: Wine binds a prefix's desktop to the
# screen of the process that first needed it, and a test without a screen
# leaves one where no window can be created (the updater then ends at once).
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
export WINEPREFIX=$work/prefix

# A screen for the windows, and the prefix booted on it.
start_display() {
  Xvfb -displayfd 3 -screen 0 800x600x24 -nolisten tcp 3>"$work/display" \
    >/dev/null 2>&1 &
  pids+=($!)
  wait_for 10 test -s "$work/display" || fail "Xvfb did not start"
  DISPLAY=:$(cat "$work/display")
  export DISPLAY
  boot_prefix
}

# One wineserver for the whole test, so that what a program wrote to the
# registry is there for the next one without a server's restart between;
# it ends a minute after its last program should the test be killed.
boot_prefix() {
  mkdir -p "$WINEPREFIX"
  wineserver -p60
  wineboot -i >/dev/null 2>&1 || true
}

# Sets $staging to the player's staging folder in the prefix (%TEMP% is the
# user's Temp folder there) and removes it: one run's staged files would be
# handed to the next run's installer.
empty_staging() {
  staging=$WINEPREFIX/drive_c/users/$(id -un)/Temp/VellumtideUpdate
  rm -rf "$staging"
}
