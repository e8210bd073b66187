# Library targets, their install rules and the package that finds them again.
#
# tamberline_library(<target> COMPONENT <name> DESCRIPTION <text>
#                    [FIND <package and version>...]   # find_dependency() of the CMake package
#                    [DEPENDENCY_CODE <cmake code>]    # or any code that recreates them
#                    [PKG_REQUIRES <pkg-config module>...]  # linking needs them (Requires.private)
#                    [PKG_LIBS <linker flag>...]       # after -l<library> in the .pc file
#                    [DEBIAN_DEPENDS <debian package>...]  # linking needs them (unversioned)
#                    [NEEDS <component>...]            # other components it links
#                    [OPTIONAL]                        # loaded only when asked for by name
#                    [PACKAGE <group>])                # packaged in libtamberline-<group>*
#
# Call it after target_link_libraries: the packages, pkg-config modules and Debian
# packages of the libraries the target links (nlohmann_json, spdlog, fmt, Threads,
# plain system libraries) are taken from there, those it links publicly (its headers
# use them) apart from those only linking needs; the arguments add others that only
# linking needs.
#
# Makes <target> the component tamberline::<name>: C++17 as a usage requirement, its
# headers under <area>/include, hidden symbols except the public API (TAMBERLINE_API),
# no GNU unique symbols, a SOVERSION when shared (TAMBERLINE_SOVERSION), exporting only
# what the map cmake/tamberline.map names. With TAMBERLINE_INSTALL it installs the library, the
# area's public headers, an export file tamberline-<name>-targets.cmake and a
# pkg-config file tamberline-<name>.pc. tamberline_install_package(), called once at
# the end, writes the package configuration over every component recorded here.

# Libraries go to the multiarch directory where the system has one (lib/x86_64-linux-gnu
# on Debian), whatever the prefix, as Debian's own packages do; -DCMAKE_INSTALL_LIBDIR
# chooses otherwise.
if(CMAKE_LIBRARY_ARCHITECTURE AND NOT DEFINED CACHE{CMAKE_INSTALL_LIBDIR})
  set(CMAKE_INSTALL_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE} CACHE PATH "Object code libraries")
endif()
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(TAMBERLINE_CMAKE_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/tamberline)
set(TAMBERLINE_PKGCONFIG_DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
set(_tamberline_cmake_dir ${CMAKE_CURRENT_LIST_DIR})

# The ABI of the shared libraries is named by their SONAME. Before 1.0 every minor
# release may break it, so the SONAME carries major and minor (libtamberline.so.0.1);
# from 1.0 on only a major release may, and the SONAME carries the major alone.
if(PROJECT_VERSION_MAJOR EQUAL 0)
  set(TAMBERLINE_SOVERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR})
else()
  set(TAMBERLINE_SOVERSION ${PROJECT_VERSION_MAJOR})
endif()

# The time of the last commit, for the packages' file times and changelog date when
# SOURCE_DATE_EPOCH is not set: two builds of one commit make the same packages.
# Empty outside a git checkout.
set(TAMBERLINE_SOURCE_DATE_EPOCH "")
find_package(Git QUIET)
if(GIT_FOUND AND EXISTS ${PROJECT_SOURCE_DIR}/.git)
  execute_process(COMMAND ${GIT_EXECUTABLE} -C ${PROJECT_SOURCE_DIR} log -1 --format=%ct
                  OUTPUT_VARIABLE TAMBERLINE_SOURCE_DATE_EPOCH OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE _status ERROR_QUIET)
  if(NOT _status EQUAL 0)
    set(TAMBERLINE_SOURCE_DATE_EPOCH "")
  endif()
endif()
# Build-tree run paths relative to the binaries ($ORIGIN/../core), so that nothing of
# the build directory's location is left in an installed binary once CMake swaps
# them for the install run path.
if(NOT DEFINED CMAKE_BUILD_RPATH_USE_ORIGIN)
  set(CMAKE_BUILD_RPATH_USE_ORIGIN ON)
endif()
set(TAMBERLINE_PACKAGE_STATIC_TREE "" CACHE PATH
    "A static build tree of the same sources whose development files join this shared build's -dev packages")

