# Configures tests/packaging/subdirectory, a C++17 project that adds this one with
# add_subdirectory, with GoogleTest made unfindable, then builds and runs the two examples
# and a program that includes the host's own json/value.h and text/result.h beside the doors.
# Only the three programs and the libraries they link are built, as many at once as
# CMAKE_BUILD_PARALLEL_LEVEL in the environment says (`make test` sets it to JOBS), else as
# the generator does by default. The build directory is kept between runs, so a rerun only
# rebuilds what changed.
include(${CMAKE_CURRENT_LIST_DIR}/run.cmake)

run(${CMAKE_COMMAND} -S ${CMAKE_CURRENT_LIST_DIR}/subdirectory -B ${WORK_DIR} ${nested_settings}
    -DTARVIK_SOURCE_DIR=${SOURCE_DIR} -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON)
run(${CMAKE_COMMAND} --build ${WORK_DIR} --target stream render host)

run(${WORK_DIR}/host)
run(${WORK_DIR}/stream OUTPUT out)
expect("${out}" "stream" "citation:  characters 85\\.\\.101 \"about 70 degrees\".*-- end of stream --")
run(${WORK_DIR}/render OUTPUT out)
expect("${out}" "render" "== built-in Liquid template ==\n<BOS_TOKEN><\\|START_OF_TURN_TOKEN\\|>.*== built-in Jinja template qnr4-v2 ==\n<BOS_TOKEN>")
