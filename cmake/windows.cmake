# Settings of the Windows builds, 32 and 64-bit (MinGW-w64 cross or native).
#
# VPIKTX.DLL exports VpiMain alone (cdecl, undecorated) and carries its own
# copy of the C++ run-time, so it needs only the system DLLs, ORVHOST.DLL and
# MDMLNK.DLL. The two platform DLLs and the test programs share the MinGW
# run-time DLLs, which are copied next to them in bin/ so that wine (or
# Windows) finds everything in one directory.
#
# Included from the top-level CMakeLists.txt before the targets exist; the
# target settings run at the end of that directory through a deferred call.

if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "The Windows build expects a MinGW-w64 GCC or Clang")
endif()

# The cross toolchain files name their triple; a native MinGW build has its own.
if(NOT VPIKTX_MINGW_TRIPLE)
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(VPIKTX_MINGW_TRIPLE x86_64-w64-mingw32)
  else()
    set(VPIKTX_MINGW_TRIPLE i686-w64-mingw32)
  endif()
endif()

set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
set(CMAKE_LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
set(CMAKE_ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib)

# Doubles computed in SSE2 registers, as on x86-64: the x87 unit's excess
# precision would change results of conversions and scalings. The stack is
# realigned on entry, since the host and the C run-time call us with the
# 4-byte alignment of 32-bit Windows.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(i.86|x86|X86)$")
  add_compile_options(-msse2 -mfpmath=sse -mstackrealign)
endif()

# Windows 7 API level (SRW locks, GetTickCount64); no min/max macros; lean headers.
add_compile_definitions(_WIN32_WINNT=0x0601 WINVER=0x0601 NOMINMAX WIN32_LEAN_AND_MEAN)

# The MinGW run-time DLLs the test programs and the platform DLLs load.
foreach(dll libstdc++-6.dll libgcc_s_dw2-1.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll}
    OUTPUT_VARIABLE _vpiktx_dll OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT EXISTS "${_vpiktx_dll}")
    # libwinpthread lives in the sysroot, not in the compiler's directory.
    find_file(_vpiktx_dll_found ${dll} PATHS /usr/${VPIKTX_MINGW_TRIPLE}
      PATH_SUFFIXES lib bin NO_CACHE NO_DEFAULT_PATH)
    set(_vpiktx_dll "${_vpiktx_dll_found}")
    unset(_vpiktx_dll_found)
  endif()
  if(EXISTS "${_vpiktx_dll}")
    file(COPY "${_vpiktx_dll}" DESTINATION ${CMAKE_BINARY_DIR}/bin)
  endif()
endforeach()

