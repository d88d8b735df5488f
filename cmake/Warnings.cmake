# Strict warnings for every target of the project; as errors only where asked
# (the developer presets and CI), so that a plain build works for users and
# packagers on compilers newer than ours.
option(BME680_WERROR "Treat compiler warnings as errors" OFF)
add_library(bme680_warnings INTERFACE)
target_compile_options(bme680_warnings INTERFACE
    -Wall -Wextra -Wpedantic
    $<$<BOOL:${BME680_WERROR}>:-Werror>
    $<$<COMPILE_LANGUAGE:CXX>:-Wold-style-cast -Wnon-virtual-dtor>
    -Wshadow -Wconversion -Wsign-conversion
    # armhf: GCC's note that an ABI changed in GCC 7.1 concerns nobody here.
    $<$<AND:$<COMPILE_LANGUAGE:CXX>,$<STREQUAL:${CMAKE_SYSTEM_PROCESSOR},arm>>:-Wno-psabi>)
