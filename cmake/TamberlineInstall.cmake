# Library targets, their install rules and the package that finds them again.
#
# tamberline_library(<target> COMPONENT <name> DESCRIPTION <text>
#                    [FIND <package and version>...]   # find_dependency() of the CMake package
#                    [DEPENDENCY_CODE <cmake code>]    # or any code that recreates them
#                    [PKG_REQUIRES <pkg-config module>...]
#                    [PKG_LIBS <linker flag>...]       # after -l<library> in the .pc file
#                    [DEBIAN_DEPENDS <debian package>...]
#                    [NEEDS <component>...]            # other components it links
#                    [OPTIONAL])                       # loaded only when asked for by name
#
# Call it after target_link_libraries: the packages, pkg-config modules and Debian
# packages of the libraries the target links (nlohmann_json, spdlog, fmt, Threads,
# plain system libraries) are taken from there; the arguments add others.
#
# Makes <target> the component tamberline::<name>: C++17 as a usage requirement, its
# headers under <area>/include, hidden symbols except the public API (TAMBERLINE_API),
# no GNU unique symbols, a SOVERSION when shared. With TAMBERLINE_INSTALL it installs the library, the
# area's public headers, an export file tamberline-<name>-targets.cmake and a
# pkg-config file tamberline-<name>.pc. tamberline_install_package(), called once at
# the end, writes the package configuration over every component recorded here.

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(TAMBERLINE_CMAKE_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/tamberline)
set(TAMBERLINE_PKGCONFIG_DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
set(_tamberline_cmake_dir ${CMAKE_CURRENT_LIST_DIR})

function(tamberline_library target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "OPTIONAL" "COMPONENT;DESCRIPTION;DEPENDENCY_CODE"
                        "FIND;PKG_REQUIRES;PKG_LIBS;DEBIAN_DEPENDS;NEEDS")
  set(component ${arg_COMPONENT})
  _tamberline_known_dependencies(${target})
  if(NOT TARGET tamberline::${component})
    add_library(tamberline::${component} ALIAS ${target})
  endif()
  set_target_properties(${target} PROPERTIES
    EXPORT_NAME ${component}
    VERSION ${PROJECT_VERSION}
    SOVERSION ${PROJECT_VERSION_MAJOR}
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  target_compile_features(${target} PUBLIC cxx_std_17)
  # A game-module plugin may link a library (a module base) into itself; a GNU unique
  # symbol from it would pin the plugin in memory after dlclose, so a reload would run
  # the old code again.
  target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-fno-gnu-unique>)
  target_include_directories(${target} PUBLIC
    $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/include>
    $<BUILD_INTERFACE:${_tamberline_cmake_dir}/include>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)

  set_property(GLOBAL APPEND PROPERTY TAMBERLINE_COMPONENTS ${component})
  set_property(GLOBAL PROPERTY TAMBERLINE_${component}_FIND "${arg_FIND}")
  set_property(GLOBAL PROPERTY TAMBERLINE_${component}_CODE "${arg_DEPENDENCY_CODE}")
  set_property(GLOBAL PROPERTY TAMBERLINE_${component}_NEEDS "${arg_NEEDS}")
  set_property(GLOBAL PROPERTY TAMBERLINE_${component}_OPTIONAL ${arg_OPTIONAL})
  set_property(GLOBAL APPEND PROPERTY TAMBERLINE_DEBIAN_DEPENDS ${arg_DEBIAN_DEPENDS})

  if(NOT TAMBERLINE_INSTALL)
    return()
  endif()
  install(TARGETS ${target} EXPORT tamberline-${component}-targets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/include/
          DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} FILES_MATCHING PATTERN "*.h")
  install(EXPORT tamberline-${component}-targets NAMESPACE tamberline::
          FILE tamberline-${component}-targets.cmake DESTINATION ${TAMBERLINE_CMAKE_DESTINATION})
  _tamberline_write_pkgconfig(${target} ${component} "${arg_DESCRIPTION}"
                              "${arg_PKG_REQUIRES}" "${arg_PKG_LIBS}" "${arg_NEEDS}")
endfunction()

# What the libraries `target` links mean for its package: appends to the caller's
# arg_FIND (everything it links, since a static library passes even private links
# on), arg_PKG_REQUIRES, arg_PKG_LIBS and arg_DEBIAN_DEPENDS (what its headers use).
macro(_tamberline_known_dependencies target)
  get_target_property(_linked ${target} LINK_LIBRARIES)
  get_target_property(_public ${target} INTERFACE_LINK_LIBRARIES)
  foreach(_library IN LISTS _linked)
    set(_find "")
    set(_pkg "")
    set(_debian "")
    if(_library STREQUAL "nlohmann_json::nlohmann_json")
      set(_find "nlohmann_json 3.11")
      set(_pkg nlohmann_json)
      set(_debian "nlohmann-json3-dev (>= 3.11)")
    elseif(_library STREQUAL "spdlog::spdlog")
      set(_find spdlog)
      set(_pkg spdlog)
      set(_debian libspdlog-dev)
    elseif(_library STREQUAL "fmt::fmt")
      set(_find fmt)
      set(_pkg fmt)
      set(_debian libfmt-dev)
    elseif(_library STREQUAL "Threads::Threads")
      set(_find Threads)
      list(APPEND arg_PKG_LIBS -pthread)
    elseif(NOT _library MATCHES "::" AND NOT TARGET ${_library})
      list(APPEND arg_PKG_LIBS -l${_library})
    endif()
    list(APPEND arg_FIND ${_find})
    if(_library IN_LIST _public)
      list(APPEND arg_PKG_REQUIRES ${_pkg})
      list(APPEND arg_DEBIAN_DEPENDS ${_debian})
    endif()
  endforeach()
