#!/usr/bin/env bash
# The Debian packages on a fresh machine: run as root inside a fresh Debian 12
# root holding a clone of the project (tests/variants.sh package starts it
# there through tests/fresh_root.sh).
#
# Builds the Open MPI package (kestrel) and the MPICH one (kestrel-mpich) in
# Release builds with cpack, checks them with lintian (no error, no override)
# and checks their fields. Then it removes every package the builds brought,
# back to the bare system, and for each package in turn: installs it with
# `apt-get install ./FILE.deb`, so that apt fetches what it depends on; as an
# ordinary user, in a directory holding the example configuration under its
# name, runs `mpiexec -n 4 kestrel` (mpiexec.mpich for the MPICH package),
# which must exit 0 with 4 banners; for the Open MPI package also the example
# job script under a Slurm of the project's own (scripts/slurm.sh, two
# simulated nodes); then removes it with `apt-get remove` and checks that no
# path it installed is left, but directories that other packages hold.
set -u
cd "$(dirname "$0")/.." || exit 2
top=$PWD
# shellcheck source=../scripts/common.sh
. scripts/common.sh
export DEBIAN_FRONTEND=noninteractive

failed=0
fail() {
  echo "FAIL [package${detail:+: $detail}]: $*" >&2
  failed=1
}
detail=
step() { echo "--- $* ($SECONDS s)"; }

# installed_packages: the packages dpkg has installed, one per line.
installed_packages() {
  dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' | awk '$1 == "ii" { print $2 }' | sort
}

