# The C library as a C program uses it: libtarvik.so (target tarvik, made in src/ffi), the
# static libtarvik.a that holds every layer's objects in one archive (target tarvik_static),
# and, with TARVIK_INSTALL, what `cmake --install` puts under a prefix: both libraries,
# tarvik.h, tarvik.pc and the CMake package tarvikConfig.cmake with the targets
# tarvik::tarvik and tarvik::tarvik_static.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# The archive is made from the objects of the C interface and of every layer it uses, read
# from the layer table, so that a C program links one file instead of nine in order.
tarvik_layers_below(ffi tarvik_c_layers)
set(tarvik_c_objects $<TARGET_OBJECTS:tarvik_ffi>)
foreach(layer IN LISTS tarvik_c_layers)
  list(APPEND tarvik_c_objects $<TARGET_OBJECTS:tarvik_${layer}>)
endforeach()
add_library(tarvik_static STATIC ${tarvik_c_objects})
target_include_directories(tarvik_static PUBLIC
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>)
# The objects are C++: a program linked by the C driver adds the C++ runtime itself.
target_link_libraries(tarvik_static INTERFACE stdc++ m)
set_target_properties(tarvik_static PROPERTIES OUTPUT_NAME tarvik EXPORT_NAME tarvik_static)
target_include_directories(tarvik INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
target_include_directories(tarvik_static INTERFACE
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
add_library(tarvik::tarvik ALIAS tarvik)
add_library(tarvik::tarvik_static ALIAS tarvik_static)

if(NOT TARVIK_INSTALL)
  return()
endif()

install(TARGETS tarvik tarvik_static EXPORT tarvikTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/tarvik.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

# tarvik.pc names its directories relative to where it is installed, so that the files
# stay usable under whatever prefix `cmake --install --prefix` picks.
set(tarvik_pc_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  message(FATAL_ERROR "tarvik.pc needs CMAKE_INSTALL_LIBDIR and CMAKE_INSTALL_INCLUDEDIR "
                      "relative to the install prefix")
endif()
file(RELATIVE_PATH tarvik_pc_to_prefix /prefix/${tarvik_pc_dir} /prefix)
string(REGEX REPLACE "/$" "" tarvik_pc_to_prefix "${tarvik_pc_to_prefix}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/tarvik.pc.in ${PROJECT_BINARY_DIR}/tarvik.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/tarvik.pc DESTINATION ${tarvik_pc_dir})

set(tarvik_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/tarvik)
install(EXPORT tarvikTargets NAMESPACE tarvik:: DESTINATION ${tarvik_cmake_dir})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/tarvikConfig.cmake.in
  ${PROJECT_BINARY_DIR}/tarvikConfig.cmake INSTALL_DESTINATION ${tarvik_cmake_dir})
# A request matches the versions with the library's SONAME (src/ffi/CMakeLists.txt).
if(PROJECT_VERSION_MAJOR EQUAL 0)
  set(tarvik_compatibility SameMinorVersion)
else()
  set(tarvik_compatibility SameMajorVersion)
endif()
write_basic_package_version_file(${PROJECT_BINARY_DIR}/tarvikConfigVersion.cmake
  COMPATIBILITY ${tarvik_compatibility})
install(FILES ${PROJECT_BINARY_DIR}/tarvikConfig.cmake ${PROJECT_BINARY_DIR}/tarvikConfigVersion.cmake
  DESTINATION ${tarvik_cmake_dir})
