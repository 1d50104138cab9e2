# Writes a man page (section 1) from a program's --help text.
# cmake -DPROGRAM=path -DNAME=name -DSUMMARY="one line" -DVERSION=x.y
#       -DOUTPUT=file.1 -P man_page.cmake
# Fails when the program does not print its help to stdout with status 0, so
# a broken --help breaks the build rather than the page.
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
.SH SEE ALSO
README.md and the guides of docs/, installed in share/doc/vpiktx
(/usr/share/doc/vpiktx from the Debian package).
")
