# Runs PROGRAM (through EMULATOR when cross-compiled) and compares its
# standard output byte for byte with the file EXPECTED.
execute_process(COMMAND ${EMULATOR} ${PROGRAM}
    OUTPUT_VARIABLE actual
    RESULT_VARIABLE status)
file(READ "${EXPECTED}" expected)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "${PROGRAM} exited with ${status}")
endif()
if(NOT actual STREQUAL expected)
    message(FATAL_ERROR "output differs\n--- expected\n${expected}--- actual\n${actual}")
endif()
