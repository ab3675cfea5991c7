#!/usr/bin/env bash
# Installs the build into a scratch prefix with cmake --install and loads its
# module file with Debian's Lmod, from a clean environment as a user's login
# would have it: `module use PREFIX/share/modulefiles`, `module load kestrel`.
# The module must put this kestrel first on PATH and its manual page on
# MANPATH without hiding the system's pages, set KESTREL_ROOT, name the MPI
# library, and leave PATH as it was when unloaded; the program, found on PATH,
# then sorts under mpiexec with 4 processes.
# Usage: module_test.sh CASE PATH_TO_KESTREL CMAKE BUILD_DIR MPI_NAME [LAUNCHER LINE...]
# (the launcher line as in launcher.sh). Exits 77, reported by CTest as
# skipped, without Lmod or man (scripts/test.sh installs both).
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
"$cmake" --install "$build_dir" --prefix "$prefix" >install.log 2>&1
installed=$?
if [ -f "$work/manifest.kept" ]; then cp -p "$work/manifest.kept" "$manifest"; else rm -f "$manifest"; fi
[ "$installed" -eq 0 ] ||
  { fail "cmake --install $build_dir --prefix $prefix failed: $(cat install.log)"; exit 1; }

# A login's environment, without any module system the caller may have set
# up, and with what Open MPI's launcher needs (launcher.sh exported it).
clean_env=(env -i "HOME=$work" PATH=/usr/local/bin:/usr/bin:/bin TERM=dumb)
while IFS= read -r setting; do clean_env+=("$setting"); done < <(env | grep '^OMPI_')

# The module's environment, read back from a shell that loaded it: the
# variables as `declare -p` prints them, then the whatis text and the PATH
# once unloaded.
# shellcheck disable=SC2016 # expanded by the inner shell
"${clean_env[@]}" bash -c '
  . "$1" || exit 1
  path_before=$PATH
  module use "$2/share/modulefiles" && module load kestrel || exit 1
  declare -p PATH MANPATH KESTREL_ROOT
  echo "whatis_mpi=\"$(module whatis kestrel 2>&1 | sed -n "s/.*MPI: //p")\""
  module unload kestrel
  [ "$PATH" = "$path_before" ] && echo unloaded_path=same || echo "unloaded_path=\"$PATH\""
' module-shell "$lmod_init" "$prefix" >module.env 2>module.err
loaded=$?
if [ "$loaded" -ne 0 ]; then
  fail "module use/load in a clean shell exited $loaded; its output:
$(cat module.env module.err)"
  exit 1
fi
PATH=/usr/local/bin:/usr/bin:/bin MANPATH='' KESTREL_ROOT='' whatis_mpi='' unloaded_path=''
# shellcheck disable=SC1091 # written above
. ./module.env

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
[ "$unloaded_path" = same ] || fail "PATH after module unload is '$unloaded_path', not as before"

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
