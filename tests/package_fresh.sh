#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# The Debian packages on a fresh machine: run as root inside a fresh Debian 12
# root holding a clone of the project (tests/variants.sh package starts it
# there through tests/fresh_root.sh).
#
# Builds the Open MPI package (kestrel) and the MPICH one (kestrel-mpich) in
# Release builds with cpack, and the release archive (the dist target), in
# two clones of the project at different paths, at different times and under
# different umasks: the two of each must be the same bytes. Then it checks
# that the dist target refuses a changed tree, checks the packages with
# lintian (no error, no override) and checks their fields, their manual
# pages (each its own examples directory and srun plug-in), changelogs and
# copyright files; a build with KESTREL_PACKAGE_MAINTAINER set must name that
# maintainer in the control file, the changelog and the copyright file. Then
# it removes every package the builds brought, back to the bare system, and
# for each package in turn: installs it with `apt-get install
# --no-install-recommends ./FILE.deb`, so that apt fetches what it depends on
# (and says what the recommended packages would have added); as an ordinary
# user, in a directory holding the example configuration under its name,
# runs `mpiexec -n 4 kestrel` (mpiexec.mpich for the MPICH package), which
# must exit 0 with 4 banners; the package's example job script under a Slurm
# of the project's own (scripts/slurm.sh, two simulated nodes); then removes
# it with `apt-get remove` and checks that no path it installed is left, but
# directories that other packages hold.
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

step "building both packages and the release archive in two clones"
install_packages "${BUILD_PACKAGES[@]}" "${MPICH_PACKAGES[@]}" "${PACKAGE_PACKAGES[@]}" \
  >/dev/null || exit 2
version=$(sed -n 's/^project(kestrel VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
arch=$(dpkg --print-architecture)
archive=kestrel-$version.tar.gz
# Two clones at paths of different lengths, built one after the other (so
# at different times) under different umasks.
clones=(/tmp/kestrel-first/kestrel /var/tmp/a-longer-path/second-clone)
umasks=(022 077)
declare -A deb_of launcher_of
for i in 0 1; do
  clone=${clones[i]}
  rm -rf "$clone"
  mkdir -p "$(dirname "$clone")"
  (
    umask "${umasks[i]}"
    git clone -q "$top" "$clone" || exit 2
    for mpi in openmpi mpich; do
      case $mpi in
        openmpi) launcher=mpiexec.openmpi ;;
        mpich) launcher=mpiexec.mpich ;;
      esac
      dir=$clone/build-deb-$mpi
      # The logs stay in the build directory: a file beside the sources would
      # make the tree one that the dist target refuses.
      mkdir -p "$dir"
      cmake -S "$clone" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
        -DKESTREL_BUILD_BENCH=OFF "-DMPI_CXX_COMPILER=/usr/bin/mpicxx.$mpi" \
        "-DMPIEXEC_EXECUTABLE=/usr/bin/$launcher" >"$dir/configure.log" 2>&1 &&
        (cd "$dir" && cmake --build . -j 6 >build.log 2>&1 && cpack -G DEB >cpack.log 2>&1) ||
        { cat "$dir/configure.log" "$dir/build.log" "$dir/cpack.log"; echo "building $mpi in $clone failed" >&2; exit 1; }
    done
    cmake --build "$clone/build-deb-openmpi" --target dist >"$clone/build-deb-openmpi/dist.log" 2>&1 ||
      { cat "$clone/build-deb-openmpi/dist.log"; echo "the dist target failed in $clone" >&2; exit 1; }
  ) || exit 1
  echo "$clone (umask ${umasks[i]}): built at $(date -u +%T)"
  sleep 2
