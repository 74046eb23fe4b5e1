# Compiler flags shared by every target of the project.

add_compile_options(-Wall -Wextra)
# The test and fuzz builds treat every warning as an error; the release build only reports them,
# so that a newer compiler's new warning never stops a user's build.
if(ORVIK_SANITIZE OR ORVIK_FUZZ)
  add_compile_options(-Werror)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # Asio's coroutine machinery trips this warning in g++ 12 with false positives.
  add_compile_options(-Wno-mismatched-new-delete -Wno-maybe-uninitialized)
endif()

# Asio and Beast are compiled once, in src/service/runtime/BoostSources.cpp.
add_compile_definitions(
  BOOST_ASIO_SEPARATE_COMPILATION
  BOOST_BEAST_SEPARATE_COMPILATION
  BOOST_ASIO_NO_DEPRECATED
  BOOST_ASIO_DISABLE_BOOST_COROUTINE
)

if(ORVIK_SANITIZE)
  set(ORVIK_SAN_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_compile_options(${ORVIK_SAN_FLAGS})
  add_link_options(${ORVIK_SAN_FLAGS})
endif()

if(ORVIK_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "ORVIK_FUZZ needs clang++ (libFuzzer)")
  endif()
  # clang 14 cannot emit the function-type check for coroutine frames ("Cannot represent a
  # difference across sections"), so that one check is left out.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function -fno-sanitize-recover=all)
  add_link_options(-fsanitize=address,undefined)
endif()