function(tamberline_library target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "OPTIONAL" "COMPONENT;DESCRIPTION;DEPENDENCY_CODE;PACKAGE"
                        "FIND;PKG_REQUIRES;PKG_LIBS;DEBIAN_DEPENDS;NEEDS")
  set(component ${arg_COMPONENT})
  set(_pc_public "")
  set(_pc_private ${arg_PKG_REQUIRES})
  set(_libs_public ${arg_PKG_LIBS})
  set(_libs_private "")
  set(_deb_public "")
  set(_deb_private ${arg_DEBIAN_DEPENDS})
  _tamberline_known_dependencies(${target})
  if(NOT TARGET tamberline::${component})
    add_library(tamberline::${component} ALIAS ${target})
  endif()
  set_target_properties(${target} PROPERTIES
    EXPORT_NAME ${component}
    VERSION ${PROJECT_VERSION}
    SOVERSION ${TAMBERLINE_SOVERSION}
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "SHARED_LIBRARY")
    # Exports only tamberline's API (see the map); installed libraries find each other
    # beside themselves, wherever the tree is installed.
    target_link_options(${target} PRIVATE
      "LINKER:--version-script=${_tamberline_cmake_dir}/tamberline.map")
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${_tamberline_cmake_dir}/tamberline.map)
    set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN")
  endif()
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
  set_property(GLOBAL APPEND PROPERTY TAMBERLINE_TARGETS ${target})
  set_property(GLOBAL PROPERTY TAMBERLINE_${component}_FIND "${arg_FIND}")
  set_property(GLOBAL PROPERTY TAMBERLINE_${component}_CODE "${arg_DEPENDENCY_CODE}")
  set_property(GLOBAL PROPERTY TAMBERLINE_${component}_NEEDS "${arg_NEEDS}")
  set_property(GLOBAL PROPERTY TAMBERLINE_${component}_OPTIONAL ${arg_OPTIONAL})
  # Optional components are packaged apart, so that users of the others never pull
  # in what they need (libtamberline-nats0.2 and libtamberline-nats-dev); PACKAGE
  # gives a library packages of its own name whatever it links (the engine host's
  # libtamberline-host0.2, with or without the NATS client).
  set(group main)
  if(arg_PACKAGE)
    set(group ${arg_PACKAGE})
  elseif(arg_OPTIONAL)
    set(group ${component})
  endif()
  set_property(GLOBAL PROPERTY TAMBERLINE_${component}_GROUP ${group})
  set_property(GLOBAL APPEND PROPERTY TAMBERLINE_GROUP_COMPONENTS_${group} ${component})
  if(NOT group STREQUAL "main")
    set_property(GLOBAL APPEND PROPERTY TAMBERLINE_PACKAGE_GROUPS ${group})
  endif()
  set_property(GLOBAL APPEND PROPERTY TAMBERLINE_DEBIAN_DEPENDS_${group} ${_deb_public})
  set_property(GLOBAL APPEND PROPERTY TAMBERLINE_DEBIAN_LINK_DEPENDS_${group} ${_deb_private})
  tamberline_install_component(${component} runtime TAMBERLINE_RUNTIME_COMPONENT)
  tamberline_install_component(${component} development TAMBERLINE_DEVELOPMENT_COMPONENT)
  set(TAMBERLINE_DEVELOPMENT_COMPONENT ${TAMBERLINE_DEVELOPMENT_COMPONENT} PARENT_SCOPE)

  if(NOT TAMBERLINE_INSTALL)
    return()
  endif()
  install(TARGETS ${target} EXPORT tamberline-${component}-targets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT ${TAMBERLINE_DEVELOPMENT_COMPONENT}
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT ${TAMBERLINE_RUNTIME_COMPONENT}
      NAMELINK_COMPONENT ${TAMBERLINE_DEVELOPMENT_COMPONENT}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ${TAMBERLINE_RUNTIME_COMPONENT})
  install(DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/include/
          DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT ${TAMBERLINE_DEVELOPMENT_COMPONENT}
          FILES_MATCHING PATTERN "*.h")
  # A static and a shared build install into one tree side by side (one -dev package
  # holds both): each kind has its own export file, and the package configuration
  # picks one (tamberline_USE_STATIC_LIBS).
  set(kind static)
  if(type STREQUAL "SHARED_LIBRARY")
    set(kind shared)
  endif()
  install(EXPORT tamberline-${component}-targets NAMESPACE tamberline::
          FILE tamberline-${component}-${kind}-targets.cmake
          DESTINATION ${TAMBERLINE_CMAKE_DESTINATION}
          COMPONENT ${TAMBERLINE_DEVELOPMENT_COMPONENT})
  # Components it needs through its headers go to Requires, the others, which only
  # linking it statically needs, to Requires.private.
  foreach(needed IN LISTS arg_NEEDS)
    if("tamberline::${needed}" IN_LIST _public)
      list(APPEND _pc_public tamberline-${needed})
    else()
      list(APPEND _pc_private tamberline-${needed})
    endif()
  endforeach()
  _tamberline_write_pkgconfig(${target} ${component} "${arg_DESCRIPTION}"
                              "${_pc_public}" "${_pc_private}" "${_libs_public}" "${_libs_private}")
