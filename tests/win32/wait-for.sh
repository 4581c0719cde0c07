# shellcheck shell=bash
# Sourced, not run. wait_for SECONDS COMMAND...: runs COMMAND every tenth of
# a second until it succeeds, for up to SECONDS; fails when it never did.
wait_for() {
  local limit=$1
  shift
  for _ in $(seq $((limit * 10))); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}
