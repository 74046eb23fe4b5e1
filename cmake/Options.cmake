# Compiler flags shared by every target of the project.

add_compile_options(-Wall -Wextra -Wpedantic -Wnon-virtual-dtor -Woverloaded-virtual -Wcast-qual -Wformat=2
  -Wimplicit-fallthrough -Wold-style-cast -Wextra-semi -Wundef -Wredundant-decls)
# The test and fuzz builds treat every warning as an error; the release build only reports them,
# so that a newer compiler's new warning never stops a user's build.
if(ORVIK_SANITIZE OR ORVIK_TSAN OR ORVIK_FUZZ)
  add_compile_options(-Werror)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # Asio's coroutine machinery trips this warning in g++ 12 with false positives.
  add_compile_options(-Wno-mismatched-new-delete -Wno-maybe-uninitialized -Wduplicated-cond)
endif()

# The compiler hands its assembly to the assembler through a pipe, not through files in /tmp.
add_compile_options(-pipe)

# The static libraries are linked only into this tree's own executables: thin archives refer to
# the object files where they lie instead of holding a second copy of each (about 0.6 GB in the
# sanitizer build).
set(CMAKE_CXX_ARCHIVE_CREATE "<CMAKE_AR> qcT <TARGET> <LINK_FLAGS> <OBJECTS>")
set(CMAKE_CXX_ARCHIVE_APPEND "<CMAKE_AR> qT <TARGET> <LINK_FLAGS> <OBJECTS>")

# LLVM's linker when present: it links the sanitizer builds' large test executables several times
# faster than the default one.
find_program(ORVIK_LLD ld.lld)
if(ORVIK_LLD)
  add_link_options(-fuse-ld=lld)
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
  # Asio keeps freed handler and cancellation-slot memory in a per-thread cache for reuse, where
  # AddressSanitizer cannot see a late access to it; without the cache every such block is freed.
  add_compile_definitions(BOOST_ASIO_RECYCLING_ALLOCATOR_CACHE_SIZE=0)
  # Every test case runs as a process of its own. Instrumented executables this large carry
  # millions of relative relocations, which the loader would apply at every start; linked at a
  # fixed address they start in about half the time.
  add_link_options(-no-pie)
endif()

if(ORVIK_TSAN)
  if(ORVIK_SANITIZE)
    message(FATAL_ERROR "ORVIK_TSAN and ORVIK_SANITIZE exclude each other")
  endif()
  # A data race or a lock-order inversion in any test fails it (the process exits non-zero).
  set(ORVIK_TSAN_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
  # Asio fences each handler's upcall; ThreadSanitizer does not model fences, but every handoff
  # between threads there also goes through the scheduler's mutex, which it does model.
  add_compile_options(${ORVIK_TSAN_FLAGS} -Wno-tsan)
  add_link_options(${ORVIK_TSAN_FLAGS})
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

# Compiles a target's files in batches of `size` (1: each file on its own). In a batch every file
# is an included one, and g++ warns when a header's template holds a type of an included file's
# anonymous namespace (a lambda in a coroutine frame, say); that warning is off for batched
# targets. File-scope names must therefore differ between the files of one target.
function(orvik_compile_in_batches target size)
  if(size GREATER 1)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${size})
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
    endif()
  endif()
endfunction()