endmacro()

# The .pc file finds its prefix from its own location, so that an installed tree
# can be moved (cmake --install --prefix, a package) and still be found.
function(_tamberline_write_pkgconfig target component description requires libs needs)
  file(RELATIVE_PATH to_prefix /root/${TAMBERLINE_PKGCONFIG_DESTINATION} /root)
  string(REGEX REPLACE "/$" "" to_prefix "${to_prefix}")
  get_target_property(library ${target} OUTPUT_NAME)
  if(NOT library)
    set(library ${target})
  endif()
  foreach(needed IN LISTS needs)
    list(APPEND requires tamberline-${needed})
  endforeach()
  string(REPLACE ";" " " PC_REQUIRES "${requires}")
  string(REPLACE ";" " " PC_LIBS "-l${library};${libs}")
  set(PC_PREFIX "\${pcfiledir}/${to_prefix}")
  set(PC_NAME tamberline-${component})
  set(PC_DESCRIPTION "${description}")
  configure_file(${_tamberline_cmake_dir}/tamberline.pc.in
                 ${PROJECT_BINARY_DIR}/pkgconfig/${PC_NAME}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/pkgconfig/${PC_NAME}.pc
          DESTINATION ${TAMBERLINE_PKGCONFIG_DESTINATION})
endfunction()

# Writes and installs tamberline-config.cmake and its version file for the
# components recorded so far, the shared export header, and the packaging rules.
function(tamberline_install_package)
  if(NOT TAMBERLINE_INSTALL)
    return()
  endif()
  get_property(components GLOBAL PROPERTY TAMBERLINE_COMPONENTS)
  set(TAMBERLINE_PACKAGE_COMPONENTS "${components}")
  set(TAMBERLINE_PACKAGE_DEFAULT_COMPONENTS "")
  set(TAMBERLINE_PACKAGE_NEEDS "")
  set(TAMBERLINE_PACKAGE_DEPENDENCIES "")
  # Later components build on earlier ones: walking them backwards closes the
  # requested set over NEEDS in one pass.
  set(reversed ${components})
  list(REVERSE reversed)
  foreach(component IN LISTS reversed)
    get_property(needs GLOBAL PROPERTY TAMBERLINE_${component}_NEEDS)
    if(needs)
      string(APPEND TAMBERLINE_PACKAGE_NEEDS
             "if(\"${component}\" IN_LIST _tamberline_load)\n"
             "  list(APPEND _tamberline_load ${needs})\n"
             "endif()\n")
    endif()
  endforeach()
  foreach(component IN LISTS components)
    get_property(optional GLOBAL PROPERTY TAMBERLINE_${component}_OPTIONAL)
    if(NOT optional)
      list(APPEND TAMBERLINE_PACKAGE_DEFAULT_COMPONENTS ${component})
    endif()
    get_property(finds GLOBAL PROPERTY TAMBERLINE_${component}_FIND)
    get_property(code GLOBAL PROPERTY TAMBERLINE_${component}_CODE)
    if(finds OR code)
      string(APPEND TAMBERLINE_PACKAGE_DEPENDENCIES "if(\"${component}\" IN_LIST _tamberline_load)\n")
      foreach(find IN LISTS finds)
        string(APPEND TAMBERLINE_PACKAGE_DEPENDENCIES "  find_dependency(${find})\n")
      endforeach()
      string(APPEND TAMBERLINE_PACKAGE_DEPENDENCIES "${code}\nendif()\n")
    endif()
  endforeach()

  set(config_dir ${PROJECT_BINARY_DIR}/package)
  configure_package_config_file(${_tamberline_cmake_dir}/tamberline-config.cmake.in
    ${config_dir}/tamberline-config.cmake
    INSTALL_DESTINATION ${TAMBERLINE_CMAKE_DESTINATION})
  write_basic_package_version_file(${config_dir}/tamberline-config-version.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
  install(FILES ${config_dir}/tamberline-config.cmake
                ${config_dir}/tamberline-config-version.cmake
                ${_tamberline_cmake_dir}/TamberlineModule.cmake
          DESTINATION ${TAMBERLINE_CMAKE_DESTINATION})
  install(DIRECTORY ${_tamberline_cmake_dir}/include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

  if(PROJECT_IS_TOP_LEVEL)
    _tamberline_packaging()
  endif()
endfunction()

# cpack: a .deb for Debian systems (its Depends are the -dev packages the installed
# headers include) and a .tar.gz of the same tree.
macro(_tamberline_packaging)
  get_property(debian_depends GLOBAL PROPERTY TAMBERLINE_DEBIAN_DEPENDS)
  list(REMOVE_DUPLICATES debian_depends)
  string(REPLACE ";" ", " CPACK_DEBIAN_PACKAGE_DEPENDS "${debian_depends}")
  set(CPACK_GENERATOR "DEB;TGZ")
  set(CPACK_PACKAGE_NAME tamberline)
  set(CPACK_PACKAGE_VENDOR "tamberline developers")
  set(CPACK_PACKAGE_CONTACT "tamberline developers <tamberline@localhost>")
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
  set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
  set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_PACKAGE_NAME libtamberline-dev)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION libdevel)
  if(BUILD_SHARED_LIBS)
    # The shared libraries also need the run-time packages of what they link.
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  endif()
  include(CPack)
endmacro()
