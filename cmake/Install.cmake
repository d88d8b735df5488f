# Installation: libraries, headers, the tool and its man page, a CMake
# package (bme680::bme680, bme680::sim, ...), pkg-config files and the
# Debian packages made by CPack.
include(CMakePackageConfigHelpers)

set(BME680_CMAKE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/bme680")
# From the .pc files' folder up to the prefix: ../.. for lib, ../../.. for lib/TRIPLET.
file(RELATIVE_PATH BME680_PC_UP "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")

install(TARGETS bme680 EXPORT bme680Targets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev)
install(FILES include/bme680/bme680.h "${PROJECT_BINARY_DIR}/include/bme680/version.h"
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/bme680 COMPONENT dev)

if(NOT BME680_DRIVER_ONLY)
    set_target_properties(bme680_bus PROPERTIES EXPORT_NAME bus)
    set_target_properties(bme680_linux PROPERTIES EXPORT_NAME linux)
    set_target_properties(bme680_cxx PROPERTIES EXPORT_NAME cxx)
    set_target_properties(bme680_sim PROPERTIES EXPORT_NAME sim)
    set_target_properties(bme680_air_quality PROPERTIES EXPORT_NAME air_quality)
    install(TARGETS bme680_bus bme680_linux bme680_cxx bme680_air_quality EXPORT bme680Targets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev)
    install(FILES include/bme680/bus.hpp include/bme680/sensor.hpp include/bme680/air_quality.hpp
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/bme680 COMPONENT dev)
    install(FILES include/bme680/linux/linux_bus.hpp
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/bme680/linux COMPONENT dev)
    # The air-quality estimator reports its failures in the station's one shape.
    install(FILES include/bme680/station/failure.hpp
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/bme680/station COMPONENT dev)

    # The simulated sensor, for testing applications without hardware.
    install(TARGETS bme680_sim EXPORT bme680SimTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT sim
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT sim NAMELINK_COMPONENT sim)
    install(FILES include/bme680/sim/simulated_sensor.hpp include/bme680/sim/simulated_sensor.h
        include/bme680/sim/reference.hpp include/bme680/sim/harness_blocks.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/bme680/sim COMPONENT sim)
    install(EXPORT bme680SimTargets NAMESPACE bme680:: DESTINATION ${BME680_CMAKE_DIR} COMPONENT sim)
endif()

install(EXPORT bme680Targets NAMESPACE bme680:: DESTINATION ${BME680_CMAKE_DIR} COMPONENT dev)
configure_package_config_file(cmake/bme680Config.cmake.in "${PROJECT_BINARY_DIR}/bme680Config.cmake"
    INSTALL_DESTINATION ${BME680_CMAKE_DIR})
write_basic_package_version_file("${PROJECT_BINARY_DIR}/bme680ConfigVersion.cmake" COMPATIBILITY SameMajorVersion)
install(FILES "${PROJECT_BINARY_DIR}/bme680Config.cmake" "${PROJECT_BINARY_DIR}/bme680ConfigVersion.cmake"
    DESTINATION ${BME680_CMAKE_DIR} COMPONENT dev)

configure_file(cmake/bme680.pc.in "${PROJECT_BINARY_DIR}/bme680.pc" @ONLY)
install(FILES "${PROJECT_BINARY_DIR}/bme680.pc" DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)
if(NOT BME680_DRIVER_ONLY)
    # One pkg-config file for each library, requiring what it links against.
    # The libraries above the driver are C++: their users link libstdc++,
    # also from C. The C++ headers need C++20, which Debian's compiler does
    # not default to: their Cflags say so. The simulated sensor is for C too
    # (a C compiler refuses -std=c++20), so it names the bus library itself
    # instead of requiring bme680-bus; its C++ users add bme680-cxx.
    function(bme680_pc name lib requires component description cflags extra_libs)
        set(PC_NAME ${name})
        set(PC_LIB ${lib})
        set(PC_REQUIRES ${requires})
        set(PC_DESCRIPTION "${description}")
        set(PC_CFLAGS "${cflags}")
        set(PC_EXTRA_LIBS "${extra_libs}")
        configure_file(cmake/bme680-lib.pc.in "${PROJECT_BINARY_DIR}/${name}.pc" @ONLY)
        install(FILES "${PROJECT_BINARY_DIR}/${name}.pc" DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
            COMPONENT ${component})
    endfunction()
    bme680_pc(bme680-bus bme680_bus bme680 dev "BME680 bus glue: driver callbacks routed to a C++ bus object"
        -std=c++20 -lstdc++)
    bme680_pc(bme680-cxx bme680_cxx bme680-bus dev "BME680 C++ API: forced-mode measurements in physical units"
        -std=c++20 -lstdc++)
    bme680_pc(bme680-linux bme680_linux bme680-bus dev "BME680 Linux transports: i2c-dev and spidev" -std=c++20
        -lstdc++)
    bme680_pc(bme680-air-quality bme680_air_quality bme680 dev
        "BME680 air quality: a humidity-compensated index against a learned clean-air baseline" -std=c++20 -lstdc++)
    bme680_pc(bme680-sim bme680_sim bme680 sim "Simulated BME680 for testing without hardware (C and C++)" ""
        "-lbme680_bus -lstdc++")
endif()

if(TARGET bme680-cli)
    install(TARGETS bme680-cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
    # TLS, the web configuration and passwords for serve, loaded only when configured.
    install(TARGETS bme680-web LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/bme680 COMPONENT runtime)
    # The man page compressed, as man finds it and Debian ships it (-n: the
    # same bytes on every build).
    add_custom_command(OUTPUT "${PROJECT_BINARY_DIR}/bme680.1.gz"
        COMMAND gzip -9n -c "${PROJECT_SOURCE_DIR}/docs/bme680.1" > "${PROJECT_BINARY_DIR}/bme680.1.gz"
        DEPENDS "${PROJECT_SOURCE_DIR}/docs/bme680.1")
    add_custom_target(bme680_man ALL DEPENDS "${PROJECT_BINARY_DIR}/bme680.1.gz")
    install(FILES "${PROJECT_BINARY_DIR}/bme680.1.gz" DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT runtime)
    # The service: its systemd unit, its configuration (a conffile in the
    # package), and the udev rule that gives the bus devices to the i2c and
    # spi groups.
    install(FILES "${PROJECT_SOURCE_DIR}/packaging/bme680.service" DESTINATION lib/systemd/system COMPONENT runtime)
    install(FILES "${PROJECT_SOURCE_DIR}/packaging/60-bme680.rules" DESTINATION lib/udev/rules.d COMPONENT runtime)
    install(FILES "${PROJECT_SOURCE_DIR}/packaging/serve.toml" DESTINATION /etc/bme680 COMPONENT runtime)
    install(FILES "${PROJECT_SOURCE_DIR}/packaging/web-config.yml" DESTINATION share/bme680 COMPONENT runtime)
    # For Prometheus and Grafana: alert rules, a dashboard and its provisioning.
    install(FILES "${PROJECT_SOURCE_DIR}/packaging/prometheus/bme680.rules.yml"
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bme680/prometheus COMPONENT runtime)
    install(FILES "${PROJECT_SOURCE_DIR}/packaging/grafana/bme680.json"
        "${PROJECT_SOURCE_DIR}/packaging/grafana/bme680-fleet.json"
        "${PROJECT_SOURCE_DIR}/packaging/grafana/provisioning.yml"
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bme680/grafana COMPONENT runtime)
    # Where bash-completion looks for a command's completion by its name.
    install(FILES "${PROJECT_SOURCE_DIR}/packaging/bme680.bash-completion" DESTINATION share/bash-completion/completions
        RENAME bme680 COMPONENT runtime)
endif()

# Each package's copyright and changelog, where Debian keeps them.
add_custom_command(OUTPUT "${PROJECT_BINARY_DIR}/debian/changelog.gz"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${PROJECT_BINARY_DIR}/debian"
    COMMAND gzip -9n -c "${PROJECT_SOURCE_DIR}/packaging/changelog" > "${PROJECT_BINARY_DIR}/debian/changelog.gz"
    DEPENDS "${PROJECT_SOURCE_DIR}/packaging/changelog")
add_custom_target(bme680_changelog ALL DEPENDS "${PROJECT_BINARY_DIR}/debian/changelog.gz")
set(bme680_doc_packages runtime:bme680 dev:libbme680-dev)
if(BME680_PYTHON_BUILT)
    list(APPEND bme680_doc_packages python:python3-bme680)
endif()
foreach(entry ${bme680_doc_packages})
    string(REPLACE ":" ";" parts "${entry}")
    list(GET parts 0 component)
    list(GET parts 1 package)
    install(FILES "${PROJECT_SOURCE_DIR}/packaging/copyright" "${PROJECT_BINARY_DIR}/debian/changelog.gz"
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
endforeach()

# Debian packages: `bme680` (the tool, man page and shared libraries) and
# `libbme680-dev` (headers, static libraries, CMake and pkg-config files,
# the simulated sensor).
if(CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_PROCESSOR STREQUAL "arm")
    set(BME680_DEB_ARCH armhf)
else()
    execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE BME680_DEB_ARCH
        OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
set(CPACK_PACKAGE_NAME bme680)
set(CPACK_PACKAGE_VENDOR "bme680")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# Each package's summary is the first line of its own description (the
# other lines without their leading space: CPackDeb indents them). CPackDeb
# puts the summary below before every description unless it is CPack's
# default, so it is set to that default, which no package shows.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CMAKE_PROJECT_NAME} built using CMake")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ONE_PER_GROUP)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "bme680 maintainers <maintainers@bme680.invalid>")
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${BME680_DEB_ARCH})
# The libraries the binaries need, found by dpkg-shlibdeps from the binaries
# themselves (for armhf in the multiarch folders, with the armhf objdump).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Stripped, as Debian ships binaries; debug symbols are left out.
set(CPACK_STRIP_FILES ON)
# The same bytes on every build: the files' and archives' times are the
# changelog's date (SOURCE_DATE_EPOCH, which a caller's own overrides).
execute_process(COMMAND dpkg-parsechangelog -l "${PROJECT_SOURCE_DIR}/packaging/changelog" -S Timestamp
    OUTPUT_VARIABLE BME680_CHANGELOG_EPOCH OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT BME680_CHANGELOG_EPOCH MATCHES "^[0-9]+$")
    message(WARNING "packaging/changelog: no date from dpkg-parsechangelog; the packages carry the build's time")
    set(BME680_CHANGELOG_EPOCH "")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/packaging/changelog")
set(bme680_cpack_config "if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})\n  set(ENV{SOURCE_DATE_EPOCH} ${BME680_CHANGELOG_EPOCH})\nendif()\n")
if(NOT BME680_CHANGELOG_EPOCH)
    set(bme680_cpack_config "")
endif()
if(BME680_DEB_ARCH STREQUAL "armhf" AND CMAKE_CROSSCOMPILING)
    string(APPEND bme680_cpack_config "set(ENV{DEB_HOST_ARCH} armhf)\nset(ENV{DEB_HOST_GNU_TYPE} arm-linux-gnueabihf)\n"
        "set(ENV{DEB_HOST_MULTIARCH} arm-linux-gnueabihf)\n")
endif()
file(WRITE "${PROJECT_BINARY_DIR}/debian/cpack-config.cmake" "${bme680_cpack_config}")
set(CPACK_PROJECT_CONFIG_FILE "${PROJECT_BINARY_DIR}/debian/cpack-config.cmake")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME bme680)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION utils)
# adduser and deb-systemd-helper for the maintainer scripts; the libraries
# come from dpkg-shlibdeps.
# libmosquitto is loaded, not linked, so that the service maps it only for MQTT.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "adduser, init-system-helpers (>= 1.52), libmosquitto1")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_RECOMMENDS "systemd")
file(WRITE "${PROJECT_BINARY_DIR}/debian/conffiles" "/etc/bme680/serve.toml\n")
foreach(script postinst prerm postrm)
    file(COPY "${PROJECT_SOURCE_DIR}/packaging/${script}" DESTINATION "${PROJECT_BINARY_DIR}/debian"
        FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endforeach()
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA
    "${PROJECT_BINARY_DIR}/debian/conffiles;${PROJECT_BINARY_DIR}/debian/postinst;${PROJECT_BINARY_DIR}/debian/prerm;${PROJECT_BINARY_DIR}/debian/postrm")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "Command-line tool and service for the BME680 environmental sensor\nbme680 reads temperature, pressure, humidity and gas resistance from a\nBME680 on a Linux I2C (i2c-dev) or SPI (spidev) bus; bme680 serve samples\nit and serves Prometheus metrics, a JSON API and a live page, run by systemd.")
