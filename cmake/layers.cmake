# Each folder under src/ is a library of its own, adapter_<folder>, that sees only its own headers
# and those of the libraries it links. Includes stay rooted at src/ ("dispatch/router.hpp"), so
# each library's include directory holds a single link named after its folder, pointing at
# src/<folder>: a folder that is not linked has no such link on the include path, and an include
# of it fails with "No such file or directory".

set(ADAPTER_LAYERS)

# adapter_layer(<folder> [LINKS <folder>...] [USES <target>...])
# Makes adapter_<folder> from the sources that src/<folder>/sources.cmake lists, linking the
# folders under it (LINKS), each of which must have its line above, and outside libraries
# (USES). The test sources listed there are collected into ADAPTER_TEST_SOURCES for the one test
# binary. A folder in ADAPTER_LAYERS_LEFT_OUT is skipped.
function(adapter_layer area)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "LINKS;USES")
  if(area IN_LIST ADAPTER_LAYERS_LEFT_OUT)
    return()
  endif()
  foreach(link IN LISTS arg_LINKS)
    if(NOT link IN_LIST ADAPTER_LAYERS)
      message(FATAL_ERROR "${area} links ${link}, which is not a folder listed above it")
    endif()
  endforeach()
  set(ADAPTER_SOURCES)
  include("${PROJECT_SOURCE_DIR}/src/${area}/sources.cmake")
  set(ADAPTER_TEST_SOURCES ${ADAPTER_TEST_SOURCES} PARENT_SCOPE)
  set(include_root "${PROJECT_BINARY_DIR}/layers/${area}")
  file(MAKE_DIRECTORY "${include_root}")
  file(CREATE_LINK "${PROJECT_SOURCE_DIR}/src/${area}" "${include_root}/${area}" SYMBOLIC)
  if(ADAPTER_SOURCES)
    list(TRANSFORM ADAPTER_SOURCES PREPEND "${PROJECT_SOURCE_DIR}/")
    add_library(adapter_${area} STATIC ${ADAPTER_SOURCES})
    set(scope PUBLIC)
  else()
    add_library(adapter_${area} INTERFACE)
    set(scope INTERFACE)
  endif()
  target_include_directories(adapter_${area} ${scope} "${include_root}")
  list(TRANSFORM arg_LINKS PREPEND adapter_)
  target_link_libraries(adapter_${area} ${scope} adapter_options ${arg_LINKS} ${arg_USES})
  set(ADAPTER_LAYERS ${ADAPTER_LAYERS} ${area} PARENT_SCOPE)
endfunction()

# The folders that adapter_<area> reaches through its links, as the build has them (temporary
# links included), into <out>.
function(adapter_layer_reach area out)
  set(reached)
  set(pending adapter_${area})
  while(pending)
    list(POP_FRONT pending target)
    get_target_property(links ${target} INTERFACE_LINK_LIBRARIES)
    foreach(link IN LISTS links)
      if(link MATCHES "^adapter_(.+)$" AND CMAKE_MATCH_1 IN_LIST ADAPTER_LAYERS
         AND NOT CMAKE_MATCH_1 IN_LIST reached)
        list(APPEND reached ${CMAKE_MATCH_1})
        list(APPEND pending ${link})
      endif()
    endforeach()
  endwhile()
  set(${out} ${reached} PARENT_SCOPE)
endfunction()

# Fails the configuration when a library reaches a folder listed after its own, whichever line
# linked it: the order of adapter_layer() lines is the order of the layers.
function(adapter_check_layers)
  set(above)
  foreach(area IN LISTS ADAPTER_LAYERS)
    adapter_layer_reach(${area} reached)
    foreach(other IN LISTS reached)
      if(NOT other IN_LIST above)
        message(FATAL_ERROR "adapter_${area} links adapter_${other}, a folder listed after it")
      endif()
    endforeach()
    list(APPEND above ${area})
  endforeach()
endfunction()

# Layers.WrongWayIncludeFailsToBuild: for every folder, a target outside the default build with
# one file per other folder, each including that folder's smallest header. The test builds them
# and passes only when exactly the includes of folders the library does not reach fail, each
# because its header is not found; those it does reach must compile, so that a probe broken in
# some other way cannot pass.
function(adapter_add_layer_probes)
  set(manifest "")
  foreach(area IN LISTS ADAPTER_LAYERS)
    adapter_layer_reach(${area} reached)
    set(probe_sources)
    foreach(other IN LISTS ADAPTER_LAYERS)
      if(other STREQUAL area)
        continue()
      endif()
      file(GLOB headers RELATIVE "${PROJECT_SOURCE_DIR}/src"
           "${PROJECT_SOURCE_DIR}/src/${other}/*.hpp")
      if(NOT headers)
        continue()
      endif()
      set(smallest "")
      set(smallest_size -1)
      list(SORT headers)
      foreach(header IN LISTS headers)
        file(SIZE "${PROJECT_SOURCE_DIR}/src/${header}" size)
        if(smallest_size EQUAL -1 OR size LESS smallest_size)
          set(smallest ${header})
          set(smallest_size ${size})
        endif()
      endforeach()
      set(probe "${PROJECT_BINARY_DIR}/layer_probes/${area}/includes_${other}.cpp")
      file(CONFIGURE OUTPUT "${probe}" CONTENT "#include \"${smallest}\"\n")
      list(APPEND probe_sources "${probe}")
      if(other IN_LIST reached)
        set(expected builds)
      else()
        set(expected refused)
      endif()
      string(APPEND manifest "${area}|${other}|${smallest}|${expected}\n")
    endforeach()
    if(probe_sources)
      add_library(layer_probe_${area} OBJECT EXCLUDE_FROM_ALL ${probe_sources})
      target_link_libraries(layer_probe_${area} PRIVATE adapter_${area})
      string(APPEND manifest "objects|${area}|$<JOIN:$<TARGET_OBJECTS:layer_probe_${area}>,|>\n")
    endif()
  endforeach()
  file(GENERATE OUTPUT "${PROJECT_BINARY_DIR}/layer_probes/manifest.txt" CONTENT "${manifest}")
  add_test(NAME Layers.WrongWayIncludeFailsToBuild
           COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${PROJECT_BINARY_DIR}
                   -DMANIFEST=${PROJECT_BINARY_DIR}/layer_probes/manifest.txt
                   -DGENERATOR=${CMAKE_GENERATOR}
                   -P ${PROJECT_SOURCE_DIR}/tests/integration/layer_includes_test.cmake)
  # It runs the build tool in the build tree, which no other test does at the same time.
  set_tests_properties(Layers.WrongWayIncludeFailsToBuild PROPERTIES
                       RESOURCE_LOCK build_tree TIMEOUT 300)
endfunction()
