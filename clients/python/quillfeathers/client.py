"""The blocking interface: discover, connect, and a Client with its two connections."""

from __future__ import annotations

import collections
import contextlib
import socket
import threading
import time
from types import TracebackType
from typing import Any, Callable, Deque, Iterator, List, Optional, Tuple, Type

from ._protocol import (DEFAULT_DISCOVERY_PORT, DEFAULT_MAX_REQUEST, GONE, PROBE,
                        ConnectError, ConnectionClosed, Json, LineBuffer, Notification,
                        ProtocolError, QuillfeathersError, SessionGone, Timeout, check_bool,
                        check_resume_answer,
                        check_port, check_seconds, check_size, check_str, found,
                        notification_of, pair_line, reply_object, request_bytes,
                        resume_line, session_of)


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


def _closed(message: str, unsent: bool = False) -> ConnectionClosed:
    error = ConnectionClosed(message)
    error.unsent = unsent  # type: ignore[attr-defined]
    return error


class _Connection:
    """One connection and the lines that came on it. end() may come from another thread
    than the one reading: it wakes that reader, and the descriptor is closed once no call
    uses it any more, so that its number is never reused under a call still on it."""

    def __init__(self, sock: socket.socket):
        self.sock = sock
        self.lines = LineBuffer()
        self.closed = False
        self._users = 0
        self._guard = threading.Lock()

    @contextlib.contextmanager
    def _use(self, unsent: bool = False) -> Iterator[socket.socket]:
        with self._guard:
            if self.closed:
                raise _closed("connection closed by this client", unsent)
            self._users += 1
        try:
            yield self.sock
        finally:
            with self._guard:
                self._users -= 1
                last = self._users == 0 and self.closed
            if last:
                self.sock.close()

    def send(self, data: bytes, timeout: Optional[float]) -> None:
        """Raises ConnectionClosed with unsent True when not one byte went out."""
        with self._use(unsent=True) as sock:
            sock.settimeout(timeout)
            view, sent = memoryview(data), 0
            try:
                while sent < len(data):
                    sent += sock.send(view[sent:])
            except socket.timeout as e:
                raise Timeout("the server did not take the request in time") from e
            except OSError as e:
                raise _closed(f"connection closed: {e.strerror or e}", sent == 0) from e

    def read(self, count: int, timeout: Optional[float]) -> Optional[bytes]:
        """The next `count` lines joined, without the last line feed; None on time-out
        (what has come stays for the next call)."""
        deadline = None if timeout is None else time.monotonic() + timeout
        with self._use() as sock:
            while True:
                lines = self.lines.take(count)
                if lines is not None:
                    return lines
                left = None if deadline is None else deadline - time.monotonic()
                if left is not None and left <= 0:
                    return None
                sock.settimeout(left)
                try:
                    data = sock.recv(65536)
                except socket.timeout:
                    return None
                except OSError as e:
                    raise ConnectionClosed(f"connection closed: {e.strerror or e}") from e
                if not data:
                    raise ConnectionClosed("connection closed by this client" if self.closed
                                           else "connection closed by the server")
                self.lines.feed(data)

    def drain(self, timeout: float) -> None:
        """Reads and drops what comes until the server closes, or for timeout seconds."""
        deadline = time.monotonic() + timeout
        try:
            while self.read(1, max(0.0, deadline - time.monotonic())) is not None:
                pass
        except QuillfeathersError:
            pass

    def end(self) -> None:
        with self._guard:
            if self.closed:
                return
            self.closed = True
            idle = self._users == 0
        try:
            self.sock.shutdown(socket.SHUT_RDWR)  # wakes a reader on another thread
        except OSError:
            pass  # never connected, or already reset
        if idle:
            self.sock.close()


# How long auto_resume waits between two attempts, at first and at most.
_RETRY_FIRST = 0.05
_RETRY_MOST = 1.0


