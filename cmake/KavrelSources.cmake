# Source sets. A file is Windows-only when it lies under src/platform/ or its name ends in
# "_win32.cpp". The entries src/app/main.cpp and src/check/check_main_win32.cpp stay out of the
# libraries: an entry there would be linked into any program that lacks its own. Everything else is
# portable: it includes no Windows header and is compiled by the native build too, so a Windows call
# in it breaks that build at once.
file(GLOB_RECURSE KAVREL_ALL_SOURCES CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/src/*.cpp)
list(REMOVE_ITEM KAVREL_ALL_SOURCES ${CMAKE_SOURCE_DIR}/src/app/main.cpp
  ${CMAKE_SOURCE_DIR}/src/check/check_main_win32.cpp)

set(KAVREL_PORTABLE_SOURCES ${KAVREL_ALL_SOURCES})
list(FILTER KAVREL_PORTABLE_SOURCES EXCLUDE REGEX "(/src/platform/|_win32\\.cpp$)")
set(KAVREL_WIN32_SOURCES ${KAVREL_ALL_SOURCES})
list(FILTER KAVREL_WIN32_SOURCES INCLUDE REGEX "(/src/platform/|_win32\\.cpp$)")

file(GLOB KAVREL_UNIT_TESTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/unit/*.cpp)
file(GLOB KAVREL_WIN32_TESTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/win32/*.cpp)
file(GLOB KAVREL_FUZZ_TARGETS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/fuzz/fuzz_*.cpp)

# Every target of every build: a warning fails the build, so none can pile up unseen.
function(kavrel_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wno-missing-field-initializers -Werror)
  # GCC 12 inlines std::string's concatenation and then warns of an overlapping memcpy it cannot
  # reach (GCC bug 105651, mended in GCC 13), and takes the string inside an empty
  # std::optional<std::string> temporary for an uninitialized one (GCC bug 105562 and its kin) —
  # both only once inlining has gone deep, in the i686 test programs.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE -Wno-restrict -Wno-maybe-uninitialized)
  endif()
endfunction()

# The portable library: the same sources in every build.
function(kavrel_portable_library name)
  add_library(${name} STATIC ${KAVREL_PORTABLE_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  kavrel_warnings(${name})
endfunction()
