# Delay-import libraries: the launcher links libraries that Windows does not always take from the
# system folder (gdiplus, oleacc) through these, so they are loaded on first use by the delay-load
# helper, after the entry has limited the search to System32 (see src/app/dll_search_win32.cpp),
# never at process start from the launcher's own folder.
#
# As a script (cmake -P) it writes one library: every function the system import library IMPORT
# names goes into a .def, which dlltool turns into OUTPUT.
if(CMAKE_SCRIPT_MODE_FILE)
  execute_process(COMMAND ${DLLTOOL} --identify ${IMPORT} OUTPUT_VARIABLE dll OUTPUT_STRIP_TRAILING_WHITESPACE
                  COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND ${NM} ${IMPORT} OUTPUT_VARIABLE symbols COMMAND_ERROR_IS_FATAL ANY)
  string(REGEX MATCHALL " I __imp__[^\n]+" imports "${symbols}")
  set(def "LIBRARY ${dll}\nEXPORTS\n")
  foreach(entry ${imports})
    string(REPLACE " I __imp__" "" function "${entry}")
    string(APPEND def "  ${function}\n")
  endforeach()
  file(WRITE ${OUTPUT}.def "${def}")
  execute_process(COMMAND ${DLLTOOL} --kill-at --input-def ${OUTPUT}.def --output-delaylib ${OUTPUT}
                  COMMAND_ERROR_IS_FATAL ANY)
  return()
endif()

find_program(KAVREL_DLLTOOL NAMES i686-w64-mingw32-dlltool dlltool REQUIRED)
find_program(KAVREL_NM NAMES i686-w64-mingw32-nm nm REQUIRED)

# Adds the imported library target NAME_delay for the system library NAME.
function(kavrel_delay_import name)
  find_library(KAVREL_IMPORT_${name} NAMES lib${name}.a REQUIRED)
  set(output ${CMAKE_BINARY_DIR}/delayimp/lib${name}_delay.a)
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/delayimp)
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DDLLTOOL=${KAVREL_DLLTOOL} -DNM=${KAVREL_NM} -DIMPORT=${KAVREL_IMPORT_${name}}
            -DOUTPUT=${output} -P ${CMAKE_SOURCE_DIR}/cmake/DelayImport.cmake
    DEPENDS ${KAVREL_IMPORT_${name}} ${CMAKE_SOURCE_DIR}/cmake/DelayImport.cmake
    COMMENT "Delay-import library for ${name}")
  add_custom_target(${name}_delay_lib DEPENDS ${output})
  add_library(${name}_delay STATIC IMPORTED GLOBAL)
  set_target_properties(${name}_delay PROPERTIES IMPORTED_LOCATION ${output})
  add_dependencies(${name}_delay ${name}_delay_lib)
endfunction()
