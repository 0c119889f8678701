"""A client for quillfeathers servers, in Python with the standard library only.

It follows docs/protocol.md: a UDP probe finds servers; a client holds a request
connection (requests, and reply lines in order) and a notification connection (pushed
notifications, two lines each), the second opened right after the first and starting
with the pairing line ``PAIR <local port of the request connection>\\n``.

    import quillfeathers as qf
    servers = qf.discover("127.0.0.1", 18624)          # [("127.0.0.1", 18624)]
    with qf.connect("127.0.0.1", 18642) as client:
        print(client.post("join", {"name": "alice"}))  # {'etat': 'ok', 'id': 0}
        client.post("say", {"text": "hello"})
        note = client.next_notification(timeout=2)     # Notification('POST', 'say', {...})
        print(client.get("players"))

A request and its reply go on one thread at a time, notifications may be read on
another. Texts are bytes on the wire; this module decodes them as UTF-8, keeping any
other byte as a surrogate escape, so that what comes back is exactly what was sent.
"""

import socket
import time
from typing import Any, Dict, Iterator, List, NamedTuple, Optional, Tuple

PROBE = b"looking for quillfeathers servers"
ANSWER = b"i'm a quillfeathers server"
DEFAULT_DISCOVERY_PORT = 18624
# The size a server serves unless its program raised its limit.
DEFAULT_MAX_REQUEST = 2048
# Longest line kept while waiting for its line feed.
MAX_LINE = 1 << 20

# Bytes that a string sent to a server must not hold: the protocol has no escapes, and
# the server's reader counts members by these characters before reading them.
_FORBIDDEN = set('"\n\0,{}[]')


class QuillfeathersError(Exception):
    """Base of this module's errors."""


class ErrorReply(QuillfeathersError):
    """The server answered with an error object (a string member named "statut")."""

    def __init__(self, reply: Dict[str, Any], line: bytes):
        super().__init__(f"error reply {reply.get('statut')}: {reply.get('message')}")
        self.reply = reply
        self.line = line
        self.statut = reply.get("statut")
        self.message = reply.get("message")


class ProtocolError(QuillfeathersError):
    """A line that is not what the protocol says (not an object, too long)."""


class ConnectionClosed(QuillfeathersError):
    """The server closed the connection."""


class RequestTooLong(QuillfeathersError, ValueError):
    """The request is longer than the limit; nothing was sent."""


class Notification(NamedTuple):
    method: str
    resource: str
    body: Dict[str, Any]
    line: bytes  # the two lines as received, without the last line feed


# ---- Objects in the writer's layout ----------------------------------------------------


def _text(data: bytes) -> str:
    return data.decode("utf-8", "surrogateescape")


def _bytes(text: str) -> bytes:
    return text.encode("utf-8", "surrogateescape")


def _encode_string(text: str, what: str) -> str:
    bad = _FORBIDDEN.intersection(text)
    if bad:
        raise ValueError(f"{what} {text!r} holds {''.join(sorted(bad))!r}, which the protocol cannot carry")
    return '"' + text + '"'


def _encode_value(value: Any, key: str) -> str:
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, int):
        return str(value)
    if isinstance(value, float):
        if value != value or value in (float("inf"), float("-inf")):
            raise ValueError(f"member {key!r}: {value} is not a JSON number")
        return repr(value)
    if isinstance(value, str):
        return _encode_string(value, f"member {key!r}:")
    if isinstance(value, dict):
        return encode(value)
    if isinstance(value, (list, tuple)):
        items = [_encode_value(v, key) for v in value]
        if any(isinstance(v, (dict, list, tuple)) for v in value):
            raise ValueError(f"member {key!r}: arrays do not nest")
        return "[" + ", ".join(items) + "]"
    raise ValueError(f"member {key!r}: {type(value).__name__} has no JSON form here (no null)")


def encode(obj: Dict[str, Any]) -> str:
    """The object text in the server's own layout: members joined by ", ", a blank
    after each colon. Raises ValueError for what the protocol cannot carry."""
    members = [_encode_string(k, "key") + ": " + _encode_value(v, k) for k, v in obj.items()]
    return "{" + ", ".join(members) + "}"


