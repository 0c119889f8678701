"""What the client's suites share: free loopback ports, the servers they run as processes
(the lobby example and qf_test_server, found through QF_LOBBY_SERVER and QF_TEST_SERVER),
a stand-in server for exact bytes, and a proxy that records every byte of a client's
two connections to a real server."""

import os
import select
import socket
import subprocess
import sys
import tempfile
import threading
import time
from typing import List, Optional

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
import quillfeathers as qf  # noqa: E402

WAIT = 10.0  # bound on everything that must happen


def program(variable: str) -> str:
    path = os.environ.get(variable, "")
    return os.path.abspath(path) if path else ""


LOBBY = program("QF_LOBBY_SERVER")
TEST_SERVER = program("QF_TEST_SERVER")


def runnable(path: str) -> bool:
    return bool(path) and os.access(path, os.X_OK)


def free_tcp_port_pair() -> int:
    """A port p with p and p + 1 both free for TCP on loopback, at the time of the call."""
    for _ in range(100):
        with socket.socket() as a:
            a.bind(("127.0.0.1", 0))
            port = a.getsockname()[1]
            if port >= 65535:
                continue
            with socket.socket() as b:
                try:
                    b.bind(("127.0.0.1", port + 1))
                except OSError:
                    continue
                return port
    raise RuntimeError("no free pair of TCP ports")


