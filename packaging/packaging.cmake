# SPDX-License-Identifier: BSD-3-Clause
# Installed files and the Debian package. Included by the top CMakeLists.txt
# once the program and MPI are known; PROJECT_VERSION is the one version.
include(GNUInstallDirs)

# Which MPI the program is built against decides the package's name, what it
# conflicts with and the launcher package it depends on; the module file and
# the package say it too. The library's mpi.h names it and its version.
find_file(kestrel_pkg_mpi_h mpi.h PATHS ${MPI_CXX_INCLUDE_DIRS} NO_DEFAULT_PATH NO_CACHE)
set(kestrel_mpi_h_lines "")
if(kestrel_pkg_mpi_h)
  file(STRINGS ${kestrel_pkg_mpi_h} kestrel_mpi_h_lines
    REGEX "^#define (MPICH_VERSION|OMPI_(MAJOR|MINOR|RELEASE)_VERSION) ")
endif()
if(kestrel_mpi_h_lines MATCHES "OMPI_MAJOR_VERSION ([0-9]+)")
  set(kestrel_mpi_version "${CMAKE_MATCH_1}")
  foreach(part MINOR RELEASE)
    if(kestrel_mpi_h_lines MATCHES "OMPI_${part}_VERSION ([0-9]+)")
      string(APPEND kestrel_mpi_version ".${CMAKE_MATCH_1}")
    endif()
  endforeach()
  set(KESTREL_MPI_NAME "Open MPI")
  set(KESTREL_MPI_LAUNCHER mpiexec.openmpi)
  set(kestrel_launcher_package openmpi-bin)
  set(KESTREL_PACKAGE_NAME kestrel)
  set(kestrel_other_package kestrel-mpich)
elseif(kestrel_mpi_h_lines MATCHES "MPICH_VERSION \"([^\"]*)\"")
  set(kestrel_mpi_version "${CMAKE_MATCH_1}")
  set(KESTREL_MPI_NAME "MPICH")
  set(KESTREL_MPI_LAUNCHER mpiexec.mpich)
  set(kestrel_launcher_package mpich)
  set(KESTREL_PACKAGE_NAME kestrel-mpich)
  set(kestrel_other_package kestrel)
else()
  # Another library installs and runs as well; the package then names no
  # launcher package, which is left to whoever packages that library.
  set(kestrel_mpi_version "")
  set(KESTREL_MPI_NAME "MPI")
  set(KESTREL_MPI_LAUNCHER mpiexec)
  set(kestrel_launcher_package "")
  set(KESTREL_PACKAGE_NAME kestrel)
  set(kestrel_other_package kestrel-mpich)
endif()
string(STRIP "${KESTREL_MPI_NAME} ${kestrel_mpi_version}" kestrel_mpi_version_string)

# Debian keeps a package's documents under its own name.
set(KESTREL_DOCDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/${KESTREL_PACKAGE_NAME})
set(KESTREL_PACKAGE_MAINTAINER
  "Kestrel maintainers <maintainers@users.noreply.c-seed-09cc65f5.example>"
  CACHE STRING "Maintainer field of the Debian package")

find_program(KESTREL_GZIP gzip REQUIRED)
set(kestrel_pkg_dir ${PROJECT_BINARY_DIR}/packaging)

# The job script of the build's library: MPICH starts under srun through
# PMI-2, Open MPI through PMIx.
if(KESTREL_PACKAGE_NAME STREQUAL "kestrel-mpich")
  set(kestrel_job_script kestrel-mpich.sbatch)
  set(KESTREL_SRUN_MPI pmi2)
else()
  set(kestrel_job_script kestrel.sbatch)
  set(KESTREL_SRUN_MPI pmix)
endif()
# The manual page names its own package's examples and srun plug-in; roff
# wants a hyphen in a name written \-.
string(REPLACE "-" "\\-" KESTREL_MAN_PACKAGE "${KESTREL_PACKAGE_NAME}")
string(REPLACE "-" "\\-" KESTREL_MAN_JOB_SCRIPT "${kestrel_job_script}")
# The package's copyright file holds the licence in Debian's machine-readable
# format: LICENSE's text after its copyright line, each line indented by one
# space and an empty line written " .".
file(READ ${PROJECT_SOURCE_DIR}/LICENSE kestrel_license)
string(FIND "${kestrel_license}" "\n\n" kestrel_after_copyright)
math(EXPR kestrel_after_copyright "${kestrel_after_copyright} + 2")
string(SUBSTRING "${kestrel_license}" ${kestrel_after_copyright} -1 kestrel_license)
string(STRIP "${kestrel_license}" kestrel_license)
string(REPLACE "\n\n" "\n.\n" kestrel_license "${kestrel_license}")
string(REPLACE "\n" "\n " KESTREL_LICENSE_BODY " ${kestrel_license}")

# The manual page and the changelog carry the version; both are installed
# gzipped with -n, so that the same sources give the same bytes. The
# changelog and the copyright file name the package and its maintainer.
configure_file(${PROJECT_SOURCE_DIR}/man/kestrel.1.in ${kestrel_pkg_dir}/kestrel.1 @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.in ${kestrel_pkg_dir}/changelog @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/packaging/copyright ${kestrel_pkg_dir}/copyright @ONLY)
foreach(doc kestrel.1 changelog)
  add_custom_command(OUTPUT ${kestrel_pkg_dir}/${doc}.gz
    COMMAND ${KESTREL_GZIP} -9 -n -c ${kestrel_pkg_dir}/${doc} > ${kestrel_pkg_dir}/${doc}.gz
    DEPENDS ${kestrel_pkg_dir}/${doc}
    VERBATIM)
