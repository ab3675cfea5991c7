#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# Runs a command in a fresh Debian 12 machine: a minimal root (debootstrap,
# variant minbase: no compiler, no CMake, no MPI, nothing but the base system)
# holding a clean clone of this checkout's committed branch at /root/project,
# as a new user's machine would be. The fresh-root tests use it
# (tests/variants.sh fresh and package) to check that the README's commands
# and the packages install everything they need.
#
#   bash tests/fresh_root.sh 'bash scripts/run.sh && bash scripts/test.sh'
#
# Run it as root; the checkout cloned is the one that holds this script
# (its HEAD, whatever the current directory). The command starts in
# /root/project, as root, with a clean environment; its exit status is the
# script's. Only what is committed is cloned: the work tree's changes are not.
#
# The pristine root is made once per machine, with debootstrap from this
# machine's own package mirror (20 s here, some minutes from a distant mirror;
# debootstrap is installed if missing), and kept in the cache directory
#   ${KESTREL_FRESH_ROOT_CACHE:-/var/tmp/kestrel-fresh-root}
# (remove it to make a new one). Each call works in a throw-away copy of it
# (under ${TMPDIR:-/tmp}), in a private mount namespace, and leaves nothing.
# Nothing but the clone, the machine's apt sources and its resolv.conf is
# copied into the root.
set -u
usage="usage: $0 'COMMAND' (pristine root cached in \${KESTREL_FRESH_ROOT_CACHE:-/var/tmp/kestrel-fresh-root})"
me=fresh_root.sh
self=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")

if [ "${1:-}" = --inside ] && [ $# -eq 3 ]; then
  # In the private mount namespace: the machine's mounts, then the command.
  work=$2
  # The root is a mount point, as on a real machine, so that `unshare
  # --mount` works inside.
  mount --bind "$work" "$work"
  mount -t proc proc "$work/proc"
  mount -t tmpfs -o size=64m,mode=755 tmpfs "$work/dev"
  for d in null zero full random urandom tty; do
    touch "$work/dev/$d"
    mount --bind "/dev/$d" "$work/dev/$d"
  done
  mkdir -p "$work/dev/shm" "$work/dev/pts"
  # Debian's default for /dev/shm: half the memory.
  mount -t tmpfs -o size=50% tmpfs "$work/dev/shm"
  mount -t devpts -o newinstance,ptmxmode=0666 devpts "$work/dev/pts" &&
    ln -sf pts/ptmx "$work/dev/ptmx"
  ln -s /proc/self/fd "$work/dev/fd"
  mount -t sysfs sysfs "$work/sys" 2>/dev/null || mount --rbind /sys "$work/sys"
  exec chroot "$work" /usr/bin/env -i HOME=/root TERM=dumb \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    /bin/bash -c "cd /root/project && $3"
fi

[ $# -eq 1 ] || { echo "$usage" >&2; exit 2; }
[ "$(id -u)" -eq 0 ] || { echo "$me: needs root (chroot, mounts)" >&2; exit 2; }
cache=${KESTREL_FRESH_ROOT_CACHE:-/var/tmp/kestrel-fresh-root}
[[ $cache == /?* ]] || { echo "$me: KESTREL_FRESH_ROOT_CACHE must be an absolute path, not '$cache'" >&2; exit 2; }
cache=${cache%/}
project=$(git -C "$(dirname "$self")" rev-parse --show-toplevel 2>/dev/null) ||
  { echo "$me: $self is not inside a git checkout" >&2; exit 2; }

# make_pristine_root: debootstraps the root into $cache, unless a finished
# one is there. Callers at the same time wait for the first one's.
make_pristine_root() {
  local mirror log=$cache.log
  [ -x "$cache/bin/bash" ] && return 0
  mkdir -p "$(dirname "$cache")" || return 1
  exec 9>"$cache.lock" || return 1
  flock 9
  if [ ! -x "$cache/bin/bash" ]; then
    command -v debootstrap >/dev/null ||
      { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq debootstrap >/dev/null; } ||
      { echo "$me: could not install debootstrap" >&2; return 1; }
    # The same package mirror as this machine's own apt sources.
    mirror=$(sed -n 's/^URIs: *//p' /etc/apt/sources.list.d/*.sources 2>/dev/null | head -1)
    [ -n "$mirror" ] || mirror=$(awk '/^deb /{print $2; exit}' /etc/apt/sources.list 2>/dev/null)
    [ -n "$mirror" ] || mirror=http://deb.debian.org/debian
    echo "$me: making the pristine root in $cache from $mirror (once per machine, a minute or a few; log in $log)" >&2
    rm -rf --one-file-system "$cache.part"
    if ! debootstrap --variant=minbase bookworm "$cache.part" "$mirror" >"$log" 2>&1; then
      echo "$me: debootstrap failed; see $log" >&2
      rm -rf --one-file-system "$cache.part"
      return 1
    fi
    mv "$cache.part" "$cache"
  fi
  exec 9>&-
}

make_pristine_root || exit 2
echo "$me: a copy of the pristine root $cache, with a clone of $project ($(git -C "$project" rev-parse --short HEAD))" >&2
work=$(mktemp -d "${TMPDIR:-/tmp}/kestrel-fresh-root-XXXXXX") || exit 2
trap 'rm -rf --one-file-system "$work"' EXIT
trap 'exit 130' INT TERM
cp -a "$cache/." "$work/" || exit 2
# The machine's own apt sources in place of debootstrap's, where it has any.
if compgen -G '/etc/apt/sources.list.d/*.sources' >/dev/null || [ -f /etc/apt/sources.list ]; then
  rm -f "$work/etc/apt/sources.list"
  cp /etc/apt/sources.list.d/*.sources "$work/etc/apt/sources.list.d/" 2>/dev/null
  cp /etc/apt/sources.list "$work/etc/apt/sources.list" 2>/dev/null
fi
cp /etc/resolv.conf "$work/etc/resolv.conf" 2>/dev/null
git clone -q "$project" "$work/root/project" || exit 2
unshare --mount --propagation private bash "$self" --inside "$work" "$1"
