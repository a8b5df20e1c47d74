# libFuzzer targets over the portable parsers, built with clang.
set(KAVREL_FUZZ_FLAGS -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer -g)
add_compile_options(${KAVREL_FUZZ_FLAGS})
add_link_options(-fsanitize=address,undefined)

kavrel_portable_library(kavrel_portable)
find_package(ZLIB REQUIRED)
target_link_libraries(kavrel_portable PUBLIC ZLIB::ZLIB)

foreach(src ${KAVREL_FUZZ_TARGETS})
  get_filename_component(name ${src} NAME_WE)
  add_executable(${name} ${src})
  target_link_libraries(${name} PRIVATE kavrel_portable)
  kavrel_warnings(${name})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  # New inputs go to the build tree; the committed seeds are only read.
  set(work_corpus ${CMAKE_BINARY_DIR}/corpus/${name})
  file(MAKE_DIRECTORY ${work_corpus} ${CMAKE_SOURCE_DIR}/tests/fuzz/corpus/${name})
  # A short run on every test pass: enough to catch a crash on the seeds and their near neighbours.
  add_test(NAME fuzz.${name}
    COMMAND ${name} -max_total_time=8 -rss_limit_mb=1024 -timeout=5
            ${work_corpus} ${CMAKE_SOURCE_DIR}/tests/fuzz/corpus/${name})
  set_tests_properties(fuzz.${name} PROPERTIES TIMEOUT 120)
endforeach()
