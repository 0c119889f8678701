"""What the client's suites share: free loopback ports, the servers they run as processes
(the lobby example and qf_test_server, found through QF_LOBBY_SERVER and QF_TEST_SERVER),
a stand-in server for exact bytes, a server without sessions, a proxy that records every
byte of a client's two connections to a real server, and one that resets them."""

import collections
import os
import re
import select
import selectors
import socket
import struct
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

    def __init__(self, path: str, args: Optional[List[str]] = None):
        self.path = path
        self.args = args or []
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
        self.process = self._spawn(self.args)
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


class Pairs:
    """A listener pair on p and p + 1 whose test takes each client's two connections in
    turn, with the first line the client wrote on its notification connection."""

    def __init__(self):
        self.port = free_tcp_port_pair()
        self.listeners = [socket.create_server(("127.0.0.1", self.port)),
                          socket.create_server(("127.0.0.1", self.port + 1))]
        self.sockets: List[socket.socket] = []

    def next(self):
        """(request, notification, line) of the next client to connect."""
        for listener in self.listeners:
            listener.settimeout(WAIT)
        request, _ = self.listeners[0].accept()
        notification, _ = self.listeners[1].accept()
        self.sockets += [request, notification]
        for s in (request, notification):
            s.settimeout(WAIT)
        return request, notification, read_line(notification)

    def close(self):
        for s in self.listeners:
            try:
                s.shutdown(socket.SHUT_RDWR)  # wakes an accept() on another thread
            except OSError:
                pass
        for s in self.sockets + self.listeners:
            s.close()


def read_line(s: socket.socket, limit: int = 200) -> bytes:
    """Bytes up to and with the first line feed, one at a time so that nothing after it
    is taken; what came when the peer closed or the limit was reached otherwise."""
    line = b""
    while not line.endswith(b"\n") and len(line) < limit:
        data = s.recv(1)
        if not data:
            break
        line += data
    return line


def read_all(s: socket.socket) -> bytes:
    """Everything until the peer closes."""
    got = b""
    while True:
        data = s.recv(65536)
        if not data:
            return got
        got += data


class ServerWithoutSessions:
    """A listener pair that behaves as a server from before sessions: it closes a
    notification connection whose line is not PAIR <port>, and answers each request of a
    client it pairs with {"etat": "ok"}. lines holds every line it was sent."""

    PLAIN = re.compile(rb"PAIR [1-9][0-9]{0,4}\n")

    def __init__(self):
        self.pairs = Pairs()
        self.port = self.pairs.port
        self.lines: List[bytes] = []
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        try:
            while True:
                request, notification, line = self.pairs.next()
                self.lines.append(line)
                if self.PLAIN.fullmatch(line):
                    threading.Thread(target=self._answer, args=(request,), daemon=True).start()
                else:
                    notification.close()
        except OSError:
            pass  # closed by the test

    @staticmethod
    def _answer(request: socket.socket):
        try:
            while request.recv(65536):
                request.sendall(b'{"etat": "ok"}\n')
        except OSError:
            pass

    def close(self):
        self.pairs.close()
        self.thread.join(WAIT)


def raw_resume(port: int, client_id: int, token: str, received: int) -> bytes:
    """Tries a resume by hand on the server at port, and gives the first line it answers
    (b"" when it closes without one)."""
    with socket.create_connection(("127.0.0.1", port), WAIT) as request, \
            socket.create_connection(("127.0.0.1", port + 1), WAIT) as notification:
        notification.sendall(b"PAIR %d RESUME %d %s %d\n" % (request.getsockname()[1], client_id,
                                                              token.encode(), received))
        notification.settimeout(WAIT)
        return read_line(notification)


def _reset(s: socket.socket):
    """Closes s with a reset rather than the orderly end."""
    try:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    except OSError:
        pass
    s.close()