done
for package in kestrel kestrel-mpich; do
  mpi=openmpi launcher=mpiexec.openmpi
  [ "$package" = kestrel-mpich ] && mpi=mpich launcher=mpiexec.mpich
  deb=${clones[0]}/build-deb-$mpi/${package}_${version}_$arch.deb
  [ -f "$deb" ] || { ls "${clones[0]}/build-deb-$mpi"/*.deb; echo "no $deb" >&2; exit 1; }
  deb_of[$package]=$deb
  launcher_of[$package]=$launcher
done

step "the same bytes from both clones"
for file in "build-deb-openmpi/kestrel_${version}_$arch.deb" \
  "build-deb-mpich/kestrel-mpich_${version}_$arch.deb" "build-deb-openmpi/$archive"; do
  detail=$(basename "$file")
  if cmp -s "${clones[0]}/$file" "${clones[1]}/$file"; then
    echo "$(basename "$file"): the same bytes, sha256 $(sha256sum <"${clones[0]}/$file" | cut -c1-64)"
  else
    fail "the two clones' files differ: $(sha256sum "${clones[0]}/$file" "${clones[1]}/$file")"
  fi
done

step "the release archive"
detail=$archive
first=${clones[0]}
listed=$(tar -tzf "$first/build-deb-openmpi/$archive" | grep -v '/$' | sed "s|^kestrel-$version/||" | sort)
[ "$listed" = "$(git -C "$first" ls-files | sort)" ] ||
  fail "the archive does not hold exactly the committed files: $(diff <(echo "$listed") <(git -C "$first" ls-files | sort) | head)"
commit_time=$(git -C "$first" log -1 --format=%ct)
newest=$(tar --full-time -tvzf "$first/build-deb-openmpi/$archive" | awk '{ print $4 " " $5 }' | sort -u)
[ "$newest" = "$(date -u -d "@$commit_time" '+%Y-%m-%d %H:%M:%S')" ] ||
  fail "the archive's file times are '$newest', not the commit's $(date -u -d "@$commit_time")"
# What a recipe fetches builds the same package as a clone: the archive has
# no .git, and its files' times, the commit's, date the package.
unpacked=/tmp/kestrel-from-archive
rm -rf "$unpacked" && mkdir -p "$unpacked"
tar -xzf "$first/build-deb-openmpi/$archive" -C "$unpacked"
source_dir=$unpacked/kestrel-$version
if cmake -S "$source_dir" -B "$source_dir/build-deb" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DBUILD_TESTING=OFF -DKESTREL_BUILD_BENCH=OFF -DMPI_CXX_COMPILER=/usr/bin/mpicxx.openmpi \
  -DMPIEXEC_EXECUTABLE=/usr/bin/mpiexec.openmpi >archive-build.log 2>&1 &&
  (cd "$source_dir/build-deb" && cmake --build . -j 6 && cpack -G DEB) >>archive-build.log 2>&1; then
  if cmp -s "$source_dir/build-deb/kestrel_${version}_$arch.deb" "${deb_of[kestrel]}"; then
    echo "kestrel_${version}_$arch.deb from the unpacked archive: the same bytes as from a clone"
  else
    fail "the package built from the archive differs from the clone's"
  fi
else
  fail "building the package from the archive failed: $(tail -n 30 archive-build.log)"
fi
# A changed tree is refused, with the reason and the file.
echo "# changed" >>"$first/README.md"
if cmake --build "$first/build-deb-openmpi" --target dist >dist-dirty.log 2>&1; then
  fail "the dist target made an archive of a changed tree"
elif ! grep -q 'refusing to make the release archive' dist-dirty.log || ! grep -q 'README.md' dist-dirty.log; then
  fail "the dist target's refusal does not say why: $(cat dist-dirty.log)"
else
  echo "dist with README.md changed: refused ($(grep -m1 -o 'refusing[^:]*' dist-dirty.log))"
fi
git -C "$first" checkout -q README.md

step "lintian and the packages' fields"
for package in kestrel kestrel-mpich; do
  detail=$package
  deb=${deb_of[$package]}
  lintian --fail-on error "$deb" >lintian.txt 2>&1 || fail "lintian: $(cat lintian.txt)"
  ! dpkg-deb -c "$deb" | grep -q lintian || fail "the package holds lintian overrides"
  echo "$(basename "$deb"): lintian $(grep -c '^E:' lintian.txt) errors," \
    "$(grep -c '^W:' lintian.txt) warnings"
  other=kestrel-mpich launcher_package=openmpi-bin library=libopenmpi3 plugin=pmix
  suggests="man-db, lmod, libpmix-dev"
  if [ "$package" = kestrel-mpich ]; then
    other=kestrel launcher_package=mpich library=libmpich12 plugin=pmi2 suggests="man-db, lmod"
  fi
  [ "$(dpkg-deb -f "$deb" Package)" = "$package" ] ||
    fail "Package is '$(dpkg-deb -f "$deb" Package)', expected $package"
  [ "$(dpkg-deb -f "$deb" Conflicts)" = "$other" ] ||
    fail "Conflicts is '$(dpkg-deb -f "$deb" Conflicts)', expected $other"
  depends=", $(dpkg-deb -f "$deb" Depends),"
  for need in "$launcher_package" "$library"; do
    [[ $depends == *", $need"[\ ,]* ]] || fail "Depends '$depends' lacks $need"
  done
  [[ $depends != *mpi-default-bin* ]] || fail "Depends '$depends' names the generic launcher"
  [ "$(dpkg-deb -f "$deb" Suggests)" = "$suggests" ] ||
    fail "Suggests is '$(dpkg-deb -f "$deb" Suggests)', expected '$suggests'"
  [ -z "$(dpkg-deb -f "$deb" Recommends)" ] || fail "Recommends is '$(dpkg-deb -f "$deb" Recommends)'"
  file_type=$(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/bin/kestrel | file -)
  [[ $file_type == *", stripped"* ]] || fail "usr/bin/kestrel is not stripped: $file_type"
  # The manual page names this package's examples and srun plug-in only.
  page=$(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/man/man1/kestrel.1.gz | zcat)
  escaped=${package//-/\\-}
  other_escaped=${other//-/\\-}
  grep -q -F "/usr/share/doc/$escaped/examples/" <<<"$page" ||
    fail "the manual page does not name /usr/share/doc/$package/examples/"
  ! grep -q -F "/usr/share/doc/$other_escaped/" <<<"$page" ||
    fail "the manual page names the other package's /usr/share/doc/$other/"
  synopsis=$(sed -n '/^\.SH SYNOPSIS/,/^\.SH DESCRIPTION/p' <<<"$page")
  grep -q -F ".B srun \\-\\-mpi=$plugin" <<<"$synopsis" ||
    fail "the SYNOPSIS does not show srun --mpi=$plugin: $synopsis"
  changelog=$(dpkg-deb --fsys-tarfile "$deb" | tar -xO "./usr/share/doc/$package/changelog.gz" | zcat)
  [ "$(head -n1 <<<"$changelog" | cut -d' ' -f1)" = "$package" ] ||
    fail "the changelog's first line names '$(head -n1 <<<"$changelog")', expected $package"
  copyright=$(dpkg-deb --fsys-tarfile "$deb" | tar -xO "./usr/share/doc/$package/copyright")
  for field in 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' \
    'Copyright: 2026 the Kestrel maintainers' 'License: BSD-3-Clause'; do
    grep -q -x -F "$field" <<<"$copyright" || fail "the copyright file lacks the line '$field'"
  done
done
detail=

step "a maintainer of one's own reaches every file that names the maintainer"
detail=KESTREL_PACKAGE_MAINTAINER
maintainer="Pat Example <pat@example.org>"
dir=${clones[1]}/build-deb-openmpi
(cd "$dir" && cmake -DKESTREL_PACKAGE_MAINTAINER="$maintainer" . >/dev/null &&
  cmake --build . >>build.log 2>&1 && cpack -G DEB >cpack.log 2>&1) ||
  fail "the build with KESTREL_PACKAGE_MAINTAINER failed: $(cat "$dir/cpack.log")"
deb=$dir/kestrel_${version}_$arch.deb
[ "$(dpkg-deb -f "$deb" Maintainer)" = "$maintainer" ] ||
  fail "Maintainer is '$(dpkg-deb -f "$deb" Maintainer)', expected '$maintainer'"
changelog=$(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/doc/kestrel/changelog.gz | zcat)
grep -q -F -e " -- $maintainer  " <<<"$changelog" ||
  fail "the changelog does not name '$maintainer': $changelog"
copyright=$(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/doc/kestrel/copyright)
grep -q -F "$maintainer" <<<"$copyright" || fail "the copyright file does not name '$maintainer'"
if grep -q -F "$maintainer" <<<"$copyright$changelog$(dpkg-deb -f "$deb" Maintainer)"; then
  echo "Maintainer, changelog and copyright name '$maintainer'"
fi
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
  step "$package: apt-get install --no-install-recommends ./$(basename "${deb_of[$package]}")"
  cp "${deb_of[$package]}" /tmp/
  # What apt would bring with the recommended packages (MPICH recommends
  # its development files, and through them a compiler): asked, not done.
  apt-get install --assume-no "/tmp/$(basename "${deb_of[$package]}")" >recommends.log 2>&1
  echo "with recommends: $(grep -E 'newly installed' recommends.log);" \
    "$(grep -E '^After this operation' recommends.log)"
  if ! apt-get install -y -q --no-install-recommends "/tmp/$(basename "${deb_of[$package]}")" \
    >install.log 2>&1; then
    fail "apt-get install failed: $(cat install.log)"
    continue
  fi
  echo "--no-install-recommends: $(grep -E 'newly installed' install.log);" \
    "$(grep -E '^After this operation' install.log)"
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
