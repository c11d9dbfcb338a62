# The Debian package of the collector (CPack, DEB generator), and its test.
#
#   scripts/package     builds tarn-collector_<version>_amd64.deb in build/
#
# The package holds the stripped collector and verifier of stored objects (tarn-verify), the
# collector's systemd unit, a commented example configuration and the documents Debian asks for. The `tarn` account, the mode of /etc/tarn and the unit's
# registration are made by the maintainer scripts in packaging/debian/.
#
# The install rules serve the package (prefix /usr): the unit runs /usr/bin/tarn-collector.
#
# drevon-devstore is left out on purpose: it is a development tool (plaintext gRPC, loopback
# only, objects as files), not something a production host runs beside the collector.

set(TARN_PACKAGE_MAINTAINER
    "tarn-collector maintainers <maintainers@example.org>"
    CACHE STRING "Maintainer field of the Debian package")
set(TARN_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)
set(TARN_DOC_DIR share/doc/tarn-collector)

install(TARGETS tarn-collector tarn-verify RUNTIME DESTINATION bin)
# Resolve every symbol at load so that the relocation tables can be read-only (full RELRO).
target_link_options(tarn-collector PRIVATE LINKER:-z,now)
target_link_options(tarn-verify PRIVATE LINKER:-z,now)
# Absolute on purpose: Debian 12 keeps packaged units in /lib/systemd/system and configuration
# in /etc, whatever the prefix.
install(FILES ${TARN_PACKAGING_DIR}/tarn-collector.service DESTINATION /lib/systemd/system)
install(FILES ${TARN_PACKAGING_DIR}/collector.toml.example DESTINATION /etc/tarn)
install(FILES ${TARN_PACKAGING_DIR}/debian/copyright README.md DESTINATION ${TARN_DOC_DIR})
install(FILES ${TARN_PACKAGING_DIR}/prometheus-rules.yml DESTINATION ${TARN_DOC_DIR}/examples)

# Debian wants a changelog in every package; this one names the version and the build date
# (SOURCE_DATE_EPOCH when set, which scripts/package takes from the last commit). It is written
# at install time so that a package built from an already configured tree carries its date.
install(CODE "
  string(TIMESTAMP tarn_date \"%a, %d %b %Y %H:%M:%S +0000\" UTC)
  set(tarn_doc \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${TARN_DOC_DIR}\")
  file(MAKE_DIRECTORY \"\${tarn_doc}\")
  file(WRITE \"\${tarn_doc}/changelog\"
\"tarn-collector (${PROJECT_VERSION}) unstable; urgency=medium

  * Release ${PROJECT_VERSION}; the changes are in the project's history.

 -- ${TARN_PACKAGE_MAINTAINER}  \${tarn_date}
\")
  execute_process(COMMAND gzip -9nf \"\${tarn_doc}/changelog\" RESULT_VARIABLE tarn_gzip)
  if(NOT tarn_gzip EQUAL 0)
    message(FATAL_ERROR \"gzip of the changelog failed\")
  endif()
  file(CHMOD \"\${tarn_doc}/changelog.gz\" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
")

# `cmake --build build --target package` (and cpack) must not build the whole tree with its
# tests and benchmarks first: scripts/package builds the two targets the package holds.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY TRUE)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tarn-collector)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "single-host telemetry collector for a Drevon object store")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "tarn-collector accepts OpenTelemetry exports (OTLP/HTTP, binary protobuf)
on a loopback address, turns every metric point, span and log record into a
JSON object with a content-derived identity and stores it in a Drevon object
store over gRPC with TLS. An export is acknowledged only after the store has
accepted all of its records. It also samples its own host (CPU, memory, disk
space, network, pressure stall). tarn-verify checks stored objects against
their content.")
set(CPACK_PACKAGE_CONTACT ${TARN_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${TARN_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Shared libraries from dpkg-shlibdeps; adduser for postinst (deb-systemd-helper comes from
# init-system-helpers, which is essential).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS adduser)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${TARN_PACKAGING_DIR}/debian/conffiles
    ${TARN_PACKAGING_DIR}/debian/postinst
    ${TARN_PACKAGING_DIR}/debian/prerm
    ${TARN_PACKAGING_DIR}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
# Directories 0755 whatever the umask of the one who builds the package.
set(CPACK_PRE_BUILD_SCRIPTS ${TARN_PACKAGING_DIR}/staging-modes.cmake)
# Install into a staging root with DESTDIR so that the absolute destinations above land in the
# package, never on the building machine.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
include(CPack)

if(BUILD_TESTING)
  add_test(NAME tarn-package-tests
           COMMAND ${TARN_PACKAGING_DIR}/tests/package_test.sh
                   --build-dir ${PROJECT_BINARY_DIR}
                   --version ${PROJECT_VERSION}
                   --devstore $<TARGET_FILE:drevon-devstore>
                   --interop ${PROJECT_SOURCE_DIR}/tarn-collector/service/tests/interop)
  set_tests_properties(tarn-package-tests PROPERTIES
                       LABELS package SKIP_RETURN_CODE 77 TIMEOUT 300)
endif()
