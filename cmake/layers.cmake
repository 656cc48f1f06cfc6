# Layers: each folder of native code is one layer, and a layer may include the
# headers of the layers below it only.
#
# The source tree is never on an include path. Instead each layer has a view,
# <build>/layers/<layer>/, holding one symbolic link per folder the layer may
# see (its own and those of every layer below, transitively), named as the
# folder; the layer's targets compile with that view as their include path.
# `#include "edge_detection/conv.hpp"` from a file of simd/ is then not found
# ("No such file or directory") and the build fails. cmake/check_layers.cmake
# checks, through CTest, that every layer's headers stay in their view and that
# every folder outside it is out of reach.

# sarnovix_layer(<layer> [BELOW <lower layer>...] [VIEW_ONLY])
#   Declares <layer>, the folder of the same name, on top of the given layers
#   (declared before it), and makes its view. VIEW_ONLY: no folder of its own,
#   only a view of the layers below (for the native tests and the fuzz
#   harnesses, which sit over the whole core).
function(sarnovix_layer layer)
  cmake_parse_arguments(PARSE_ARGV 1 arg "VIEW_ONLY" "" "BELOW")
  set(sees "")
  if(NOT arg_VIEW_ONLY)
    set(sees ${layer})
  endif()
  foreach(lower IN LISTS arg_BELOW)
    get_property(lower_sees GLOBAL PROPERTY SARNOVIX_LAYER_SEES_${lower})
    if(NOT lower_sees)
      message(FATAL_ERROR "layer ${layer}: ${lower} is not a layer declared before it")
    endif()
    list(APPEND sees ${lower_sees})
  endforeach()
  list(REMOVE_DUPLICATES sees)
  set_property(GLOBAL PROPERTY SARNOVIX_LAYER_SEES_${layer} ${sees})
  if(NOT arg_VIEW_ONLY)
    set_property(GLOBAL APPEND PROPERTY SARNOVIX_LAYERS ${layer})
  endif()

  set(view ${PROJECT_BINARY_DIR}/layers/${layer})
  file(REMOVE_RECURSE ${view})
  file(MAKE_DIRECTORY ${view})
  foreach(folder IN LISTS sees)
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${folder} ${view}/${folder} SYMBOLIC)
  endforeach()
endfunction()

# sarnovix_layer_view(<target> <layer>): <target> compiles with the view of <layer>.
function(sarnovix_layer_view target layer)
  get_property(sees GLOBAL PROPERTY SARNOVIX_LAYER_SEES_${layer})
  if(NOT sees)
    message(FATAL_ERROR "${target}: ${layer} is not a declared layer")
  endif()
  target_include_directories(${target} PRIVATE ${PROJECT_BINARY_DIR}/layers/${layer})
  set_property(GLOBAL PROPERTY SARNOVIX_LAYER_TARGET_${layer} ${target})
endfunction()

# sarnovix_layer_check(): the CTest test of the layers, once every layer is declared.
function(sarnovix_layer_check)
  get_property(layers GLOBAL PROPERTY SARNOVIX_LAYERS)
  set(args "")
  set(compiled "")
  foreach(layer IN LISTS layers)
    get_property(sees GLOBAL PROPERTY SARNOVIX_LAYER_SEES_${layer})
    get_property(target GLOBAL PROPERTY SARNOVIX_LAYER_TARGET_${layer})
    # A layer of headers only (python_casters) is not compiled on its own: it
    # is checked as a folder the others may or may not reach.
    if(NOT target)
      continue()
    endif()
    list(APPEND compiled ${layer})
    string(REPLACE ";" "|" sees "${sees}")
    # The layer's include path and definitions as its target compiles with them
    # (the view first, then the libraries it uses), and the folders it sees,
    # each joined with "|".
    list(APPEND args
      "-DINCLUDES_${layer}=$<JOIN:$<TARGET_PROPERTY:${target},INCLUDE_DIRECTORIES>,|>"
      "-DDEFINES_${layer}=$<JOIN:$<TARGET_PROPERTY:${target},COMPILE_DEFINITIONS>,|>"
      "-DSEES_${layer}=${sees}")
  endforeach()
  add_test(NAME layer_includes
    COMMAND ${CMAKE_COMMAND}
      -DCXX=${CMAKE_CXX_COMPILER} "-DLAYERS=$<JOIN:${compiled},|>" "-DFOLDERS=$<JOIN:${layers},|>"
      -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
      -DWORK_DIR=${PROJECT_BINARY_DIR}/layer_check ${args}
      -P ${PROJECT_SOURCE_DIR}/cmake/check_layers.cmake)
endfunction()
