"""What both interfaces share: the protocol's constants, the errors, the object texts
in the server's layout, the checks of the callers' arguments, and the cutting of a
connection's bytes into lines. Nothing here touches a socket."""

from __future__ import annotations

import re
from typing import Any, Dict, List, NamedTuple, Optional, Tuple, Union

PROBE = b"looking for quillfeathers servers"
ANSWER = b"i'm a quillfeathers server"
DEFAULT_DISCOVERY_PORT = 18624
DEFAULT_PORT = 18642
# The size a server serves unless its program raised its limit.
DEFAULT_MAX_REQUEST = 2048
# Longest message kept while waiting for its line feed.
MAX_LINE = 1 << 22
# Objects and arrays nested deeper than this in a reply or notification are refused
# with ProtocolError: Python's own comparisons and printing of such a value would
# overflow the interpreter's stack.
MAX_DEPTH = 1000

# Bytes that a string sent to a server must not hold: the protocol has no escapes, and
# the server's reader counts members by these characters before reading them.
_FORBIDDEN = frozenset('"\n\0,{}[]')

Json = Dict[str, Any]
Number = Union[int, float]


# ---- Errors ----------------------------------------------------------------------------


class QuillfeathersError(Exception):
    """Base of every error this package raises on a connection or a reply; catch it to
    catch them all. (Wrong argument types are TypeError, bad values ValueError.)"""


class ConnectError(QuillfeathersError, ConnectionError):
    """A connection could not be opened: refused, unreachable, unknown host, time-out.
    host, port and connection ("request" or "notification") say which."""

    def __init__(self, host: str, port: int, connection: str, reason: str,
                 errno: Optional[int] = None):
        super().__init__(f"cannot open the {connection} connection to {host}:{port}: {reason}")
        self.host = host
        self.port = port
        self.connection = connection
        self.reason = reason
        self.errno = errno


class Timeout(QuillfeathersError, TimeoutError):
    """What was waited for did not come in time."""


class ConnectionClosed(QuillfeathersError, ConnectionError):
    """The connection is closed: by the server, by a reset, or by this client."""


class SessionGone(ConnectionClosed):
    """The server refused to resume this client's session (it answered GONE): the grace
    has passed, the client was removed or left, or the token was wrong. The client is
    gone for good; a new connect() makes a new client."""


class ProtocolError(QuillfeathersError):
    """A message that is not what the protocol says (not an object, too long, too deep)."""


class ErrorReply(QuillfeathersError):
    """The server answered with an error object (a string member named "statut")."""

    def __init__(self, reply: Json, line: bytes):
        super().__init__(f"error reply {reply.get('statut')}: {reply.get('message')}")
        self.reply = reply
        self.line = line
        self.statut = reply.get("statut")
        self.message = reply.get("message")


class RequestTooLong(QuillfeathersError, ValueError):
    """The request is longer than the limit; nothing was sent."""


class Notification(NamedTuple):
    method: str
    resource: str
    body: Json
    line: bytes  # the two lines as received, without the last line feed


# ---- Arguments -------------------------------------------------------------------------


def _kind(value: Any) -> str:
    return "None" if value is None else type(value).__name__


def check_str(name: str, value: Any) -> str:
    if not isinstance(value, str):
        raise TypeError(f"{name} must be a str, not {_kind(value)}")
    return value


def check_port(name: str, value: Any, highest: int = 65535) -> int:
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{name} must be an int, not {_kind(value)}")
    if not 1 <= value <= highest:
        raise ValueError(f"{name} must be from 1 to {highest}, not {value}")
    return value


def check_seconds(name: str, value: Any, none_ok: bool = True) -> Optional[float]:
    """A time-out in seconds: an int or a float, 0 or more; None when none_ok."""
    if value is None and none_ok:
        return None
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        what = "a number of seconds or None" if none_ok else "a number of seconds"
        raise TypeError(f"{name} must be {what}, not {_kind(value)}")
    if not value >= 0:
        raise ValueError(f"{name} must be 0 or more seconds, not {value}")
    return float(value)


def check_bool(name: str, value: Any) -> bool:
    if not isinstance(value, bool):
        raise TypeError(f"{name} must be a bool, not {_kind(value)}")
    return value


def check_size(name: str, value: Any) -> int:
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{name} must be an int, not {_kind(value)}")
    if value < 16:
        raise ValueError(f"{name} must be 16 bytes or more, not {value}")
    return value


# ---- Objects in the writer's layout ----------------------------------------------------


def to_text(data: bytes) -> str:
    return data.decode("utf-8", "surrogateescape")


def to_bytes(text: str) -> bytes:
    return text.encode("utf-8", "surrogateescape")


def _encode_string(text: str, what: str) -> str:
    bad = _FORBIDDEN.intersection(text)
    if bad:
        raise ValueError(f"{what} {text!r} holds {''.join(sorted(bad))!r}, which the protocol cannot carry")
    return '"' + text + '"'


