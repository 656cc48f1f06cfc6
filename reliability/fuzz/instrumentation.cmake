# Compiler flags of the fuzzing build (SARNOVIX_FUZZ=ON), included from the
# top-level CMakeLists.txt before any target exists, so that the core, the
# module and the harnesses all carry coverage instrumentation and the sanitizers.
#
# vptr and function are left out of UBSan: the runtime that atheris preloads
# into Python has no handlers for them, and the module has no polymorphic
# classes of its own.
if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "SARNOVIX_FUZZ needs clang (configure with -DCMAKE_CXX_COMPILER=clang++)")
endif()
if(SARNOVIX_SANITIZE)
  message(FATAL_ERROR "SARNOVIX_FUZZ brings its own sanitizers; leave SARNOVIX_SANITIZE off")
endif()
add_compile_options(-fsanitize=address,undefined,fuzzer-no-link -fno-sanitize=vptr,function
                    -fno-sanitize-recover=all -fno-omit-frame-pointer)
add_link_options(-fsanitize=address,undefined -fno-sanitize=vptr,function)
