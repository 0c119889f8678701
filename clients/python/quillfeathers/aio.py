"""The asyncio interface: the same protocol, calls and errors as the blocking one.

    import asyncio
    from quillfeathers import aio

    async def bot():
        async with aio.connect("127.0.0.1", 18642) as lobby:
            await lobby.post("join", {"name": "alice"})
            async for note in lobby.notifications(timeout=30):
                print(note.body)

Requests may come from several tasks at once: each is written as soon as it is made
(pipelined) and gets the reply line that comes in its turn. A request that times out
keeps its turn: its reply, should it come later, is dropped, so the next requests still
get their own.
"""

from __future__ import annotations

import asyncio
import collections
import socket
import weakref
from types import TracebackType
from typing import (Any, AsyncIterator, Deque, Generator, List, Optional, Tuple, Type)

from ._protocol import (DEFAULT_DISCOVERY_PORT, DEFAULT_MAX_REQUEST, PROBE, ConnectError,
                        ConnectionClosed, Json, LineBuffer, Notification,
                        QuillfeathersError, Timeout, check_port, check_seconds, check_size,
                        check_str, found, notification_of, reply_object, request_bytes)

__all__ = ["Client", "connect", "discover"]


class _Answers(asyncio.DatagramProtocol):
    def __init__(self) -> None:
        self.answers: List[Tuple[str, int]] = []

    def datagram_received(self, data: bytes, addr: Tuple[str, int]) -> None:
        found(self.answers, data, addr)

    def error_received(self, exc: Exception) -> None:
        pass  # an ICMP answer: nobody on that port


async def discover(address: str = "255.255.255.255", port: int = DEFAULT_DISCOVERY_PORT,
                   timeout: float = 1.0) -> List[Tuple[str, int]]:
    """As quillfeathers.discover: the (address, port) of each server that answers the
    probe within timeout seconds."""
    check_str("address", address)
    check_port("port", port)
    wait = check_seconds("timeout", timeout, none_ok=False)
    loop = asyncio.get_running_loop()
    transport, protocol = await loop.create_datagram_endpoint(
        _Answers, local_addr=("0.0.0.0", 0), family=socket.AF_INET, allow_broadcast=True)
    try:
        try:
            transport.sendto(PROBE, (address, port))
        except OSError as e:
            raise ConnectError(address, port, "discovery", e.strerror or str(e), e.errno) from e
        await asyncio.sleep(wait or 0.0)
        return list(protocol.answers)
    finally:
        transport.close()


async def _open_connection(host: str, port: int, which: str, timeout: Optional[float]
                           ) -> Tuple[asyncio.StreamReader, asyncio.StreamWriter]:
    try:
        reader, writer = await asyncio.wait_for(
            asyncio.open_connection(host, port, family=socket.AF_INET), timeout)
    except asyncio.TimeoutError as e:
        raise ConnectError(host, port, which, "timed out") from e
    except OSError as e:
        raise ConnectError(host, port, which, e.strerror or str(e), e.errno) from e
    sock = writer.get_extra_info("socket")
    if sock is not None:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return reader, writer


async def _read_lines(reader: asyncio.StreamReader, lines: LineBuffer, count: int,
                      timeout: Optional[float]) -> Optional[bytes]:
    """The next `count` lines joined, None on time-out; what has come stays in lines."""
    loop = asyncio.get_running_loop()
    deadline = None if timeout is None else loop.time() + timeout
    while True:
        got = lines.take(count)
        if got is not None:
            return got
        left = None if deadline is None else deadline - loop.time()
        if left is not None and left <= 0:
            return None
        try:
            # A read cancelled by the time-out has taken nothing from the stream.
            data = await asyncio.wait_for(reader.read(65536), left)
        except asyncio.TimeoutError:
            return None
        except OSError as e:
            raise ConnectionClosed(f"connection closed: {e.strerror or e}") from e
        if not data:
            raise ConnectionClosed("connection closed by the server")
        lines.feed(data)


# Each event loop opens one pair at a time. A crowd of clients started together would
# otherwise leave many connections of one address waiting for their partners at once,
# and the server bounds those per address.
_opening: "weakref.WeakKeyDictionary[asyncio.AbstractEventLoop, asyncio.Lock]" = weakref.WeakKeyDictionary()


