# Native build: the portable code and its unit tests under AddressSanitizer and UBSan.
find_package(GTest REQUIRED)
include(GoogleTest)

set(KAVREL_SANITIZE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all)
add_compile_options(${KAVREL_SANITIZE})
add_link_options(${KAVREL_SANITIZE})

kavrel_portable_library(kavrel_portable)
find_package(ZLIB REQUIRED)
target_link_libraries(kavrel_portable PUBLIC ZLIB::ZLIB)

add_executable(unit_tests ${KAVREL_UNIT_TESTS})
target_link_libraries(unit_tests PRIVATE kavrel_portable GTest::gtest GTest::gtest_main GTest::gmock)
target_compile_definitions(unit_tests PRIVATE KAVREL_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
kavrel_warnings(unit_tests)
# Each case takes at most a few seconds under the sanitizers; a case that hangs (a cancel that is
# never seen, a wait without its deadline) fails at the limit instead of holding up the tier.
gtest_discover_tests(unit_tests DISCOVERY_MODE PRE_TEST TEST_PREFIX "native." PROPERTIES TIMEOUT 60)

# The include lines keep the dependencies running one way.
add_test(NAME native.layering COMMAND python3 ${CMAKE_SOURCE_DIR}/tools/check_layering.py ${CMAKE_SOURCE_DIR}/src)
set_tests_properties(native.layering PROPERTIES TIMEOUT 60)
# The check itself: a clean tree passes, a planted back-include fails.
add_test(NAME native.layering_check
         COMMAND python3 ${CMAKE_SOURCE_DIR}/tools/test_check_layering.py ${CMAKE_SOURCE_DIR}/src)
set_tests_properties(native.layering_check PROPERTIES TIMEOUT 120)
# tools/sign-package, the publishers' signing tool on Linux, against the launcher's formats and the
# openssl command line. Debian's python3: tools/setup installs python3-cryptography for it.
add_test(NAME native.sign_package COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tools/test_sign_package.py)
set_tests_properties(native.sign_package PROPERTIES TIMEOUT 120)
# tools/pack-package, the publishers' packer on Linux, against the package layout.
add_test(NAME native.pack_package COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tools/test_pack_package.py)
set_tests_properties(native.pack_package PROPERTIES TIMEOUT 120)
# The bench's reading of ping across its line (tools/bench_line.py).
add_test(NAME native.bench_line_ping COMMAND python3 ${CMAKE_SOURCE_DIR}/tools/test_bench_line.py)
set_tests_properties(native.bench_line_ping PROPERTIES TIMEOUT 60)
