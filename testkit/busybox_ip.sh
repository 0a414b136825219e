#!/bin/sh
# Stand-in for a router's busybox ip (1.35), as far as listing routes goes: `ip route list`
# and `ip route show` print the lines of /tmp/ip_routes (nothing when it is absent) and exit
# 0; any other route command, `ls` included, is refused the way busybox refuses it, on
# standard error with status 1. Every call leaves a line in /tmp/ip_log, so a test can tell a
# count that came from an answer from one that came from a refusal.
if [ "$1" = route ] && { [ "$2" = list ] || [ "$2" = show ]; }; then
  echo "answered: $*" >> /tmp/ip_log
  [ -e /tmp/ip_routes ] && cat /tmp/ip_routes
  exit 0
fi
echo "refused: $*" >> /tmp/ip_log
echo "ip: invalid argument '$2' to 'ip'" >&2
exit 1
