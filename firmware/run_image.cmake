# Runs a Cortex-M4 image under qemu-system-arm (QEMU, IMAGE) and passes when
# it exits 0 and printed the harness's lines (EXPECTED, the same file the host
# and armhf harnesses are held to: the definition, not a measurement) and a
# closing "N passed, 0 failed".
execute_process(COMMAND ${QEMU} -M mps2-an386 -nographic -monitor none -serial none -nic none
        -semihosting-config enable=on,target=native -kernel ${IMAGE}
    OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE status TIMEOUT 60)
# qemu prints the semihosting console on its standard error.
set(out "${out}${err}")
message("${out}")
if(NOT status EQUAL 0)
    message(FATAL_ERROR "the image exited with ${status}")
endif()
file(READ "${EXPECTED}" harness)
# Letters, digits and newlines only: the file reads as its own pattern.
if(NOT out MATCHES "(^|\n)${harness}")
    message(FATAL_ERROR "the harness's lines differ from ${EXPECTED}")
endif()
if(NOT out MATCHES "(^|\n)[1-9][0-9]* passed, 0 failed\n$")
    message(FATAL_ERROR "unexpected output")
endif()
