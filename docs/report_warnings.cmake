# Prints what Doxygen warned about the public headers, and how many warnings.
# With DOXYGEN and DOXYFILE it runs Doxygen first; with REQUIRE_NONE any warning
# fails the script, which is how the suite keeps the reference at none.
if(DOXYGEN)
  file(REMOVE "${WARNINGS}")
  execute_process(COMMAND "${DOXYGEN}" "${DOXYFILE}" RESULT_VARIABLE result
                  OUTPUT_QUIET)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "Doxygen failed (${result})")
  endif()
endif()
file(STRINGS "${WARNINGS}" lines REGEX "warning:")
list(LENGTH lines count)
foreach(line IN LISTS lines)
  message("${line}")
endforeach()
message(STATUS "Doxygen: ${count} warnings for the public headers")
if(REQUIRE_NONE AND count GREATER 0)
  message(FATAL_ERROR "the public headers must document every member they declare")
endif()
