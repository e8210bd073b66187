# tamberline_add_module(<name> SOURCES <file>... [LIBRARIES <library>...]
#                       [OUTPUT_DIRECTORY <dir>])
#
# Builds the game-module plugin <name>.so (a MODULE library) from SOURCES, one of which
# says TAMBERLINE_MODULE(Class, "name") (tamberline/ModulePluginEntry.h). It lands in
# OUTPUT_DIRECTORY, by default modules/ in the calling project's build tree.
#
# A plugin uses the host's bus and libraries, never a copy of them: it links no
# tamberline library that holds process-wide state. It is compiled against the headers
# of the installed components (the bus included), and what it calls of the bus is
# bound when the host loads it, to the host's own router; a host program therefore
# exports its symbols (ENABLE_EXPORTS). tamberline::core is refused in LIBRARIES for
# that reason. LIBRARIES may name the module bases (tamberline::market,
# tamberline::terrain), which hold no such state: their code is then part of the
# plugin.
#
# The module's own code is in the plugin and stays its own: symbols are hidden, the
# plugin's references bind to its own definitions first (-Bsymbolic), even when the
# host exports the same names, and no GNU unique symbol pins it in memory
# (-fno-gnu-unique), so closing it really unloads it and a reload runs the new code.
function(tamberline_add_module name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "OUTPUT_DIRECTORY" "SOURCES;LIBRARIES")
  if(NOT arg_SOURCES)
    message(FATAL_ERROR "tamberline_add_module(${name}): SOURCES is empty")
  endif()
  if(NOT TARGET tamberline::plugin)
    message(FATAL_ERROR "tamberline_add_module(${name}) needs the tamberline component 'plugin'")
  endif()
  foreach(library IN LISTS arg_LIBRARIES)
    if(library STREQUAL "tamberline::core" OR library STREQUAL "tamberline_core")
      message(FATAL_ERROR "tamberline_add_module(${name}): a plugin uses the host's bus; "
                          "do not link ${library} into it")
    endif()
  endforeach()
  if(NOT arg_OUTPUT_DIRECTORY)
    set(arg_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/modules)
  endif()

  add_library(${name} MODULE ${arg_SOURCES})
  set_target_properties(${name} PROPERTIES
    PREFIX ""
    SUFFIX ".so"
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    LIBRARY_OUTPUT_DIRECTORY ${arg_OUTPUT_DIRECTORY})
  target_compile_features(${name} PRIVATE cxx_std_17)
  target_compile_options(${name} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-fno-gnu-unique>)
  target_link_options(${name} PRIVATE LINKER:-Bsymbolic)
  set(headers_of tamberline::plugin tamberline::market tamberline::terrain tamberline::core
                 tamberline::base)
  foreach(component IN LISTS headers_of)
    if(TARGET ${component})
      target_include_directories(${name} PRIVATE
        $<TARGET_PROPERTY:${component},INTERFACE_INCLUDE_DIRECTORIES>)
    endif()
  endforeach()
  # The bus's headers use these; they are shared libraries, loaded once per process.
  target_link_libraries(${name} PRIVATE nlohmann_json::nlohmann_json ${arg_LIBRARIES})
  if(TARGET tamberline::core)
    target_link_libraries(${name} PRIVATE spdlog::spdlog fmt::fmt)
  endif()
endfunction()