set(CPACK_DEBIAN_DEV_PACKAGE_NAME libbme680-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
# Headers and libraries in the multiarch folders: amd64 and armhf side by side.
set(CPACK_POST_BUILD_SCRIPTS "${PROJECT_SOURCE_DIR}/cmake/DebMultiArch.cmake")
set(CPACK_DEBIAN_DEV_DESCRIPTION "Driver library for the BME680 environmental sensor (development files)\nHeaders, static libraries, CMake package and pkg-config files of the\nBME680 driver, its Linux transports, C++ API and simulated sensor.")
if(BME680_PYTHON_BUILT)
    # python3-bme680: the module for Debian's Python 3 of this release.
    execute_process(COMMAND /usr/bin/python3 -c "import sys; print('%d.%d' % sys.version_info[:2])"
        OUTPUT_VARIABLE bme680_py OUTPUT_STRIP_TRAILING_WHITESPACE)
    string(REGEX REPLACE "^([0-9]+)\\.([0-9]+)$" "\\2" bme680_py_minor "${bme680_py}")
    math(EXPR bme680_py_next "${bme680_py_minor} + 1")
    set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-bme680)
    set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
    # The module stands alone: it links the libraries it needs (the
    # libraries it needs from the system come from dpkg-shlibdeps), so that
    # installing it never installs or starts the service.
    set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3 (>= ${bme680_py}), python3 (<< 3.${bme680_py_next})")
    # Byte-compiled on install, cleaned on removal, as Debian's own.
    file(MAKE_DIRECTORY "${PROJECT_BINARY_DIR}/debian/python")
    foreach(script postinst prerm)
        file(COPY "${PROJECT_SOURCE_DIR}/packaging/python3-bme680/${script}" DESTINATION "${PROJECT_BINARY_DIR}/debian/python"
            FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    endforeach()
    set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_EXTRA
        "${PROJECT_BINARY_DIR}/debian/python/postinst;${PROJECT_BINARY_DIR}/debian/python/prerm")
    set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
    set(CPACK_DEBIAN_PYTHON_DESCRIPTION "Python module for the BME680 environmental sensor\nThe bme680 module reads a BME680 over Linux I2C or SPI, or a simulated\nsensor, from Python 3: measurements, settings and errors as exceptions.")
endif()
include(CPack)
cpack_add_component_group(runtime)
cpack_add_component_group(dev)
cpack_add_component(runtime GROUP runtime)
cpack_add_component(dev GROUP dev)
cpack_add_component(sim GROUP dev)
if(BME680_PYTHON_BUILT)
    cpack_add_component_group(python)
    cpack_add_component(python GROUP python)
endif()