class _Reader:
    """Reads the object texts the server writes: no escapes (a backslash is an ordinary
    byte), strings end at the next double quote, arrays do not nest."""

    def __init__(self, text: str):
        self.text = text
        self.at = 0

    def fail(self, what: str):
        raise ProtocolError(f"{what} at offset {self.at} of {self.text!r}")

    def blanks(self):
        while self.at < len(self.text) and self.text[self.at] in " \t\r\n":
            self.at += 1

    def expect(self, c: str):
        self.blanks()
        if not self.text.startswith(c, self.at):
            self.fail(f"expected {c!r}")
        self.at += 1

    def string(self) -> str:
        self.expect('"')
        end = self.text.find('"', self.at)
        if end < 0:
            self.fail("unterminated string")
        value = self.text[self.at:end]
        self.at = end + 1
        return value

    def number(self):
        start = self.at
        while self.at < len(self.text) and self.text[self.at] not in " ,}]":
            self.at += 1
        word = self.text[start:self.at]
        try:
            return int(word)
        except ValueError:
            pass
        try:
            return float(word)  # also nan and inf, which the server may write
        except ValueError:
            self.fail(f"bad number {word!r}")

    def value(self):
        self.blanks()
        c = self.text[self.at:self.at + 1]
        if c == '"':
            return self.string()
        if c == "{":
            return self.object()
        if c == "[":
            return self.array()
        for word, result in (("true", True), ("false", False)):
            if self.text.startswith(word, self.at):
                self.at += len(word)
                return result
        if c and (c in "-0123456789" or self.text.startswith(("nan", "inf"), self.at)):
            return self.number()
        self.fail("expected a value")

    def array(self) -> list:
        self.expect("[")
        items = []
        self.blanks()
        if self.text.startswith("]", self.at):
            self.at += 1
            return items
        while True:
            items.append(self.value())
            self.blanks()
            if self.text.startswith("]", self.at):
                self.at += 1
                return items
            self.expect(",")

    def object(self) -> Dict[str, Any]:
        self.expect("{")
        obj: Dict[str, Any] = {}
        self.blanks()
        if self.text.startswith("}", self.at):
            self.at += 1
            return obj
        while True:
            key = self.string()
            self.expect(":")
            obj[key] = self.value()
            self.blanks()
            if self.text.startswith("}", self.at):
                self.at += 1
                return obj
            self.expect(",")


def decode(text: str) -> Dict[str, Any]:
    """The object of one reply line or notification body. A key written twice keeps its
    last value. Raises ProtocolError for a text that is not an object."""
    reader = _Reader(text)
    obj = reader.object()
    reader.blanks()
    if reader.at != len(text):
        reader.fail("text after the object")
    return obj


def is_error_reply(obj: Dict[str, Any]) -> bool:
    return isinstance(obj.get("statut"), str)


# ---- Discovery -----------------------------------------------------------------------


def discover(address: str = "255.255.255.255", port: int = DEFAULT_DISCOVERY_PORT,
             timeout: float = 1.0) -> List[Tuple[str, int]]:
    """Sends the probe to address:port and gives each distinct (address, port) whose
    answer is exactly the answer phrase within timeout seconds; [] when none. Use
    "127.0.0.1" for a server on this machine; a broadcast address reaches every server
    on the local network."""
    found: List[Tuple[str, int]] = []
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
        s.sendto(PROBE, (address, port))
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return found
            s.settimeout(left)
            try:
                data, sender = s.recvfrom(2048)
            except socket.timeout:
                return found
            except ConnectionRefusedError:  # an ICMP answer: nobody on that port
                continue
            if data == ANSWER and sender not in found:
                found.append(sender)


# ---- Connections ---------------------------------------------------------------------


class _Lines:
    """The lines of one connection, cut at line feeds only (a NUL byte is kept)."""

    def __init__(self, sock: socket.socket):
        self.sock = sock
        self.buffer = b""

    def read(self, count: int, timeout: Optional[float]) -> Optional[bytes]:
        """The next `count` lines joined, without the last line feed; None on timeout
        (what has come stays for the next call)."""
        deadline = None if timeout is None else time.monotonic() + timeout
        while True:
            end = -1
            for _ in range(count):
                end = self.buffer.find(b"\n", end + 1)
                if end < 0:
                    break
            if end >= 0:
                lines, self.buffer = self.buffer[:end], self.buffer[end + 1:]
                return lines
            if len(self.buffer) > MAX_LINE * count:
                raise ProtocolError("a message longer than the limit")
            if deadline is not None:
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self.sock.settimeout(left)
            else:
                self.sock.settimeout(None)
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                return None
            except ConnectionResetError as e:
                raise ConnectionClosed("connection reset by the server") from e
            if not data:
                raise ConnectionClosed("connection closed by the server")
            self.buffer += data


