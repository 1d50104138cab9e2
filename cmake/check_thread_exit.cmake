# Checks that no module registers destructors of thread_local objects. With
# MinGW's emulated TLS the object's storage is freed before its destructor
# runs at thread exit, so such a destructor works on freed memory: a crash
# of the host some time later, on another thread.
# Usage: cmake -DNM=<nm> -DMODULES="<a.dll>;<b.exe>" -P check_thread_exit.cmake
foreach(module ${MODULES})
  execute_process(COMMAND ${NM} ${module} OUTPUT_VARIABLE symbols RESULT_VARIABLE rc ERROR_QUIET)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${NM} ${module} failed")
  endif()
  if(symbols MATCHES "__cxa_thread_atexit")
    message(FATAL_ERROR "${module} registers a thread_local destructor (__cxa_thread_atexit): "
      "keep thread_local objects trivially destructible")
  endif()
  message(STATUS "${module}: no thread_local destructor")
endforeach()
