#!/bin/sh
# Runs a command in a scratch copy of this machine's root. Called inside a private mount
# namespace (unshare -m): mounts LOWER (usually "/") under an overlay whose changes go to
# UPPER, makes /proc, /sys and /dev visible in it and runs the command
# there through chroot. The mounts end with the namespace's last process.
# Usage: in_scratch_root.sh UPPER WORK MERGED LOWER COMMAND [ARGUMENT...]
set -e
upper=$1 work=$2 merged=$3 lower=$4
shift 4
# The namespace holds copies of other tests' mounts: let go of them, so that their unmounts
# end their file systems while this runs.
awk '{ print $5 }' /proc/self/mountinfo | grep "^${TMPDIR:-/tmp}/ha-test-" | sort -r |
  while read -r point; do umount -l "$point" 2>/dev/null || true; done
mount -t overlay overlay -o "lowerdir=$lower,upperdir=$upper,workdir=$work" "$merged"
for d in proc sys dev; do mount --rbind "/$d" "$merged/$d"; done
exec chroot "$merged" "$@"