def _encode_scalar(value: Any, key: str) -> Optional[str]:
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
    if value is None:
        raise ValueError(f"member {key!r}: the protocol has no null")
    return None


def _encode_value(value: Any, key: str, depth: int) -> str:
    scalar = _encode_scalar(value, key)
    if scalar is not None:
        return scalar
    if isinstance(value, dict):
        return _encode_object(value, depth + 1)
    if isinstance(value, (list, tuple)):
        items = []
        for v in value:
            if isinstance(v, (dict, list, tuple)):
                raise ValueError(f"member {key!r}: arrays do not nest")
            item = _encode_scalar(v, key)
            if item is None:
                raise TypeError(f"member {key!r}: an array item must be a str, int, float or bool, not {_kind(v)}")
            items.append(item)
        return "[" + ", ".join(items) + "]"
    raise TypeError(f"member {key!r} must be a str, int, float, bool, dict or list, not {_kind(value)}")


def _encode_object(obj: Dict[Any, Any], depth: int) -> str:
    if depth > MAX_DEPTH:
        raise ValueError(f"objects nest deeper than {MAX_DEPTH} levels")
    members = []
    for k, v in obj.items():
        if not isinstance(k, str):
            raise TypeError(f"a key must be a str, not {_kind(k)}")
        members.append(_encode_string(k, "key") + ": " + _encode_value(v, k, depth))
    return "{" + ", ".join(members) + "}"


def encode(obj: Json) -> str:
    """The object text in the server's own layout: members joined by ", ", a blank
    after each colon. Raises TypeError for a value of a type the protocol has no form
    for, ValueError for what it cannot carry (a string holding one of " \\n NUL , { } [ ],
    None, nan, nested arrays)."""
    if not isinstance(obj, dict):
        raise TypeError(f"the object must be a dict, not {_kind(obj)}")
    return _encode_object(obj, 1)


# ---- Reading the server's object texts -------------------------------------------------

_NUMBER = re.compile(r"-?[0-9]+(\.[0-9]*)?([eE][-+]?[0-9]+)?|nan|-?inf")
_BLANKS = " \t\r\n"


def decode(text: str, max_depth: int = MAX_DEPTH) -> Json:
    """The object of one reply line or notification body, as the server writes them: no
    escapes (a backslash is an ordinary byte), strings end at the next double quote,
    numbers may be nan, inf or -inf. A key written twice keeps its last value. Raises
    ProtocolError for a text that is not one object, or that nests objects and arrays
    more than max_depth levels deep. Reads with a loop and a stack, never recursion."""
    check_str("text", text)
    return _Reader(text, max_depth).read()


class _Reader:
    def __init__(self, text: str, max_depth: int):
        self.text = text
        self.at = 0
        self.max_depth = max_depth

    def fail(self, what: str) -> ProtocolError:
        shown = self.text if len(self.text) <= 200 else self.text[:200] + "..."
        return ProtocolError(f"{what} at offset {self.at} of {shown!r}")

    def blanks(self) -> str:
        text, at = self.text, self.at
        while at < len(text) and text[at] in _BLANKS:
            at += 1
        self.at = at
        return text[at] if at < len(text) else ""

    def string(self) -> str:
        end = self.text.find('"', self.at + 1)
        if end < 0:
            raise self.fail("unterminated string")
        value = self.text[self.at + 1:end]
        self.at = end + 1
        return value

    def scalar(self) -> Any:
        c = self.text[self.at:self.at + 1]
        if c == '"':
            return self.string()
        for word, result in (("true", True), ("false", False)):
            if self.text.startswith(word, self.at):
                self.at += len(word)
                return result
        match = _NUMBER.match(self.text, self.at)
        if match is None:
            raise self.fail("expected a value")
        self.at = match.end()
        word = match.group()
        if match.group(1) is None and match.group(2) is None and word[-1].isdigit():
            return int(word)
        return float(word)

    def read(self) -> Json:
        if self.blanks() != "{":
            raise self.fail("expected '{'")
        self.at += 1
        root: Json = {}
        stack: List[Union[Json, list]] = [root]
        # What may come next: "first" (a member or the closer), "member" (after a comma),
        # "next" (a comma or the closer).
        state = "first"
        while stack:
            top = stack[-1]
            closer = "}" if isinstance(top, dict) else "]"
            c = self.blanks()
            if state != "member" and c == closer:
                self.at += 1
                stack.pop()
                state = "next"
                continue
            if state == "next":
                if c != ",":
                    raise self.fail(f"expected ',' or {closer!r}")
                self.at += 1
                state = "member"
                continue
            key = None
            if isinstance(top, dict):
                if c != '"':
                    raise self.fail("expected a key")
                key = self.string()
                if self.blanks() != ":":
                    raise self.fail("expected ':'")
                self.at += 1
                c = self.blanks()
            if c in ("{", "["):
                if len(stack) >= self.max_depth:
                    raise self.fail(f"objects and arrays nest deeper than {self.max_depth} levels")
                child: Union[Json, list] = {} if c == "{" else []
                self.at += 1
                state = "first"
            else:
                child = self.scalar()
                state = "next"
            if key is None:
                top.append(child)  # type: ignore[union-attr]
            else:
                top[key] = child  # type: ignore[index]
            if state == "first":
                stack.append(child)
        if self.blanks():
            raise self.fail("text after the object")
        return root