endfunction()

# tamberline_program(<target> MANUAL <roff page> SUMMARY <what it does>)
#
# Makes program <target> one of the engine's installed programs: with TAMBERLINE_INSTALL
# it installs it to bin/ and its manual page, compressed, to share/man/man<section>
# (the section is the page's file extension), in install component "programs", the
# Debian package tamberline-tools, whose description gives SUMMARY (one line,
# lower case, no final stop). Installed, it finds the shared libraries of its prefix
# wherever that is.
function(tamberline_program target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "MANUAL;SUMMARY" "")
  if(NOT arg_MANUAL)
    message(FATAL_ERROR "tamberline_program(${target}): a program needs its MANUAL page")
  endif()
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
  if(NOT TAMBERLINE_INSTALL)
    return()
  endif()
  get_target_property(name ${target} OUTPUT_NAME)
  if(NOT name)
    set(name ${target})
  endif()
  set_property(GLOBAL APPEND PROPERTY TAMBERLINE_PROGRAMS ${target})
  set_property(GLOBAL APPEND PROPERTY TAMBERLINE_PROGRAM_NAMES ${name})
  set_property(GLOBAL PROPERTY TAMBERLINE_PROGRAM_SUMMARY_${name} "${arg_SUMMARY}")
  get_filename_component(page ${arg_MANUAL} NAME)
  string(REGEX MATCH "[1-9]$" section "${page}")
  if(NOT section)
    message(FATAL_ERROR "tamberline_program(${target}): ${page} names no manual section")
  endif()
  # Compressed at configure time, as Debian installs manual pages; an edited page
  # configures again.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${arg_MANUAL})
  set(compressed ${PROJECT_BINARY_DIR}/man/${page}.gz)
  file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/man)
  execute_process(COMMAND gzip -9nc ${arg_MANUAL} OUTPUT_FILE ${compressed}
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "tamberline_program(${target}): cannot compress ${arg_MANUAL}")
  endif()
  install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT programs)
  install(FILES ${compressed} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section}
          COMPONENT programs)
endfunction()

# The install component (a Debian package) that holds the `kind` (runtime or
# development) files of tamberline component `component`, in `out`: "runtime" and
# "development" for the main packages, "<component>-runtime" and so on for an
# optional component. An area installing files of its own (a CMake module beside the
# package configuration, say) names TAMBERLINE_DEVELOPMENT_COMPONENT, which
# tamberline_library sets for it.
function(tamberline_install_component component kind out)
  get_property(group GLOBAL PROPERTY TAMBERLINE_${component}_GROUP)
  if(group AND NOT group STREQUAL "main")
    set(${out} ${group}-${kind} PARENT_SCOPE)
  else()
    set(${out} ${kind} PARENT_SCOPE)
  endif()
endfunction()

