# cmake/packaging.cmake - what `cmake --install` puts where, and the Debian package that
# `cpack -G DEB` builds from it: the two programs, the manual pages, the example settings,
# the service unit, the copyright (the MIT License, LICENSE), and (in the package only)
# /etc/tonewire/TONEWIRE.CFG.
include(GNUInstallDirs)

set(TONEWIRE_CONFDIR "/etc/tonewire" CACHE PATH
    "Folder of TONEWIRE.CFG for the service (the package's configuration folder)")
set(TONEWIRE_UNITDIR "lib/systemd/system" CACHE STRING
    "Folder of the service unit, relative to the installation prefix")
set(TONEWIRE_USER "tonewire" CACHE STRING "The system user the service runs as")
set(TONEWIRE_MAINTAINER "Tonewire developers <tonewire@localhost>" CACHE STRING
    "The Maintainer field of the Debian package")

install(TARGETS tonewire tonewire-sim
        RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR} COMPONENT gateway)
install(FILES ${CMAKE_SOURCE_DIR}/examples/TONEWIRE.CFG.full ${CMAKE_SOURCE_DIR}/README.md
              ${CMAKE_SOURCE_DIR}/packaging/deb/copyright
        DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT gateway)

# The manual pages go out compressed, as Debian keeps them; man reads both forms
find_program(TONEWIRE_GZIP gzip)
set(TW_MANPAGES tonewire.8 TONEWIRE.CFG.5)
set(TW_MANOUT)
foreach(page ${TW_MANPAGES})
    string(REGEX REPLACE ".*\\.([0-9])$" "\\1" section ${page})
    if(TONEWIRE_GZIP)
        set(out ${CMAKE_BINARY_DIR}/man/${page}.gz)
        add_custom_command(OUTPUT ${out}
            COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
            COMMAND ${TONEWIRE_GZIP} -9nc ${CMAKE_SOURCE_DIR}/man/${page} > ${out}
            DEPENDS ${CMAKE_SOURCE_DIR}/man/${page}
            COMMENT "Compressing the manual page ${page}" VERBATIM)
        list(APPEND TW_MANOUT ${out})
    else()
        set(out ${CMAKE_SOURCE_DIR}/man/${page})
    endif()
    install(FILES ${out} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT gateway)
endforeach()
if(TW_MANOUT)
    add_custom_target(tw_manpages ALL DEPENDS ${TW_MANOUT})
endif()

# The unit names the program by its installed path, so it is written at install time,
# when the prefix (the package's /usr, or the one given to cmake --install) is known.
set(TW_UNIT_IN ${CMAKE_SOURCE_DIR}/packaging/tonewire.service.in)
set(TW_UNIT_OUT ${CMAKE_BINARY_DIR}/packaging/tonewire.service)
install(CODE "
    set(TONEWIRE_SBINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_SBINDIR}\")
    set(TONEWIRE_CONFDIR \"${TONEWIRE_CONFDIR}\")
    set(TONEWIRE_USER \"${TONEWIRE_USER}\")
    configure_file(\"${TW_UNIT_IN}\" \"${TW_UNIT_OUT}\" @ONLY)
" COMPONENT gateway)
install(FILES ${TW_UNIT_OUT} DESTINATION ${TONEWIRE_UNITDIR} COMPONENT gateway)

# The service's own copy of the settings: only the package installs it, as a conffile.
# It holds the access code, so it leaves the build readable by root alone; the package's
# postinst gives its group to the service user (0640 root:tonewire).
install(DIRECTORY DESTINATION ${TONEWIRE_CONFDIR} COMPONENT config EXCLUDE_FROM_ALL
        DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE)
install(FILES ${CMAKE_SOURCE_DIR}/examples/TONEWIRE.CFG.full
        DESTINATION ${TONEWIRE_CONFDIR} RENAME TONEWIRE.CFG
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ
        COMPONENT config EXCLUDE_FROM_ALL)

# The Debian package
set(TW_DEBDIR ${CMAKE_BINARY_DIR}/packaging/deb)
foreach(script postinst prerm postrm conffiles)
    configure_file(${CMAKE_SOURCE_DIR}/packaging/deb/${script}.in ${TW_DEBDIR}/${script} @ONLY)
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tonewire)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The Tonewire developers")
set(CPACK_PACKAGE_CONTACT "${TONEWIRE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "paging gateway: pages by mail and SNPP to a TAP paging terminal")
set(CPACK_PACKAGE_DESCRIPTION
"Tonewire takes pages for radio pagers by mail (SMTP, each recipient a numeric pager id)
and by SNPP, reduces each to the short text a pager shows and hands it over a serial line
to a paging terminal with TAP, or over HTTPS to a paging carrier that takes WCTP, reporting
the verdict to the sender.
.
The package holds the gateway (tonewire), the same gateway with a simulated terminal
(tonewire-sim), a systemd service that runs the gateway as an unprivileged user, and
its manual pages.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)

set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_COMPONENTS_ALL gateway config)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# libsystemd0 (loaded at run time under the service), libcurl4 (loaded when a WCTP carrier
# is configured), libpq5 (loaded for a PostgreSQL spool) and libssl3 (loaded when a
# certificate is): the dependency scan cannot see
# them; libcrypt1 (password hashes) is named too, beside what the scan finds;
# libhttp-parser2.9 and libsimdjson14 are the web door's
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, libsystemd0, libcurl4, libpq5, libssl3, libcrypt1, libhttp-parser2.9, libsimdjson14")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${TW_DEBDIR}/postinst ${TW_DEBDIR}/prerm ${TW_DEBDIR}/postrm ${TW_DEBDIR}/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
