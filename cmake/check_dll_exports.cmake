# Checks that the driver DLL exports VpiMain alone, undecorated, and that it
# loads no MinGW run-time DLL (only system DLLs and the host's two libraries).
# Usage: cmake -DDLL=<VPIKTX.DLL> -DOBJDUMP=<objdump> -P check_dll_exports.cmake
execute_process(COMMAND ${OBJDUMP} -p ${DLL} OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -p ${DLL} failed")
endif()

string(REGEX MATCH "\\[Ordinal/Name Pointer\\] Table[^\n]*\n(([ \t]+\\[[ 0-9]+\\][^\n]*\n)*)" table "${dump}")
set(table "${CMAKE_MATCH_1}")
string(REGEX MATCHALL "\\][ \t]+[^ \t\n]+" names "${table}")
list(TRANSFORM names REPLACE "^\\][ \t]+" "")
if(NOT names STREQUAL "VpiMain")
  message(FATAL_ERROR "exports of ${DLL}: '${names}', expected 'VpiMain'")
endif()

string(REGEX MATCHALL "DLL Name: [^\n]+" imports "${dump}")
list(TRANSFORM imports REPLACE "DLL Name: " "")
foreach(dll ${imports})
  string(TOUPPER "${dll}" up)
  if(up MATCHES "^(LIBSTDC|LIBGCC|LIBWINPTHREAD)")
    message(FATAL_ERROR "${DLL} loads the MinGW run-time DLL ${dll}")
  endif()
endforeach()
message(STATUS "${DLL}: exports VpiMain; imports ${imports}")
