# Debian's build flags, as dpkg-buildflags gives them with all hardening
# (the stack protector, _FORTIFY_SOURCE=2, RELRO and BIND_NOW; PIE is the
# compiler's default): the packages' binaries are built as Debian's own.
# On by default for optimised Linux builds where dpkg-buildflags is found;
# off for debug and sanitizer builds (_FORTIFY_SOURCE needs optimisation and
# fights the sanitizers) and for bare-metal targets. The flags are taken in
# the source folder, so -ffile-prefix-map makes the paths in the debug
# information relative (the same bytes wherever the tree is checked out and
# built).
set(bme680_debian_flags_default OFF)
if(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$"
   AND NOT "${CMAKE_CXX_FLAGS} ${CMAKE_C_FLAGS}" MATCHES "-fsanitize")
    find_program(BME680_DPKG_BUILDFLAGS dpkg-buildflags)
    if(BME680_DPKG_BUILDFLAGS)
        set(bme680_debian_flags_default ON)
    endif()
endif()
option(BME680_DEBIAN_FLAGS "Build with dpkg-buildflags' flags (hardening=+all)" ${bme680_debian_flags_default})

if(BME680_DEBIAN_FLAGS)
    find_program(BME680_DPKG_BUILDFLAGS dpkg-buildflags REQUIRED)
    set(bme680_flags_env DEB_BUILD_MAINT_OPTIONS=hardening=+all)
    if(CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_PROCESSOR STREQUAL "arm")
        list(APPEND bme680_flags_env DEB_HOST_ARCH=armhf)
    endif()
    foreach(var CPPFLAGS CFLAGS CXXFLAGS LDFLAGS)
        execute_process(COMMAND ${CMAKE_COMMAND} -E env ${bme680_flags_env} ${BME680_DPKG_BUILDFLAGS} --get ${var}
            WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}" OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE
            RESULT_VARIABLE failed)
        if(failed)
            message(FATAL_ERROR "dpkg-buildflags --get ${var} failed (${failed})")
        endif()
        separate_arguments(bme680_${var} UNIX_COMMAND "${flags}")
    endforeach()
    # The build folder too, wherever it is (the last map that matches wins):
    # two builds in two folders give the same binaries, build IDs included.
    add_compile_options("$<$<COMPILE_LANGUAGE:C,CXX>:${bme680_CPPFLAGS}>" "$<$<COMPILE_LANGUAGE:C>:${bme680_CFLAGS}>"
        "$<$<COMPILE_LANGUAGE:CXX>:${bme680_CXXFLAGS}>" "-ffile-prefix-map=${PROJECT_BINARY_DIR}=build")
    add_link_options(${bme680_LDFLAGS})
    message(STATUS "Debian build flags: ${bme680_CPPFLAGS} ${bme680_CXXFLAGS} ${bme680_LDFLAGS}")
endif()
