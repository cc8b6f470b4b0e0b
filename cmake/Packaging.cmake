# Installation and the Debian package (`cpack -G DEB` in the build folder).
#
# The four programs go to /usr/bin; the systemd units, the configuration files read by
# the agent's and the service's configuration-file option and the maintainer scripts
# come from packaging/.

set(KS_PACKAGING_DIR ${CMAKE_SOURCE_DIR}/packaging)
# Installing (and so cpack) takes the programs as built; it does not build the whole
# tree, tests and all, first.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY TRUE)
set(KS_PROGRAMS ks-mysql-query ks-local-service ks-sql-digest ks-query-events)
foreach(prog IN LISTS KS_PROGRAMS)
  if(TARGET ${prog})
    install(TARGETS ${prog} RUNTIME DESTINATION bin COMPONENT programs)
  endif()
endforeach()

# Paths outside the prefix are those Debian expects for a system service.
set(KS_CONFFILES
  /etc/kestrune/global.conf
  /etc/kestrune/ks-mysql-query.conf
  /etc/kestrune/ks-local-service.conf
  /etc/kestrune/agent-config.conf)
install(FILES
  ${KS_PACKAGING_DIR}/global.conf
  ${KS_PACKAGING_DIR}/ks-mysql-query.conf
  ${KS_PACKAGING_DIR}/ks-local-service.conf
  ${KS_PACKAGING_DIR}/agent-config.conf
  DESTINATION /etc/kestrune
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
  COMPONENT programs)
install(FILES
  ${KS_PACKAGING_DIR}/ks-mysql-query.service
  ${KS_PACKAGING_DIR}/ks-local-service.service
  DESTINATION /lib/systemd/system
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
  COMPONENT programs)

# Documentation Debian wants with every package: the copyright file and a compressed
# changelog (the version has no Debian revision, so the package is native).
set(KS_DOC_DIR share/doc/ks-mysql-query)
# (string(TIMESTAMP) honours SOURCE_DATE_EPOCH for reproducible packages.)
string(TIMESTAMP KS_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${KS_PACKAGING_DIR}/changelog.in ${CMAKE_BINARY_DIR}/packaging/changelog @ONLY)
execute_process(
  COMMAND gzip -9 -n -c ${CMAKE_BINARY_DIR}/packaging/changelog
  OUTPUT_FILE ${CMAKE_BINARY_DIR}/packaging/changelog.gz
  RESULT_VARIABLE KS_GZIP_RESULT)
if(NOT KS_GZIP_RESULT EQUAL 0)
  message(FATAL_ERROR "gzip of the package changelog failed")
endif()
install(FILES ${KS_PACKAGING_DIR}/copyright ${CMAKE_BINARY_DIR}/packaging/changelog.gz
  DESTINATION ${KS_DOC_DIR}
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
  COMPONENT programs)

# A manual page for each program, compressed as Debian wants them.
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/packaging/man)
foreach(prog IN LISTS KS_PROGRAMS)
  execute_process(
    COMMAND gzip -9 -n -c ${KS_PACKAGING_DIR}/man/${prog}.1
    OUTPUT_FILE ${CMAKE_BINARY_DIR}/packaging/man/${prog}.1.gz
    RESULT_VARIABLE KS_GZIP_RESULT)
  if(NOT KS_GZIP_RESULT EQUAL 0)
    message(FATAL_ERROR "gzip of the manual page of ${prog} failed")
  endif()
  install(FILES ${CMAKE_BINARY_DIR}/packaging/man/${prog}.1.gz
    DESTINATION share/man/man1
    PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
    COMPONENT programs)
endforeach()
# The configure step copies these files; edits to them need a new configure.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${KS_PACKAGING_DIR}/changelog.in ${KS_PACKAGING_DIR}/postinst ${KS_PACKAGING_DIR}/prerm ${KS_PACKAGING_DIR}/postrm)

# Maintainer scripts and the conffiles list, with the modes dpkg wants.
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/packaging/control)
string(REPLACE ";" "\n" KS_CONFFILES_TEXT "${KS_CONFFILES}")
file(WRITE ${CMAKE_BINARY_DIR}/packaging/control/conffiles "${KS_CONFFILES_TEXT}\n")
foreach(script postinst prerm postrm)
  file(COPY ${KS_PACKAGING_DIR}/${script} DESTINATION ${CMAKE_BINARY_DIR}/packaging/control
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ks-mysql-query)
set(CPACK_PACKAGE_VENDOR Kestrune)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Kestrune <support@kestrune.com>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES TRUE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://www.kestrune.com/")
# CPack indents the lines after the summary itself.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "MySQL query capture agent with a local service
ks-mysql-query watches a MySQL or MariaDB server's traffic passively, digests
every statement into a normalised form and reports per-digest metrics and
samples every second.
.
ks-local-service stands in on one host for the peers the agent reports to:
it stores what the agent sends in an SQLite database, shows the top queries
in the terminal and on a local web page, and exposes them to Prometheus.
.
ks-sql-digest and ks-query-events digest statements and replay capture files.")
# Library dependencies come from the linked programs; the rest is what the package
# calls or serves at run time.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, init-system-helpers (>= 1.52), libjs-chart.js, ca-certificates")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "mariadb-server | default-mysql-server, prometheus")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${CMAKE_BINARY_DIR}/packaging/control/conffiles
  ${CMAKE_BINARY_DIR}/packaging/control/postinst
  ${CMAKE_BINARY_DIR}/packaging/control/prerm
  ${CMAKE_BINARY_DIR}/packaging/control/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
include(CPack)
