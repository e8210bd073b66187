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
