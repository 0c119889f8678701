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

quillfeathers.aio offers the same with asyncio. Every failure of a connection or a
reply is a QuillfeathersError: ConnectError, Timeout, ConnectionClosed, ProtocolError,
ErrorReply, RequestTooLong, and SessionGone (a ConnectionClosed) when the server refuses
to resume a session.

With connect(..., session=True) the server gives the client an identifier (client.id)
and a token; after a network blip, client.resume() brings it back as the same client,
with every notification it missed, once and in order. auto_resume=True resumes by
itself, and close() says BYE so that the server removes the client at once.

Texts are bytes on the wire; this package decodes them as UTF-8, keeping any other byte
as a surrogate escape, so that what comes back is exactly what was sent.
"""

from ._protocol import (ANSWER, DEFAULT_DISCOVERY_PORT, DEFAULT_MAX_REQUEST, DEFAULT_PORT,
                        MAX_DEPTH, MAX_LINE, PROBE, ConnectError, ConnectionClosed,
                        ErrorReply, Notification, ProtocolError, QuillfeathersError,
                        RequestTooLong, SessionGone, Timeout, decode, encode,
                        is_error_reply)
from .client import Client, connect, discover

__version__ = "0.1.0"

__all__ = [
    "ANSWER", "DEFAULT_DISCOVERY_PORT", "DEFAULT_MAX_REQUEST", "DEFAULT_PORT", "MAX_DEPTH",
    "MAX_LINE", "PROBE",
    "QuillfeathersError", "ConnectError", "Timeout", "ConnectionClosed", "ProtocolError",
    "ErrorReply", "RequestTooLong", "SessionGone",
    "Notification", "Client", "connect", "discover", "encode", "decode", "is_error_reply",
    "__version__",
]
