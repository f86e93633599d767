# kelpa_expose_headers(TARGET FOLDER [FROM ROOT]): the headers of ROOT/FOLDER (ROOT is src unless
# given; tests expose their shared fixtures from tests) become reachable as "FOLDER/Name.h" for TARGET
# and for whatever links it, and for nothing else. Each library gets an include folder of its own in
# the build tree holding one link to its source folder, so an include of a library that a target does
# not link fails to build.
function(kelpa_expose_headers target folder)
  cmake_parse_arguments(ARG "" "FROM" "" ${ARGN})
  if(NOT ARG_FROM)
    set(ARG_FROM src)
  endif()
  set(root "${PROJECT_BINARY_DIR}/include/${target}")
  file(MAKE_DIRECTORY "${root}")
  if(NOT EXISTS "${root}/${folder}")
    file(CREATE_LINK "${PROJECT_SOURCE_DIR}/${ARG_FROM}/${folder}" "${root}/${folder}" SYMBOLIC)
  endif()
  target_include_directories(${target} PUBLIC "${root}")
endfunction()
