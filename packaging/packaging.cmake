# Install rules and CPack settings, included at the end of the top-level
# CMakeLists.txt.
#   Linux:   cpack -G DEB  gives vpiktx_<version>_<arch>.deb: the driver and our
#            stand-ins of the host's libraries in the package's own folder
#            /usr/lib/<multiarch>/vpiktx (never beside the system's libraries,
#            where the real host's could be), vpihost and p200sim in /usr/bin
#            with man pages made from their --help and the guides, README,
#            copyright, the guides (docs/, bench/ as in the source, so the
#            README's links hold) and the examples in /usr/share/doc/vpiktx.
#   Windows: cpack -G ZIP  gives vpiktx-<version>-win32.zip: VPIKTX.DLL, the
#            two platform DLLs, vpihost.exe and p200sim.exe with the MinGW
#            run-time they load (stripped), the guides and the examples.
# The installed programs find their libraries by a relative RUNPATH, so the
# tree works wherever it is unpacked (dpkg -x included).

# Debian's multiarch directory for the libraries, under any prefix.
if(NOT WIN32 AND NOT DEFINED CMAKE_INSTALL_LIBDIR AND CMAKE_LIBRARY_ARCHITECTURE)
  set(CMAKE_INSTALL_LIBDIR "lib/${CMAKE_LIBRARY_ARCHITECTURE}" CACHE PATH "object code libraries")
endif()
include(GNUInstallDirs)

