# Runs a Cortex-M4 image under qemu-system-arm (QEMU, IMAGE) and passes when
# it exits 0 and printed the harness's lines and a closing "N passed, 0 failed".
execute_process(COMMAND ${QEMU} -M mps2-an386 -nographic -monitor none -serial none -nic none
        -semihosting-config enable=on,target=native -kernel ${IMAGE}
    OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE status TIMEOUT 60)
# qemu prints the semihosting console on its standard error.
set(out "${out}${err}")
message("${out}")
if(NOT status EQUAL 0)
    message(FATAL_ERROR "the image exited with ${status}")
endif()
if(NOT out MATCHES "(^|\n)CHIP OK\n26136\n26476\n2667\n101437\n(.*\n)?[1-9][0-9]* passed, 0 failed\n$")
    message(FATAL_ERROR "unexpected output")
endif()
