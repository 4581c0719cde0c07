# The first root of trust built into the updater: checked before it is built
# in (a root that does not hold would refuse every update of every player,
# or worse pass for a working one), then written as a header.
#
# vt_read_update_root(<root file> <out variable>): the root's text, or a
# fatal error naming what does not hold: its form (vellumtide-root 1, as
# `vellumtide-publish help root-init` shows it), its expiry, or the
# signatures of a threshold of its own root keys (checked with the openssl
# program, over the SHA-256 of the bytes before the first signature line).
#
# vt_write_root_header(<text> <header> <name>): a header that defines
# `inline constexpr char <name>[]` as text ("" for none), rewritten only
# when it changes.

set(VT_BASE64_DIGITS
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")

# hex digits (an even count) as base64, for openssl to read as bytes.
function(vt_hex_to_base64 hex out)
  set(result "")
  string(LENGTH "${hex}" length)
  set(pos 0)
  while(pos LESS length)
    math(EXPR left "${length} - ${pos}")
    if(left GREATER_EQUAL 6)
      set(take 6)
    else()
      set(take ${left})
    endif()
    string(SUBSTRING "${hex}" ${pos} ${take} chunk)
    # Pad the group to three bytes; the padding's digits become "=".
    math(EXPR pad "(6 - ${take}) / 2")
    string(REPEAT "00" ${pad} zeros)
    math(EXPR value "0x${chunk}${zeros}" OUTPUT_FORMAT DECIMAL)
    math(EXPR keep "4 - ${pad}")
    foreach(shift 18 12 6 0)
      if(keep GREATER 0)
        math(EXPR index "(${value} >> ${shift}) & 63")
        string(SUBSTRING "${VT_BASE64_DIGITS}" ${index} 1 digit)
        string(APPEND result "${digit}")
        math(EXPR keep "${keep} - 1")
      else()
        string(APPEND result "=")
      endif()
    endforeach()
    math(EXPR pos "${pos} + ${take}")
  endwhile()
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

function(vt_read_update_root file out)
  set(what "the root of trust ${file}")
  if(NOT EXISTS "${file}" OR IS_DIRECTORY "${file}")
    message(FATAL_ERROR "${what}: no such file")
  endif()
  file(SIZE "${file}" size)
  if(size GREATER 16384)
    message(FATAL_ERROR "${what}: larger than 16 KiB")
  endif()
  file(READ "${file}" text)
  string(REPEAT "[0-9a-f]" 64 key)
  string(REPEAT "[0-9a-f]" 128 signature)
  set(form "^vellumtide-root 1\nversion [1-9][0-9]*\n")
  string(APPEND form "expires ([0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T")
  string(APPEND form "[0-9][0-9]:[0-9][0-9]:[0-9][0-9]Z)\n")
  string(APPEND form "threshold ([1-9][0-9]?)\n(root ${key}\n)+")
  string(APPEND form "(release ${key}\n)+(signature ${key} ${signature}\n)+$")
  if(NOT text MATCHES "${form}")
    message(FATAL_ERROR "${what} is malformed (see "
            "`vellumtide-publish help root-init`)")
  endif()
  set(expires "${CMAKE_MATCH_1}")
  set(threshold "${CMAKE_MATCH_2}")
  string(TIMESTAMP now "%Y-%m-%dT%H:%M:%SZ" UTC)
  if(NOT now STRLESS expires)
    message(FATAL_ERROR "${what} expired at ${expires}")
  endif()

  string(FIND "${text}" "\nsignature " end)
  math(EXPR end "${end} + 1")
  string(SUBSTRING "${text}" 0 ${end} statements)
  string(SUBSTRING "${text}" ${end} -1 signatures)
  string(REGEX MATCHALL "root ${key}" roots "${statements}")
  list(LENGTH roots root_count)
  if(threshold GREATER root_count)
    message(FATAL_ERROR "${what}: threshold ${threshold} of ${root_count} "
            "root keys")
  endif()

  set(work "${CMAKE_CURRENT_BINARY_DIR}/update-root-check")
  file(REMOVE_RECURSE "${work}")
  file(MAKE_DIRECTORY "${work}")
  file(WRITE "${work}/statements" "${statements}")
  execute_process(
    COMMAND openssl dgst -sha256 -binary -out "${work}/digest"
            "${work}/statements"
    RESULT_VARIABLE failed OUTPUT_QUIET ERROR_QUIET)
  if(failed)
    message(FATAL_ERROR "${what}: the openssl program is needed to check it")
  endif()
  string(REGEX MATCHALL "signature ${key} ${signature}" lines "${signatures}")
  set(holding "")
  foreach(line ${lines})
    string(SUBSTRING "${line}" 10 64 signer)
    string(SUBSTRING "${line}" 75 128 signature_hex)
    # Signatures count once per key, and only by a key the root names.
    if(NOT statements MATCHES "\nroot ${signer}\n" OR signer IN_LIST holding)
      continue()
    endif()
    # An Ed25519 public key as SubjectPublicKeyInfo: a fixed prefix, then
    # the 32 bytes.
    vt_hex_to_base64("302a300506032b6570032100${signer}" der)
    file(WRITE "${work}/key.pem"
         "-----BEGIN PUBLIC KEY-----\n${der}\n-----END PUBLIC KEY-----\n")
    vt_hex_to_base64("${signature_hex}" signature_base64)
    file(WRITE "${work}/signature.b64" "${signature_base64}\n")
    execute_process(
      COMMAND openssl base64 -d -A -in "${work}/signature.b64"
              -out "${work}/signature"
      RESULT_VARIABLE failed OUTPUT_QUIET ERROR_QUIET)
    if(NOT failed)
      execute_process(
        COMMAND openssl pkeyutl -verify -pubin -inkey "${work}/key.pem"
                -rawin -in "${work}/digest" -sigfile "${work}/signature"
        RESULT_VARIABLE failed OUTPUT_QUIET ERROR_QUIET)
    endif()
    if(NOT failed)
      list(APPEND holding ${signer})
    endif()
  endforeach()
  file(REMOVE_RECURSE "${work}")
  list(LENGTH holding signed)
  if(signed LESS threshold)
    message(FATAL_ERROR "${what}: signed by ${signed} of the ${threshold} of "
            "its own root keys it needs")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

function(vt_write_root_header text header name)
  # The root's form holds no ")root\"", so a raw string carries it as it is.
  set(content "// Generated from the build's root of trust; do not edit.\n")
  string(APPEND content "#pragma once\n\n")
  string(APPEND content "inline constexpr char ${name}[] = R\"root(${text})root\";\n")
  if(EXISTS "${header}")
    file(READ "${header}" old)
    if(old STREQUAL content)
      return()
    endif()
  endif()
  file(WRITE "${header}" "${content}")
endfunction()
