"""Helpers of the OSC whole-process tests.

A /dev/shm of the test's own:
JACK keeps a registry of servers in /dev/shm that holds eight servers for the
whole machine and reclaims an entry only for a server of the same name, so
servers with unique names that end without cleaning up (killed at the end of a
test) fill it for everyone. A tmpfs of the test's own keeps every JACK server of
the test, and whatever it leaves, private to the test.
"""

import os
import sys

_MARK = "QUORVANE_E2E_PRIVATE_SHM"


def enter_private_shm():
    """Re-executes the calling script in a mount namespace with a fresh /dev/shm (once)."""
    if os.environ.get(_MARK):
        return
    unshare = ["unshare", "-m"] if os.geteuid() == 0 else ["unshare", "-rm"]
    env = dict(os.environ, **{_MARK: "1"})
    script = 'mount -t tmpfs -o mode=1777 tmpfs /dev/shm && exec "$@"'
    os.execvpe(unshare[0], unshare + ["sh", "-c", script, "sh", sys.executable] + sys.argv, env)


def udp_port_bound(port):
    """True when some socket of this network namespace is bound to the UDP port."""
    for table in ("/proc/net/udp", "/proc/net/udp6"):
        try:
            with open(table) as f:
                for line in f.readlines()[1:]:
                    if int(line.split()[1].rsplit(":", 1)[1], 16) == port:
                        return True
        except FileNotFoundError:
            pass
    return False
