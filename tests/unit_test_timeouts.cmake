# SPDX-License-Identifier: BSD-3-Clause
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
set_tests_properties(SelectChunkDiff.CappedBlockCountOverChunksOfSeveralBlocks PROPERTIES TIMEOUT 100)  # 8.2 s; 8.9 to 19.0 s with the slot pass
# Measured again with the slot pass, the machine also running benchmarks
# (load 7 to 10): alone on one core, and two on two cores.
set_tests_properties(SlotPass.CoarseBucketsMatchThePlainLoop PROPERTIES TIMEOUT 150)  # 23.6 to 27.1 s
set_tests_properties(SlotPass.MatchesThePlainLoopChunkByChunk PROPERTIES TIMEOUT 60)  # 3.7 to 9.1 s
set_tests_properties(SlotPass.SplitsIntoSubPassesWhereTheWorkspaceIsShort PROPERTIES TIMEOUT 60)  # 3.5 to 8.2 s
set_tests_properties(SlotPass.ShortAndSkewedWorkspacesMatchThePlainLoop PROPERTIES TIMEOUT 60)  # 10.3 s (sanitizer build alone, load 5)
set_tests_properties(SelectChunkDiff.SweepsInAnyLockOrder PROPERTIES TIMEOUT 60)  # 6.2 to 12.0 s
set_tests_properties(PassScaleDiff.ShortChunksOfALongArrayMatchThePlainLoop PROPERTIES TIMEOUT 60)  # 4.4 to 8.0 s
set_tests_properties(PassScaleDiff.SweepsOverAMillionItemsMatchTheBlockedPass PROPERTIES TIMEOUT 60)  # 4.8 to 10.6 s
set_tests_properties(PassScaleDiff.SweepsOverThreeMillionItemsMatchTheBlockedPass PROPERTIES TIMEOUT 60)  # 3.3 to 9.0 s
set_tests_properties(PassScaleDiff.SweepsOverWideRangesMatchTheBlockedPass PROPERTIES TIMEOUT 60)  # 5.1 to 10.4 s
