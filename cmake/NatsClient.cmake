# Makes the target cnats::nats for the NATS C client (Debian libnats-dev) when the
# client is installed; leaves it undefined otherwise. Used by the build and by the
# installed package, which ships this file beside its configuration.
#
# Debian's own cnats package configuration names a static library the package
# does not ship, and find_package(cnats) then stops with an error; so the header
# and the shared library are located directly.
if(NOT TARGET cnats::nats)
  find_path(TAMBERLINE_NATS_INCLUDE_DIR nats/nats.h)
  find_library(TAMBERLINE_NATS_LIBRARY NAMES nats)
  # A path given on the command line is believed only when it exists, so that a
  # consumer without the client learns it at configure time, not at generate time.
  if(EXISTS "${TAMBERLINE_NATS_INCLUDE_DIR}/nats/nats.h" AND EXISTS "${TAMBERLINE_NATS_LIBRARY}")
    add_library(cnats::nats UNKNOWN IMPORTED)
    set_target_properties(cnats::nats PROPERTIES
      IMPORTED_LOCATION "${TAMBERLINE_NATS_LIBRARY}"
      INTERFACE_INCLUDE_DIRECTORIES "${TAMBERLINE_NATS_INCLUDE_DIR}")
  endif()
endif()
