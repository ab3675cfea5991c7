# SPDX-License-Identifier: BSD-3-Clause
# Read by cpack before it packages: a package is made of a Release build
# only, never of a debugging or sanitizer build.
if(NOT CPACK_KESTREL_BUILD_TYPE STREQUAL "Release" OR CPACK_KESTREL_SANITIZE)
  message(FATAL_ERROR "kestrel packages only a Release build without sanitizers; this build "
                      "is CMAKE_BUILD_TYPE=${CPACK_KESTREL_BUILD_TYPE} "
                      "KESTREL_SANITIZE=${CPACK_KESTREL_SANITIZE}")
endif()

# The time of every file in the package: SOURCE_DATE_EPOCH as the caller
# gives it, else the last commit's time, else (a release archive, whose files
# git archive dated to that commit) the time of the top CMakeLists.txt.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  set(kestrel_epoch "")
  if(CPACK_KESTREL_GIT)
    # Only the sources' own checkout: an archive unpacked inside another
    # repository is not dated by that repository's commits.
    execute_process(COMMAND ${CPACK_KESTREL_GIT} -C ${CPACK_KESTREL_SOURCE_DIR} rev-parse --show-toplevel
      OUTPUT_VARIABLE kestrel_git_top OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(kestrel_git_top)
      file(REAL_PATH "${kestrel_git_top}" kestrel_git_top)
      file(REAL_PATH "${CPACK_KESTREL_SOURCE_DIR}" kestrel_source_top)
    endif()
    if(kestrel_git_top AND kestrel_git_top STREQUAL kestrel_source_top)
      execute_process(COMMAND ${CPACK_KESTREL_GIT} -C ${CPACK_KESTREL_SOURCE_DIR} log -1 --format=%ct
        OUTPUT_VARIABLE kestrel_epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    endif()
  endif()
  if(NOT kestrel_epoch MATCHES "^[0-9]+$")
    file(TIMESTAMP ${CPACK_KESTREL_SOURCE_DIR}/CMakeLists.txt kestrel_epoch "%s" UTC)
  endif()
  set(ENV{SOURCE_DATE_EPOCH} "${kestrel_epoch}")
endif()