# What the libraries `target` links mean for its package: appends to the caller's
# arg_FIND (everything it links, since a static library passes even private links
# on), and to _pc_public, _libs_public and _deb_public what it links publicly (its
# headers use it), to _pc_private, _libs_private and _deb_private what only linking
# needs.
macro(_tamberline_known_dependencies target)
  get_target_property(_linked ${target} LINK_LIBRARIES)
  get_target_property(_public ${target} INTERFACE_LINK_LIBRARIES)
  if(NOT _linked)
    set(_linked "")
  endif()
  if(NOT _public)
    set(_public "")
  endif()
  foreach(_library IN LISTS _linked)
    set(_find "")
    set(_pkg "")
    set(_debian "")
    set(_flag "")
    if(_library STREQUAL "nlohmann_json::nlohmann_json")
      set(_find nlohmann_json)
      set(_pkg nlohmann_json)
      set(_debian nlohmann-json3-dev)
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
      set(_flag -pthread)
    elseif(NOT _library MATCHES "::" AND NOT TARGET ${_library})
      set(_flag -l${_library})
    endif()
    list(APPEND arg_FIND ${_find})
    # The release built against: the package configuration insists on it.
    if(_find AND DEFINED ${_find}_VERSION)
      set_property(GLOBAL PROPERTY TAMBERLINE_BUILT_VERSION_${_find} ${${_find}_VERSION})
    endif()
    if(_library IN_LIST _public)
      list(APPEND _pc_public ${_pkg})
      list(APPEND _libs_public ${_flag})
      list(APPEND _deb_public ${_debian})
    else()
      list(APPEND _pc_private ${_pkg})
      list(APPEND _libs_private ${_flag})
      list(APPEND _deb_private ${_debian})
    endif()
  endforeach()
  # spdlog's own file requires fmt: naming both gave -lfmt twice.
  if(spdlog IN_LIST _pc_public)
    list(REMOVE_ITEM _pc_public fmt)
  endif()
  if(spdlog IN_LIST _pc_public OR spdlog IN_LIST _pc_private)
    list(REMOVE_ITEM _pc_private fmt)
  endif()
endmacro()

# Installed for /usr (the Debian packages: CMAKE_INSTALL_PREFIX=/usr), the .pc file
# names its prefix, so that pkg-config recognizes -I/usr/include and -L of the
# multiarch directory as the system's and leaves them out. Anywhere else it finds
# its prefix from its own location, so that an installed tree can be moved
# (cmake --install --prefix) and still be found.
function(_tamberline_write_pkgconfig target component description requires requires_private
         libs libs_private)
  file(RELATIVE_PATH to_prefix /root/${TAMBERLINE_PKGCONFIG_DESTINATION} /root)
  string(REGEX REPLACE "/$" "" to_prefix "${to_prefix}")
  get_target_property(library ${target} OUTPUT_NAME)
  if(NOT library)
    set(library ${target})
  endif()
  list(REMOVE_DUPLICATES requires)
  list(REMOVE_DUPLICATES requires_private)
  list(REMOVE_DUPLICATES libs_private)
  string(REPLACE ";" " " PC_REQUIRES "${requires}")
  string(REPLACE ";" " " PC_REQUIRES_PRIVATE "${requires_private}")
  string(REPLACE ";" " " PC_LIBS "-l${library};${libs}")
  string(STRIP "${PC_LIBS}" PC_LIBS)
  string(REPLACE ";" " " PC_LIBS_PRIVATE "${libs_private}")
  set(PC_PREFIX "\${pcfiledir}/${to_prefix}")
  if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    set(PC_PREFIX /usr)
  endif()
  set(PC_NAME tamberline-${component})
  set(PC_DESCRIPTION "${description}")
  configure_file(${_tamberline_cmake_dir}/tamberline.pc.in
                 ${PROJECT_BINARY_DIR}/pkgconfig/${PC_NAME}.pc @ONLY)
  tamberline_install_component(${component} development package)
  install(FILES ${PROJECT_BINARY_DIR}/pkgconfig/${PC_NAME}.pc
          DESTINATION ${TAMBERLINE_PKGCONFIG_DESTINATION} COMPONENT ${package})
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
        get_property(built GLOBAL PROPERTY TAMBERLINE_BUILT_VERSION_${find})
        if(built)
          string(APPEND TAMBERLINE_PACKAGE_DEPENDENCIES
                 "  _tamberline_check_built_version(${find} ${built})\n")
        endif()
      endforeach()
      string(APPEND TAMBERLINE_PACKAGE_DEPENDENCIES "${code}\nendif()\n")
    endif()
  endforeach()

  set(config_dir ${PROJECT_BINARY_DIR}/package)
  configure_package_config_file(${_tamberline_cmake_dir}/tamberline-config.cmake.in
    ${config_dir}/tamberline-config.cmake
    INSTALL_DESTINATION ${TAMBERLINE_CMAKE_DESTINATION})
  # As the SONAME: before 1.0 only the same minor release is compatible.
  set(compatibility SameMajorVersion)
  if(PROJECT_VERSION_MAJOR EQUAL 0)
    set(compatibility SameMinorVersion)
  endif()
  write_basic_package_version_file(${config_dir}/tamberline-config-version.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY ${compatibility})
  install(FILES ${config_dir}/tamberline-config.cmake
                ${config_dir}/tamberline-config-version.cmake
                ${_tamberline_cmake_dir}/TamberlineModule.cmake
          DESTINATION ${TAMBERLINE_CMAKE_DESTINATION} COMPONENT development)
  install(DIRECTORY ${_tamberline_cmake_dir}/include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
          COMPONENT development)

  if(PROJECT_IS_TOP_LEVEL)
    # Builds what the packages hold and nothing else: cpack installs exactly these.
    get_property(targets GLOBAL PROPERTY TAMBERLINE_TARGETS)
    get_property(programs GLOBAL PROPERTY TAMBERLINE_PROGRAMS)
    add_custom_target(tamberline_packaged)
    add_dependencies(tamberline_packaged ${targets} ${programs})
    _tamberline_packaging()
  endif()
