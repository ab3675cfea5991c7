#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# Installs the build into a scratch prefix with cmake --install and loads its
# module file with Debian's Lmod, from a clean environment as a user's login
# would have it: `module use PREFIX/share/modulefiles`, `module load kestrel`.
# The module must put this kestrel first on PATH and its manual page on
# MANPATH without hiding the system's pages, set KESTREL_ROOT and name the MPI
# library; the program, found on PATH, then sorts under mpiexec with 4
# processes. The module files written for the prefixes /usr and /usr/local
# (installed under a DESTDIR, so that nothing lands in the machine's own
# /usr) load and unload too: under /usr the module adds nothing to PATH or
# MANPATH, under /usr/local and the scratch prefix it puts the prefix's
# directories first, and `module unload` gives PATH and MANPATH back byte for
# byte, with MANPATH unset and with it set.
set -u
case_name=$1
cmake=$3
build_dir=$4
mpi_name=$5
source_dir=$(cd "$(dirname "$0")/.." && pwd)
set -- "$1" "$2" "${@:6}"
. "$source_dir/tests/launcher.sh"
# shellcheck source=check_support.sh
. "$source_dir/tests/check_support.sh"

lmod_init=/usr/share/lmod/lmod/init/bash
for need in "$lmod_init" /usr/bin/man /usr/bin/manpath; do
  [ -e "$need" ] || { echo "SKIP [$case_name]: $need is missing (Debian's lmod and man-db)"; exit 77; }
done

enter_scratch_directory
prefix=$work/prefix
# cmake --install writes the build's install_manifest.txt, which lists what a
# user installed from this build for its removal: it is kept as it was.
manifest=$build_dir/install_manifest.txt
[ -f "$manifest" ] && cp -p "$manifest" "$work/manifest.kept"
# install_to PREFIX [DESTDIR]: cmake --install of the build for PREFIX.
install_to() {
  DESTDIR=${2:-} "$cmake" --install "$build_dir" --prefix "$1" >>install.log 2>&1 ||
    fail "cmake --install $build_dir --prefix $1${2:+ (DESTDIR $2)} failed: $(cat install.log)"
}
install_to "$prefix"
install_to /usr "$work/destdir"
install_to /usr/local "$work/destdir"
if [ -f "$work/manifest.kept" ]; then cp -p "$work/manifest.kept" "$manifest"; else rm -f "$manifest"; fi
[ "$failed" -eq 0 ] || exit 1

# A login's environment, without any module system the caller may have set
# up, and with what Open MPI's launcher needs (launcher.sh exported it).
login_path=/usr/local/bin:/usr/bin:/bin
clean_env=(env -i "HOME=$work" "PATH=$login_path" TERM=dumb)
while IFS= read -r setting; do clean_env+=("$setting"); done < <(env | grep '^OMPI_')
set_manpath=/usr/share/man:/opt/other/share/man

# load_and_unload MODULEPATH MANPATH|-: in a clean shell (MANPATH unset for
# -), loads kestrel from MODULEPATH and writes to module.env the variables as
# `declare -p` prints them, the whatis text, and whether PATH, MANPATH and the
# KESTREL_ variables are byte for byte as before once it is unloaded.
load_and_unload() {
  # shellcheck disable=SC2016 # expanded by the inner shell
  "${clean_env[@]}" bash -c '
    . "$1" || exit 1
    [ "$3" = - ] || export MANPATH=$3
    # state: PATH, MANPATH (or that it is unset) and the KESTREL_ variables.
    state() {
      printf "PATH=%q\n" "$PATH"
      if [ -n "${MANPATH+set}" ]; then printf "MANPATH=%q\n" "$MANPATH"; else echo "MANPATH unset"; fi
      env | grep "^KESTREL_" | sort
    }
    before=$(state)
    module use "$2" && module load kestrel || exit 1
    declare -p PATH KESTREL_ROOT
    if [ -n "${MANPATH+set}" ]; then declare -p MANPATH; else echo "MANPATH=unset"; fi
    echo "whatis_mpi=\"$(module whatis kestrel 2>&1 | sed -n "s/.*MPI: //p")\""
    module unload kestrel
    after=$(state)
    if [ "$after" = "$before" ]; then
      echo unloaded=same
    else
      printf "unloaded=%q\n" "before: $before; after: $after"
    fi
  ' module-shell "$lmod_init" "$1" "$2" >module.env 2>module.err
  local loaded=$?
  [ "$loaded" -eq 0 ] && return 0
  fail "module use/load in a clean shell exited $loaded; its output:
$(cat module.env module.err)"
  return 1
}

