# Read by cpack before it packages: a package is made of a Release build
# only, never of a debugging or sanitizer build.
if(NOT CPACK_KESTREL_BUILD_TYPE STREQUAL "Release" OR CPACK_KESTREL_SANITIZE)
  message(FATAL_ERROR "kestrel packages only a Release build without sanitizers; this build "
                      "is CMAKE_BUILD_TYPE=${CPACK_KESTREL_BUILD_TYPE} "
                      "KESTREL_SANITIZE=${CPACK_KESTREL_SANITIZE}")
endif()
