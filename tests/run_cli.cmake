# Runs the bme680 tool (through EMULATOR when cross-compiled) with ARGS (a
# ';'-list) and checks its exit code and what it printed on each stream.
separate_arguments(args UNIX_COMMAND "${ARGS}")
separate_arguments(emulator UNIX_COMMAND "${EMULATOR}")
execute_process(COMMAND ${emulator} ${PROGRAM} ${args}
    OUTPUT_VARIABLE out
    ERROR_VARIABLE err
    RESULT_VARIABLE status)
set(report "exit ${status}\n--- stdout\n${out}--- stderr\n${err}")
if(NOT status STREQUAL "${CODE}")
    message(FATAL_ERROR "expected exit ${CODE}\n${report}")
endif()
if(DEFINED STDOUT AND NOT out MATCHES "${STDOUT}")
    message(FATAL_ERROR "stdout does not match '${STDOUT}'\n${report}")
endif()
if(DEFINED STDERR AND NOT err MATCHES "${STDERR}")
    message(FATAL_ERROR "stderr does not match '${STDERR}'\n${report}")
endif()
if(DEFINED NO_STDOUT AND NOT out STREQUAL "")
    message(FATAL_ERROR "expected no output on stdout\n${report}")
endif()