endforeach()
add_custom_target(kestrel_docs ALL
  DEPENDS ${kestrel_pkg_dir}/kestrel.1.gz ${kestrel_pkg_dir}/changelog.gz)
# Building the program alone (--target kestrel) leaves a build that installs.
add_dependencies(kestrel kestrel_docs)
install(TARGETS kestrel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${kestrel_pkg_dir}/kestrel.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES config/kestrel.cfg DESTINATION ${KESTREL_DOCDIR}/examples)
install(PROGRAMS examples/${kestrel_job_script} DESTINATION ${KESTREL_DOCDIR}/examples)
install(FILES ${kestrel_pkg_dir}/copyright ${kestrel_pkg_dir}/changelog.gz
  DESTINATION ${KESTREL_DOCDIR})

# The module file names the prefix it is installed under, which is known only
# when installing (cmake --install --prefix, or the package's /usr): it is
# written then, into the build directory, and installed from there, so that
# install_manifest.txt lists it.
set(kestrel_module ${kestrel_pkg_dir}/module/${PROJECT_VERSION}.lua)
install(CODE "
  get_filename_component(KESTREL_ROOT \"\${CMAKE_INSTALL_PREFIX}\" ABSOLUTE)
  if(KESTREL_ROOT STREQUAL \"/usr\")
    set(KESTREL_MODULE_ADDS_PATHS false)
  else()
    set(KESTREL_MODULE_ADDS_PATHS true)
  endif()
  set(KESTREL_VERSION \"${PROJECT_VERSION}\")
  set(KESTREL_MPI_NAME \"${KESTREL_MPI_NAME}\")
  set(KESTREL_MPI_VERSION_STRING \"${kestrel_mpi_version_string}\")
  set(KESTREL_MPI_LAUNCHER \"${KESTREL_MPI_LAUNCHER}\")
  set(KESTREL_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
  set(KESTREL_MANDIR \"${CMAKE_INSTALL_MANDIR}\")
  set(KESTREL_DOCDIR \"${KESTREL_DOCDIR}\")
  configure_file(\"${PROJECT_SOURCE_DIR}/packaging/kestrel.lua.in\" \"${kestrel_module}\" @ONLY)
")
install(FILES ${kestrel_module} DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/modulefiles/kestrel)

# cpack -G DEB in the build directory (or cmake --build BUILD --target
# package) makes KESTREL_PACKAGE_NAME_VERSION_ARCH.deb of what is installed
# above, under /usr, stripped; of a Release build only (cpack_checks.cmake).
set(CPACK_GENERATOR DEB)
set(CPACK_KESTREL_BUILD_TYPE "${CMAKE_BUILD_TYPE}")
set(CPACK_KESTREL_SANITIZE "${KESTREL_SANITIZE}")
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/packaging/cpack_checks.cmake)
set(CPACK_PACKAGE_NAME ${KESTREL_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Kestrel maintainers")
set(CPACK_PACKAGE_CONTACT "${KESTREL_PACKAGE_MAINTAINER}")
# The module file is written with the prefix that the install step is given:
# DESTDIR keeps that prefix /usr while the files go to CPack's staging tree.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "parallel in-place sort in an MPI-3 shared-memory window (${KESTREL_MPI_NAME})")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "Kestrel sorts, in place and in parallel, an array of 64-bit signed integers
held in one MPI-3 shared-memory window. The processes of each machine read
a small configuration file, fill the array with test data together and sweep
over it under an exclusive window lock until it is sorted; a run's outcome
is its exit status.
.
This package is built against ${kestrel_mpi_version_string}; start it
with ${KESTREL_MPI_LAUNCHER}. It holds the program, its manual page,
an example configuration and Slurm job script, and an Lmod module file.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KESTREL_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The libraries through dpkg-shlibdeps, and the launcher of the same MPI: the
# generic mpi-default-bin would bring Open MPI to an MPICH build.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${kestrel_launcher_package}")
# Both packages hold /usr/bin/kestrel.
set(CPACK_DEBIAN_PACKAGE_CONFLICTS ${kestrel_other_package})
# What reads the manual page and the module file, and the library that
# Debian 12's Slurm loads for srun --mpi=pmix: suggested only, so that a
# default install brings nothing more than the program needs.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "man-db, lmod")
if(KESTREL_SRUN_MPI STREQUAL "pmix")
  string(APPEND CPACK_DEBIAN_PACKAGE_SUGGESTS ", libpmix-dev")
endif()
# The package's file times are those of the last commit (cpack_checks.cmake
# sets SOURCE_DATE_EPOCH from it), so that two builds of a commit give the
# same bytes.
set(CPACK_KESTREL_SOURCE_DIR "${PROJECT_SOURCE_DIR}")
# Nor may the umask change them: the directories of CPack's staging tree are
# made 0755, and the .deb's own members get dpkg-deb's mode (deb_modes.cmake).
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/packaging/deb_modes.cmake)
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/packaging/deb_modes.cmake)
find_program(KESTREL_GIT git)
set(CPACK_KESTREL_GIT "${KESTREL_GIT}")

# cmake --build BUILD --target dist: the release archive
# BUILD/kestrel-VERSION.tar.gz of the committed HEAD (packaging/dist.cmake).
add_custom_target(dist
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DBINARY_DIR=${PROJECT_BINARY_DIR}
          -DVERSION=${PROJECT_VERSION} -DGIT=${KESTREL_GIT} -P ${PROJECT_SOURCE_DIR}/packaging/dist.cmake
  VERBATIM USES_TERMINAL)
include(CPack)
