"""The Linux side of the bmidilib2.dll stand-in: the virtual MIDI bus of a test.

The DLL reaches it over TCP at `address` (give it to the bridge as
QUORVANE_BMIDI_PROBE). Each control call of the DLL is one request line and
one reply line, fields separated by tabs:
  installed                      -> 1 or 0
  version                        -> a number
  index  <id> <name>             -> the port's index, -1 when it is not on the bus
  add    <id> <name> <desc>      -> 0 <index>, or 5 when the port is there already
  remove <id> <index>            -> 0, or 5 when the port is not there
  connect <id> <index> <mode>    -> 0, 3, 9 or 5; after 0 the connection carries
                                    frames both ways (4-byte little-endian length, bytes)
The probe keeps the registry of ports, so a port outlives the process that
added it, and lets a test play into the port and read what the bridge wrote.
"""

import socket
import struct
import threading
import time

FRAME_LENGTH = struct.Struct("<I")
OK, BUSY, NO_SERVER, FAILED = 0, 3, 9, 5


def _wait(condition, predicate, timeout):
    deadline = time.monotonic() + timeout
    with condition:
        while not predicate():
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            condition.wait(left)
        return True


class BmidiProbe:
    def __init__(self, installed=True, connect_results=(), ports=()):
        """`connect_results` are answered to the first connects, in order; 0 after them."""
        self.installed = installed
        self.connect_results = list(connect_results)
        self.ports = [tuple(port) for port in ports]  # (id, display name) by index
        self.requests = []  # every control request, as a tuple of its fields
        self.changed = threading.Condition()
        self._written = []  # frames the bridge wrote into the port
        self._connections = []
        self._listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._listener.bind(("127.0.0.1", 0))
        self._listener.listen(16)
        self.port = self._listener.getsockname()[1]
        threading.Thread(target=self._accept_loop, daemon=True).start()

    @property
    def address(self):
        return "127.0.0.1:%d" % self.port

    # -- for the test
    def connected(self):
        with self.changed:
            return len(self._connections)

    def wait_connected(self, timeout=20.0):
        if not _wait(self.changed, lambda: self._connections, timeout):
            raise AssertionError("the bridge did not connect to the port; requests: %r" % (self.requests,))

    def play(self, data):
        """Writes bytes into the port, as music software would: they reach the bridge."""
        with self.changed:
            connection = self._connections[-1]
        connection.sendall(FRAME_LENGTH.pack(len(data)) + bytes(data))

    def written(self):
        with self.changed:
            return list(self._written)

    def wait_written(self, predicate, timeout=20.0, what="frames from the bridge"):
        if not _wait(self.changed, lambda: predicate(self._written), timeout):
            raise AssertionError("timed out waiting for %s; have %r" % (what, self._written))
        return self.written()

    def stop(self):
        try:
            self._listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self._listener.close()
        with self.changed:
            connections = list(self._connections)
        for connection in connections:
            connection.close()

    # -- the bus
    def _accept_loop(self):
        while True:
            try:
                client, _ = self._listener.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(client,), daemon=True).start()

    def _answer(self, fields):
        kind = fields[0]
        if kind == "installed":
            return [1 if self.installed else 0]
        if kind == "version":
            return [2]
        ids = [port_id for port_id, _ in self.ports]
        if kind == "index" and len(fields) == 3:
            return [ids.index(fields[1]) if fields[1] in ids else -1]
        if kind == "add" and len(fields) == 4:
            if fields[1] in ids:
                return [FAILED]
            self.ports.append((fields[1], fields[2]))
            return [OK, len(self.ports) - 1]
        if kind == "remove" and len(fields) == 3:
            if fields[1] not in ids:
                return [FAILED]
            del self.ports[ids.index(fields[1])]
            return [OK]
        if kind == "connect" and len(fields) == 4:
            index = int(fields[2])
            if not 0 <= index < len(self.ports) or self.ports[index][0] != fields[1]:
                return [FAILED]
            return [self.connect_results.pop(0) if self.connect_results else OK]
        return [FAILED]

    def _serve(self, client):
        reader = client.makefile("rb")
        line = reader.readline()
        if not line.endswith(b"\n"):
            client.close()
            return
        fields = tuple(line[:-1].decode().split("\t"))
        with self.changed:
            self.requests.append(fields)
            reply = self._answer(fields)
            self.changed.notify_all()
        client.sendall(("\t".join(str(value) for value in reply) + "\n").encode())
        if fields[0] != "connect" or reply[0] != OK:
            client.close()
            return
        with self.changed:
            self._connections.append(client)
            self.changed.notify_all()
        try:
            while True:
                header = reader.read(FRAME_LENGTH.size)
                if len(header) < FRAME_LENGTH.size:
                    return
                (length,) = FRAME_LENGTH.unpack(header)
                data = reader.read(length)
                if len(data) < length:
                    return
                with self.changed:
                    self._written.append(data)
                    self.changed.notify_all()
        except (OSError, ValueError):
            return
        finally:
            # The process that held the connection has ended.
            with self.changed:
                if client in self._connections:
                    self._connections.remove(client)
                self.changed.notify_all()
