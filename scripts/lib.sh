# shellcheck shell=bash
# What the scripts share; sourced, not run. Moves to the repository's root
# and gives `jobs` and `configure`.
cd "$(dirname "${BASH_SOURCE[0]}")/.." || exit 1

# shellcheck disable=SC2034  # for the scripts that source this
jobs=$(nproc)

# configure DIR OPTIONS...: configures the Ninja build tree DIR with the cmake
# OPTIONS. Runs every time, also on an existing tree, so that options given
# now (an update host, say) replace those of an earlier run.
configure() {
  local dir=$1
  shift
  cmake -G Ninja -S . -B "$dir" "$@" >/dev/null
}
