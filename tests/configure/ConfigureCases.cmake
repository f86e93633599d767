# Configures the project with deployment values a publisher might get wrong, and once with all of
# them right through the release preset, and checks what configure says and makes each time.
# cmake -DSOURCE_DIR=... -DWORK_DIR=... -DCOMPILER=... -P ConfigureCases.cmake
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")
set(failures 0)

find_program(OPENSSL openssl REQUIRED)
execute_process(COMMAND "${OPENSSL}" req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes
    -keyout "${WORK_DIR}/ca.key" -out "${WORK_DIR}/ca-only.pem" -days 2 -subj "/CN=configure test CA"
  RESULT_VARIABLE made OUTPUT_QUIET ERROR_QUIET)
if(NOT made EQUAL 0)
  message(FATAL_ERROR "cannot make the test CA")
endif()
file(READ "${WORK_DIR}/ca-only.pem" ca_pem)
# A CA file as many are kept: text around the certificate, which is all the build keeps.
file(WRITE "${WORK_DIR}/ca.pem" "subject=CN = configure test CA\r\n${ca_pem}# end\n")
file(WRITE "${WORK_DIR}/no-certificate.pem" "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n")
string(REGEX REPLACE "\n[A-Za-z0-9+/]+\n" "\nnot+a+certificate\n" broken_pem "${ca_pem}")
file(WRITE "${WORK_DIR}/broken.pem" "${broken_pem}")
file(WRITE "${WORK_DIR}/signing.key" "0123456789abcdef0123456789abcdef\n")
set(shipping -DKELPA_RELEASE_HOST=releases.example.org -DKELPA_ANALYTICS_HOST=collect.example.org
  "-DKELPA_SIGNING_KEY_FILE=${WORK_DIR}/signing.key")

