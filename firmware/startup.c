/* Start-up of the bare-metal images: the vector table, the copy of .data
 * and the clearing of .bss (by hand, so that no library routine is pulled
 * in that the driver would not), then main, then the exit through
 * semihosting with main's status. */
#include <stdint.h>

#include "semihosting.h"

extern uint32_t __data_load[], __data_start[], __data_end[], __bss_start[], __bss_end[], __stack_top[];

int main(void);
void reset_handler(void);
static void fault_handler(void);

__attribute__((section(".vectors"), used)) static void (*const vectors[])(void) = {
    (void (*)(void))__stack_top, /* initial stack pointer */
    reset_handler,
    fault_handler, /* NMI */
    fault_handler, /* hard fault */
    fault_handler, /* memory management */
    fault_handler, /* bus fault */
    fault_handler, /* usage fault */
};

void reset_handler(void) {
    const volatile uint32_t *from = __data_load;
    for (volatile uint32_t *to = __data_start; to < __data_end;) {
        *to++ = *from++;
    }
    for (volatile uint32_t *p = __bss_start; p < __bss_end;) {
        *p++ = 0;
    }
    semihosting_exit(main() == 0);
}

static void fault_handler(void) {
    semihosting_write("fault\n");
    semihosting_exit(0);
}
