# Helpers of the packaging checks, which run as `cmake -P` scripts.

# run(<command>... [ENV <var=value>...] [OUTPUT <var>]): runs a command, fails the check
# with its output when it fails, and stores what it printed on stdout in <var>.
function(run)
  cmake_parse_arguments(R "" "OUTPUT" "ENV" ${ARGN})
  if(R_ENV)
    set(command ${CMAKE_COMMAND} -E env ${R_ENV} ${R_UNPARSED_ARGUMENTS})
  else()
    set(command ${R_UNPARSED_ARGUMENTS})
  endif()
  execute_process(COMMAND ${command} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    string(REPLACE ";" " " shown "${R_UNPARSED_ARGUMENTS}")
    message(FATAL_ERROR "${shown}\nexited with ${rc}\n${out}${err}")
  endif()
  if(R_OUTPUT)
    string(STRIP "${out}" out)
    set(${R_OUTPUT} "${out}" PARENT_SCOPE)
  endif()
endfunction()

# expect(<text> <what> <regex>): fails the check unless <text> matches <regex>.
function(expect text what regex)
  if(NOT text MATCHES "${regex}")
    message(FATAL_ERROR "${what}: expected a match of '${regex}', got:\n${text}")
  endif()
endfunction()

# The compilers and generator of the build under test, passed on to nested configurations.
# No build type: the checks build programs and run them, and unoptimised code without debug
# information is what the compiler makes fastest.
set(nested_settings -G ${GENERATOR} -DCMAKE_BUILD_TYPE=
    -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_CXX_COMPILER=${CXX_COMPILER})
if(LAUNCHER)
  list(APPEND nested_settings -DCMAKE_C_COMPILER_LAUNCHER=${LAUNCHER}
       -DCMAKE_CXX_COMPILER_LAUNCHER=${LAUNCHER})
endif()