# configure_case(NAME EXPECT "fail"|"pass" OUTPUT_MATCHES REGEX ARGS ...): one configure of the project
# in WORK_DIR/NAME; the build's folder stays for the checks after it.
function(configure_case name)
  cmake_parse_arguments(CASE "" "EXPECT;OUTPUT_MATCHES" "ARGS" ${ARGN})
  execute_process(COMMAND ${CMAKE_COMMAND} ${CASE_ARGS} -B "${WORK_DIR}/${name}" -DCMAKE_CXX_COMPILER=${COMPILER}
    WORKING_DIRECTORY "${SOURCE_DIR}" RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  # CMake wraps its messages: compare with every run of white space as one blank.
  string(REGEX REPLACE "[ \t\r\n]+" " " output "${output}")
  if(CASE_EXPECT STREQUAL "fail" AND result EQUAL 0)
    message(SEND_ERROR "${name}: configure passed, expected it to fail")
  elseif(CASE_EXPECT STREQUAL "pass" AND NOT result EQUAL 0)
    message(SEND_ERROR "${name}: configure failed:\n${output}")
  elseif(CASE_OUTPUT_MATCHES AND NOT output MATCHES "${CASE_OUTPUT_MATCHES}")
    message(SEND_ERROR "${name}: configure did not say '${CASE_OUTPUT_MATCHES}':\n${output}")
  else()
    message(STATUS "${name}: as expected")
  endif()
endfunction()

# The extra CA is compiled in, so a path or a file the build cannot use stops it.
configure_case(ca_missing EXPECT fail OUTPUT_MATCHES "KELPA_EXTRA_CA_FILE: no such file: '${WORK_DIR}/typo.pem'"
  ARGS -S "${SOURCE_DIR}" -DKELPA_BUILD_TESTS=OFF "-DKELPA_EXTRA_CA_FILE=${WORK_DIR}/typo.pem")
configure_case(ca_folder EXPECT fail OUTPUT_MATCHES "KELPA_EXTRA_CA_FILE: no such file"
  ARGS -S "${SOURCE_DIR}" -DKELPA_BUILD_TESTS=OFF "-DKELPA_EXTRA_CA_FILE=${WORK_DIR}")
configure_case(ca_without_certificate EXPECT fail OUTPUT_MATCHES "no-certificate.pem' holds no PEM certificate"
  ARGS -S "${SOURCE_DIR}" -DKELPA_BUILD_TESTS=OFF "-DKELPA_EXTRA_CA_FILE=${WORK_DIR}/no-certificate.pem")
configure_case(ca_broken EXPECT fail OUTPUT_MATCHES "broken.pem' holds a block that is no certificate"
  ARGS -S "${SOURCE_DIR}" -DKELPA_BUILD_TESTS=OFF "-DKELPA_EXTRA_CA_FILE=${WORK_DIR}/broken.pem")
# The installer's version: one to three numbers.
foreach(version "1.2.x" "1.2.3.4" "v1" "1..2")
  string(MAKE_C_IDENTIFIER "version_${version}" name)
  configure_case(${name} EXPECT fail OUTPUT_MATCHES "KELPA_INSTALLER_VERSION: not one to three dot-separated numbers"
    ARGS -S "${SOURCE_DIR}" -DKELPA_BUILD_TESTS=OFF "-DKELPA_INSTALLER_VERSION=${version}")
endforeach()
configure_case(signing_key_missing EXPECT fail OUTPUT_MATCHES "KELPA_SIGNING_KEY_FILE: no such file"
  ARGS -S "${SOURCE_DIR}" -DKELPA_BUILD_TESTS=OFF "-DKELPA_SIGNING_KEY_FILE=${WORK_DIR}/typo.key")
# A shipping build names its hosts and its key; each one left out is named.
configure_case(release_without_values EXPECT fail
  OUTPUT_MATCHES "not given: KELPA_RELEASE_HOST, KELPA_ANALYTICS_HOST, KELPA_SIGNING_KEY_FILE"
  ARGS --preset release)
configure_case(release_without_analytics_host EXPECT fail OUTPUT_MATCHES "not given: KELPA_ANALYTICS_HOST Call Stack"
  ARGS --preset release -DKELPA_RELEASE_HOST=releases.example.org "-DKELPA_SIGNING_KEY_FILE=${WORK_DIR}/signing.key")

# All values right: an optimised build of the installer and the release tools only, with the CA's
# certificate and the version compiled in.
configure_case(release EXPECT pass ARGS --preset release ${shipping} "-DKELPA_EXTRA_CA_FILE=${WORK_DIR}/ca.pem"
  -DKELPA_INSTALLER_VERSION=2.3.4)
set(release "${WORK_DIR}/release")
if(EXISTS "${release}/CMakeCache.txt")
  file(STRINGS "${release}/CMakeCache.txt" build_type REGEX "^CMAKE_BUILD_TYPE:")
  if(NOT build_type MATCHES "=Release$")
    message(SEND_ERROR "release: not an optimised build: ${build_type}")
  endif()
  foreach(absent "CTestTestfile.cmake" "tests" "e2e-installer" "benchmarks" "tools/demo")
    if(EXISTS "${release}/${absent}")
      message(SEND_ERROR "release: the build holds ${absent}")
    endif()
  endforeach()
  file(READ "${release}/generated/kelpa/BuildSettings.h" settings)
  string(REGEX REPLACE "-----BEGIN CERTIFICATE-----\n|\n-----END CERTIFICATE-----\n?|\n" "" ca_body "${ca_pem}")
  string(REPLACE "\\n" "" compiled "${settings}")
  string(FIND "${compiled}" "KELPA_BUILD_EXTRA_CA_PEM \"-----BEGIN CERTIFICATE-----${ca_body}-----END CERTIFICATE-----\""
    found)
  if(found EQUAL -1)
    message(SEND_ERROR "release: the CA's certificate alone is not compiled in:\n${settings}")
  endif()
  if(NOT settings MATCHES "KELPA_BUILD_VERSION \"2\\.3\\.4\"" OR NOT settings MATCHES "releases\\.example\\.org")
    message(SEND_ERROR "release: the version or the host is not compiled in:\n${settings}")
  endif()
  file(READ "${release}/Kelpa Installer.app/Contents/Info.plist" plist)
  if(NOT plist MATCHES "<key>CFBundleShortVersionString</key>[ \t\n]*<string>2\\.3\\.4</string>")
    message(SEND_ERROR "release: Info.plist does not carry the version:\n${plist}")
  endif()
endif()
