#!/bin/sh
# Runs a command in a network namespace of its own, loopback up, where the
# machine allows it (else as it is): the SDK's discovery in it then finds only
# the devices the command starts, and other tests' devices stay untouched.
if unshare --net true 2>/dev/null; then
  exec unshare --net sh -c 'ip link set lo up 2>/dev/null; exec "$@"' sh "$@"
fi
exec "$@"
