/* The two semihosting calls the images need: text out, and the exit. */
#ifndef BME680_FIRMWARE_SEMIHOSTING_H
#define BME680_FIRMWARE_SEMIHOSTING_H

void semihosting_write(const char *text);
/* Ends the emulation: qemu exits 0 when ok, 1 otherwise. */
__attribute__((noreturn)) void semihosting_exit(int ok);

#endif
