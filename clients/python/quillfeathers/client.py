"""The blocking interface: discover, connect, and a Client with its two connections."""

from __future__ import annotations

import socket
import time
from types import TracebackType
from typing import Any, Iterator, List, Optional, Tuple, Type

from ._protocol import (DEFAULT_DISCOVERY_PORT, DEFAULT_MAX_REQUEST, PROBE, ConnectError,
                        ConnectionClosed, Json, LineBuffer, Notification, Timeout,
                        check_port, check_seconds, check_size, check_str, found,
                        notification_of, reply_object, request_bytes)


def discover(address: str = "255.255.255.255", port: int = DEFAULT_DISCOVERY_PORT,
             timeout: float = 1.0) -> List[Tuple[str, int]]:
    """Sends the probe to address:port and gives each distinct (address, port) whose
    answer is exactly the answer phrase within timeout seconds; [] when none. Use
    "127.0.0.1" for a server on this machine; a broadcast address reaches every server
    on the local network."""
    check_str("address", address)
    check_port("port", port)
    wait = check_seconds("timeout", timeout, none_ok=False)
    answers: List[Tuple[str, int]] = []
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
        try:
            s.sendto(PROBE, (address, port))
        except OSError as e:
            raise ConnectError(address, port, "discovery", e.strerror or str(e), e.errno) from e
        deadline = time.monotonic() + (wait or 0.0)
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return answers
            s.settimeout(left)
            try:
                data, sender = s.recvfrom(2048)
            except socket.timeout:
                return answers
            except ConnectionRefusedError:  # an ICMP answer: nobody on that port
                continue
            found(answers, data, sender)


def _open_connection(host: str, port: int, which: str, timeout: Optional[float]) -> socket.socket:
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(timeout)
    try:
        s.connect((host, port))
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    except socket.timeout as e:
        s.close()
        raise ConnectError(host, port, which, "timed out") from e
    except OSError as e:
        s.close()
        raise ConnectError(host, port, which, e.strerror or str(e), e.errno) from e
    return s


class _Connection:
    """One connection and the lines that came on it."""

    def __init__(self, sock: socket.socket):
        self.sock = sock
        self.lines = LineBuffer()
        self.closed = False

    def send(self, data: bytes, timeout: Optional[float]) -> None:
        if self.closed:
            raise ConnectionClosed("connection closed by this client")
        self.sock.settimeout(timeout)
        try:
            self.sock.sendall(data)
        except socket.timeout as e:
            raise Timeout("the server did not take the request in time") from e
        except OSError as e:
            raise ConnectionClosed(f"connection closed: {e.strerror or e}") from e

    def read(self, count: int, timeout: Optional[float]) -> Optional[bytes]:
        """The next `count` lines joined, without the last line feed; None on time-out
        (what has come stays for the next call)."""
        deadline = None if timeout is None else time.monotonic() + timeout
        while True:
            lines = self.lines.take(count)
            if lines is not None:
                return lines
            if self.closed:
                raise ConnectionClosed("connection closed by this client")
            left = None if deadline is None else deadline - time.monotonic()
            if left is not None and left <= 0:
                return None
            self.sock.settimeout(left)
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                return None
            except OSError as e:
                raise ConnectionClosed(f"connection closed: {e.strerror or e}") from e
            if not data:
                raise ConnectionClosed("connection closed by the server")
            self.lines.feed(data)

    def close(self) -> None:
        self.closed = True
        self.sock.close()


class Client:
    """One client of a server: its request connection (requests, and reply lines in
    order) and its notification connection. A request and its reply go on one thread at
    a time; notifications may be read on another."""

    def __init__(self, host: str, port: int, timeout: float = 5.0,
                 max_request: int = DEFAULT_MAX_REQUEST):
        self.host = check_str("host", host)
        self.port = check_port("port", port, 65534)
        self.timeout = check_seconds("timeout", timeout)
        self.max_request = check_size("max_request", max_request)
        # Whole notifications read since the pair was made.
        self.notifications_received = 0
        self._request, self._notification = self._open_pair()

    def _pair_line(self, local_port: int) -> bytes:
        # Ties the notification connection to this request connection exactly.
        return b"PAIR %d\n" % local_port

    def _open_pair(self) -> Tuple[_Connection, _Connection]:
        """The request connection, then the notification connection with its pairing
        line."""
        request = _open_connection(self.host, self.port, "request", self.timeout)
        try:
            notification = _open_connection(self.host, self.port + 1, "notification", self.timeout)
        except ConnectError:
            request.close()
            raise
        try:
            notification.sendall(self._pair_line(request.getsockname()[1]))
        except OSError as e:
            request.close()
            notification.close()
            raise ConnectError(self.host, self.port + 1, "notification", e.strerror or str(e), e.errno) from e
        return _Connection(request), _Connection(notification)

    def _wait(self, timeout: Any) -> Optional[float]:
        return self.timeout if timeout is None else check_seconds("timeout", timeout)

    # -- requests --

    def request(self, method: str, resource: str, body: Optional[Json] = None,
                timeout: Optional[float] = None) -> Json:
        """Sends one request and gives the object of its first reply line. Raises
        ErrorReply for an error reply, RequestTooLong (nothing sent) for a request over
        max_request bytes, ConnectionClosed, ProtocolError, or Timeout when no reply
        comes in time (it may still come: read_reply then gives it)."""
        data = request_bytes(method, resource, body, self.max_request)
        wait = self._wait(timeout)
        self._request.send(data, wait)
        return self.read_reply(wait)

    def post(self, resource: str, body: Json, timeout: Optional[float] = None) -> Json:
        return self.request("POST", resource, body, timeout)

    def get(self, resource: str, timeout: Optional[float] = None) -> Json:
        return self.request("GET", resource, None, timeout)

    def read_reply(self, timeout: Optional[float] = None) -> Json:
        """The next line on the request connection: a handler may send more than one,
        and an error reply follows the reply of a handler that then refused."""
        line = self._request.read(1, self._wait(timeout))
        if line is None:
            raise Timeout("no reply in time")
        return reply_object(line)

    # -- notifications --

    def next_notification(self, timeout: Optional[float] = None) -> Optional[Notification]:
        """The next notification, or None when none comes within timeout seconds (None:
        wait as long as it takes). Raises ConnectionClosed when the notification
        connection has ended; requests may still go on."""
        wait = check_seconds("timeout", timeout)
        both = self._notification.read(2, wait)
        if both is None:
            return None
        self.notifications_received += 1
        return notification_of(both)

    def notifications(self, timeout: Optional[float] = None) -> Iterator[Notification]:
        """Notifications as they come. The iteration ends when none comes within timeout
        seconds (None: it waits as long as it takes), and raises ConnectionClosed when
        the server closes the notification connection or goes away."""
        check_seconds("timeout", timeout)
        while True:
            n = self.next_notification(timeout)
            if n is None:
                return
            yield n

    def close(self) -> None:
        """Closes both connections; every later call raises ConnectionClosed."""
        self._notification.close()
        self._request.close()

    def __enter__(self) -> "Client":
        return self

    def __exit__(self, kind: Optional[Type[BaseException]], value: Optional[BaseException],
                 trace: Optional[TracebackType]) -> None:
        self.close()


def connect(host: str, port: int, timeout: float = 5.0,
            max_request: int = DEFAULT_MAX_REQUEST) -> Client:
    """A new client of the server at host (a dotted IPv4 address or a name), request
    port `port`, notifications on port + 1. timeout (seconds) bounds each connection's
    opening and, unless a call gives its own, each request. Raises ConnectError."""
    return Client(host, port, timeout, max_request)
