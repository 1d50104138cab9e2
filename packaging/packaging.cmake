# Install rules and CPack settings, included at the end of the top-level
# CMakeLists.txt.
#   Linux:   cpack -G DEB  gives vpiktx_<version>_<arch>.deb: the driver and our
#            stand-ins of the host's libraries in the package's own folder
#            /usr/lib/<multiarch>/vpiktx (never beside the system's libraries,
#            where the real host's could be), vpihost and p200sim in /usr/bin
#            with man pages made from their --help and the guides, README,
#            copyright, changelog, the guides (docs/, bench/ as in the
#            source, so the README's links hold; as installed_doc.awk makes
#            them speak of the installed commands) and the examples in
#            /usr/share/doc/vpiktx.
#   Windows: cpack -G ZIP  gives vpiktx-<version>-win32.zip (win64 from the
#            64-bit build): VPIKTX.DLL, the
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
# The pictures the guides show.
file(GLOB _vpiktx_pictures ${CMAKE_SOURCE_DIR}/docs/*.png)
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
  install(FILES ${_vpiktx_guides} ${_vpiktx_pictures} DESTINATION docs)
  install(FILES ${CMAKE_SOURCE_DIR}/bench/README.md DESTINATION bench)
  install(DIRECTORY ${CMAKE_SOURCE_DIR}/examples/ DESTINATION examples)
  # The kit of the 32-bit host, and the one of a 64-bit host beside it.
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(CPACK_PACKAGE_FILE_NAME "vpiktx-${PROJECT_VERSION}-win64")
  else()
    set(CPACK_PACKAGE_FILE_NAME "vpiktx-${PROJECT_VERSION}-win32")
  endif()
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

  # The guides as installed: the commands on the PATH, not in a build tree
  # (installed_doc.awk); the man pages are made from these copies.
  set(_vpiktx_installed_docs ${CMAKE_BINARY_DIR}/installed-docs)
  find_program(VPIKTX_AWK NAMES awk mawk gawk REQUIRED)
  set(_installed_docs "")
  foreach(_doc ${_vpiktx_docs} ${CMAKE_SOURCE_DIR}/bench/README.md)
    file(RELATIVE_PATH _rel ${CMAKE_SOURCE_DIR} ${_doc})
    set(_copy ${_vpiktx_installed_docs}/${_rel})
    add_custom_command(OUTPUT ${_copy}
      COMMAND ${CMAKE_COMMAND} -DAWK=${VPIKTX_AWK} -DINPUT=${_doc} -DOUTPUT=${_copy}
        -P ${CMAKE_CURRENT_LIST_DIR}/installed_doc.cmake
      DEPENDS ${_doc} ${CMAKE_CURRENT_LIST_DIR}/installed_doc.awk ${CMAKE_CURRENT_LIST_DIR}/installed_doc.cmake
      COMMENT "Installed copy of ${_rel}" VERBATIM)
    list(APPEND _installed_docs ${_copy})
  endforeach()
  # Debian's changelog of a native package, compressed as lintian expects.
  set(_changelog ${CMAKE_BINARY_DIR}/changelog.gz)
  find_program(VPIKTX_GZIP gzip)
  if(VPIKTX_GZIP)
    add_custom_command(OUTPUT ${_changelog}
      COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_CURRENT_LIST_DIR}/changelog ${CMAKE_BINARY_DIR}/changelog
      COMMAND ${VPIKTX_GZIP} -9nf ${CMAKE_BINARY_DIR}/changelog
      DEPENDS ${CMAKE_CURRENT_LIST_DIR}/changelog
      COMMENT "changelog.gz" VERBATIM)
    list(APPEND _installed_docs ${_changelog})
  endif()
  add_custom_target(vpiktx_installed_docs ALL DEPENDS ${_installed_docs})

  set(_summary_vpihost "command-line host of the VPIKTX driver: demo, scripted sessions, checks")
  set(_summary_p200sim "simulated Perax stations on a pseudo-terminal or a TCP port")
  # What each page tells besides the --help text.
  set(_sections_vpihost "docs/vpihost.md@vpihost demo|docs/vpihost.md@vpihost read|docs/vpihost.md@vpihost plot|docs/vpihost.md@vpihost check|docs/vpihost.md@vpihost probe|docs/vpihost.md@vpihost collect|docs/vpihost.md@vpihost dat|docs/vpihost.md@Gate database|docs/vpihost.md@Stations file|docs/vpihost.md@Scripts|docs/users-guide.md@The .INT file")
  set(_sections_p200sim "docs/lines.md@p200sim|docs/vpihost.md@Stations file")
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
      WORKING_DIRECTORY ${_vpiktx_installed_docs}
      DEPENDS ${_t} ${CMAKE_CURRENT_LIST_DIR}/man_page.cmake ${CMAKE_CURRENT_LIST_DIR}/md_to_man.awk
        ${_installed_docs}
      COMMENT "Man page of ${_t} from its --help" VERBATIM)
    add_custom_target(${_t}_man ALL DEPENDS ${_out})
    install(FILES ${_out} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  endforeach()

  # Laid out as in the source, so that relative links between them hold.
  install(FILES ${_vpiktx_installed_docs}/README.md ${CMAKE_CURRENT_LIST_DIR}/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
  if(VPIKTX_GZIP)
    install(FILES ${_changelog} DESTINATION ${CMAKE_INSTALL_DOCDIR})
  endif()
  list(TRANSFORM _vpiktx_guides REPLACE "^${CMAKE_SOURCE_DIR}/" "${_vpiktx_installed_docs}/" OUTPUT_VARIABLE _guides)
  install(FILES ${_guides} ${_vpiktx_pictures} DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)
  install(FILES ${_vpiktx_installed_docs}/bench/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR}/bench)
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
set(CPACK_PACKAGE_CONTACT "VPIKTX maintainers <vpiktx-maintainers@example.org>")
# Debian's limit for the synopsis is 80 characters.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "JBUS driver plug-in for the Orvane SCADA host, its host program and simulator")
set(CPACK_PACKAGE_DESCRIPTION "VPIKTX binds the Orvane host's gates to Perax P200, P200X and P200 V2.xx
remote stations reached by modem, speaking JBUS (Modbus RTU framing), and
collects their history files. Includes builds of the host's platform
libraries made for it, the vpihost host program and the p200sim station
simulator.")
set(CPACK_STRIP_FILES TRUE)
include(CPack)
