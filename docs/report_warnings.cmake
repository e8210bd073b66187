# Prints what Doxygen warned about the public headers, and how many warnings.
file(STRINGS "${WARNINGS}" lines REGEX "warning:")
list(LENGTH lines count)
foreach(line IN LISTS lines)
  message("${line}")
endforeach()
message(STATUS "Doxygen: ${count} warnings for the public headers")
