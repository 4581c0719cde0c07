# The Windows tests, run under Wine through CMAKE_CROSSCOMPILING_EMULATOR
# (tests/wine-run): the unit tests of the portable core whose fixtures need
# nothing Linux-only, the tests of the Windows platform files in
# tests/win32/, and the end-to-end cycle through the real window.
#
# VELLUMTIDE_PUBLISH names the Linux `vellumtide-publish` (cpp-httplib,
# Linux-only here): the HTTP tests and the end-to-end test serve from it as
# a process of their own. Without it they are not built.

# GoogleTest from Debian's sources, built for Windows.
set(GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources")
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(${GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest
                 EXCLUDE_FROM_ALL)
include(GoogleTest)

set(VELLUMTIDE_PUBLISH "" CACHE FILEPATH
    "the Linux vellumtide-publish that serves the Windows HTTP tests")

add_library(vt_test_support STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/support/temp_dir.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/support/log_text.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/support/wait_until.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/support/install_faults.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/support/win32/install_faults.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/support/win32/loopback_listener.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/support/win32/scoped_env.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/support/win32/test_server.cpp)
target_link_libraries(vt_test_support PUBLIC vt_updater_entry vt_engine
                      vt_install vt_trust vt_check_cache gtest ws2_32)
target_include_directories(vt_test_support PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})

set(PORTABLE_TESTS str_helpers post_format crit_sect library thread_registry
    zlib_buffer patch_codec trust_signature_file trust_signed_list trust_root
    check_cache_format transfer_engine)
set(TEST_SOURCES "")
foreach(name ${PORTABLE_TESTS})
  list(APPEND TEST_SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/${name}_test.cpp)
endforeach()
file(GLOB WIN32_TEST_SOURCES CONFIGURE_DEPENDS
     ${CMAKE_CURRENT_SOURCE_DIR}/win32/*_test.cpp)
list(APPEND TEST_SOURCES ${WIN32_TEST_SOURCES})

# The Windows waits measured (not a test: run it with tests/wine-run).
add_executable(win32_timer_bench
               ${PROJECT_SOURCE_DIR}/bench/win32/timer_bench.cpp)
target_link_libraries(win32_timer_bench PRIVATE vt_service)
# What the WinInet transfer engine moves over loopback (the same way).
add_executable(win32_transfer_bench
               ${PROJECT_SOURCE_DIR}/bench/win32/transfer_bench.cpp)
target_link_libraries(win32_transfer_bench PRIVATE vt_test_support)

# The game that the installer starts: it records that it ran.
add_executable(vellumtide_game_stub ${CMAKE_CURRENT_SOURCE_DIR}/win32/game_stub.cpp)
set_target_properties(vellumtide_game_stub PROPERTIES OUTPUT_NAME Vellumtide)

foreach(src ${TEST_SOURCES})
  get_filename_component(name ${src} NAME_WE)
  get_filename_component(folder ${src} DIRECTORY)
  if(folder MATCHES "/win32$")
    set(name win32_${name})
  endif()
  if(name STREQUAL "win32_http_requests_test" AND NOT VELLUMTIDE_PUBLISH)
    continue()
  endif()
  add_executable(${name} ${src})
  target_link_libraries(${name} PRIVATE vt_test_support gtest_main)
  # The cases that the Linux tests of the same module share.
  if(name STREQUAL "win32_file_helpers_test")
    target_sources(${name} PRIVATE
                   ${CMAKE_CURRENT_SOURCE_DIR}/file_helpers_cases.cpp)
  elseif(name STREQUAL "win32_install_mode_test")
    target_sources(${name} PRIVATE
                   ${CMAKE_CURRENT_SOURCE_DIR}/install_call_faults.cpp)
  endif()
  if(name STREQUAL "win32_window_test")
    # The real window needs a display: a bare Xvfb of its own, without a
    # window manager, so focus moves only when the test moves it.
    target_link_libraries(${name} PRIVATE vt_window_win32)
    add_test(NAME ${name}
             COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/win32/with-display
                     $<TARGET_FILE:${name}>)
    set_tests_properties(${name} PROPERTIES TIMEOUT 120
                         RESOURCE_LOCK vellumtide_wine_display)
    continue()
  endif()
  target_compile_definitions(${name} PRIVATE
    VT_GAME_STUB="$<TARGET_FILE_NAME:vellumtide_game_stub>")
  add_dependencies(${name} vellumtide_game_stub)
  set(fixture_properties "")
  if(name STREQUAL "win32_http_requests_test")
    set(fixture_properties FIXTURES_REQUIRED vellumtide_serve)
  endif()
  # Cases are discovered when the tests run, under the prefix of that run.
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 120
    PROPERTIES TIMEOUT 120 ${fixture_properties}
               ENVIRONMENT "VT_SERVE_HOST_FILE=${CMAKE_BINARY_DIR}/serve-fixture/host.txt")
endforeach()

# Test harness only: puts a test certificate authority into the Wine
# prefix's Root store, which WinInet verifies server chains against.
add_executable(add_root_certificate
               ${CMAKE_CURRENT_SOURCE_DIR}/win32/add_root_certificate.cpp)
target_link_libraries(add_root_certificate PRIVATE crypt32)
# Test harness only: one URL through the transfer engine, for the scripts.
add_executable(transfer_get ${CMAKE_CURRENT_SOURCE_DIR}/win32/transfer_get.cpp)
target_link_libraries(transfer_get PRIVATE vt_net vt_codec)
# Test harness only: the texts a window shows, for the end-to-end scripts.
add_executable(window_text ${CMAKE_CURRENT_SOURCE_DIR}/win32/window_text.cpp)

# The updater with the test key pair's public key, for the signed trees.
include(${CMAKE_CURRENT_SOURCE_DIR}/test_signing_key.cmake)
vt_add_updater_variant(vellumtide-updater-signed
  VELLUMTIDE_TEST_UPDATE_KEY="${VT_TEST_UPDATE_KEY}")
# The updater that checks local files through the check cache.
vt_add_updater_variant(vellumtide-updater-cached
  VELLUMTIDE_TEST_CHECK_CACHE)
# The updater that fetches changed files as patches.
vt_add_updater_variant(vellumtide-updater-patches
  VELLUMTIDE_TEST_PATCHES)
# The updater with the line-rate setting on: its files come through the
# WinInet transfer engine.
vt_add_updater_variant(vellumtide-updater-line-rate
  VELLUMTIDE_TEST_LINE_RATE)
# The updater whose update host has a path, as a bucket behind a CDN.
set(VT_PATH_UPDATE_HOST ${VELLUMTIDE_UPDATE_HOST}/mirror/vt)
vt_add_updater_variant(vellumtide-updater-path
  VELLUMTIDE_TEST_UPDATE_HOST="${VT_PATH_UPDATE_HOST}")

# The end-to-end tests that serve the update host built into the updater, a
# fixed port, each run in a network namespace of their own with everything
# they start, Wine included: nothing else can hold the port there.
set(VT_OWN_NETWORK ${CMAKE_CURRENT_SOURCE_DIR}/netns-run)

if(VELLUMTIDE_PUBLISH)
  # `vellumtide-publish serve` for the HTTP tests: started before them,
  # stopped after them; they find its address in VT_SERVE_HOST, which
  # tests/wine-run reads from the file the fixture writes.
  set(SERVE_DIR ${CMAKE_BINARY_DIR}/serve-fixture)
  add_test(NAME serve_start COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/win32/serve-fixture
           start ${VELLUMTIDE_PUBLISH} ${SERVE_DIR})
  add_test(NAME serve_stop COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/win32/serve-fixture
           stop ${VELLUMTIDE_PUBLISH} ${SERVE_DIR})
  set_tests_properties(serve_start PROPERTIES FIXTURES_SETUP vellumtide_serve)
  set_tests_properties(serve_stop PROPERTIES FIXTURES_CLEANUP vellumtide_serve)

  # The whole cycle with the real programs: serve (Linux) versions 1 and 2,
  # the updater window under Wine and Xvfb, "Update" pressed with xdotool,
  # InstallUpdate.exe installing and starting the game.
  add_test(NAME e2e_windows_cycle
           COMMAND ${VT_OWN_NETWORK} ${CMAKE_CURRENT_SOURCE_DIR}/win32/e2e-cycle
                   ${VELLUMTIDE_PUBLISH} $<TARGET_FILE:vellumtide-updater>
                   $<TARGET_FILE:vellumtide_game_stub>
                   $<TARGET_FILE:window_text> ${VELLUMTIDE_UPDATE_HOST})
  set_tests_properties(e2e_windows_cycle PROPERTIES TIMEOUT 300
                       SKIP_RETURN_CODE 77
                       RESOURCE_LOCK vellumtide_wine_display)

  # The same cycle with the line-rate setting on.
  add_test(NAME e2e_windows_cycle_line_rate
           COMMAND ${VT_OWN_NETWORK} ${CMAKE_CURRENT_SOURCE_DIR}/win32/e2e-cycle
                   ${VELLUMTIDE_PUBLISH}
                   $<TARGET_FILE:vellumtide-updater-line-rate>
                   $<TARGET_FILE:vellumtide_game_stub>
                   $<TARGET_FILE:window_text> ${VELLUMTIDE_UPDATE_HOST}
                   line-rate)
  set_tests_properties(e2e_windows_cycle_line_rate PROPERTIES TIMEOUT 300
                       SKIP_RETURN_CODE 77
                       RESOURCE_LOCK vellumtide_wine_display)

  # Signed trees (pack --sign with the test key) through the signed updater:
  # the tree as signed goes through, tampered ones are refused.
  add_test(NAME e2e_windows_signed
           COMMAND ${VT_OWN_NETWORK} ${CMAKE_CURRENT_SOURCE_DIR}/win32/e2e-signed
                   ${VELLUMTIDE_PUBLISH} $<TARGET_FILE:vellumtide-updater-signed>
                   ${test_signing_key} ${VELLUMTIDE_UPDATE_HOST})
  set_tests_properties(e2e_windows_signed PROPERTIES TIMEOUT 300
                       SKIP_RETURN_CODE 77
                       RESOURCE_LOCK vellumtide_wine_display)

  # The check cache through the cached updater: what it trusts, what it
  # hashes again, and -verify.
  add_test(NAME e2e_windows_cache
           COMMAND ${VT_OWN_NETWORK} ${CMAKE_CURRENT_SOURCE_DIR}/win32/e2e-cache
                   ${VELLUMTIDE_PUBLISH} $<TARGET_FILE:vellumtide-updater-cached>
                   ${VELLUMTIDE_UPDATE_HOST})
  set_tests_properties(e2e_windows_cache PROPERTIES TIMEOUT 300
                       SKIP_RETURN_CODE 77
                       RESOURCE_LOCK vellumtide_wine_display)

  # Changed files arrive as patches of the player's copies.
  add_test(NAME e2e_windows_patches
           COMMAND ${VT_OWN_NETWORK} ${CMAKE_CURRENT_SOURCE_DIR}/win32/e2e-patches
                   ${VELLUMTIDE_PUBLISH} $<TARGET_FILE:vellumtide-updater-patches>
                   ${VELLUMTIDE_UPDATE_HOST})
  set_tests_properties(e2e_windows_patches PROPERTIES TIMEOUT 300
                       SKIP_RETURN_CODE 77
                       RESOURCE_LOCK vellumtide_wine_display)

  # A desktop that refuses the window: the updater logs it and ends.
  add_test(NAME e2e_windows_no_window
           COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/win32/e2e-no-window
                   $<TARGET_FILE:vellumtide-updater>)
  set_tests_properties(e2e_windows_no_window PROPERTIES TIMEOUT 120
                       FIXTURES_REQUIRED vellumtide_serve
                       ENVIRONMENT "VT_SERVE_HOST_FILE=${SERVE_DIR}/host.txt")
endif()

find_program(NGINX nginx PATHS /usr/sbin)
# Every request of an update host with a path carries the path (nginx
# serves the tree under it).
if(VELLUMTIDE_PUBLISH AND NGINX)
  add_test(NAME e2e_windows_path
           COMMAND ${VT_OWN_NETWORK} ${CMAKE_CURRENT_SOURCE_DIR}/win32/e2e-path
                   ${VELLUMTIDE_PUBLISH} $<TARGET_FILE:vellumtide-updater-path>
                   ${VT_PATH_UPDATE_HOST})
  set_tests_properties(e2e_windows_path PROPERTIES TIMEOUT 300
                       SKIP_RETURN_CODE 77
                       RESOURCE_LOCK vellumtide_wine_display)
endif()

# HTTPS under Wine: nginx with TLS on the update host's port answers the
# version request of an https:// server.txt; the test CA goes into the
# prefix's Root store through add_root_certificate.
if(NGINX)
  add_test(NAME e2e_windows_https
           COMMAND ${VT_OWN_NETWORK} ${CMAKE_CURRENT_SOURCE_DIR}/win32/e2e-https
                   $<TARGET_FILE:vellumtide-updater>
                   $<TARGET_FILE:add_root_certificate> ${VELLUMTIDE_UPDATE_HOST})
  set_tests_properties(e2e_windows_https PROPERTIES TIMEOUT 300
                       SKIP_RETURN_CODE 77
                       RESOURCE_LOCK vellumtide_wine_display)
  # The transfer engine checks certificates too.
  add_test(NAME windows_transfer_https
           COMMAND ${VT_OWN_NETWORK} ${CMAKE_CURRENT_SOURCE_DIR}/win32/transfer-https
                   $<TARGET_FILE:transfer_get>
                   $<TARGET_FILE:add_root_certificate>)
  set_tests_properties(windows_transfer_https PROPERTIES TIMEOUT 300
                       SKIP_RETURN_CODE 77)
endif()
