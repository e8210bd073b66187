# Sanitizer builds: 'address' combines AddressSanitizer with UndefinedBehaviorSanitizer
# (float-cast-overflow is not part of -fsanitize=undefined on GCC); 'thread' is
# ThreadSanitizer. Applied to every target so libraries and tests agree.
if(TAMBERLINE_SANITIZE STREQUAL "address")
  set(_san -fsanitize=address,undefined,float-cast-overflow -fno-sanitize-recover=all
           -fno-omit-frame-pointer)
elseif(TAMBERLINE_SANITIZE STREQUAL "thread")
  set(_san -fsanitize=thread -fno-omit-frame-pointer)
elseif(NOT TAMBERLINE_SANITIZE STREQUAL "")
  message(FATAL_ERROR "TAMBERLINE_SANITIZE must be empty, 'address' or 'thread'")
endif()
if(DEFINED _san)
  add_compile_options(${_san})
  add_link_options(${_san})
endif()
