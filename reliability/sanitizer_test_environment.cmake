# Run-time settings of the sanitizer build's tests (included from the top-level
# CMakeLists.txt when SARNOVIX_SANITIZE is on, after both tests are declared).
#
# The native tests are instrumented executables: the runtime is linked in, and
# leak detection stays on. The Python suite loads the instrumented module into
# an uninstrumented interpreter, so the runtime must be preloaded, ahead of
# libstdc++ (otherwise ASan cannot find __cxa_throw and aborts on the first C++
# exception). PYTHONMALLOC=malloc hands every Python object to the sanitizer's
# allocator, so leak detection sees real pointers instead of pymalloc arenas;
# what the interpreter itself keeps until exit is suppressed by
# lsan-python.supp, leaks through the module's own frames are not.

if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(_sarnovix_asan_name libasan.so)
else()
  set(_sarnovix_asan_name libclang_rt.asan-x86_64.so)
endif()
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${_sarnovix_asan_name}
  OUTPUT_VARIABLE SARNOVIX_ASAN_RUNTIME OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libstdc++.so
  OUTPUT_VARIABLE SARNOVIX_STDCXX_RUNTIME OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT IS_ABSOLUTE "${SARNOVIX_ASAN_RUNTIME}" OR NOT EXISTS "${SARNOVIX_ASAN_RUNTIME}")
  message(FATAL_ERROR "SARNOVIX_SANITIZE: ${CMAKE_CXX_COMPILER} does not know where ${_sarnovix_asan_name} is")
endif()

# No strict_string_checks: Qt's X keyboard set-up (libxkbcommon-x11) passes
# strndup an unterminated buffer with its length, which is correct use but
# trips the strict check.
set(SARNOVIX_ASAN_OPTIONS "halt_on_error=1:allocator_may_return_null=1:detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1")
set(SARNOVIX_UBSAN_OPTIONS "halt_on_error=1:print_stacktrace=1:suppressions=${CMAKE_CURRENT_LIST_DIR}/ubsan-forced-unwind.supp")

set_property(TEST native_tests APPEND PROPERTY ENVIRONMENT
  "ASAN_OPTIONS=${SARNOVIX_ASAN_OPTIONS}"
  "UBSAN_OPTIONS=${SARNOVIX_UBSAN_OPTIONS}")

set_property(TEST python_tests APPEND PROPERTY ENVIRONMENT
  "LD_PRELOAD=${SARNOVIX_ASAN_RUNTIME} ${SARNOVIX_STDCXX_RUNTIME}"
  "ASAN_OPTIONS=${SARNOVIX_ASAN_OPTIONS}"
  "LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_LIST_DIR}/lsan-python.supp:print_suppressions=0"
  "UBSAN_OPTIONS=${SARNOVIX_UBSAN_OPTIONS}"
  "PYTHONMALLOC=malloc"
  "SARNOVIX_SANITIZED=1")
