# Layer enforcement for the table in the top-level CMakeLists.txt (TARVIK_LAYERS and
# TARVIK_USES_<layer>).

# tarvik_enforce_layer(layer): for every library that src/<layer>/CMakeLists.txt defines,
# sets the include root <build>/layers/<layer>, in which only tarvik/<layer>/ resolves (a link
# to src/<layer>; the tarvik/ prefix keeps our header names apart from a user project's own),
# links the layers TARVIK_USES_<layer> names and requires C++20. Static
# libraries pass all three on to whoever links them, so a layer sees its own headers and
# those of the layers below it along the table's links, and nothing else, and a program that
# links a layer is compiled as C++20 whatever standard its own project asks for. Fails the
# configuration when the layer's own CMakeLists.txt links another layer or exports src/
# itself, which would go around the table.
function(tarvik_enforce_layer layer)
  set(root ${PROJECT_BINARY_DIR}/layers/${layer})
  file(MAKE_DIRECTORY ${root}/tarvik)
  file(CREATE_LINK ${PROJECT_SOURCE_DIR}/src/${layer} ${root}/tarvik/${layer} SYMBOLIC)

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
    target_compile_features(${target} ${scope} cxx_std_20)
    foreach(used IN LISTS TARVIK_USES_${layer})
      target_link_libraries(${target} ${scope} tarvik_${used})
    endforeach()
  endforeach()
endfunction()

# tarvik_layers_below(layer out): sets out to the layers `layer` may use: those
# TARVIK_USES_<layer> names and theirs, and so on.
function(tarvik_layers_below layer out)
  set(found "")
  set(pending ${TARVIK_USES_${layer}})
  while(pending)
    list(POP_FRONT pending next)
    if(NOT next IN_LIST found)
      list(APPEND found ${next})
      list(APPEND pending ${TARVIK_USES_${next}})
    endif()
  endwhile()
  set(${out} ${found} PARENT_SCOPE)
endfunction()