endfunction()

# cpack: Debian packages split as Debian splits libraries, and a .tar.gz of the whole
# tree. The main packages are libtamberline<SOVERSION> (the shared libraries; only in a
# shared build) and libtamberline-dev (headers, CMake and pkg-config files, the
# static libraries or the links to the shared ones); each optional component gets
# the same pair of its own (libtamberline-nats0.1, libtamberline-nats-dev,
# libtamberline-record0.1, ...), so that users of the others never pull in what it
# needs. A -dev package depends on the exact releases of the -dev packages its
# headers were compiled against. The programs (tamberline_program) go to
# tamberline-tools, in a static build as in a shared one.
macro(_tamberline_packaging)
  set(CPACK_GENERATOR "DEB;TGZ")
  set(CPACK_PACKAGE_NAME tamberline)
  set(CPACK_PACKAGE_VENDOR "The tamberline developers")
  set(CPACK_PACKAGE_CONTACT "The tamberline developers <developers@tamberline.invalid>")
  set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
  # Each package's synopsis is the first line of its own description; CPack would put
  # a common summary in front of it unless the summary is CPack's own default.
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CMAKE_PROJECT_NAME} built using CMake")
  set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
  set(CPACK_STRIP_FILES ON)
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "")
  # The .tar.gz holds everything in one archive.
  set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)

  get_property(groups GLOBAL PROPERTY TAMBERLINE_PACKAGE_GROUPS)
  list(REMOVE_DUPLICATES groups)
  set(CPACK_COMPONENTS_ALL "")
  foreach(group main ${groups})
    _tamberline_debian_group(${group})
  endforeach()
  get_property(_programs GLOBAL PROPERTY TAMBERLINE_PROGRAM_NAMES)
  if(_programs)
    _tamberline_debian_programs()
  endif()
  # The packages of one source, all of this release.
  set(CPACK_DEBIAN_PACKAGE_SOURCE tamberline)
  if(TAMBERLINE_PACKAGE_STATIC_TREE)
    # The -dev packages hold the static libraries as well: a static build tree of the
    # same sources (its libraries only) installs its development files beside this
    # tree's.
    set(CPACK_INSTALL_CMAKE_PROJECTS
        "${TAMBERLINE_PACKAGE_STATIC_TREE};${PROJECT_NAME};ALL;/"
        "${PROJECT_BINARY_DIR};${PROJECT_NAME};ALL;/")
  endif()
  # Packages made twice from one commit are the same bytes: their files' times and
  # the changelog's date are the last commit's (SOURCE_DATE_EPOCH, unless set).
  if(TAMBERLINE_SOURCE_DATE_EPOCH)
    set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/CPackSourceDate.cmake)
    file(WRITE ${CPACK_PROJECT_CONFIG_FILE}
         "if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})\n"
         "  set(ENV{SOURCE_DATE_EPOCH} ${TAMBERLINE_SOURCE_DATE_EPOCH})\n"
         "endif()\n")
  endif()
  if(BUILD_SHARED_LIBS)
    # A shlibs file for every package with shared libraries. A release keeps the ABI
    # its SONAME names: a binary built against this release runs with any later one of
    # the same SONAME (the symbols files say which release brought each symbol).
    set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
    set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
    # dpkg-shlibdeps finds the sibling libraries in their build directories. A shlibs
    # file beside them (DEBIAN/shlibs, which makes the directory look like a package's
    # build tree to it) names the runtime package that holds each, so that every
    # package's dependencies on tamberline's own runtime packages come from what its
    # binaries link, as those on the system's libraries do.
    get_property(_targets GLOBAL PROPERTY TAMBERLINE_TARGETS)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "")
    foreach(_target IN LISTS _targets)
      get_target_property(_dir ${_target} BINARY_DIR)
      if(NOT _dir IN_LIST CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS)
        list(APPEND CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${_dir})
        file(WRITE ${_dir}/DEBIAN/shlibs "")
      endif()
      get_target_property(_library ${_target} OUTPUT_NAME)
      if(NOT _library)
        set(_library ${_target})
      endif()
      get_target_property(_component ${_target} EXPORT_NAME)
      get_property(_group GLOBAL PROPERTY TAMBERLINE_${_component}_GROUP)
      set(_package libtamberline${TAMBERLINE_SOVERSION})
      if(NOT _group STREQUAL "main")
        set(_package libtamberline-${_group}${TAMBERLINE_SOVERSION})
      endif()
      file(APPEND ${_dir}/DEBIAN/shlibs
           "lib${_library} ${TAMBERLINE_SOVERSION} ${_package} (>= ${PROJECT_VERSION})\n")
    endforeach()
  endif()
  include(CPack)
