# Run at build time (cmake -P) by tests/CMakeLists.txt: the tests' root of
# trust, made with the publishing tool as a studio makes one. Three root
# keys and a release key (made once per build tree, never committed) in DIR;
# root 1 (2 of the 3 root keys, trusting the release key) signed by keys a
# and b; then the header that vellumtide-updater-rooted builds it in from,
# through the same check a studio's build puts its root through.
#   cmake -DPUBLISH=<vellumtide-publish> -DDIR=<folder> -DMODULE=<update_root.cmake>
#         -P test_update_root.cmake
cmake_minimum_required(VERSION 3.25)
include(${MODULE})

function(vt_public_key file out)
  file(STRINGS ${file} line REGEX "^public ")
  string(REGEX REPLACE "^public " "" key "${line}")
  set(${out} ${key} PARENT_SCOPE)
endfunction()

file(MAKE_DIRECTORY ${DIR})
set(publics "")
foreach(name root-a root-b root-c release-a)
  if(NOT EXISTS ${DIR}/${name}.key)
    execute_process(COMMAND ${PUBLISH} keygen --out ${DIR}/${name}.key
                    OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  endif()
  vt_public_key(${DIR}/${name}.key key)
  list(APPEND publics ${key})
endforeach()
list(SUBLIST publics 0 3 roots)
list(GET publics 3 release)
string(REPLACE ";" "," roots "${roots}")
file(REMOVE ${DIR}/root1)
execute_process(
  COMMAND ${PUBLISH} root-init --out ${DIR}/root1 --threshold 2
          --root-keys ${roots} --release-keys ${release} --expires 3650
  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
foreach(name root-a root-b)
  execute_process(
    COMMAND ${PUBLISH} root-sign ${DIR}/root1 --key ${DIR}/${name}.key
    OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
endforeach()
vt_read_update_root(${DIR}/root1 text)
vt_write_root_header("${text}" ${DIR}/test_update_root.h kTestUpdateRoot)
