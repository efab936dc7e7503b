# Fuzz targets for the readers of untrusted input (executables, disc images,
# configuration files, guest formats). They need clang's libFuzzer on top of
# the sanitizers, so they exist only in the clang sanitizer tree; every
# library there is built with coverage so the fuzzer sees inside it.
set(VXM_FUZZ OFF)
if(VXM_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  include(CheckCXXSourceCompiles)
  set(CMAKE_REQUIRED_LINK_OPTIONS -fsanitize=fuzzer)
  check_cxx_source_compiles(
    "#include <cstddef>\n#include <cstdint>\nextern \"C\" int LLVMFuzzerTestOneInput(const uint8_t*, size_t) { return 0; }"
    VXM_HAVE_LIBFUZZER)
  unset(CMAKE_REQUIRED_LINK_OPTIONS)
  if(NOT VXM_HAVE_LIBFUZZER)
    message(FATAL_ERROR "clang cannot link -fsanitize=fuzzer: run scripts/install-deps.sh (libclang-rt-dev)")
  endif()
  set(VXM_FUZZ ON)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# One libFuzzer target beside the unit it reads for, with its seed corpus in
# corpus/ there. "sh fuzz/<target>.sh [libFuzzer flags]" runs it on the seeds
# plus a work corpus in the build folder (artifacts land there too); the
# ctest smoke, labelled fuzz, runs RUNS inputs from a fresh work corpus. It
# skips the per-input leak check, which rescans the heap after every input
# that keeps an allocation (a thread, a handle table); a leak still fails the
# run when the process ends.
function(vxm_add_fuzz target)
  cmake_parse_arguments(F "" "RUNS" "SOURCES;LIBS" ${ARGN})
  if(NOT VXM_FUZZ)
    return()
  endif()
  add_executable(${target} ${F_SOURCES})
  target_link_libraries(${target} PRIVATE ${F_LIBS} Threads::Threads)
  target_link_options(${target} PRIVATE -fsanitize=fuzzer)
  set(work ${CMAKE_BINARY_DIR}/fuzz/${target})
  set(runner ${CMAKE_BINARY_DIR}/fuzz/${target}.sh)
  file(GENERATE OUTPUT ${runner} CONTENT "#!/bin/sh
# Runs ${target} on its seeds; arguments go to libFuzzer. --fresh first
# empties the work corpus.
set -e
work='${work}'
if [ \"$1\" = --fresh ]; then rm -rf \"$work\"; shift; fi
mkdir -p \"$work/corpus\"
exec '$<TARGET_FILE:${target}>' -close_fd_mask=3 -artifact_prefix=\"$work/\" \"$@\" \"$work/corpus\" '${CMAKE_CURRENT_SOURCE_DIR}/corpus/${target}'
")
  add_test(NAME ${target} COMMAND sh ${runner} --fresh -seed=1 -detect_leaks=0 -runs=${F_RUNS} -max_total_time=60)
  set_tests_properties(${target} PROPERTIES LABELS fuzz)
endfunction()