# back_to_base: purges every package that was not installed at the start.
back_to_base() {
  local extra
  mapfile -t extra < <(installed_packages | comm -13 "$top/base-packages.txt" -)
  [ ${#extra[@]} -eq 0 ] && return 0
  apt-get purge -y -qq "${extra[@]}" >/dev/null 2>&1 ||
    { fail "could not purge ${extra[*]}"; return 1; }
}

apt-get update -qq || exit 2
installed_packages >base-packages.txt

step "building both packages"
install_packages "${BUILD_PACKAGES[@]}" "${MPICH_PACKAGES[@]}" "${PACKAGE_PACKAGES[@]}" \
  >/dev/null || exit 2
declare -A deb_of launcher_of
for mpi in openmpi mpich; do
  case $mpi in
    openmpi) package=kestrel launcher=mpiexec.openmpi ;;
    mpich) package=kestrel-mpich launcher=mpiexec.mpich ;;
  esac
  dir=build-deb-$mpi
  configure_build "$dir" -DBUILD_TESTING=OFF -DKESTREL_BUILD_BENCH=OFF \
    "-DMPI_CXX_COMPILER=/usr/bin/mpicxx.$mpi" "-DMPIEXEC_EXECUTABLE=/usr/bin/$launcher" || exit 2
  (cd "$dir" && cmake --build . >build.log 2>&1 && cpack -G DEB >cpack.log 2>&1) ||
    { cat "$dir/build.log" "$dir/cpack.log"; echo "building $package failed" >&2; exit 1; }
  version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$dir/CMakeCache.txt")
  deb=$top/$dir/${package}_${version}_$(dpkg --print-architecture).deb
  [ -f "$deb" ] || { ls "$dir"/*.deb; echo "no $deb" >&2; exit 1; }
  deb_of[$package]=$deb
  launcher_of[$package]=$launcher
done

step "lintian and the packages' fields"
for package in kestrel kestrel-mpich; do
  detail=$package
  deb=${deb_of[$package]}
  lintian --fail-on error "$deb" >lintian.txt 2>&1 || fail "lintian: $(cat lintian.txt)"
  ! dpkg-deb -c "$deb" | grep -q lintian || fail "the package holds lintian overrides"
  echo "$(basename "$deb"): lintian $(grep -c '^E:' lintian.txt) errors," \
    "$(grep -c '^W:' lintian.txt) warnings"
  other=kestrel-mpich launcher_package=openmpi-bin library=libopenmpi3
  [ "$package" = kestrel-mpich ] && other=kestrel launcher_package=mpich library=libmpich12
  [ "$(dpkg-deb -f "$deb" Package)" = "$package" ] ||
    fail "Package is '$(dpkg-deb -f "$deb" Package)', expected $package"
  [ "$(dpkg-deb -f "$deb" Conflicts)" = "$other" ] ||
    fail "Conflicts is '$(dpkg-deb -f "$deb" Conflicts)', expected $other"
  depends=", $(dpkg-deb -f "$deb" Depends),"
  for need in "$launcher_package" "$library"; do
    [[ $depends == *", $need"[\ ,]* ]] || fail "Depends '$depends' lacks $need"
  done
  [[ $depends != *mpi-default-bin* ]] || fail "Depends '$depends' names the generic launcher"
  file_type=$(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/bin/kestrel | file -)
  [[ $file_type == *", stripped"* ]] || fail "usr/bin/kestrel is not stripped: $file_type"
done
detail=

step "back to the bare system"
back_to_base
useradd -m -s /bin/bash kestrel-user || exit 2

# as_user COMMAND: runs COMMAND in bash as the ordinary user, in ~/run.
as_user() {
  su kestrel-user -c "cd ~/run && export OMPI_MCA_rmaps_base_oversubscribe=1 OMPI_MCA_mpi_yield_when_idle=1 && $1"
}

# expect_banners FILE N: FILE holds one banner per rank, N in all.
expect_banners() {
  local n
  n=$(grep -c -x -E '\[[^@]+@mpiexec\] Process [0-9]+ of '"$2" "$1")
  [ "$n" -eq "$2" ] || fail "$n banners of $2 in $1; it holds: $(cat "$1")"
}

# mount_cgroups: mounts at /sys/fs/cgroup, unless something is there, the
# cgroup hierarchies this process is in, as the machine has them: a bare root
# has none, and slurmd wants the file system to match /proc/self/cgroup
# (cgroup2 alone, or a tmpfs holding each version 1 hierarchy and the
# unified one). This runs in a mount namespace of its own.
mount_cgroups() {
  local id controllers dir
  mountpoint -q /sys/fs/cgroup && return 0
  if [ "$(cut -d: -f1 /proc/self/cgroup)" = 0 ]; then
    mount -t cgroup2 cgroup2 /sys/fs/cgroup
    return
  fi
  mount -t tmpfs -o mode=755 tmpfs /sys/fs/cgroup || return 1
  while IFS=: read -r id controllers _; do
    if [ "$id" = 0 ]; then
      mkdir -p /sys/fs/cgroup/unified && mount -t cgroup2 cgroup2 /sys/fs/cgroup/unified
    else
      dir=${controllers#name=}
      [[ $controllers == name=* ]] && controllers=none,$controllers
      mkdir -p "/sys/fs/cgroup/$dir" && mount -t cgroup -o "$controllers" cgroup "/sys/fs/cgroup/$dir"
    fi || return 1
  done </proc/self/cgroup
}

for package in kestrel kestrel-mpich; do
  detail=$package
  step "$package: apt-get install ./$(basename "${deb_of[$package]}")"
  cp "${deb_of[$package]}" /tmp/
  if ! apt-get install -y -q "/tmp/$(basename "${deb_of[$package]}")" >install.log 2>&1; then
    fail "apt-get install failed: $(cat install.log)"
    continue
  fi
  grep -E '^(Need to get|Setting up (openmpi-bin|mpich|libopenmpi3|libmpich12|kestrel))' install.log
  dpkg-query -L "$package" | sort >installed-files.txt
  docdir=/usr/share/doc/$package
  rm -rf ~kestrel-user/run
  su kestrel-user -c "mkdir ~/run && cp $docdir/examples/kestrel.cfg ~/run/'e:\\kestrel.cfg'"

  launcher=${launcher_of[$package]}
  as_user "timeout 60 $launcher -n 4 kestrel >out.txt 2>err.txt"
  status=$?
  [ "$status" -eq 0 ] || fail "$launcher -n 4 kestrel exited $status; its standard error: $(cat ~kestrel-user/run/err.txt)"
  expect_banners ~kestrel-user/run/out.txt 4
  echo "$launcher -n 4 kestrel as kestrel-user: status $status"

  # The package's job script and its own command line (srun --mpi=pmix
  # kestrel, or srun --mpi=pmi2 for MPICH) on two simulated nodes of two
  # processes each, submitted by the user. Debian 12's Slurm loads PMIx as
  # libpmix.so, which only libpmix-dev holds: a site installs it beside
  # Slurm (README, Installing).
  job_script=kestrel.sbatch
  [ "$package" = kestrel-mpich ] && job_script=kestrel-mpich.sbatch
  if [ "$package" = kestrel ]; then
    install_packages libpmix-dev >/dev/null 2>&1 || fail "could not install libpmix-dev"
  fi
  mount_cgroups || fail "could not mount the cgroup hierarchies on /sys/fs/cgroup for slurmd"
  bash scripts/slurm.sh --nodes=2 su kestrel-user -c \
    "cd ~/run && sbatch --wait $docdir/examples/$job_script >sbatch.txt" >slurm.log 2>&1
  status=$?
  [ "$status" -eq 0 ] || fail "sbatch --wait $job_script exited $status: $(cat slurm.log ~kestrel-user/run/sbatch.txt ~kestrel-user/run/kestrel-*.out 2>/dev/null)"
  expect_banners "$(ls ~kestrel-user/run/kestrel-*.out 2>/dev/null || echo /dev/null)" 4
  echo "sbatch --wait $docdir/examples/$job_script as kestrel-user: status $status"

  apt-get remove -y -q "$package" >remove.log 2>&1 || fail "apt-get remove: $(cat remove.log)"
  left=0
  while IFS= read -r path; do
    [ -e "$path" ] || [ -L "$path" ] || continue
    # A directory stays while another package holds it.
    if [ -d "$path" ] && [ ! -L "$path" ] && dpkg-query -S "$path" >/dev/null 2>&1; then
      continue
    fi
    fail "$path is left after apt-get remove $package"
    left=$((left + 1))
  done <installed-files.txt
  echo "apt-get remove $package: $(wc -l <installed-files.txt) paths checked, $left left"
  back_to_base
done

step "done"
[ "$failed" -eq 0 ] && echo "PASS: both packages built, installed, ran and removed cleanly"
exit "$failed"
