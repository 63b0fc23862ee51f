#!/usr/bin/env bash
# Runs one test in a mount namespace of its own with a private /dev/shm, where the system allows it
# (root, as in CI). JACK keeps its server registry (eight servers at most), its sockets and
# semaphores and the per-user metadata store in /dev/shm, shared by every server of the user: tests
# that run at once would otherwise collide there (a jackd that exits removes the metadata store the
# others still use), and a test server that died would keep a registry slot of the machine.
# Elsewhere the test runs as it is.
set -euo pipefail
if unshare -m --propagation private true 2>/dev/null; then
    exec unshare -m --propagation private bash -c \
        'mount -t tmpfs -o size=1g,mode=1777 tmpfs /dev/shm && exec "$@"' _ "$@"
fi
exec "$@"