# GoogleTest built from the sources Debian's googletest package installs.
# find_package(GTest) in tests/ is answered by a redirect file, and the
# GTest:: names the tests link against are aliases of the built targets.
set(VPIKTX_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources")
if(VPIKTX_TESTS)
  if(NOT EXISTS ${VPIKTX_GTEST_SOURCE_DIR}/CMakeLists.txt)
    message(FATAL_ERROR "GoogleTest sources not found in ${VPIKTX_GTEST_SOURCE_DIR} "
      "(install Debian's googletest package, or set VPIKTX_GTEST_SOURCE_DIR)")
  endif()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
  # Our warning flags are for our code, not for GoogleTest's.
  get_property(_vpiktx_opts DIRECTORY PROPERTY COMPILE_OPTIONS)
  set_property(DIRECTORY PROPERTY COMPILE_OPTIONS "")
  add_subdirectory(${VPIKTX_GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  set_property(DIRECTORY PROPERTY COMPILE_OPTIONS "${_vpiktx_opts}")
  foreach(_t gtest gtest_main gmock gmock_main)
    if(NOT TARGET GTest::${_t})
      add_library(GTest::${_t} ALIAS ${_t})
    endif()
  endforeach()
  file(WRITE ${CMAKE_FIND_PACKAGE_REDIRECTS_DIR}/gtest-config.cmake
    "# GoogleTest is part of this build (cmake/windows.cmake).\nset(GTest_FOUND TRUE)\n")
  file(WRITE ${CMAKE_FIND_PACKAGE_REDIRECTS_DIR}/gtest-config-version.cmake
    "set(PACKAGE_VERSION 1.12.1)\nset(PACKAGE_VERSION_COMPATIBLE TRUE)\n")
endif()

function(vpiktx_windows_targets)
  # The host's import libraries keep the library names the driver links to.
  foreach(_t orvhost mdmlnk)
    string(TOUPPER ${_t} _name)
    set_target_properties(${_t} PROPERTIES OUTPUT_NAME ${_name} PREFIX "" SUFFIX ".DLL"
      IMPORT_PREFIX "lib" IMPORT_SUFFIX ".dll.a")
    # The C functions and the C++ control API the tests use.
    target_link_options(${_t} PRIVATE "LINKER:--export-all-symbols")
  endforeach()

  # VpiMain only, by the module-definition file; run-time linked in, so the
  # DLL needs no MinGW DLL on the host's machine.
  set_target_properties(vpiktx PROPERTIES OUTPUT_NAME VPIKTX PREFIX "" SUFFIX ".DLL"
    IMPORT_PREFIX "lib" IMPORT_SUFFIX ".dll.a"
    LINK_DEPENDS ${CMAKE_SOURCE_DIR}/cmake/vpiktx.def)
  target_sources(vpiktx PRIVATE ${CMAKE_SOURCE_DIR}/cmake/vpiktx.def)
  target_link_options(vpiktx PRIVATE -static -static-libgcc -static-libstdc++)

  # This test loads the built VPIKTX.DLL from bin/.
  if(TARGET dll_win32_test)
    add_dependencies(dll_win32_test vpiktx)
  endif()

  # The GoogleTest programs, one name a line, for scripts/windows-tests.sh.
  set(_programs "")
  if(TARGET vpiktx_testsupport)
    get_property(_targets DIRECTORY ${CMAKE_SOURCE_DIR}/tests PROPERTY BUILDSYSTEM_TARGETS)
    foreach(_t ${_targets})
      get_target_property(_type ${_t} TYPE)
      if(_type STREQUAL "EXECUTABLE")
        string(APPEND _programs "$<TARGET_FILE_NAME:${_t}>\n")
      endif()
    endforeach()
  endif()
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/test-programs.txt CONTENT "${_programs}")

  # Test programs and fuzz replays call a few POSIX functions (setenv,
  # mkdtemp, gmtime_r); a forced header gives them the run-time's equivalents.
  get_property(_subdirs DIRECTORY ${CMAKE_SOURCE_DIR} PROPERTY SUBDIRECTORIES)
  foreach(_dir tests fuzz bench)
    if("${CMAKE_SOURCE_DIR}/${_dir}" IN_LIST _subdirs)
      get_property(_targets DIRECTORY ${CMAKE_SOURCE_DIR}/${_dir} PROPERTY BUILDSYSTEM_TARGETS)
      foreach(_t ${_targets})
        get_target_property(_type ${_t} TYPE)
        if(NOT _type STREQUAL "INTERFACE_LIBRARY" AND NOT _type STREQUAL "UTILITY")
          target_compile_options(${_t} PRIVATE
            "SHELL:-include ${CMAKE_SOURCE_DIR}/tests/support/win32_test_compat.h")
        endif()
      endforeach()
    endif()
  endforeach()

  if(VPIKTX_TESTS)
    math(EXPR _vpiktx_width "${CMAKE_SIZEOF_VOID_P} * 8")
    # Exports of VPIKTX.DLL: VpiMain and nothing else, undecorated.
    find_program(VPIKTX_OBJDUMP NAMES ${CMAKE_OBJDUMP} ${VPIKTX_MINGW_TRIPLE}-objdump objdump)
    if(VPIKTX_OBJDUMP)
      add_test(NAME vpiktx_dll_exports_only_VpiMain
        COMMAND ${CMAKE_COMMAND} -DDLL=$<TARGET_FILE:vpiktx> -DOBJDUMP=${VPIKTX_OBJDUMP}
          -DWIDTH=${_vpiktx_width} -P ${CMAKE_SOURCE_DIR}/cmake/check_dll_exports.cmake)
    endif()
    find_program(VPIKTX_NM NAMES ${CMAKE_NM} ${VPIKTX_MINGW_TRIPLE}-nm nm)
    if(VPIKTX_NM)
      set(_modules "")
      foreach(_t vpiktx orvhost mdmlnk vpihost p200sim)
        if(TARGET ${_t})
          list(APPEND _modules $<TARGET_FILE:${_t}>)
        endif()
      endforeach()
      add_test(NAME vpiktx_dll_no_thread_exit_destructors
        COMMAND ${CMAKE_COMMAND} -DNM=${VPIKTX_NM} "-DMODULES=${_modules}"
          -P ${CMAKE_SOURCE_DIR}/cmake/check_thread_exit.cmake)
    endif()
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL vpiktx_windows_targets)
