# Windows build: one static i686 GUI executable, its Windows-side tests and the test helpers.
add_compile_definitions(UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0601 WINVER=0x0601)
# Calls to Windows functions go through the import libraries' jump stubs, not straight through
# __imp_ pointers: GNU ld keeps a delay-import member's load thunk only when its stub is referenced,
# and a __imp_-only call would jump through an empty slot.
add_compile_definitions(DECLSPEC_IMPORT=)
add_link_options(-static -static-libgcc -static-libstdc++)

# The launcher imports at start only kernel32, advapi32 and msvcrt, which load nothing but their
# own kind. Every other library is delay-imported and loaded from System32 on first use, after the
# entry has limited the search (src/platform/dll_search.h): under Wine even user32 pulls in
# version.dll and zlib1.dll from the executable's folder when it is imported at start. WinHTTP,
# crypt32 and shcore come through load_system_library.
include(${CMAKE_CURRENT_LIST_DIR}/DelayImport.cmake)
set(KAVREL_DELAYED_LIBS gdiplus oleacc user32 gdi32 shell32 ole32 oleaut32 shlwapi)
set(KAVREL_SYSTEM_LIBS)
foreach(lib ${KAVREL_DELAYED_LIBS})
  kavrel_delay_import(${lib})
  # The plain library after the delay library: libgdiplus.a also holds a few helpers that are code.
  list(APPEND KAVREL_SYSTEM_LIBS ${lib}_delay ${lib})
endforeach()
list(APPEND KAVREL_SYSTEM_LIBS uuid kernel32 advapi32)
# Test helpers are never run from a folder a stranger writes to: plain imports.
set(KAVREL_HELPER_LIBS gdiplus ole32 oleaut32 oleacc uuid shell32 user32 gdi32 kernel32 advapi32 shlwapi winhttp psapi)

kavrel_portable_library(kavrel_portable)
find_library(KAVREL_ZLIB NAMES libz.a REQUIRED)
target_link_libraries(kavrel_portable PUBLIC ${KAVREL_ZLIB})

