# Time limits of the unit tests too slow for the 30 s every discovered test
# has (tests/CMakeLists.txt). CTest includes this file after it has defined
# the discovered tests; a name that is no longer a test is ignored, and the
# test it meant falls back to 30 s.
#
# How the limits were set: the sanitizer build (bash tests/variants.sh
# sanitize builds build-asan) run twice on two cores as CTest runs it there,
#   cd build-asan && taskset -c 0,1 ctest -j 2
# and each test given at least 5 times its slower time, rounded up to 30 s.
# So every test up to 6 s keeps the default. The MPICH build (build-mpich,
# Release) ran the unit tests 2 to 4 times faster. Add a test here when it
# needs more than 6 s there; a hang then fails within a minute.
# One line per test, its measured time beside it.
set_tests_properties(SelectChunkDiff.CappedBlockCountOverChunksOfSeveralBlocks PROPERTIES TIMEOUT 60)  # 8.2 s
