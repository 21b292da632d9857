# Layer enforcement for the table in the top-level CMakeLists.txt (TARVIK_LAYERS and
# TARVIK_USES_<layer>).

# tarvik_enforce_layer(layer): for every library that src/<layer>/CMakeLists.txt defines,
# sets the include root <build>/layers/<layer>, in which only <layer>/ resolves (a link to
# src/<layer>), and links the layers TARVIK_USES_<layer> names. Static libraries pass both on
# to whoever links them, so a layer sees its own headers and those of the layers below it
# along the table's links, and nothing else. Fails the configuration when the layer's own
# CMakeLists.txt links another layer or exports src/ itself, which would go around the table.
function(tarvik_enforce_layer layer)
  set(root ${CMAKE_BINARY_DIR}/layers/${layer})
  file(MAKE_DIRECTORY ${root})
  file(CREATE_LINK ${PROJECT_SOURCE_DIR}/src/${layer} ${root}/${layer} SYMBOLIC)

  get_directory_property(targets DIRECTORY ${PROJECT_SOURCE_DIR}/src/${layer} BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "STATIC_LIBRARY" OR type STREQUAL "OBJECT_LIBRARY")
      set(scope PUBLIC)
    elseif(type STREQUAL "SHARED_LIBRARY" OR type STREQUAL "MODULE_LIBRARY")
      # A loadable library keeps the layers it is built from to itself.
      set(scope PRIVATE)
    else()
      continue()
    endif()

    foreach(property LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
      get_target_property(links ${target} ${property})
      foreach(link IN LISTS links)
        if(link MATCHES "^tarvik_")
          message(FATAL_ERROR "${target} links ${link} in src/${layer}/CMakeLists.txt; "
                              "layers link through TARVIK_USES_${layer} in the top-level CMakeLists.txt")
        endif()
      endforeach()
    endforeach()
    foreach(property INCLUDE_DIRECTORIES INTERFACE_INCLUDE_DIRECTORIES)
      get_target_property(dirs ${target} ${property})
      foreach(dir IN LISTS dirs)
        if(dir MATCHES "^${PROJECT_SOURCE_DIR}/src/?$")
          message(FATAL_ERROR "${target} adds src/ as an include directory, which would let it "
                              "include every layer; its include root comes from cmake/layers.cmake")
        endif()
      endforeach()
    endforeach()

    target_include_directories(${target} ${scope} ${root})
    foreach(used IN LISTS TARVIK_USES_${layer})
      target_link_libraries(${target} ${scope} tarvik_${used})
    endforeach()
  endforeach()
endfunction()