add_library(kavrel_win32 STATIC ${KAVREL_WIN32_SOURCES})
target_include_directories(kavrel_win32 PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(kavrel_win32 PUBLIC kavrel_portable ${KAVREL_SYSTEM_LIBS})
# The User-Agent of the download agent is "KavrelLauncher/" and this version.
target_compile_definitions(kavrel_win32 PUBLIC KAVREL_VERSION="${PROJECT_VERSION}")
kavrel_warnings(kavrel_win32)

# The artwork is embedded by src/ui/assets/assets.rc; windres reports no dependencies, so list them.
file(GLOB KAVREL_ASSET_FILES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/ui/assets/*)
set_source_files_properties(${CMAKE_SOURCE_DIR}/src/resources/launcher.rc ${CMAKE_SOURCE_DIR}/src/ui/assets/assets.rc
  PROPERTIES OBJECT_DEPENDS "${KAVREL_ASSET_FILES}")

add_executable(launcher WIN32 ${CMAKE_SOURCE_DIR}/src/app/main.cpp ${CMAKE_SOURCE_DIR}/src/resources/launcher.rc)
target_link_libraries(launcher PRIVATE kavrel_win32)
target_link_options(launcher PRIVATE -municode)
kavrel_warnings(launcher)

# The publisher's host check: a console program over the same transport and download code.
add_executable(kavrel-check ${CMAKE_SOURCE_DIR}/src/check/check_main_win32.cpp)
target_link_libraries(kavrel-check PRIVATE kavrel_win32)
target_link_options(kavrel-check PRIVATE -municode)
kavrel_warnings(kavrel-check)

# Launchers for tests and the bench: the same code, with one switch compiled in, and the product's
# library object of `source` replaced by one built with `define`. Not shipped.
function(kavrel_launcher_variant name define source)
  add_executable(${name} WIN32 ${CMAKE_SOURCE_DIR}/src/app/main.cpp ${CMAKE_SOURCE_DIR}/src/resources/launcher.rc
    ${CMAKE_SOURCE_DIR}/${source})
  target_compile_definitions(${name} PRIVATE ${define})
  target_link_libraries(${name} PRIVATE kavrel_win32)
  target_link_options(${name} PRIVATE -municode)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/helpers)
  kavrel_warnings(${name})
endfunction()
# The named pause points of the crash tests honoured.
kavrel_launcher_variant(launcher_pauses KAVREL_TEST_PAUSE_POINTS src/support/pause_point.cpp)
# KAVREL_BENCH_NO_FLUSH honoured: the flushes that make the installation durable left out, to
# measure what they cost.
kavrel_launcher_variant(launcher_bench KAVREL_BENCH_SWITCHES src/platform/flush_file.cpp)

# What players run is held to more: every narrowing and change of sign written out, and a virtual
# destructor in every class with virtual functions. The test programs are not.
foreach(target kavrel_portable kavrel_win32 launcher kavrel-check launcher_pauses launcher_bench)
  target_compile_options(${target} PRIVATE -Wconversion -Wsign-conversion -Wnon-virtual-dtor)
endforeach()

# googletest from the sources Debian installs, cross-built.
set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

# Each test program under Wine is one CTest test: starting Wine per case would cost more than the cases.
add_executable(unit_tests ${KAVREL_UNIT_TESTS})
target_link_libraries(unit_tests PRIVATE kavrel_portable gtest gtest_main gmock)
target_compile_definitions(unit_tests PRIVATE KAVREL_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
kavrel_warnings(unit_tests)
add_test(NAME wine.unit_tests COMMAND unit_tests --gtest_brief=1)
# Some 15 s alone; the limit leaves room for a loaded machine, not for a hang.
set_tests_properties(wine.unit_tests PROPERTIES TIMEOUT 300)

if(KAVREL_WIN32_TESTS)
  # With the artwork, so the loaders of embedded pictures are tested against the real resources.
  add_executable(win32_tests ${KAVREL_WIN32_TESTS} ${CMAKE_SOURCE_DIR}/src/ui/assets/assets.rc)
  # winhttp: the test servers' own check reads them with plain WinHTTP, apart from the download agent.
  target_link_libraries(win32_tests PRIVATE kavrel_win32 gtest gtest_main gmock winhttp)
  # Test-side helpers shared with the unit tests, such as the ZIP fixture writer.
  target_include_directories(win32_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests/unit)
  target_compile_definitions(win32_tests PRIVATE KAVREL_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  kavrel_warnings(win32_tests)
  add_test(NAME wine.win32_tests COMMAND win32_tests --gtest_brief=1)
  set_tests_properties(wine.win32_tests PROPERTIES TIMEOUT 600)
  kavrel_needs_servers(wine.win32_tests)
endif()

# Small Windows programs the end-to-end tests drive: one executable per file in tests/helpers/.
file(GLOB KAVREL_HELPERS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/helpers/*.cpp)
list(FILTER KAVREL_HELPERS EXCLUDE REGEX "_dll\\.cpp$")
foreach(src ${KAVREL_HELPERS})
  get_filename_component(name ${src} NAME_WE)
  add_executable(${name} ${src})
  # Helpers have a wmain (console) or wWinMain (GUI) entry. Bench programs drive the launcher's
  # own code, so they link its libraries; system_message prints a code's text as the launcher does.
  if(name MATCHES "^bench_" OR name STREQUAL "system_message")
    target_link_libraries(${name} PRIVATE kavrel_win32 psapi)
  elseif(name STREQUAL "hello_window")
    # The start-up trace only, compiled in: the baseline stays free of the launcher's libraries.
    target_sources(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src/platform/startup_trace.cpp
                   ${CMAKE_SOURCE_DIR}/src/platform/standard_error.cpp ${CMAKE_SOURCE_DIR}/src/support/utf16.cpp)
    target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${name} PRIVATE ${KAVREL_HELPER_LIBS})
  else()
    target_link_libraries(${name} PRIVATE ${KAVREL_HELPER_LIBS})
  endif()
  target_link_options(${name} PRIVATE -municode)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/helpers)
  kavrel_warnings(${name})
  file(READ ${src} helper_source)
  if(helper_source MATCHES "wWinMain")
    set_target_properties(${name} PROPERTIES WIN32_EXECUTABLE ON)
  endif()
endforeach()

# Helper DLLs (tests/helpers/*_dll.cpp): NAME_dll.cpp becomes helpers/NAME.dll, using kernel32 only.
file(GLOB KAVREL_HELPER_DLLS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/helpers/*_dll.cpp)
foreach(src ${KAVREL_HELPER_DLLS})
  get_filename_component(file_name ${src} NAME_WE)
  string(REGEX REPLACE "_dll$" "" name ${file_name})
  add_library(${name} SHARED ${src})
  set_target_properties(${name} PROPERTIES PREFIX "" RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/helpers)
  kavrel_warnings(${name})
endforeach()

# End-to-end tests: the real launcher.exe under Wine and Xvfb, one CTest test per file.
file(GLOB KAVREL_E2E_TESTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/e2e/test_*.py)
foreach(py ${KAVREL_E2E_TESTS})
  get_filename_component(name ${py} NAME_WE)
  add_test(NAME e2e.${name} COMMAND python3 ${py})
  set_tests_properties(e2e.${name} PROPERTIES TIMEOUT 900
    ENVIRONMENT "KAVREL_BUILD_DIR=${CMAKE_BINARY_DIR};KAVREL_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  # test_window clicks with the shared pointer: windows of tests running beside it would take the
  # click. test_cleanup looks at the temporary folder every launcher of the prefix shares.
  if(name STREQUAL "test_window" OR name STREQUAL "test_cleanup")
    set_tests_properties(e2e.${name} PROPERTIES RUN_SERIAL TRUE)
  endif()
  # test_power_cut mounts its recording file system (FUSE, as root); cutting after every
  # operation (KAVREL_POWER_CUT_ALL=1) takes longer than the other tests.
  if(name STREQUAL "test_power_cut")
    set_tests_properties(e2e.${name} PROPERTIES TIMEOUT 3600)
  endif()
  kavrel_needs_servers(e2e.${name})
endforeach()

# The demo's own game (tools/demo packs it into the demo package).
add_executable(demo_game WIN32 ${CMAKE_SOURCE_DIR}/demo/demo_game.cpp)
target_link_libraries(demo_game PRIVATE user32 gdi32 shell32)
target_link_options(demo_game PRIVATE -municode)
kavrel_warnings(demo_game)
set_target_properties(demo_game PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/demo)
