# The layer test (see layers.cmake), run by CTest as
#   cmake -DCXX=<compiler> -DLAYERS=a|b|... -DFOLDERS=a|b|... -DSOURCE_DIR=<src> -DWORK_DIR=<dir>
#         -DINCLUDES_<layer>=... -DDEFINES_<layer>=... -DSEES_<layer>=... -P check_layers.cmake
# LAYERS are the layers compiled by a target of their own, FOLDERS every
# layer's folder. For each of LAYERS, with the include path and definitions its target compiles with:
#   1. every header of the layer (its tests aside) preprocesses without a missing
#      include, read through the layer's view as the build reads it: a header
#      that includes one of a higher layer fails here, even when no source of
#      the layer includes it yet;
#   2. a header of each layer outside the view cannot be included at all: the
#      preprocessor must fail to find it. This is what makes 1 and the build mean
#      anything, so the test fails if any such include goes through.
foreach(var CXX LAYERS FOLDERS SOURCE_DIR WORK_DIR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "check_layers: ${var} must be given")
  endif()
endforeach()
string(REPLACE "|" ";" layers "${LAYERS}")
string(REPLACE "|" ";" folders "${FOLDERS}")
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})

# The file an include failed to find, from the compiler's message (GCC, clang), or "".
function(missing_include output result)
  set(found "")
  if(output MATCHES "fatal error: ([^ :\n]+): No such file or directory")
    set(found ${CMAKE_MATCH_1})
  elseif(output MATCHES "fatal error: '([^'\n]+)' file not found")
    set(found ${CMAKE_MATCH_1})
  endif()
  set(${result} "${found}" PARENT_SCOPE)
endfunction()

# Preprocesses `file` with `layer`'s flags; sets <prefix>_status and <prefix>_output.
function(preprocess layer file prefix)
  string(REPLACE "|" ";" includes "${INCLUDES_${layer}}")
  string(REPLACE "|" ";" defines "${DEFINES_${layer}}")
  set(flags "")
  foreach(dir IN LISTS includes)
    if(NOT dir STREQUAL "")
      list(APPEND flags "-I${dir}")
    endif()
  endforeach()
  foreach(definition IN LISTS defines)
    if(NOT definition STREQUAL "")
      list(APPEND flags "-D${definition}")
    endif()
  endforeach()
  execute_process(COMMAND ${CXX} -std=c++20 -x c++ -E ${flags} ${file} -o ${WORK_DIR}/preprocessed.ii
    RESULT_VARIABLE status ERROR_VARIABLE output OUTPUT_QUIET)
  set(${prefix}_status ${status} PARENT_SCOPE)
  set(${prefix}_output "${output}" PARENT_SCOPE)
endfunction()

set(failures "")
set(checked_headers 0)
set(checked_walls 0)
foreach(layer IN LISTS layers)
  if(NOT DEFINED INCLUDES_${layer} OR NOT DEFINED SEES_${layer})
    message(FATAL_ERROR "check_layers: no flags for layer ${layer}")
  endif()
  string(REPLACE "|" ";" sees "${SEES_${layer}}")
  list(JOIN sees ", " seen)
  # The view: the first include directory, <build>/layers/<layer>.
  string(REPLACE "|" ";" includes "${INCLUDES_${layer}}")
  list(GET includes 0 view)
  if(NOT view MATCHES "/layers/${layer}$")
    message(FATAL_ERROR "check_layers: ${layer} does not compile with its view first (${view})")
  endif()

  # 1. The layer's own headers.
  file(GLOB_RECURSE headers RELATIVE ${SOURCE_DIR}/${layer} ${SOURCE_DIR}/${layer}/*.hpp ${SOURCE_DIR}/${layer}/*.h)
  list(FILTER headers EXCLUDE REGEX "(^|/)tests/")
  list(SORT headers)
  foreach(header IN LISTS headers)
    math(EXPR checked_headers "${checked_headers} + 1")
    preprocess(${layer} ${view}/${layer}/${header} run)
    missing_include("${run_output}" missing)
    if(NOT missing STREQUAL "")
      string(REGEX REPLACE "/.*$" "" folder "${missing}")
      if(folder IN_LIST folders AND NOT folder IN_LIST sees)
        list(APPEND failures "${layer}/${header} includes ${missing}, from ${folder}/, which is not below ${layer} (it sees ${seen})")
      else()
        list(APPEND failures "${layer}/${header}: ${missing} not found with the layer's flags")
      endif()
    endif()
  endforeach()

  # 2. The folders out of reach.
  foreach(other IN LISTS folders)
    if(other IN_LIST sees)
      continue()
    endif()
    file(GLOB other_headers RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/${other}/*.hpp)
    list(SORT other_headers)
    if(NOT other_headers)
      continue()
    endif()
    list(GET other_headers 0 target_header)
    set(probe ${WORK_DIR}/${layer}_includes_${other}.cpp)
    file(WRITE ${probe} "#include \"${target_header}\"\n")
    math(EXPR checked_walls "${checked_walls} + 1")
    preprocess(${layer} ${probe} run)
    missing_include("${run_output}" missing)
    if(run_status EQUAL 0 OR NOT missing STREQUAL target_header)
      list(APPEND failures "${layer} can include ${target_header}: ${other}/ is not below ${layer}, yet it is on its include path")
    endif()
  endforeach()
endforeach()

if(checked_headers EQUAL 0 OR checked_walls EQUAL 0)
  message(FATAL_ERROR "check_layers: nothing checked (${checked_headers} headers, ${checked_walls} walls)")
endif()
if(failures)
  list(JOIN failures "\n  " text)
  message(FATAL_ERROR "layer violations:\n  ${text}")
endif()
message(STATUS "layers: ${checked_headers} headers stay in their layers, ${checked_walls} includes across layers are refused")
