# shellcheck shell=bash
# The source of a Debian package, for the scripts that build a library for
# MinGW-w64 that Debian has no MinGW package of; sourced, not run. The caller
# defines fail MESSAGE (shows the log and exits) and sets sudo, work and log.
#
# fetch_debian_source PACKAGE VERSION: unpacks into $work the source of
# PACKAGE at VERSION, or, when the archive does not serve that one, the
# newest that it does, and sets built to the version fetched and src to its
# folder. Without any deb-src entry, adds them for the machine's Debian
# archive and suites in /etc/apt/sources.list.d/vellumtide-deb-src.*.
# shellcheck disable=SC2154  # sudo, work and log are the caller's

# deb-src twins of the entries for Debian's archive, each in the format of
# its own file, with the same options (apt refuses an entry whose Signed-By
# differs from another's for the same archive and suite).
add_source_entries() {
  local uris
  # shellcheck disable=SC2016  # apt's own field
  uris=$(apt-get indextargets --format '$(REPO_URI)' 'Target-Of: deb' \
    'Origin: Debian' | sort -u | tr '\n' ' ')
  [ -n "${uris// /}" ] || return 1
  local lists=() deb822=()
  [ -f /etc/apt/sources.list ] && lists+=(/etc/apt/sources.list)
  local f
  for f in /etc/apt/sources.list.d/*.list; do [ -f "$f" ] && lists+=("$f"); done
  for f in /etc/apt/sources.list.d/*.sources; do [ -f "$f" ] && deb822+=("$f"); done
  local slash='function norm(u) { sub(/\/*$/, "/", u); return u }
    BEGIN { k = split(uris, list, " "); for (i = 1; i <= k; i++) debian[list[i]] = 1 }'
  local entries=""
  if [ ${#lists[@]} -gt 0 ]; then
    entries=$(awk -v uris="$uris" "$slash"'
      $1 == "deb" {
        rest = $0; sub(/^[ \t]*deb[ \t]+/, "", rest)
        options = ""
        if (rest ~ /^\[/) {
          options = substr(rest, 1, index(rest, "]")) " "
          rest = substr(rest, index(rest, "]") + 1); sub(/^[ \t]+/, "", rest)
        }
        split(rest, words, " ")
        if (norm(words[1]) in debian) print "deb-src " options rest
      }' "${lists[@]}")
  fi
  if [ -n "$entries" ]; then
    echo "$entries" | $sudo tee /etc/apt/sources.list.d/vellumtide-deb-src.list >/dev/null
  fi
  entries=""
  if [ ${#deb822[@]} -gt 0 ]; then
    # One stanza a paragraph; comments dropped, continued lines kept.
    entries=$(awk -v uris="$uris" "$slash"'
      function flush() {
        if (n && types ~ /(^|[ \t])deb([ \t]|$)/ && keep) {
          for (i = 1; i <= n; i++) print (i == typesAt ? "Types: deb-src" : lines[i])
          print ""
        }
        n = 0; types = ""; keep = 0
      }
      /^#/ { next }
      /^[ \t]*$/ { flush(); next }
      {
        lines[++n] = $0
        if (tolower($1) == "types:") { types = $0; sub(/^[^:]*:/, "", types); typesAt = n }
        if (tolower($1) == "uris:") for (i = 2; i <= NF; i++) if (norm($i) in debian) keep = 1
      }
      END { flush() }' "${deb822[@]}")
  fi
  if [ -n "$entries" ]; then
    echo "$entries" | $sudo tee /etc/apt/sources.list.d/vellumtide-deb-src.sources >/dev/null
  fi
}

fetch_debian_source() {
  local package=$1
  # shellcheck disable=SC2016  # apt's own field
  if [ -z "$(apt-get indextargets --format '$(REPO_URI)' 'Target-Of: deb-src')" ]; then
    add_source_entries >"$log" 2>&1 || fail "no entry for Debian's archive to add a deb-src entry for"
    echo "Added deb-src entries for Debian's archive in /etc/apt/sources.list.d/vellumtide-deb-src.*"
  fi

  $sudo apt-get -qq update >>"$log" 2>&1 || fail "apt-get update failed"
  # The archive may no longer (or, through a mirror, not) serve that version's
  # source: then the newest other one that it serves.
  local versions v
  mapfile -t versions < <({
    echo "$2"
    apt-cache showsrc "$package" 2>>"$log" | sed -n 's/^Version: //p' | sort -rV
  } | awk '!seen[$0]++')
  built=""
  for v in "${versions[@]}"; do
    if (cd "$work" && apt-get -qq source "$package=$v") >>"$log" 2>&1; then
      built=$v
      break
    fi
    find "$work" -mindepth 1 -delete
  done
  [ -n "$built" ] || fail "apt-get source $package failed for every version (${versions[*]})"
  src=$(find "$work" -mindepth 1 -maxdepth 1 -type d | head -n 1)
  [ -n "$src" ] || fail "apt-get source made no $package folder"
}