class Client:
    """One client of a server: its request connection (requests, and reply lines in
    order) and its notification connection. A request and its reply go on one thread at
    a time; notifications may be read on another.

    With session=True it asks the server for a session: id is then its identifier, and
    resume() brings it back as the same client, with the notifications it missed, after
    its connections were lost. auto_resume=True does that by itself (and asks for the
    session)."""

    def __init__(self, host: str, port: int, timeout: Optional[float] = 5.0,
                 max_request: int = DEFAULT_MAX_REQUEST, session: bool = False,
                 auto_resume: bool = False, grace: float = 30.0):
        self.host = check_str("host", host)
        self.port = check_port("port", port, 65534)
        self.timeout = check_seconds("timeout", timeout)
        self.max_request = check_size("max_request", max_request)
        self.auto_resume = check_bool("auto_resume", auto_resume)
        wants_session = check_bool("session", session) or self.auto_resume
        self.grace = check_seconds("grace", grace, none_ok=False) or 0.0
        # Whole notifications handed out; in a session, counted from its first SESSION line.
        self.notifications_received = 0
        # The identifier the server gave in its SESSION line; None without a session.
        self.id: Optional[int] = None
        # Resumes that succeeded, by resume() or by auto_resume.
        self.resumes = 0
        self._token: Optional[str] = None
        self._gone = ""  # why the session can no longer be resumed
        # Whole notifications read from a connection given up by a resume, not yet handed out.
        self._saved: Deque[bytes] = collections.deque()
        # Guards the two connections, their generation, _closing and _lost.
        self._state = threading.Lock()
        self._generation = 0
        self._closing = False
        self._lost: Optional[QuillfeathersError] = None
        # One resume at a time; taken before _notes, never while holding it.
        self._resuming = threading.Lock()
        # One reader of the notification connection at a time, and the resume that takes
        # what the reader left.
        self._notes = threading.Lock()
        self._request, self._notification = self._connect(wants_session)

    @property
    def session(self) -> bool:
        """True while the client holds a session it can resume."""
        return self._token is not None

    # -- connecting --

    def _open_pair(self, line_for: Callable[[int], bytes]) -> Tuple[_Connection, _Connection]:
        """The request connection, then the notification connection with the pairing
        line that line_for makes from the request connection's local port."""
        request = _open_connection(self.host, self.port, "request", self.timeout)
        try:
            notification = _open_connection(self.host, self.port + 1, "notification", self.timeout)
        except ConnectError:
            request.close()
            raise
        try:
            notification.sendall(line_for(request.getsockname()[1]))
        except OSError as e:
            request.close()
            notification.close()
            raise ConnectError(self.host, self.port + 1, "notification", e.strerror or str(e), e.errno) from e
        return _Connection(request), _Connection(notification)

    def _connect(self, wants_session: bool) -> Tuple[_Connection, _Connection]:
        plain = pair_line
        if not wants_session:
            return self._open_pair(plain)
        request, notification = self._open_pair(lambda port: pair_line(port, session=True))
        try:
            line = notification.read(1, self.timeout)
        except ConnectionClosed:
            line = None  # a server without sessions closes a line it does not know
        except ProtocolError:
            request.end()
            notification.end()
            raise
        if line is None:
            request.end()
            notification.end()
            return self._open_pair(plain)
        if line == GONE:
            local_port = request.sock.getsockname()[1]
            request.end()
            notification.end()
            raise ConnectError(self.host, self.port + 1, "notification",
                               f"the server refused the session: it saw no request connection "
                               f"from port {local_port} (something on the way rewrites ports)")
        parsed = session_of(line)
        if parsed is None:
            request.end()
            notification.end()
            raise ProtocolError(f"expected a SESSION line, not {line!r}")
        self.id, self._token = parsed
        if self._token is None:
            self._gone = "the server has sessions turned off"
        return request, notification

    # -- resuming --

    def resume(self) -> None:
        """Opens new connections and resumes this client's session on them, whether the
        old ones were lost or are still open: the server then sends every notification
        this client has not received, before the new ones. Raises SessionGone when the
        server refuses (the client is gone), or ConnectError, Timeout or ConnectionClosed
        when this attempt did not get through (another may)."""
        with self._resuming:
            self._resume_once()

    def _resume_once(self) -> None:
        with self._state:
            if self._closing:
                raise ConnectionClosed("connection closed by this client")
            if self._token is None:
                raise SessionGone(f"no session to resume: {self._gone or 'none was asked for'}")
            old = (self._request, self._notification)
        for c in old:
            c.end()
        with self._notes:
            # What came whole is received, and stays to be handed out; a piece of a
            # notification is sent again by the server.
            try:
                while True:
                    both = old[1].lines.take(2)
                    if both is None:
                        break
                    self._saved.append(both)
            except ProtocolError:
                pass
            old[1].lines = LineBuffer()
            received = self.notifications_received + len(self._saved)
        client_id, token = self.id, self._token
        assert client_id is not None
        request, notification = self._open_pair(
            lambda port: resume_line(port, client_id, token, received))
        try:
            line = notification.read(1, self.timeout)
            if line == GONE:
                self._token = None
                self._gone = "the server has forgotten this client"
            check_resume_answer(line, client_id, token)
        except BaseException:
            request.end()
            notification.end()
            raise
        with self._state:
            closing = self._closing
            if not closing:
                self._request, self._notification = request, notification
                self._generation += 1
                self._lost = None
                self.resumes += 1
        if closing:
            self._leave(request, notification)
            raise ConnectionClosed("connection closed by this client")

    def _recover(self, generation: int, error: ConnectionClosed) -> None:
        """After the connections of `generation` failed with error: with auto_resume,
        resumes (unless another thread already did) or raises why it could not; without,
        raises error."""
        if not self.auto_resume or self._token is None and self._lost is None:
            raise error
        with self._resuming:
            with self._state:
                if self._generation != generation:
                    return
                if self._closing:
                    raise error
                if self._lost is not None:
                    raise self._lost_error()
            deadline = time.monotonic() + self.grace
            delay = _RETRY_FIRST
            while True:
                try:
                    self._resume_once()
                    return
                except (ConnectError, Timeout, ConnectionClosed) as e:
                    if isinstance(e, SessionGone) or self._closing:
                        if isinstance(e, SessionGone):
                            self._lost = e
                        raise
                    left = deadline - time.monotonic()
                    if left <= 0:
                        self._lost = ConnectionClosed(
                            f"connection lost, and not resumed within {self.grace:g} s: {e}")
                        raise self._lost_error() from e
                    time.sleep(min(delay, left))
                    delay = min(delay * 2, _RETRY_MOST)
                except ProtocolError as e:
                    self._lost = e
                    raise

    def _lost_error(self) -> QuillfeathersError:
        lost = self._lost
        assert lost is not None
        return type(lost)(str(lost))

    def _current(self) -> Tuple[int, _Connection, _Connection]:
        with self._state:
            if self._lost is not None:
                raise self._lost_error()
            return self._generation, self._request, self._notification

    def _wait(self, timeout: Any) -> Optional[float]:
        return self.timeout if timeout is None else check_seconds("timeout", timeout)

    # -- requests --

    def request(self, method: str, resource: str, body: Optional[Json] = None,
                timeout: Optional[float] = None) -> Json:
        """Sends one request and gives the object of its first reply line. Raises
        ErrorReply for an error reply, RequestTooLong (nothing sent) for a request over
        max_request bytes, ConnectionClosed, ProtocolError, or Timeout when no reply
        comes in time (it may still come: read_reply then gives it). With auto_resume, a
        request that found its connection already lost goes out once the client has
        resumed; one lost on its way is not sent again, and raises ConnectionClosed
        after the resume."""
        data = request_bytes(method, resource, body, self.max_request)
        wait = self._wait(timeout)
        generation, connection, _ = self._current()
        try:
            connection.send(data, wait)
        except ConnectionClosed as e:
            self._recover(generation, e)
            if not getattr(e, "unsent", False):
                raise ConnectionClosed("connection lost while sending the request; the client "
                                       "has resumed, and the request may or may not have been served") from e
            generation, connection, _ = self._current()
            connection.send(data, wait)
        return self._reply(generation, connection, wait)

    def post(self, resource: str, body: Json, timeout: Optional[float] = None) -> Json:
        return self.request("POST", resource, body, timeout)

    def get(self, resource: str, timeout: Optional[float] = None) -> Json:
        return self.request("GET", resource, None, timeout)

    def read_reply(self, timeout: Optional[float] = None) -> Json:
        """The next line on the request connection: a handler may send more than one,
        and an error reply follows the reply of a handler that then refused."""
        wait = self._wait(timeout)
        generation, connection, _ = self._current()
        return self._reply(generation, connection, wait)

    def _reply(self, generation: int, connection: _Connection, wait: Optional[float]) -> Json:
        try:
            line = connection.read(1, wait)
        except ConnectionClosed as e:
            self._recover(generation, e)
            raise ConnectionClosed("connection lost before the reply came; the client has "
                                   "resumed, and the reply is lost") from e
        if line is None:
            raise Timeout("no reply in time")
        return reply_object(line)

    # -- notifications --

    def next_notification(self, timeout: Optional[float] = None) -> Optional[Notification]:
        """The next notification, or None when none comes within timeout seconds (None:
        wait as long as it takes). Raises ConnectionClosed when the notification
        connection has ended (requests may still go on), unless auto_resume resumes the
        client: the notifications then go on, none lost and none twice."""
        wait = check_seconds("timeout", timeout)
        deadline = None if wait is None else time.monotonic() + wait
        while True:
            generation, _, connection = self._current()
            with self._notes:
                try:
                    if self._saved:
                        both: Optional[bytes] = self._saved.popleft()
                    else:
                        left = None if deadline is None else max(0.0, deadline - time.monotonic())
                        both = connection.read(2, left)
                    if both is None:
                        return None
                    self.notifications_received += 1
                    return notification_of(both)
                except ConnectionClosed as e:
                    error = e
            self._recover(generation, error)

    def notifications(self, timeout: Optional[float] = None) -> Iterator[Notification]:
        """Notifications as they come. The iteration ends when none comes within timeout
        seconds (None: it waits as long as it takes), and raises ConnectionClosed when
        the server closes the notification connection or goes away (with auto_resume:
        when it cannot resume, SessionGone if the server refused)."""
        check_seconds("timeout", timeout)
        while True:
            n = self.next_notification(timeout)
            if n is None:
                return
            yield n

    def _leave(self, request: _Connection, notification: _Connection) -> None:
        """BYE on the notification connection, so that the server removes this client at
        once rather than keep it for a resume; then the end of both, once the server has
        ended the client (or after the time-out)."""
        try:
            notification.send(b"BYE\n", self.timeout)
            request.drain(self.timeout if self.timeout is not None else 5.0)
        except QuillfeathersError:
            pass  # already lost: the server ends the client when its grace passes
        notification.end()
        request.end()

    def close(self) -> None:
        """Closes both connections; every later call raises ConnectionClosed. A client
        with a session first says BYE, and waits (within its time-out) for the server to
        end it."""
        with self._state:
            self._closing = True
            request, notification = self._request, self._notification
            leave = self._token is not None and self._lost is None and not notification.closed
            self._token = None
            self._gone = "the client was closed"
        if leave:
            self._leave(request, notification)
        else:
            notification.end()
            request.end()

    def __enter__(self) -> "Client":
        return self

    def __exit__(self, kind: Optional[Type[BaseException]], value: Optional[BaseException],
                 trace: Optional[TracebackType]) -> None:
        self.close()


def connect(host: str, port: int, timeout: Optional[float] = 5.0,
            max_request: int = DEFAULT_MAX_REQUEST, session: bool = False,
            auto_resume: bool = False, grace: float = 30.0) -> Client:
    """A new client of the server at host (a dotted IPv4 address or a name), request
    port `port`, notifications on port + 1. timeout (seconds) bounds each connection's
    opening and, unless a call gives its own, each request. Raises ConnectError.

    session=True asks for a session (the server then gives the client's id, and a
    token that resume() uses); a server without sessions is connected to as before, and
    the client then has none. auto_resume=True asks for a session and resumes by itself
    when the connections are lost, trying for grace seconds (the server's grace,
    30 s unless its program changed it)."""
    return Client(host, port, timeout, max_request, session, auto_resume, grace)