endmacro()

# The Debian packages of one group ("main" or an optional component): names,
# sections, descriptions, dependencies, shlibs and ldconfig trigger, and the copyright
# and changelog files each package carries.
macro(_tamberline_debian_group group)
  if("${group}" STREQUAL "main")
    set(_stem tamberline)
    set(_runtime runtime)
    set(_development development)
    set(_what "the bus, the world map and market modules, the hot-reload host and the
module plugin loader")
    get_property(_members GLOBAL PROPERTY TAMBERLINE_GROUP_COMPONENTS_main)
    if(host IN_LIST _members)
      set(_what "${_what}, and of the engine host")
    endif()
    set(_synopsis "strategy-game engine core")
  else()
    set(_stem tamberline-${group})
    set(_runtime ${group}-runtime)
    set(_development ${group}-development)
    set(_what "the ${group} component")
    get_property(_members GLOBAL PROPERTY TAMBERLINE_GROUP_COMPONENTS_${group})
    if(host IN_LIST _members)
      set(_what "the engine host (module service, manifest, plugin hot reload)")
    endif()
    set(_synopsis "strategy-game engine core, ${group} component")
  endif()
  string(TOUPPER ${_runtime} _RUNTIME)
  string(TOUPPER ${_development} _DEVELOPMENT)
  set(_runtime_package lib${_stem}${TAMBERLINE_SOVERSION})
  set(_development_package lib${_stem}-dev)

  # The -dev packages the headers need, at the release found on this system or a
  # later one (the CMake package and the JSON ABI symbol, tamberline/JsonAbi.h, stop
  # a build against another release with a message), those that only linking the
  # static libraries needs at any release, and the -dev packages of the groups whose
  # components it needs.
  get_property(_depends GLOBAL PROPERTY TAMBERLINE_DEBIAN_DEPENDS_${group})
  get_property(_link_depends GLOBAL PROPERTY TAMBERLINE_DEBIAN_LINK_DEPENDS_${group})
  list(REMOVE_DUPLICATES _depends)
  set(_dev_depends "")
  foreach(_member IN LISTS _members)
    get_property(_needs GLOBAL PROPERTY TAMBERLINE_${_member}_NEEDS)
    foreach(_needed IN LISTS _needs)
      get_property(_needed_group GLOBAL PROPERTY TAMBERLINE_${_needed}_GROUP)
      if(_needed_group STREQUAL "main")
        set(_needed_package "libtamberline-dev (= ${PROJECT_VERSION})")
      else()
        set(_needed_package "libtamberline-${_needed_group}-dev (= ${PROJECT_VERSION})")
      endif()
      if(NOT _needed_group STREQUAL "${group}" AND NOT _needed_package IN_LIST _dev_depends)
        list(APPEND _dev_depends "${_needed_package}")
      endif()
    endforeach()
  endforeach()
  foreach(_package IN LISTS _depends)
    execute_process(COMMAND dpkg-query -W -f=\${Version} ${_package}
                    OUTPUT_VARIABLE _version RESULT_VARIABLE _status ERROR_QUIET)
    # The Debian revision and a repacking suffix (+ds) say nothing about the headers.
    string(REGEX REPLACE "(\\+[a-z]+[0-9]*)?-[^-]*$" "" _version "${_version}")
    if(_status EQUAL 0 AND _version)
      list(APPEND _dev_depends "${_package} (>= ${_version})")
    else()
      list(APPEND _dev_depends "${_package}")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES _link_depends)
  foreach(_package IN LISTS _link_depends)
    if(NOT _package IN_LIST _depends)
      list(APPEND _dev_depends "${_package}")
    endif()
  endforeach()

  if(BUILD_SHARED_LIBS)
    list(APPEND CPACK_COMPONENTS_ALL ${_runtime})
    list(APPEND _dev_depends "${_runtime_package} (= ${PROJECT_VERSION})")
    set(CPACK_DEBIAN_${_RUNTIME}_PACKAGE_NAME ${_runtime_package})
    # Installable for several architectures at once (the libraries are in the multiarch
    # directory). CPack writes no Multi-Arch field of its own; it follows the section.
    set(CPACK_DEBIAN_${_RUNTIME}_PACKAGE_SECTION "libs\nMulti-Arch: same")
    # Its dependencies, libtamberline<SOVERSION> of an optional component's included,
    # come from dpkg-shlibdeps (see _tamberline_packaging).
    set(CPACK_DEBIAN_${_RUNTIME}_PACKAGE_SHLIBDEPS ON)
    set(CPACK_COMPONENT_${_RUNTIME}_DESCRIPTION
        "${_synopsis} - shared libraries\n"
        "tamberline is the in-process core of a modular strategy-game engine: game\n"
        "modules exchange JSON messages over a topic-based publish/subscribe bus.\n"
        "\n"
        "This package holds the shared libraries of\n"
        "${_what}.\n"
        "Programs built with ${_development_package} need them at run time.")
    string(CONCAT CPACK_COMPONENT_${_RUNTIME}_DESCRIPTION ${CPACK_COMPONENT_${_RUNTIME}_DESCRIPTION})
    # The ldconfig trigger replaces calls in maintainer scripts: naming postinst and
    # postrm, which do not exist, keeps CPack from writing scripts that call it.
    set(_control ${PROJECT_BINARY_DIR}/debian/${_runtime_package})
    file(WRITE ${_control}/triggers "activate-noawait ldconfig\n")
    set(CPACK_DEBIAN_${_RUNTIME}_PACKAGE_CONTROL_EXTRA
        ${_control}/triggers ${_control}/postinst ${_control}/postrm)
    # The symbols the package's libraries export, each with the release that brought
    # it: scripts/check-packages.sh fails when the libraries export others.
    set(_symbols ${PROJECT_SOURCE_DIR}/cmake/debian/${_runtime_package}.symbols)
    if(EXISTS ${_symbols})
      configure_file(${_symbols} ${_control}/symbols COPYONLY)
      list(APPEND CPACK_DEBIAN_${_RUNTIME}_PACKAGE_CONTROL_EXTRA ${_control}/symbols)
    endif()
    _tamberline_debian_docs(${_runtime_package} ${_runtime})
  endif()

  list(APPEND CPACK_COMPONENTS_ALL ${_development})
  set(CPACK_DEBIAN_${_DEVELOPMENT}_PACKAGE_NAME ${_development_package})
  # Its files are the same on every architecture, or in the multiarch directory.
  set(CPACK_DEBIAN_${_DEVELOPMENT}_PACKAGE_SECTION "libdevel\nMulti-Arch: same")
  string(REPLACE ";" ", " CPACK_DEBIAN_${_DEVELOPMENT}_PACKAGE_DEPENDS "${_dev_depends}")
  set(CPACK_COMPONENT_${_DEVELOPMENT}_DESCRIPTION
      "${_synopsis} - development files\n"
      "tamberline is the in-process core of a modular strategy-game engine: game\n"
      "modules exchange JSON messages over a topic-based publish/subscribe bus.\n"
      "\n"
      "This package holds the headers, the CMake package, the pkg-config files\n"
      "and the libraries to link of\n"
      "${_what}.")
  string(CONCAT CPACK_COMPONENT_${_DEVELOPMENT}_DESCRIPTION ${CPACK_COMPONENT_${_DEVELOPMENT}_DESCRIPTION})
  _tamberline_debian_docs(${_development_package} ${_development})
