# Installs the build under test into a fresh prefix, then builds the C program of c_host/
# against that prefix as a C host would: with pkg-config (shared, and static with -static),
# and with find_package (tarvik::tarvik and tarvik::tarvik_static). Each program must run
# and print the version that pkg-config and the CMake package report.
include(${CMAKE_CURRENT_LIST_DIR}/run.cmake)

set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

set(pc_env PKG_CONFIG_PATH=${prefix}/${LIBDIR}/pkgconfig)
run(${PKG_CONFIG} --modversion tarvik ENV ${pc_env} OUTPUT version)
expect("${version}" "tarvik.pc version" "^${VERSION}$")
run(${PKG_CONFIG} --variable=libdir tarvik ENV ${pc_env} OUTPUT libdir)
# The shared library carries a versioned SONAME and is installed under it.
if(NOT EXISTS ${libdir}/${SONAME} OR NOT EXISTS ${libdir}/libtarvik.so OR NOT EXISTS ${libdir}/libtarvik.a)
  message(FATAL_ERROR "expected libtarvik.so, ${SONAME} and libtarvik.a in ${libdir}")
endif()

set(host ${CMAKE_CURRENT_LIST_DIR}/c_host/host.c)
run(${PKG_CONFIG} --cflags --libs tarvik ENV ${pc_env} OUTPUT flags)
separate_arguments(flags UNIX_COMMAND "${flags}")
run(${C_COMPILER} -std=c11 -pedantic -Wall -Werror ${host} ${flags} -o ${WORK_DIR}/pc_shared)
run(${WORK_DIR}/pc_shared ENV LD_LIBRARY_PATH=${libdir} OUTPUT out)
expect("${out}" "pkg-config, shared" "^${VERSION}$")

# Run without the library directory on the search path: a static program must not need it.
run(${PKG_CONFIG} --static --cflags --libs tarvik ENV ${pc_env} OUTPUT flags)
separate_arguments(flags UNIX_COMMAND "${flags}")
run(${C_COMPILER} -static -std=c11 ${host} ${flags} -o ${WORK_DIR}/pc_static)
run(${WORK_DIR}/pc_static OUTPUT out)
expect("${out}" "pkg-config, static" "^${VERSION}$")

run(${CMAKE_COMMAND} -S ${CMAKE_CURRENT_LIST_DIR}/c_host -B ${WORK_DIR}/c_host ${nested_settings}
    -DCMAKE_PREFIX_PATH=${prefix} -DTARVIK_EXPECTED_VERSION=${VERSION})
run(${CMAKE_COMMAND} --build ${WORK_DIR}/c_host)
run(${WORK_DIR}/c_host/host_shared OUTPUT out)
expect("${out}" "find_package, tarvik::tarvik" "^${VERSION}$")
run(${WORK_DIR}/c_host/host_static OUTPUT out)
expect("${out}" "find_package, tarvik::tarvik_static" "^${VERSION}$")