class Client:
    """One client of a server: its request and notification connections."""

    def __init__(self, host: str, port: int, timeout: float = 5.0,
                 max_request: int = DEFAULT_MAX_REQUEST):
        self.timeout = timeout
        self.max_request = max_request
        if host == "localhost":
            host = "127.0.0.1"
        self._request = socket.create_connection((host, port), timeout)
        try:
            self._notification = socket.create_connection((host, port + 1), timeout)
        except OSError:
            self._request.close()
            raise
        for s in (self._request, self._notification):
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        # Ties the notification connection to this request connection exactly.
        local_port = self._request.getsockname()[1]
        self._notification.sendall(b"PAIR %d\n" % local_port)
        self._replies = _Lines(self._request)
        self._notes = _Lines(self._notification)

    # -- requests --

    def request(self, method: str, resource: str, body: Optional[Dict[str, Any]] = None,
                timeout: Optional[float] = None) -> Dict[str, Any]:
        """Sends one request and gives the object of its first reply line. Raises
        ErrorReply for an error reply, RequestTooLong (nothing sent) for a request over
        max_request bytes, ConnectionClosed, ProtocolError, or TimeoutError when no
        reply comes in time (it may still come: read_reply then gives it)."""
        if method not in ("POST", "GET"):
            raise ValueError(f"method {method!r}: POST or GET")
        if not resource or "\n" in resource or "\0" in resource:
            raise ValueError(f"resource {resource!r}: one byte at least, no line feed or NUL")
        text = f"{method} {resource}\n"
        if method == "POST":
            text += encode(body if body is not None else {})
        elif body is not None:
            raise ValueError("a GET has no body")
        data = _bytes(text)
        if len(data) > self.max_request:
            raise RequestTooLong(f"request of {len(data)} bytes, over the limit of {self.max_request}")
        self._request.settimeout(self.timeout if timeout is None else timeout)
        try:
            self._request.sendall(data)
        except (BrokenPipeError, ConnectionResetError) as e:
            raise ConnectionClosed("connection closed by the server") from e
        return self.read_reply(timeout)

    def post(self, resource: str, body: Dict[str, Any], timeout: Optional[float] = None):
        return self.request("POST", resource, body, timeout)

    def get(self, resource: str, timeout: Optional[float] = None):
        return self.request("GET", resource, None, timeout)

    def read_reply(self, timeout: Optional[float] = None) -> Dict[str, Any]:
        """The next line on the request connection: a handler may send more than one,
        and an error reply follows the reply of a handler that then refused."""
        line = self._replies.read(1, self.timeout if timeout is None else timeout)
        if line is None:
            raise TimeoutError("no reply in time")
        obj = decode(_text(line))
        if is_error_reply(obj):
            raise ErrorReply(obj, line)
        return obj

    # -- notifications --

    def next_notification(self, timeout: Optional[float] = None) -> Optional[Notification]:
        """The next notification, or None when none comes within timeout seconds (None:
        wait as long as it takes). Raises ConnectionClosed when the server has closed
        the notification connection; requests may still go on."""
        both = self._notes.read(2, timeout)
        if both is None:
            return None
        head, _, body = both.partition(b"\n")
        method, _, resource = _text(head).partition(" ")
        return Notification(method, resource, decode(_text(body)), both)

    def notifications(self, timeout: Optional[float] = None) -> Iterator[Notification]:
        """Notifications as they come, until none comes within timeout seconds or the
        server closes the connection."""
        while True:
            try:
                n = self.next_notification(timeout)
            except ConnectionClosed:
                return
            if n is None:
                return
            yield n

    def close(self):
        self._notification.close()
        self._request.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def connect(host: str, port: int, timeout: float = 5.0,
            max_request: int = DEFAULT_MAX_REQUEST) -> Client:
    """A new client of the server at host, request port `port`, notifications on
    port + 1."""
    return Client(host, port, timeout, max_request)
