# Writes a man page (section 1) from a program's --help text and sections of
# the guides, so that the page says what the program does, not only how it
# is called.
# cmake -DPROGRAM=path -DNAME=name -DSUMMARY="one line" -DVERSION=x.y
#       -DOUTPUT=file.1 [-DAWK=awk -DSECTIONS="doc.md@Heading|doc.md@Heading"]
#       -P man_page.cmake
# Heading: the beginning of a heading's text, backticks left out. Fails when
# the program does not print its help to stdout with status 0, or a section
# is not found, so a broken --help or a renamed heading breaks the build
# rather than the page.
foreach(_v PROGRAM NAME SUMMARY VERSION OUTPUT)
  if(NOT DEFINED ${_v})
    message(FATAL_ERROR "man_page.cmake: ${_v} not set")
  endif()
endforeach()
execute_process(COMMAND ${PROGRAM} --help RESULT_VARIABLE _status
  OUTPUT_VARIABLE _help ERROR_VARIABLE _err TIMEOUT 20)
if(NOT _status EQUAL 0 OR _help STREQUAL "")
  message(FATAL_ERROR "${NAME} --help: status ${_status}, no help on stdout ${_err}")
endif()

# roff: a backslash is \e, a line may not begin with a control character.
string(REPLACE "\\" "\\e" _help "${_help}")
string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" _help "${_help}")
string(REGEX REPLACE "\n$" "" _help "${_help}")
string(TOUPPER "${NAME}" _title)
set(_sections "")
if(DEFINED SECTIONS AND NOT SECTIONS STREQUAL "")
  string(REPLACE "|" ";" _list "${SECTIONS}")
  foreach(_s ${_list})
    string(FIND "${_s}" "@" _at)
    string(SUBSTRING "${_s}" 0 ${_at} _doc)
    math(EXPR _at "${_at} + 1")
    string(SUBSTRING "${_s}" ${_at} -1 _heading)
    execute_process(COMMAND ${AWK} -v "section=${_heading}" -f ${CMAKE_CURRENT_LIST_DIR}/md_to_man.awk ${_doc}
      RESULT_VARIABLE _status OUTPUT_VARIABLE _text ERROR_VARIABLE _err)
    if(NOT _status EQUAL 0 OR _text STREQUAL "")
      message(FATAL_ERROR "${NAME}: no section '${_heading}' in ${_doc} (${_status} ${_err})")
    endif()
    string(APPEND _sections "${_text}")
  endforeach()
endif()
file(WRITE ${OUTPUT}
".TH ${_title} 1 \"\" \"vpiktx ${VERSION}\" \"User Commands\"
.SH NAME
${NAME} \\- ${SUMMARY}
.SH SYNOPSIS AND OPTIONS
The text of
.B ${NAME} --help:
.PP
.nf
${_help}
.fi
${_sections}.SH SEE ALSO
README.md and the guides of docs/, installed in share/doc/vpiktx
(/usr/share/doc/vpiktx from the Debian package), with the examples.
")