# The module files of /usr and /usr/local: neither adds an entry that is on
# the login's PATH already or moves one; unload restores everything.
for root in /usr /usr/local; do
  for manpath in - "$set_manpath"; do
    detail="prefix $root, MANPATH ${manpath/#-/unset}"
    load_and_unload "$work/destdir$root/share/modulefiles" "$manpath" || continue
    PATH=$login_path MANPATH='' KESTREL_ROOT='' whatis_mpi='' unloaded=''
    # shellcheck disable=SC1091 # written above
    . ./module.env
    [ "$KESTREL_ROOT" = "$root" ] || fail "KESTREL_ROOT is '$KESTREL_ROOT', expected $root"
    [ "$PATH" = "$login_path" ] || fail "PATH is '$PATH' when loaded, expected $login_path"
    # Lmod writes the empty entry that keeps man's own search path as "::".
    case $root:$manpath in
      /usr:-) expected_manpath='unset' ;;
      /usr:*) expected_manpath=$manpath ;;
      *:-) expected_manpath=$root/share/man:: ;;
      *) expected_manpath=$root/share/man:$manpath ;;
    esac
    [ "$MANPATH" = "$expected_manpath" ] ||
      fail "MANPATH is '$MANPATH' when loaded, expected '$expected_manpath'"
    [ "$unloaded" = same ] || fail "module unload changed the environment: $unloaded"
  done
done

# The scratch prefix: put first, the program run from PATH.
for manpath in "$set_manpath" -; do
  detail="prefix $prefix, MANPATH ${manpath/#-/unset}"
  load_and_unload "$prefix/share/modulefiles" "$manpath" || exit 1
  PATH=$login_path MANPATH='' KESTREL_ROOT='' whatis_mpi='' unloaded=''
  # shellcheck disable=SC1091 # written above
  . ./module.env
  [ "$PATH" = "$prefix/bin:$login_path" ] ||
    fail "PATH is '$PATH' when loaded, expected $prefix/bin:$login_path"
  found=$(command -v kestrel)
  [ "$found" = "$prefix/bin/kestrel" ] ||
    fail "kestrel on PATH is '$found', expected $prefix/bin/kestrel (PATH=$PATH)"
  [ "$KESTREL_ROOT" = "$prefix" ] || fail "KESTREL_ROOT is '$KESTREL_ROOT', expected $prefix"
  page=$(MANPATH=$MANPATH man -w kestrel 2>&1)
  [ "$page" = "$prefix/share/man/man1/kestrel.1.gz" ] ||
    fail "man -w kestrel gives '$page', expected $prefix/share/man/man1/kestrel.1.gz (MANPATH=$MANPATH)"
  search=$(MANPATH=$MANPATH manpath 2>/dev/null)
  [[ ":$search:" == *:/usr/share/man:* ]] ||
    fail "the system's pages are hidden: man's search path is '$search' (MANPATH=$MANPATH)"
  [[ "$whatis_mpi" == "$mpi_name"* ]] ||
    fail "module whatis gives the MPI '$whatis_mpi', expected '$mpi_name ...'"
  [ "$unloaded" = same ] || fail "module unload changed the environment: $unloaded"
done
detail=

export PATH MANPATH KESTREL_ROOT
cp "$prefix"/share/doc/kestrel*/examples/kestrel.cfg 'e:\kestrel.cfg'
launch_command 4 kestrel
run_bounded out.txt err.txt "${mpi_command[@]}"
expect_status 0
banners=$(grep -c -x -E '\[[^@]+@mpiexec\] Process [0-3] of 4' out.txt)
[ "$banners" -eq 4 ] || fail "$banners banners of 4 from kestrel on PATH; standard output was:
$(cat out.txt)"
[ "$failed" -eq 0 ] && echo "PASS [$case_name]: module loaded from $prefix, kestrel ran from PATH"
exit "$failed"
