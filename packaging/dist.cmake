# SPDX-License-Identifier: BSD-3-Clause
# The release archive: cmake --build BUILD --target dist runs this script
# (cmake -P) with SOURCE_DIR, BINARY_DIR, VERSION and GIT set. It writes
# BINARY_DIR/kestrel-VERSION.tar.gz of the committed HEAD (git archive, every
# path under kestrel-VERSION/, each file dated to the commit), gzipped with -n,
# so that every clone of a commit gives the same bytes; it refuses a working
# tree with changes or files that are not committed, which the archive would
# leave out.
foreach(var SOURCE_DIR BINARY_DIR VERSION)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "dist.cmake needs -D${var}=...")
  endif()
endforeach()
if(NOT GIT)
  message(FATAL_ERROR "kestrel dist: git is needed to make the release archive "
                      "(apt-get install git)")
endif()
find_program(GZIP gzip REQUIRED)

execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} rev-parse --show-toplevel
  OUTPUT_VARIABLE top OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status ERROR_QUIET)
if(status EQUAL 0)
  file(REAL_PATH "${top}" top)
  file(REAL_PATH "${SOURCE_DIR}" source_top)
endif()
if(NOT status EQUAL 0 OR NOT top STREQUAL source_top)
  message(FATAL_ERROR "kestrel dist: ${SOURCE_DIR} is not a git checkout of the project; "
                      "the release archive is made from a clone")
endif()
execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} status --porcelain
  OUTPUT_VARIABLE changes OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "kestrel dist: git status failed in ${SOURCE_DIR}")
endif()
if(NOT changes STREQUAL "")
  message(FATAL_ERROR "kestrel dist: refusing to make the release archive: the working tree "
                      "${SOURCE_DIR} has changes that are not committed (git status --porcelain):\n"
                      "${changes}\n"
                      "The archive holds the committed HEAD only: commit or stash these, or "
                      "remove the untracked files, and run it again.")
endif()

set(name kestrel-${VERSION})
set(tar ${BINARY_DIR}/${name}.tar)
# tar.umask and core.autocrlf pinned: a user's git settings would change the
# modes or the line ends in the archive.
execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} -c tar.umask=0022 -c core.autocrlf=false
                        archive --format=tar --prefix=${name}/ -o ${tar} HEAD
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "kestrel dist: git archive failed")
endif()
execute_process(COMMAND ${GZIP} -9 -n -f ${tar} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "kestrel dist: gzip ${tar} failed")
endif()
execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} rev-parse HEAD
  OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE)
file(SHA256 ${tar}.gz sha256)
message(STATUS "${tar}.gz: commit ${commit}, sha256 ${sha256}")
