# tamberline_add_transcript_tests(<test prefix> <program target> <expected stdout>)
#
# Two tests of a scenario program, each in a fresh directory of its own:
# <prefix>.Transcript (its own lines equal the expected file, nothing on standard
# error, status 0) and <prefix>.StartupFailure (the bus cannot open its log files:
# the title only, one failure line, status 1).
function(tamberline_add_transcript_tests prefix program expected)
  foreach(mode Normal StartupFailure)
    set(name ${prefix}.${mode})
    if(mode STREQUAL Normal)
      set(name ${prefix}.Transcript)
    endif()
    add_test(NAME ${name}
      COMMAND bash ${PROJECT_SOURCE_DIR}/cmake/check_transcript.sh ${mode}
              $<TARGET_FILE:${program}> ${expected}
              ${CMAKE_CURRENT_BINARY_DIR}/${program}-${mode})
  endforeach()
endfunction()

# tamberline_add_tests(<target> SOURCES <file>...
#                      [LIBRARIES <library>...] [DEFINITIONS <definition>...]
#                      [INCLUDES <directory>...] [DEPENDS <target>...]
#                      [TIMEOUT <seconds>] [DISCOVERY_TIMEOUT <seconds>]
#                      [WORKING_DIRECTORY <directory>] [ENABLE_EXPORTS] [NO_MAIN])
#
# One GoogleTest program of an area and its tests, each case a CTest test named
# suite.case. The program links the shared test helpers (testing/) and GoogleTest's
# main (NO_MAIN: GoogleTest alone); DEPENDS names what its cases load or start (plugins,
# programs), built first. A source that does not exist stops the configure: a test
# file renamed or removed must not take its tests out of the suite unnoticed.
# TIMEOUT (default 300 s) is a safety net for a hung case, never a measure of speed;
# ENABLE_EXPORTS lets plugins the program loads bind to its copy of the libraries.
function(tamberline_add_tests target)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "ENABLE_EXPORTS;NO_MAIN"
    "TIMEOUT;DISCOVERY_TIMEOUT;WORKING_DIRECTORY"
    "SOURCES;LIBRARIES;DEFINITIONS;INCLUDES;DEPENDS")
  if(ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "tamberline_add_tests(${target}): unknown arguments ${ARG_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT ARG_SOURCES)
    message(FATAL_ERROR "tamberline_add_tests(${target}): no SOURCES")
  endif()
  foreach(source IN LISTS ARG_SOURCES)
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
               OUTPUT_VARIABLE absolute)
    if(NOT EXISTS ${absolute})
      message(FATAL_ERROR "tamberline_add_tests(${target}): test source ${source} does not exist "
                          "(looked for ${absolute})")
    endif()
  endforeach()
  if(NOT DEFINED ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  if(NOT DEFINED ARG_DISCOVERY_TIMEOUT)
    set(ARG_DISCOVERY_TIMEOUT 30)
  endif()
  if(NOT DEFINED ARG_WORKING_DIRECTORY)
    set(ARG_WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  endif()

  add_executable(${target} ${ARG_SOURCES})
  set(main GTest::gtest_main)
  if(ARG_NO_MAIN)
    set(main GTest::gtest)
  endif()
  target_link_libraries(${target} PRIVATE ${ARG_LIBRARIES} tamberline_test_support ${main})
  if(ARG_INCLUDES)
    target_include_directories(${target} PRIVATE ${ARG_INCLUDES})
  endif()
  if(ARG_DEFINITIONS)
    target_compile_definitions(${target} PRIVATE ${ARG_DEFINITIONS})
  endif()
  if(ARG_DEPENDS)
    add_dependencies(${target} ${ARG_DEPENDS})
  endif()
  if(ARG_ENABLE_EXPORTS)
    set_target_properties(${target} PROPERTIES ENABLE_EXPORTS ON)
  endif()
  gtest_discover_tests(${target} WORKING_DIRECTORY ${ARG_WORKING_DIRECTORY}
                       DISCOVERY_TIMEOUT ${ARG_DISCOVERY_TIMEOUT}
                       PROPERTIES TIMEOUT ${ARG_TIMEOUT})
endfunction()
