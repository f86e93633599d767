# Project-wide compile options: strict warnings, no implicit ASCII casts, optional sanitizers.
add_library(kelpa_options INTERFACE)
target_compile_options(kelpa_options INTERFACE -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
  -Wold-style-cast -Wcast-align -Wunused -Woverloaded-virtual -Wnull-dereference -Wimplicit-fallthrough)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # GCC 12 reports false positives for coroutine frames and std::variant under optimisation.
  target_compile_options(kelpa_options INTERFACE -Wno-maybe-uninitialized -Wno-null-dereference)
endif()
if(KELPA_WARNINGS_AS_ERRORS)
  target_compile_options(kelpa_options INTERFACE -Werror)
endif()
target_compile_definitions(kelpa_options INTERFACE QT_NO_CAST_FROM_ASCII QT_NO_CAST_TO_ASCII
  QT_NO_CAST_FROM_BYTEARRAY QT_NO_URL_CAST_FROM_STRING QT_USE_QSTRINGBUILDER QT_NO_KEYWORDS)
if(KELPA_SANITIZE)
  target_compile_options(kelpa_options INTERFACE -fsanitize=address,undefined -fno-sanitize-recover=undefined
    -fno-omit-frame-pointer)
  target_link_options(kelpa_options INTERFACE -fsanitize=address,undefined)
endif()
