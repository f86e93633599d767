# The check of the release keys given at configure time. Included by KelpaSettings; run as a script
# (cmake -DKELPA_RELEASE_PUBLIC_KEYS=... -P this file) it checks the keys it is given.
if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  cmake_minimum_required(VERSION 3.25)
endif()

# The standard Base64 of each encoding that a decoder takes for a point of small order: the eight
# points of order 1, 2, 4 and 8, the identity and the point of order 2 with the sign bit set, and
# y = p and y = p + 1 (read as 0 and 1). Such a key is the public half of no private key, and one
# fixed signature verifies under it for many manifests (under the identity, for all).
set(_kelpa_small_order_keys
  "AQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="
  "7P///////////////////////////////////////38="
  "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="
  "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAIA="
  "JuiVj8KyJ7BFw/SJ8u+Y8NXfrAXTxjM5sTgCiG1T/AU="
  "JuiVj8KyJ7BFw/SJ8u+Y8NXfrAXTxjM5sTgCiG1T/IU="
  "xxdqcD1N2E+6PAt2DRBnDyogU/osOczGTsf9d5KsA3o="
  "xxdqcD1N2E+6PAt2DRBnDyogU/osOczGTsf9d5KsA/o="
  "AQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAIA="
  "7P////////////////////////////////////////8="
  "7f///////////////////////////////////////38="
  "7f////////////////////////////////////////8="
  "7v///////////////////////////////////////38="
  "7v////////////////////////////////////////8=")

# Each release key is the standard Base64 of exactly 32 bytes (43 characters, the last of them
# carrying two zero bits, and one "=") and no point of small order.
function(kelpa_check_release_keys keys)
  foreach(_key IN LISTS keys)
    string(LENGTH "${_key}" _length)
    if(NOT _key MATCHES "^[A-Za-z0-9+/]+[AEIMQUYcgkosw048]=$" OR NOT _length EQUAL 44)
      message(FATAL_ERROR "KELPA_RELEASE_PUBLIC_KEYS: not the Base64 of a 32-byte key: '${_key}'")
    endif()
    if(_key IN_LIST _kelpa_small_order_keys)
      message(FATAL_ERROR "KELPA_RELEASE_PUBLIC_KEYS: a point of small order, which accepts forged signatures: '${_key}'")
    endif()
  endforeach()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  kelpa_check_release_keys("${KELPA_RELEASE_PUBLIC_KEYS}")
endif()