set(_vpiktx_docs ${CMAKE_SOURCE_DIR}/README.md)
file(GLOB _vpiktx_guides ${CMAKE_SOURCE_DIR}/docs/*.md)
list(APPEND _vpiktx_docs ${_vpiktx_guides})

if(WIN32)
  # The driver, its platform DLLs and the two programs that exercise it.
  install(TARGETS vpiktx orvhost mdmlnk vpihost p200sim RUNTIME DESTINATION .)
  # ORVHOST.DLL, MDMLNK.DLL and the programs load the MinGW run-time
  # (VPIKTX.DLL has it linked in). Its DLLs come with their debug sections
  # (libstdc++ is about 21 MB so, 4 MB without): stripped here, as CPack
  # strips only the targets.
  foreach(_dll libstdc++-6.dll libgcc_s_dw2-1.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
    if(EXISTS ${CMAKE_BINARY_DIR}/bin/${_dll})
      install(FILES ${CMAKE_BINARY_DIR}/bin/${_dll} DESTINATION .)
      if(CMAKE_STRIP)
        install(CODE "execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-debug
          \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${_dll}\" COMMAND_ERROR_IS_FATAL ANY)")
      endif()
    endif()
  endforeach()
  # The project's README at the top, so that its links into docs/ resolve;
  # the Windows user's README beside it.
  install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/packaging/README-WINDOWS.md DESTINATION .)
  install(FILES ${_vpiktx_guides} DESTINATION docs)
  install(FILES ${CMAKE_SOURCE_DIR}/bench/README.md DESTINATION bench)
  install(DIRECTORY ${CMAKE_SOURCE_DIR}/examples/ DESTINATION examples)
  set(CPACK_PACKAGE_FILE_NAME "vpiktx-${PROJECT_VERSION}-win32")
  set(CPACK_GENERATOR ZIP)
else()
  set(_vpiktx_libdir ${CMAKE_INSTALL_LIBDIR}/vpiktx)
  file(RELATIVE_PATH _vpiktx_bin_to_lib ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR}/vpiktx)
  set_target_properties(vpiktx PROPERTIES INSTALL_RPATH "$ORIGIN")
  install(TARGETS vpiktx orvhost mdmlnk LIBRARY DESTINATION ${_vpiktx_libdir})
  set(_vpiktx_programs "")
  foreach(_t vpihost p200sim)
    if(TARGET ${_t})
      list(APPEND _vpiktx_programs ${_t})
      set_target_properties(${_t} PROPERTIES INSTALL_RPATH "$ORIGIN/${_vpiktx_bin_to_lib}")
    endif()
  endforeach()
  # RUNPATH rather than RPATH: LD_LIBRARY_PATH still wins over it.
  foreach(_t vpiktx ${_vpiktx_programs})
    target_link_options(${_t} PRIVATE "LINKER:--enable-new-dtags")
  endforeach()
  install(TARGETS ${_vpiktx_programs} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

  set(_summary_vpihost "command-line host of the VPIKTX driver: demo, scripted sessions, checks")
  set(_summary_p200sim "simulated Perax stations on a pseudo-terminal or a TCP port")
  # What each page tells besides the --help text.
  set(_sections_vpihost "docs/vpihost.md@vpihost check|docs/vpihost.md@vpihost probe|docs/vpihost.md@vpihost collect|docs/vpihost.md@vpihost dat|docs/vpihost.md@Gate database|docs/vpihost.md@Stations file|docs/vpihost.md@Scripts|docs/users-guide.md@The .INT file")
  set(_sections_p200sim "docs/lines.md@p200sim|docs/vpihost.md@Stations file")
  find_program(VPIKTX_AWK NAMES awk mawk gawk REQUIRED)
  find_program(VPIKTX_GZIP gzip)
  foreach(_t ${_vpiktx_programs})
    set(_page ${CMAKE_BINARY_DIR}/man/${_t}.1)
    set(_out ${_page})
    set(_zip "")
    if(VPIKTX_GZIP)
      set(_out ${_page}.gz)
      set(_zip COMMAND ${VPIKTX_GZIP} -9nf ${_page})
    endif()
    add_custom_command(OUTPUT ${_out}
      COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:${_t}> -DNAME=${_t}
        "-DSUMMARY=${_summary_${_t}}" -DVERSION=${PROJECT_VERSION} -DOUTPUT=${_page}
        -DAWK=${VPIKTX_AWK} "-DSECTIONS=${_sections_${_t}}"
        -P ${CMAKE_CURRENT_LIST_DIR}/man_page.cmake
      ${_zip}
      WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
      DEPENDS ${_t} ${CMAKE_CURRENT_LIST_DIR}/man_page.cmake ${CMAKE_CURRENT_LIST_DIR}/md_to_man.awk
        ${CMAKE_SOURCE_DIR}/docs/vpihost.md ${CMAKE_SOURCE_DIR}/docs/users-guide.md ${CMAKE_SOURCE_DIR}/docs/lines.md
      COMMENT "Man page of ${_t} from its --help" VERBATIM)
    add_custom_target(${_t}_man ALL DEPENDS ${_out})
    install(FILES ${_out} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  endforeach()

  # Laid out as in the source, so that relative links between them hold.
  install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_CURRENT_LIST_DIR}/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
  install(FILES ${_vpiktx_guides} DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)
  install(FILES ${CMAKE_SOURCE_DIR}/bench/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR}/bench)
  install(DIRECTORY ${CMAKE_SOURCE_DIR}/examples/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION misc)
  # What g++ 12's binaries need on Debian 12 (GLIBCXX_3.4.30, glibc 2.34).
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.34), libgcc-s1 (>= 3.0), libstdc++6 (>= 12)")
  set(CPACK_GENERATOR DEB)
endif()

set(CPACK_PACKAGE_NAME vpiktx)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "VPIKTX")
set(CPACK_PACKAGE_CONTACT "VPIKTX maintainers <vpiktx@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "JBUS driver plug-in for the Orvane SCADA host, with its host program and station simulator")
set(CPACK_PACKAGE_DESCRIPTION "VPIKTX binds the Orvane host's gates to Perax P200, P200X and P200 V2.xx
remote stations reached by modem, speaking JBUS (Modbus RTU framing), and
collects their history files. Includes our builds of the host's platform
libraries, the vpihost host program and the p200sim station simulator.")
set(CPACK_STRIP_FILES TRUE)
include(CPack)
