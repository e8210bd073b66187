# tamberline_add_areas(ORDER <area>... NEEDS <area>:<needed>... AREAS <requested>...)
#
# Adds the requested areas of the source tree in the fixed ORDER, whatever order they
# were requested in, so that an area always sees the targets of the areas before it.
# A requested name outside ORDER, an area without a CMakeLists.txt, or an area whose
# NEEDS are not requested stops the configure step: a typo must not build a subset
# silently.
function(tamberline_add_areas)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "" "ORDER;NEEDS;AREAS")
  foreach(area IN LISTS arg_AREAS)
    if(NOT area IN_LIST arg_ORDER)
      string(REPLACE ";" ", " known "${arg_ORDER}")
      message(FATAL_ERROR "TAMBERLINE_AREAS names an unknown area '${area}'. Known areas: ${known}")
    endif()
    if(NOT EXISTS ${PROJECT_SOURCE_DIR}/${area}/CMakeLists.txt)
      message(FATAL_ERROR "TAMBERLINE_AREAS names the area '${area}', but "
                          "${PROJECT_SOURCE_DIR}/${area}/CMakeLists.txt does not exist")
    endif()
  endforeach()
  foreach(need IN LISTS arg_NEEDS)
    string(REPLACE ":" ";" pair "${need}")
    list(GET pair 0 area)
    list(GET pair 1 needed)
    if(area IN_LIST arg_AREAS AND NOT needed IN_LIST arg_AREAS)
      message(FATAL_ERROR "TAMBERLINE_AREAS names '${area}', which needs '${needed}': "
                          "add '${needed}' to the list")
    endif()
  endforeach()
  foreach(area IN LISTS arg_ORDER)
    if(area IN_LIST arg_AREAS)
      add_subdirectory(${PROJECT_SOURCE_DIR}/${area} ${PROJECT_BINARY_DIR}/${area})
    endif()
  endforeach()
endfunction()