class CuttingProxy:
    """Listens on a pair p, p + 1 and carries every client's connections to a real
    server, as a router between them would; cut() resets every connection it carries,
    on both sides, as a network blip does. Each notification connection's line is sent on
    with the port of the proxy's own request connection in place of the client's, the
    rest as the client wrote it. lines holds those lines as the clients wrote them;
    upstream what the clients wrote after them (BYE); notifications what the server
    wrote on them. One thread does it all, so that no socket is reset under a call still
    reading it."""

    def __init__(self, server_port: int):
        self.server_port = server_port
        self.port = free_tcp_port_pair()
        self.lines: List[bytes] = []
        self.upstream = bytearray()
        self.notifications = bytearray()
        self._selector = selectors.DefaultSelector()
        self._listeners = [socket.create_server(("127.0.0.1", self.port)),
                           socket.create_server(("127.0.0.1", self.port + 1))]
        for which, listener in enumerate(self._listeners):
            self._selector.register(listener, selectors.EVENT_READ, ("accept", which))
        self._upstream_of_port = {}   # client's request port -> the proxy's request connection
        self._lines_waiting = []      # [client notification connection, bytes so far]
        self._partner = {}            # each carried socket -> the one it is carried to
        self._ended = set()           # carried sockets whose peer has ended its side
        self._cuts = collections.deque()
        self._wake, self._waker = socket.socketpair()
        self._selector.register(self._wake, selectors.EVENT_READ, ("wake", None))
        self._running = True
        self._thread = threading.Thread(target=self._loop, daemon=True)
        self._thread.start()

    def cut(self):
        """Resets every connection carried so far, both sides; returns once done."""
        done = threading.Event()
        self._cuts.append(done)
        self._waker.send(b"x")
        if not done.wait(WAIT):
            raise AssertionError("the proxy did not cut in time")

    def close(self):
        if not self._running:
            return
        self._running = False
        self._waker.send(b"x")
        self._thread.join(WAIT)
        for s in list(self._partner) + [w[0] for w in self._lines_waiting] + self._listeners:
            s.close()
        self._wake.close()
        self._waker.close()
        self._selector.close()

    def _loop(self):
        while self._running:
            for key, _ in self._selector.select(0.1):
                kind, data = key.data
                try:
                    getattr(self, "_on_" + kind)(key.fileobj, data)
                except OSError:
                    self._end(key.fileobj, reset=True)
            self._pair_lines()
            while self._cuts:
                for s in list(self._partner):
                    self._end(s, reset=True)
                self._cuts.popleft().set()

    def _on_wake(self, s, _):
        s.recv(100)

    def _on_accept(self, listener, which):
        client, peer = listener.accept()
        if which == 0:
            upstream = socket.create_connection(("127.0.0.1", self.server_port), WAIT)
            self._upstream_of_port[peer[1]] = upstream
            self._carry(client, upstream, None, None)
        else:
            waiting = [client, b""]
            self._lines_waiting.append(waiting)
            self._selector.register(client, selectors.EVENT_READ, ("line", waiting))

    def _on_line(self, client, waiting):
        got = client.recv(200)
        waiting[1] += got
        if not got or b"\n" in waiting[1]:
            self._selector.unregister(client)
            if not got:
                self._lines_waiting.remove(waiting)
                client.close()

    def _pair_lines(self):
        for waiting in list(self._lines_waiting):
            client, data = waiting
            if b"\n" not in data:
                continue
            line, _, rest = data.partition(b"\n")
            words = line.split(b" ")
            port = int(words[1]) if len(words) > 1 and words[1].isdigit() else 0
            upstream_request = self._upstream_of_port.get(port)
            if upstream_request is None:
                continue  # its request connection is not carried yet
            self._lines_waiting.remove(waiting)
            self.lines.append(line + b"\n")
            upstream = socket.create_connection(("127.0.0.1", self.server_port + 1), WAIT)
            words[1] = b"%d" % upstream_request.getsockname()[1]
            upstream.sendall(b" ".join(words) + b"\n" + rest)
            self.upstream += rest
            self._carry(client, upstream, self.upstream, self.notifications)

    def _carry(self, client, upstream, client_record, server_record):
        self._partner[client], self._partner[upstream] = upstream, client
        self._selector.register(client, selectors.EVENT_READ, ("bytes", client_record))
        self._selector.register(upstream, selectors.EVENT_READ, ("bytes", server_record))

    def _on_bytes(self, source, record):
        got = source.recv(65536)
        sink = self._partner[source]
        if not got:  # an orderly end of one side is carried as such
            self._selector.unregister(source)
            self._ended.add(source)
            try:
                sink.shutdown(socket.SHUT_WR)
            except OSError:
                pass
            if sink in self._ended:
                self._end(source)
            return
        if record is not None:
            record += got
        sink.sendall(got)

    def _end(self, s, reset=False):
        """Ends s and its partner, with a reset or the orderly end."""
        for one in (s, self._partner.get(s)):
            if one is None or one not in self._partner:
                continue
            del self._partner[one]
            self._ended.discard(one)
            try:
                self._selector.unregister(one)
            except (KeyError, ValueError):
                pass
            if reset:
                _reset(one)
            else:
                one.close()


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