endmacro()

# The Debian package of the programs (install component "programs"), tamberline-tools.
# Its dependencies are those of the binaries (dpkg-shlibdeps): in a shared build the
# runtime packages of the libraries they link, in a static build, where they carry
# tamberline's code, the system libraries alone.
macro(_tamberline_debian_programs)
  list(APPEND CPACK_COMPONENTS_ALL programs)
  set(CPACK_DEBIAN_PROGRAMS_PACKAGE_NAME tamberline-tools)
  set(CPACK_DEBIAN_PROGRAMS_PACKAGE_SECTION devel)
  set(CPACK_DEBIAN_PROGRAMS_PACKAGE_SHLIBDEPS ON)
  set(_list "")
  foreach(_program IN LISTS _programs)
    get_property(_summary GLOBAL PROPERTY TAMBERLINE_PROGRAM_SUMMARY_${_program})
    # The summary on a line of its own keeps every line within 80 columns.
    string(APPEND _list "\n * ${_program}:\n   ${_summary}")
  endforeach()
  set(_linked "They link the shared libraries of the runtime packages.")
  if(NOT BUILD_SHARED_LIBS)
    set(_linked "They carry tamberline's libraries within them (a static build) and\n"
                "give them to the game-module plugins they load.")
    string(CONCAT _linked ${_linked})
  endif()
  set(CPACK_COMPONENT_PROGRAMS_DESCRIPTION
      "strategy-game engine core - programs\n"
      "tamberline is the in-process core of a modular strategy-game engine: game\n"
      "modules exchange JSON messages over a topic-based publish/subscribe bus.\n"
      "\n"
      "This package holds the engine's programs:${_list}\n"
      "${_linked}")
  string(CONCAT CPACK_COMPONENT_PROGRAMS_DESCRIPTION ${CPACK_COMPONENT_PROGRAMS_DESCRIPTION})
  _tamberline_debian_docs(tamberline-tools programs)
