cmake_minimum_required(VERSION 3.25)
# The configure-time check of the release keys, as a table: each list of keys is given to the check
# as a configuration would give it, and either passes or fails naming the reason.
# Run as: cmake -DCHECK=<cmake/KelpaReleaseKeys.cmake> -P ReleaseKeysCheck.cmake
set(_good "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=")  # the public key of RFC 8032's first test
set(_cases
  "a good key|${_good}|"
  "two good keys|${_good},PUAXw+hDiVqStwqnTRt+vJyYLM8uxJaMwM1V8Sr0Zgw=|"
  "the identity|AQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=|small order"
  "the identity after a good key|${_good},AQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=|small order"
  "a point of order 8|xxdqcD1N2E+6PAt2DRBnDyogU/osOczGTsf9d5KsA3o=|small order"
  "y = p + 1 with the sign bit|7v////////////////////////////////////////8=|small order"
  "31 bytes|11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHUQ==|not the Base64"
  "stray bits in the last character|11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURr=|not the Base64")
set(_failed FALSE)
foreach(_case IN LISTS _cases)
  string(REPLACE "|" ";" _fields "${_case}")
  list(GET _fields 0 _name)
  list(GET _fields 1 _keys)
  string(REPLACE "," ";" _keys "${_keys}")  # a list of keys, as a configuration gives it
  list(LENGTH _fields _count)
  set(_expected "")
  if(_count GREATER 2)
    list(GET _fields 2 _expected)
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} "-DKELPA_RELEASE_PUBLIC_KEYS=${_keys}" -P "${CHECK}"
    RESULT_VARIABLE _result ERROR_VARIABLE _errors OUTPUT_QUIET)
  if(_expected STREQUAL "")
    if(NOT _result EQUAL 0)
      message(SEND_ERROR "${_name}: refused: ${_errors}")
      set(_failed TRUE)
    endif()
  elseif(_result EQUAL 0 OR NOT _errors MATCHES "${_expected}")
    message(SEND_ERROR "${_name}: expected a refusal saying '${_expected}', got ${_result}: ${_errors}")
    set(_failed TRUE)
  endif()
endforeach()
if(_failed)
  message(FATAL_ERROR "the release key check failed")
endif()