def _opening_lock() -> asyncio.Lock:
    loop = asyncio.get_running_loop()
    lock = _opening.get(loop)
    if lock is None:
        lock = _opening[loop] = asyncio.Lock()
    return lock


class Client:
    """One client of a server, for one event loop. Made by connect()."""

    def __init__(self, host: str, port: int, timeout: Optional[float] = 5.0,
                 max_request: int = DEFAULT_MAX_REQUEST):
        self.host = check_str("host", host)
        self.port = check_port("port", port, 65534)
        self.timeout = check_seconds("timeout", timeout)
        self.max_request = check_size("max_request", max_request)
        self.notifications_received = 0
        self._request: Optional[Tuple[asyncio.StreamReader, asyncio.StreamWriter]] = None
        self._notification: Optional[Tuple[asyncio.StreamReader, asyncio.StreamWriter]] = None
        self._notes = LineBuffer()
        self._notes_lock = asyncio.Lock()
        # Requests written and not yet answered, oldest first; a cancelled one still
        # waits for its line, which is then dropped.
        self._pending: Deque["asyncio.Future[bytes]"] = collections.deque()
        # Lines that came with no request waiting for them, for read_reply.
        self._extra: Deque[bytes] = collections.deque()
        self._extra_waiters: Deque["asyncio.Future[None]"] = collections.deque()
        self._failure: Optional[QuillfeathersError] = None
        self._reader_task: Optional["asyncio.Task[None]"] = None

    def _pair_line(self, local_port: int) -> bytes:
        return b"PAIR %d\n" % local_port

    async def _open(self) -> "Client":
        async with _opening_lock():
            return await self._open_pair()

    async def _open_pair(self) -> "Client":
        request = await _open_connection(self.host, self.port, "request", self.timeout)
        try:
            notification = await _open_connection(self.host, self.port + 1, "notification", self.timeout)
        except ConnectError:
            request[1].close()
            raise
        local_port = request[1].get_extra_info("sockname")[1]
        try:
            notification[1].write(self._pair_line(local_port))
            await asyncio.wait_for(notification[1].drain(), self.timeout)
        except (OSError, asyncio.TimeoutError) as e:
            request[1].close()
            notification[1].close()
            raise ConnectError(self.host, self.port + 1, "notification", str(e) or "timed out") from e
        self._request, self._notification = request, notification
        self._reader_task = asyncio.get_running_loop().create_task(self._read_replies(request[0]))
        return self

    # -- replies, read by one task for every request --

    async def _read_replies(self, reader: asyncio.StreamReader) -> None:
        lines = LineBuffer()
        try:
            while True:
                line = await _read_lines(reader, lines, 1, None)
                assert line is not None
                self._dispatch(line)
        except QuillfeathersError as e:
            self._fail(e)
        except asyncio.CancelledError:
            self._fail(ConnectionClosed("connection closed by this client"))
            raise

    def _dispatch(self, line: bytes) -> None:
        while self._pending:
            waiter = self._pending.popleft()
            if not waiter.done():
                waiter.set_result(line)
            return  # a cancelled request's line is dropped
        self._extra.append(line)
        self._wake_extra()

    def _wake_extra(self) -> None:
        while self._extra_waiters:
            w = self._extra_waiters.popleft()
            if not w.done():
                w.set_result(None)

    def _fail(self, error: QuillfeathersError) -> None:
        if self._failure is None:
            self._failure = error
        while self._pending:
            waiter = self._pending.popleft()
            if not waiter.done():
                waiter.set_exception(ConnectionClosed(str(self._failure)))
        self._wake_extra()

    def _wait(self, timeout: Any) -> Optional[float]:
        return self.timeout if timeout is None else check_seconds("timeout", timeout)

    # -- requests --

    async def request(self, method: str, resource: str, body: Optional[Json] = None,
                      timeout: Optional[float] = None) -> Json:
        """As Client.request of the blocking interface: the object of the reply line
        that comes in this request's turn. Raises ErrorReply, RequestTooLong (nothing
        sent), ConnectionClosed, ProtocolError or Timeout."""
        data = request_bytes(method, resource, body, self.max_request)
        wait = self._wait(timeout)
        if self._failure is not None or self._request is None:
            raise ConnectionClosed(str(self._failure or "not connected"))
        writer = self._request[1]
        waiter: "asyncio.Future[bytes]" = asyncio.get_running_loop().create_future()
        self._pending.append(waiter)
        writer.write(data)
        try:
            await asyncio.wait_for(writer.drain(), wait)
            line = await asyncio.wait_for(waiter, wait)
        except asyncio.TimeoutError as e:
            waiter.cancel()
            raise Timeout("no reply in time") from e
        except OSError as e:
            waiter.cancel()
            raise ConnectionClosed(f"connection closed: {e.strerror or e}") from e
        return reply_object(line)

    async def post(self, resource: str, body: Json, timeout: Optional[float] = None) -> Json:
        return await self.request("POST", resource, body, timeout)

    async def get(self, resource: str, timeout: Optional[float] = None) -> Json:
        return await self.request("GET", resource, None, timeout)

    async def read_reply(self, timeout: Optional[float] = None) -> Json:
        """The next reply line that no request took (a handler may send more than one)."""
        wait = self._wait(timeout)
        loop = asyncio.get_running_loop()
        deadline = None if wait is None else loop.time() + wait
        while not self._extra:
            if self._failure is not None:
                raise ConnectionClosed(str(self._failure))
            w: "asyncio.Future[None]" = loop.create_future()
            self._extra_waiters.append(w)
            left = None if deadline is None else max(0.0, deadline - loop.time())
            try:
                await asyncio.wait_for(w, left)
            except asyncio.TimeoutError as e:
                raise Timeout("no reply in time") from e
        return reply_object(self._extra.popleft())

    # -- notifications --

    async def next_notification(self, timeout: Optional[float] = None) -> Optional[Notification]:
        """The next notification, or None when none comes within timeout seconds (None:
        no bound). Raises ConnectionClosed when the notification connection has ended."""
        wait = check_seconds("timeout", timeout)
        if self._notification is None:
            raise ConnectionClosed(str(self._failure or "not connected"))
        async with self._notes_lock:
            both = await _read_lines(self._notification[0], self._notes, 2, wait)
        if both is None:
            return None
        self.notifications_received += 1
        return notification_of(both)

    async def notifications(self, timeout: Optional[float] = None) -> AsyncIterator[Notification]:
        """Notifications as they come, as an async iterator. It ends when none comes
        within timeout seconds (None: it waits as long as it takes), and raises
        ConnectionClosed when the server closes the notification connection or goes
        away."""
        check_seconds("timeout", timeout)
        while True:
            n = await self.next_notification(timeout)
            if n is None:
                return
            yield n

    async def close(self) -> None:
        """Closes both connections; requests waiting for a reply get ConnectionClosed."""
        if self._reader_task is not None:
            self._reader_task.cancel()
            try:
                await self._reader_task
            except asyncio.CancelledError:
                pass
            self._reader_task = None
        self._fail(ConnectionClosed("connection closed by this client"))
        for pair in (self._notification, self._request):
            if pair is not None:
                pair[1].close()
        for pair in (self._notification, self._request):
            if pair is not None:
                try:
                    await pair[1].wait_closed()
                except OSError:
                    pass  # a reset while closing: closed all the same

    async def __aenter__(self) -> "Client":
        return self

    async def __aexit__(self, kind: Optional[Type[BaseException]], value: Optional[BaseException],
                        trace: Optional[TracebackType]) -> None:
        await self.close()


class _Connecting:
    """What connect() gives: awaited, the connected Client; or an async context manager
    that closes it at the end of the block."""

    def __init__(self, client: Client):
        self._client = client

    def __await__(self) -> Generator[Any, None, Client]:
        return self._client._open().__await__()

    async def __aenter__(self) -> Client:
        return await self._client._open()

    async def __aexit__(self, kind: Optional[Type[BaseException]], value: Optional[BaseException],
                        trace: Optional[TracebackType]) -> None:
        await self._client.close()


def connect(host: str, port: int, timeout: Optional[float] = 5.0,
            max_request: int = DEFAULT_MAX_REQUEST) -> _Connecting:
    """`await connect(...)` gives a connected Client; `async with connect(...) as c`
    closes it at the end. Arguments and errors as quillfeathers.connect."""
    return _Connecting(Client(host, port, timeout, max_request))