endmacro()

# Installs /usr/share/doc/<package>/copyright (the machine-readable form of LICENSE)
# and changelog.gz (a native package's changelog, from the project's version) into
# install component `component`.
function(_tamberline_debian_docs package component)
  set(dir ${PROJECT_BINARY_DIR}/debian/${package})
  file(READ ${PROJECT_SOURCE_DIR}/LICENSE license)
  string(REGEX REPLACE "^MIT License\n\nCopyright \\(c\\) ([^\n]*)\n\n" "" terms "${license}")
  set(holder "${CMAKE_MATCH_1}")
  string(REGEX REPLACE "\n\n" "\n.\n" terms "${terms}")
  string(REGEX REPLACE "\n([^\n])" "\n \\1" terms "${terms}")
  string(STRIP "${terms}" terms)
  file(WRITE ${dir}/copyright
       "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
       "Upstream-Name: tamberline\n"
       "\n"
       "Files: *\n"
       "Copyright: ${holder}\n"
       "License: Expat\n"
       " ${terms}\n")
  string(TIMESTAMP date "%a, %d %b %Y 00:00:00 +0000" UTC)
  if(DEFINED ENV{SOURCE_DATE_EPOCH} OR TAMBERLINE_SOURCE_DATE_EPOCH)
    if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
      set(ENV{SOURCE_DATE_EPOCH} ${TAMBERLINE_SOURCE_DATE_EPOCH})
    endif()
    string(TIMESTAMP date "%a, %d %b %Y %H:%M:%S +0000" UTC)
  endif()
  file(WRITE ${dir}/changelog
       "${package} (${PROJECT_VERSION}) unstable; urgency=medium\n"
       "\n"
       "  * Release ${PROJECT_VERSION}; see CHANGELOG.md of the sources.\n"
       "\n"
       " -- ${CPACK_PACKAGE_CONTACT}  ${date}\n")
  execute_process(COMMAND gzip -9nf ${dir}/changelog)
  install(FILES ${dir}/copyright ${dir}/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
endfunction()