def is_error_reply(obj: Json) -> bool:
    return isinstance(obj.get("statut"), str)


def reply_object(line: bytes) -> Json:
    """The object of one reply line; ErrorReply for an error reply."""
    obj = decode(to_text(line))
    if is_error_reply(obj):
        raise ErrorReply(obj, line)
    return obj


def notification_of(both: bytes) -> Notification:
    head, _, body = both.partition(b"\n")
    method, _, resource = to_text(head).partition(" ")
    return Notification(method, resource, decode(to_text(body)), both)


# ---- Requests --------------------------------------------------------------------------


def request_bytes(method: Any, resource: Any, body: Any, max_request: int) -> bytes:
    """The bytes of one request, after every check; nothing is sent by a caller that
    gets an exception here."""
    check_str("method", method)
    check_str("resource", resource)
    if method not in ("POST", "GET"):
        raise ValueError(f"method must be 'POST' or 'GET', not {method!r}")
    if not resource or "\n" in resource or "\0" in resource:
        raise ValueError(f"resource must be one byte at least, without line feed or NUL, not {resource!r}")
    text = f"{method} {resource}\n"
    if method == "POST":
        if body is None:
            body = {}
        if not isinstance(body, dict):
            raise TypeError(f"body must be a dict, not {_kind(body)}")
        text += encode(body)
    elif body is not None:
        raise ValueError("a GET has no body")
    data = to_bytes(text)
    if len(data) > max_request:
        raise RequestTooLong(f"request of {len(data)} bytes, over the limit of {max_request}")
    return data


# ---- Sessions --------------------------------------------------------------------------

_SESSION_LINE = re.compile(rb"SESSION (0|[1-9][0-9]{0,9})(?: ([0-9a-f]{32}))?")
GONE = b"GONE"


def pair_line(local_port: int, session: bool = False) -> bytes:
    """The pairing line; with session, the one that asks for a session."""
    return b"PAIR %d SESSION\n" % local_port if session else b"PAIR %d\n" % local_port


def resume_line(local_port: int, client_id: int, token: str, received: int) -> bytes:
    """The pairing line of a resume; received counts the whole notifications this client
    has had since its first SESSION line."""
    return b"PAIR %d RESUME %d %s %d\n" % (local_port, client_id, token.encode("ascii"), received)


def session_of(line: bytes) -> Optional[Tuple[int, Optional[str]]]:
    """(id, token) of a SESSION line, the token None when the server has sessions off;
    None for any other line."""
    match = _SESSION_LINE.fullmatch(line)
    if match is None:
        return None
    token = match.group(2)
    return int(match.group(1)), None if token is None else token.decode("ascii")


def check_resume_answer(line: Optional[bytes], client_id: int, token: str) -> None:
    """Raises unless line is the SESSION line that resumes client_id with token: Timeout
    when no line came, SessionGone for GONE, ProtocolError for any other line."""
    if line is None:
        raise Timeout("no answer to the resume in time")
    if line == GONE:
        raise SessionGone(f"the server refused to resume client {client_id}: it has "
                          "forgotten it (the grace passed, it was removed, or it left)")
    if session_of(line) != (client_id, token):
        raise ProtocolError(f"expected the SESSION line of client {client_id}, not {line!r}")


# ---- Lines -----------------------------------------------------------------------------


class LineBuffer:
    """The bytes of one connection so far, cut at line feeds only (a NUL byte is kept)."""

    def __init__(self) -> None:
        self.data = bytearray()

    def feed(self, data: bytes) -> None:
        self.data += data

    def take(self, count: int) -> Optional[bytes]:
        """The next `count` lines joined, without the last line feed, or None while they
        have not all come. ProtocolError once more than MAX_LINE bytes per line wait."""
        end = -1
        for _ in range(count):
            end = self.data.find(b"\n", end + 1)
            if end < 0:
                if len(self.data) > MAX_LINE * count:
                    raise ProtocolError(f"a message longer than {MAX_LINE * count} bytes")
                return None
        lines = bytes(self.data[:end])
        del self.data[:end + 1]
        return lines


def found(answers: List[Tuple[str, int]], data: bytes, sender: Tuple[str, int]) -> None:
    """Adds the sender of one discovery datagram when it is the answer phrase."""
    who = (sender[0], sender[1])
    if data == ANSWER and who not in answers:
        answers.append(who)
