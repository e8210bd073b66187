# The allocator the long-running programs run with. Messages cross threads on the
# bus: a payload copied on the publisher's thread is freed on the consumer's, and
# glibc's allocator pays for every such block with its arena's lock and a cache
# miss when the publisher allocates it again. Linked into the programs only: the
# libraries impose no allocator on a game, which links one into its own program
# the same way (see the README's "Bus performance").
#
# TAMBERLINE_LINK_ALLOCATOR is on where the chosen allocator's package is
# installed; sanitizer builds leave it out, since the sanitizers bring their own.
set(TAMBERLINE_ALLOCATOR "tcmalloc" CACHE STRING
    "Allocator linked into the programs: jemalloc, mimalloc or tcmalloc")
set_property(CACHE TAMBERLINE_ALLOCATOR PROPERTY STRINGS jemalloc mimalloc tcmalloc)

set(_tamberline_allocator_found OFF)
if(TAMBERLINE_ALLOCATOR STREQUAL "jemalloc" OR TAMBERLINE_ALLOCATOR STREQUAL "tcmalloc")
  find_package(PkgConfig QUIET)
  if(PkgConfig_FOUND)
    if(TAMBERLINE_ALLOCATOR STREQUAL "jemalloc")
      pkg_check_modules(TAMBERLINE_ALLOCATOR_PKG QUIET IMPORTED_TARGET jemalloc)
    else()
      pkg_check_modules(TAMBERLINE_ALLOCATOR_PKG QUIET IMPORTED_TARGET libtcmalloc_minimal)
    endif()
    if(TAMBERLINE_ALLOCATOR_PKG_FOUND)
      set(_tamberline_allocator_target PkgConfig::TAMBERLINE_ALLOCATOR_PKG)
      set(_tamberline_allocator_found ON)
    endif()
  endif()
elseif(TAMBERLINE_ALLOCATOR STREQUAL "mimalloc")
  find_package(mimalloc CONFIG QUIET)
  if(TARGET mimalloc)
    set(_tamberline_allocator_target mimalloc)
    set(_tamberline_allocator_found ON)
  endif()
else()
  message(FATAL_ERROR "TAMBERLINE_ALLOCATOR must be jemalloc, mimalloc or tcmalloc")
endif()

set(_tamberline_allocator_default ${_tamberline_allocator_found})
if(NOT TAMBERLINE_SANITIZE STREQUAL "")
  set(_tamberline_allocator_default OFF)
endif()
option(TAMBERLINE_LINK_ALLOCATOR
       "Link TAMBERLINE_ALLOCATOR into the long-running programs (on where it is installed)"
       ${_tamberline_allocator_default})
if(TAMBERLINE_LINK_ALLOCATOR AND NOT _tamberline_allocator_found)
  message(FATAL_ERROR "TAMBERLINE_LINK_ALLOCATOR: ${TAMBERLINE_ALLOCATOR} is not installed "
                      "(scripts/install-deps.sh installs it)")
endif()
if(TAMBERLINE_LINK_ALLOCATOR AND NOT TAMBERLINE_SANITIZE STREQUAL "")
  message(FATAL_ERROR "TAMBERLINE_LINK_ALLOCATOR: a sanitizer build keeps the sanitizer's allocator")
endif()
# The allocator's shared object, for the check that a program's malloc is its.
set(_tamberline_allocator_library_jemalloc libjemalloc)
set(_tamberline_allocator_library_mimalloc libmimalloc)
set(_tamberline_allocator_library_tcmalloc libtcmalloc_minimal)
set(TAMBERLINE_ALLOCATOR_LIBRARY ${_tamberline_allocator_library_${TAMBERLINE_ALLOCATOR}})
if(TAMBERLINE_LINK_ALLOCATOR)
  message(STATUS "The programs run with ${TAMBERLINE_ALLOCATOR}")
elseif(NOT _tamberline_allocator_found AND TAMBERLINE_SANITIZE STREQUAL "")
  message(STATUS "${TAMBERLINE_ALLOCATOR} not found: the programs run with glibc's allocator "
                 "(scripts/install-deps.sh installs it)")
endif()

# Links the allocator into `target`, an executable, when TAMBERLINE_LINK_ALLOCATOR
# is on. The allocator replaces malloc by being linked: the linker must keep it
# even though the program calls none of its symbols by name.
function(tamberline_link_allocator target)
  if(NOT TAMBERLINE_LINK_ALLOCATOR)
    return()
  endif()
  target_link_libraries(${target} PRIVATE "-Wl,--push-state,--no-as-needed"
                        ${_tamberline_allocator_target} "-Wl,--pop-state")
endfunction()
