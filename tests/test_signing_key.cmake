# A signing key pair for the tests, made once per build tree (never
# committed): the studio's key file that `vellumtide-publish pack --sign`
# reads (test_signing_key), and its public key (VT_TEST_UPDATE_KEY),
# compiled into a second updater, vellumtide-updater-signed, that only the
# tests build. Linux and Windows test trees alike.
set(test_signing_key ${CMAKE_CURRENT_BINARY_DIR}/test-signing-key)
if(NOT EXISTS ${test_signing_key})
  set(der ${CMAKE_CURRENT_BINARY_DIR}/test-signing-key.der)
  execute_process(
    COMMAND openssl genpkey -algorithm ed25519 -outform DER -out ${der}
    COMMAND_ERROR_IS_FATAL ANY)
  execute_process(
    COMMAND openssl pkey -inform DER -in ${der} -pubout -outform DER
            -out ${der}.pub
    COMMAND_ERROR_IS_FATAL ANY)
  # Both DER forms end in the 32 raw bytes: the seed, the public key.
  file(READ ${der} secret_der HEX)
  file(READ ${der}.pub public_der HEX)
  file(REMOVE ${der} ${der}.pub)
  string(REGEX MATCH "[0-9a-f]+$" secret_der "${secret_der}")
  string(SUBSTRING "${secret_der}" 32 64 test_secret)
  string(SUBSTRING "${public_der}" 24 64 test_public)
  file(WRITE ${test_signing_key}.new
       "vellumtide-signing-key 1\npublic ${test_public}\n"
       "secret ${test_secret}\n")
  file(CHMOD ${test_signing_key}.new PERMISSIONS OWNER_READ OWNER_WRITE)
  file(RENAME ${test_signing_key}.new ${test_signing_key})
endif()
file(STRINGS ${test_signing_key} test_public_line REGEX "^public ")
string(REGEX REPLACE "^public " "" VT_TEST_UPDATE_KEY "${test_public_line}")
