#!/bin/bash
# Runs a command as root inside a throw-away system view, so that programs with fixed paths
# (/tmp, /jffs, /data, /var/run, /usr/bin) can be tested without touching this machine:
#   private mount namespace; a fresh root on tmpfs holding the host's /usr, /etc and /dev;
#   fresh tmpfs on /tmp, /jffs, /data, /run (/var/run) and /root; /usr/bin behind a writable
#   overlay; the project tree bound at /.tally/src whatever its path (a checkout under /tmp
#   would otherwise sit in, or be hidden by, the fresh /tmp).
# Options: --pid   also a private PID namespace with its own /proc (killall sees only ours)
#          --net   also a private network namespace with loopback up
#          --bind DIR  bind DIR (read-write) at the same path inside; may repeat
#          --map DIR:PATH  bind DIR (read-write) at PATH inside (outside /tmp, so that it stays
#                      reachable when a test mounts over /tmp); may repeat
# Usage: sandbox.sh [--pid] [--net] [--bind DIR]... [--map DIR:PATH]... -- command [args...]
set -euo pipefail

pid=0 net=0 binds=()
while [ $# -gt 0 ]; do
  case "$1" in
    --pid) pid=1 ;;
    --net) net=1 ;;
    --bind) binds+=("$2:$2"); shift ;;
    --map) binds+=("$2"); shift ;;
    --) shift; break ;;
    *) echo "sandbox.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
[ $# -gt 0 ] || { echo "sandbox.sh: no command" >&2; exit 2; }

if [ "${SANDBOX_INSIDE:-}" != 1 ]; then
  here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
  top=$(cd "$here/.." && pwd)
  flags=(-m --propagation private)
  [ $pid = 1 ] && flags+=(-p -f --mount-proc)
  [ $net = 1 ] && flags+=(-n)
  args=(--map "$top:/.tally/src")
  for b in "${binds[@]+"${binds[@]}"}"; do args+=(--map "$b"); done
  [ $pid = 1 ] && args=(--pid "${args[@]}")
  [ $net = 1 ] && args=(--net "${args[@]}")
  SANDBOX_INSIDE=1 exec unshare "${flags[@]}" "$here/sandbox.sh" "${args[@]}" -- "$@"
fi

root=/mnt
mount -t tmpfs -o mode=755 sandbox "$root"
mkdir -p "$root"/{usr,etc,dev,proc,sys,tmp,jffs,data,run,root,var,.ovl}
chmod 1777 "$root/tmp"
for d in usr etc dev sys; do mount --rbind "/$d" "$root/$d"; done
for l in bin lib lib32 lib64 sbin; do [ -e "/$l" ] && ln -s "usr/$l" "$root/$l"; done
ln -s /run "$root/var/run"
mkdir -p "$root/var/tmp" "$root/var/log"
mkdir -p "$root/.ovl/up" "$root/.ovl/work"
mount -t overlay overlay -o "lowerdir=/usr/bin,upperdir=$root/.ovl/up,workdir=$root/.ovl/work" \
  "$root/usr/bin"
if [ $pid = 1 ]; then
  mount -t proc proc "$root/proc"
else
  mount --rbind /proc "$root/proc"
fi
for b in "${binds[@]+"${binds[@]}"}"; do
  mkdir -p "$root${b##*:}"
  mount --rbind "${b%:*}" "$root${b##*:}"
done
if [ $net = 1 ]; then
  ip link set lo up
fi
export HOME=/root TMPDIR=/tmp
unset SANDBOX_INSIDE
exec chroot "$root" /usr/bin/env -C / "$@"
