# Strict warnings as errors for every target of the project.
add_library(bme680_warnings INTERFACE)
target_compile_options(bme680_warnings INTERFACE
    -Wall -Wextra -Wpedantic -Werror
    $<$<COMPILE_LANGUAGE:CXX>:-Wold-style-cast -Wnon-virtual-dtor>
    -Wshadow -Wconversion -Wsign-conversion)
