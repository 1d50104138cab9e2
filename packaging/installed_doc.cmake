# The installed copy of a guide (installed_doc.awk), written whole or not at
# all: a marker fault fails the build with the line named.
#   cmake -DAWK=awk -DINPUT=doc.md -DOUTPUT=copy.md -P installed_doc.cmake
get_filename_component(_dir ${OUTPUT} DIRECTORY)
file(MAKE_DIRECTORY ${_dir})
execute_process(COMMAND ${AWK} -f ${CMAKE_CURRENT_LIST_DIR}/installed_doc.awk ${INPUT}
  OUTPUT_FILE ${OUTPUT}.tmp RESULT_VARIABLE _status ERROR_VARIABLE _err)
if(NOT _status EQUAL 0)
  file(REMOVE ${OUTPUT}.tmp)
  message(FATAL_ERROR "installed copy of ${INPUT}: ${_err}")
endif()
file(RENAME ${OUTPUT}.tmp ${OUTPUT})