def free_udp_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def closed_tcp_port() -> int:
    """A loopback port nobody listens on, at the time of the call."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(check, what: str, limit: float = WAIT):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        value = check()
        if value:
            return value
        time.sleep(0.01)
    raise AssertionError(f"timed out waiting for {what}")


class ServerProcess:
    """A lobby_server or qf_test_server run on free loopback ports for one suite; stop()
    ends it. port is the request port, discovery_port the UDP one."""

    def __init__(self, path: str):
        self.path = path
        self.dir = tempfile.TemporaryDirectory()
        self.process: Optional[subprocess.Popen] = None
        self.port = self.discovery_port = 0

    def start(self) -> "ServerProcess":
        if os.path.basename(self.path).startswith("qf_test_server"):
            self._start_test_server()
        else:
            self._start_lobby()
        return self

    def _spawn(self, args: List[str]) -> subprocess.Popen:
        return subprocess.Popen([self.path] + args, cwd=self.dir.name, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def _start_test_server(self):
        self.process = self._spawn([])
        ready, _, _ = select.select([self.process.stdout], [], [], WAIT * 3)
        line = self.process.stdout.readline().decode() if ready else ""
        words = line.split()
        if len(words) != 3 or words[0] != "ready":
            self.stop()
            raise RuntimeError(f"qf_test_server did not start: {line!r}")
        self.port, self.discovery_port = int(words[1]), int(words[2])

    def _start_lobby(self):
        # A port found free can be taken before the lobby binds it: start again on
        # other ports, a bounded number of times.
        problems = []
        for _ in range(5):
            self.port = free_tcp_port_pair()
            self.discovery_port = free_udp_port()
            self.process = self._spawn(["--no-log", "--port", str(self.port),
                                        "--discovery-port", str(self.discovery_port)])
            deadline = time.monotonic() + WAIT * 3
            while time.monotonic() < deadline and self.process.poll() is None:
                if qf.discover("127.0.0.1", self.discovery_port, timeout=0.1):
                    return
            status = self.process.poll()
            self.stop()
            problems.append(f"exit status {status}")
        raise RuntimeError("the lobby did not start: " + "; ".join(problems))

    def stop(self):
        p = self.process
        if p is None:
            return
        if p.poll() is None:
            p.terminate()
            try:
                p.wait(WAIT)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        for stream in (p.stdout, p.stderr):
            if stream is not None:
                stream.close()
        self.process = None

    def close(self):
        self.stop()
        self.dir.cleanup()


class StandIn:
    """A listener pair on p and p + 1 that accepts one client and reads its pairing line."""

    def __init__(self):
        self.port = free_tcp_port_pair()
        self.requests = socket.create_server(("127.0.0.1", self.port))
        self.notifications = socket.create_server(("127.0.0.1", self.port + 1))
        self.request = self.notification = None
        self.pair_line = b""

    def accept(self):
        self.requests.settimeout(WAIT)
        self.notifications.settimeout(WAIT)
        self.request, _ = self.requests.accept()
        self.notification, _ = self.notifications.accept()
        self.notification.settimeout(WAIT)
        while not self.pair_line.endswith(b"\n"):
            data = self.notification.recv(100)
            if not data:
                break
            self.pair_line += data

    def received(self, count: int) -> bytes:
        """The first count bytes the client wrote on its request connection."""
        self.request.settimeout(WAIT)
        got = b""
        while len(got) < count:
            data = self.request.recv(count - len(got))
            if not data:
                break
            got += data
        return got

    def close(self):
        for s in (self.request, self.notification, self.requests, self.notifications):
            if s is not None:
                s.close()


class RecordingProxy:
    """Listens on a pair p, p + 1 and carries one client's two connections to a real
    server, keeping every byte each way. The pairing line is kept as the client wrote
    it and sent on with the port of the proxy's own request connection."""

    def __init__(self, server_port: int):
        self.server_port = server_port
        self.port = free_tcp_port_pair()
        self.listeners = [socket.create_server(("127.0.0.1", self.port)),
                          socket.create_server(("127.0.0.1", self.port + 1))]
        self.sent = bytearray()          # client -> server, request connection
        self.replies = bytearray()       # server -> client, request connection
        self.notifications = bytearray()  # server -> client, notification connection
        self.pair_line = b""
        self.client_request_port = 0
        self.sockets: List[socket.socket] = []
        self.threads: List[threading.Thread] = []
        self._start(self._run)

    def _start(self, target, *args):
        t = threading.Thread(target=target, args=args, daemon=True)
        t.start()
        self.threads.append(t)

    def _keep(self, s: socket.socket) -> socket.socket:
        self.sockets.append(s)
        return s

    def _run(self):
        try:
            self._carry()
        except OSError:
            pass  # closed before the client came, or the server went: nothing to carry

    def _carry(self):
        for listener in self.listeners:
            listener.settimeout(WAIT)
        client_request, peer = self.listeners[0].accept()
        self._keep(client_request)
        self.client_request_port = peer[1]
        upstream_request = self._keep(socket.create_connection(("127.0.0.1", self.server_port), WAIT))
        client_note, _ = self.listeners[1].accept()
        self._keep(client_note).settimeout(WAIT)
        line = b""
        while not line.endswith(b"\n") and len(line) < 64:
            data = client_note.recv(1)
            if not data:
                break
            line += data
        self.pair_line = line
        upstream_note = self._keep(socket.create_connection(("127.0.0.1", self.server_port + 1), WAIT))
        upstream_note.sendall(b"PAIR %d\n" % upstream_request.getsockname()[1])
        for s in self.sockets:
            s.settimeout(None)
        self._start(self._pump, client_request, upstream_request, self.sent)
        self._start(self._pump, upstream_request, client_request, self.replies)
        self._start(self._pump, upstream_note, client_note, self.notifications)

    @staticmethod
    def _pump(source: socket.socket, sink: socket.socket, record: bytearray):
        try:
            while True:
                data = source.recv(65536)
                if not data:
                    break
                record += data
                sink.sendall(data)
        except OSError:
            pass
        try:
            sink.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    def wait_for(self, record: bytearray, count: int) -> bytes:
        wait_until(lambda: len(record) >= count, f"{count} bytes through the proxy")
        return bytes(record)

    def close(self):
        for s in self.sockets + self.listeners:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()
        for t in self.threads:
            t.join(WAIT)


# The worked exchanges of docs/protocol.md, byte for byte.
JOIN = b'POST join\n{"name": "alice"}'
JOINED = b'{"etat": "ok", "id": 0}\n'
SAY = b'POST say\n{"text": "hello"}'
SAID = b'POST say\n{"from": "alice", "text": "hello"}\n'
OK = b'{"etat": "ok"}\n'
PLAYERS = b"GET players\n"
ONE_PLAYER = b'{"count": 1, "players": "alice"}\n'
LOWER_CASE = b'post say\n{"text": "hi"}'
BAD_REQUEST = b'{"statut": "400", "message": "Bad Request"}\n'
PIPELINED = b'POST say\n{"text": "one"}GET players\nPOST say\n{"text": "two"}'
PIPELINED_NOTES = (b'POST say\n{"from": "alice", "text": "one"}\n'
                   b'POST say\n{"from": "alice", "text": "two"}\n')
