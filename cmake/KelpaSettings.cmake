# Deployment values, fixed when the program is built and written into a generated header.
set(KELPA_RELEASE_HOST "releases.kelpa.invalid" CACHE STRING "Host name of the release server")
set(KELPA_ANALYTICS_HOST "collect.kelpa.invalid" CACHE STRING "Host name of the analytics collection server")
set(KELPA_APPLICATIONS_DIR "/Applications" CACHE PATH "Directory the application is installed into")
set(KELPA_SUPPORTED_MACHINES "x86_64;aarch64" CACHE STRING
  "Processors (as the kernel names them) the product is built for; the processor check passes on these")
set(KELPA_EXTRA_CA_FILE "" CACHE FILEPATH "Optional PEM file with an extra trusted certificate authority")
set(KELPA_RELEASE_PUBLIC_KEYS "" CACHE STRING
  "Ed25519 public keys that sign releases: raw 32 bytes in standard Base64, separated by semicolons; empty: no check")
set(KELPA_SIGNING_KEY_FILE "" CACHE FILEPATH
  "File holding the analytics signing key (32 lower-case hex characters); empty generates one in the build folder")

if(KELPA_SIGNING_KEY_FILE STREQUAL "")
  set(_kelpa_key_file "${CMAKE_BINARY_DIR}/signing.key")
  if(NOT EXISTS "${_kelpa_key_file}")
    string(RANDOM LENGTH 32 ALPHABET "0123456789abcdef" _kelpa_random_key)
    file(WRITE "${_kelpa_key_file}" "${_kelpa_random_key}")
  endif()
else()
  set(_kelpa_key_file "${KELPA_SIGNING_KEY_FILE}")
endif()
file(READ "${_kelpa_key_file}" KELPA_SIGNING_KEY)
string(STRIP "${KELPA_SIGNING_KEY}" KELPA_SIGNING_KEY)
if(NOT KELPA_SIGNING_KEY MATCHES "^[0-9a-f]+$")
  message(FATAL_ERROR "The analytics signing key file must hold 32 lower-case hexadecimal characters")
endif()
string(LENGTH "${KELPA_SIGNING_KEY}" _kelpa_key_length)
if(NOT _kelpa_key_length EQUAL 32)
  message(FATAL_ERROR "The analytics signing key file must hold 32 lower-case hexadecimal characters")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_kelpa_key_file}")
# Each release key is the standard Base64 of exactly 32 bytes: 43 characters, the last of them
# carrying two zero bits, and one "=".
foreach(_kelpa_release_key IN LISTS KELPA_RELEASE_PUBLIC_KEYS)
  string(LENGTH "${_kelpa_release_key}" _kelpa_release_key_length)
  if(NOT _kelpa_release_key MATCHES "^[A-Za-z0-9+/]+[AEIMQUYcgkosw048]=$" OR NOT _kelpa_release_key_length EQUAL 44)
    message(FATAL_ERROR "KELPA_RELEASE_PUBLIC_KEYS: not the Base64 of a 32-byte key: '${_kelpa_release_key}'")
  endif()
endforeach()

configure_file(${CMAKE_CURRENT_LIST_DIR}/BuildSettings.h.in ${CMAKE_BINARY_DIR}/generated/kelpa/BuildSettings.h @ONLY)
unset(KELPA_SIGNING_KEY)
