/* MPS2 AN386 (Cortex-M4) as qemu-system-arm emulates it: code in the 4 MB
 * SSRAM at 0, data and stack in the SSRAM at 0x20000000. */
MEMORY
{
    CODE (rx)  : ORIGIN = 0x00000000, LENGTH = 4M
    RAM  (rwx) : ORIGIN = 0x20000000, LENGTH = 4M
}

ENTRY(reset_handler)

SECTIONS
{
    .text :
    {
        KEEP(*(.vectors))
        *(.text .text.*)
        *(.rodata .rodata.*)
    } > CODE

    .ARM.exidx : { *(.ARM.exidx*) } > CODE

    __data_load = LOADADDR(.data);
    .data :
    {
        __data_start = .;
        *(.data .data.*)
        __data_end = .;
    } > RAM AT > CODE

    .bss (NOLOAD) :
    {
        __bss_start = .;
        *(.bss .bss.* COMMON)
        __bss_end = .;
    } > RAM

    __stack_top = ORIGIN(RAM) + LENGTH(RAM);
}
