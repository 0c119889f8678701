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

Sessions as in the blocking interface: `aio.connect(..., session=True)`, `client.id`,
`await client.resume()`, and auto_resume=True, with which the client resumes by itself
as soon as it sees its connections lost.
"""

from __future__ import annotations

import asyncio
import collections
import socket
import weakref
from types import TracebackType
from typing import (Any, AsyncIterator, Callable, Deque, Generator, List, Optional, Tuple, Type)

from ._protocol import (DEFAULT_DISCOVERY_PORT, DEFAULT_MAX_REQUEST, GONE, PROBE,
                        ConnectError, ConnectionClosed, Json, LineBuffer, Notification,
                        ProtocolError, QuillfeathersError, SessionGone, Timeout, check_bool,
                        check_resume_answer,
                        check_port, check_seconds, check_size, check_str, found,
                        notification_of, pair_line, reply_object, request_bytes,
                        resume_line, session_of)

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


Stream = Tuple[asyncio.StreamReader, asyncio.StreamWriter]

# How long auto_resume waits between two attempts, at first and at most.
_RETRY_FIRST = 0.05
_RETRY_MOST = 1.0


def _end(*pairs: Optional[Stream]) -> None:
    for pair in pairs:
        if pair is not None:
            pair[1].close()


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
                 max_request: int = DEFAULT_MAX_REQUEST, session: bool = False,
                 auto_resume: bool = False, grace: float = 30.0):
        self.host = check_str("host", host)
        self.port = check_port("port", port, 65534)
        self.timeout = check_seconds("timeout", timeout)
        self.max_request = check_size("max_request", max_request)
        self.auto_resume = check_bool("auto_resume", auto_resume)
        self._wants_session = check_bool("session", session) or self.auto_resume
        self.grace = check_seconds("grace", grace, none_ok=False) or 0.0
        self.notifications_received = 0
        self.id: Optional[int] = None
        self.resumes = 0
        self._token: Optional[str] = None
        self._gone = ""
        self._request: Optional[Stream] = None
        self._notification: Optional[Stream] = None
        self._notes = LineBuffer()
        self._saved: Deque[bytes] = collections.deque()
        self._notes_lock = asyncio.Lock()
        # Requests written and not yet answered, oldest first; a cancelled one still
        # waits for its line, which is then dropped.
        self._pending: Deque["asyncio.Future[bytes]"] = collections.deque()
        # Lines that came with no request waiting for them, for read_reply.
        self._extra: Deque[bytes] = collections.deque()
        self._extra_waiters: Deque["asyncio.Future[None]"] = collections.deque()
        # The end for good (closed, or lost and not resumed); _broken the loss of the
        # current pair, which a resume may mend.
        self._failure: Optional[QuillfeathersError] = None
        self._broken: Optional[ConnectionClosed] = None
        self._generation = 0
        self._closing = False
        self._resuming = asyncio.Lock()
        self._reader_task: Optional["asyncio.Task[None]"] = None
        self._recovery: Optional["asyncio.Task[None]"] = None

    @property
    def session(self) -> bool:
        """True while the client holds a session it can resume."""
        return self._token is not None

    # -- connecting --

    async def _open(self) -> "Client":
        async with _opening_lock():
            if not self._wants_session:
                pair = await self._open_pair(pair_line)
            else:
                pair = await self._open_session()
            self._install(pair)
            return self

    async def _open_pair(self, line_for: Callable[[int], bytes]) -> Tuple[Stream, Stream]:
        request = await _open_connection(self.host, self.port, "request", self.timeout)
        try:
            notification = await _open_connection(self.host, self.port + 1, "notification", self.timeout)
        except ConnectError:
            request[1].close()
            raise
        local_port = request[1].get_extra_info("sockname")[1]
        try:
            notification[1].write(line_for(local_port))
            await asyncio.wait_for(notification[1].drain(), self.timeout)
        except (OSError, asyncio.TimeoutError) as e:
            request[1].close()
            notification[1].close()
            raise ConnectError(self.host, self.port + 1, "notification", str(e) or "timed out") from e
        return request, notification

    async def _first_line(self, notification: Stream) -> Optional[bytes]:
        """The first line on a notification connection, None on its time-out; what follows
        it stays in self._notes."""
        self._notes = LineBuffer()
        return await _read_lines(notification[0], self._notes, 1, self.timeout)

    async def _open_session(self) -> Tuple[Stream, Stream]:
        request, notification = await self._open_pair(lambda port: pair_line(port, session=True))
        try:
            line = await self._first_line(notification)
        except ConnectionClosed:
            line = None  # a server without sessions closes a line it does not know
        except BaseException:
            _end(request, notification)
            raise
        if line is None:
            _end(request, notification)
            self._notes = LineBuffer()
            return await self._open_pair(pair_line)
        if line == GONE:
            local_port = request[1].get_extra_info("sockname")[1]
            _end(request, notification)
            raise ConnectError(self.host, self.port + 1, "notification",
                               f"the server refused the session: it saw no request connection "
                               f"from port {local_port} (something on the way rewrites ports)")
        parsed = session_of(line)
        if parsed is None:
            _end(request, notification)
            raise ProtocolError(f"expected a SESSION line, not {line!r}")
        self.id, self._token = parsed
        if self._token is None:
            self._gone = "the server has sessions turned off"
        return request, notification

    def _install(self, pair: Tuple[Stream, Stream]) -> None:
        self._request, self._notification = pair
        self._generation += 1
        self._broken = None
        self._reader_task = asyncio.get_running_loop().create_task(
            self._read_replies(pair[0][0], self._generation))

    # -- resuming --

    async def resume(self) -> None:
        """As Client.resume of the blocking interface: new connections, on which the
        server resumes this client and sends every notification it has not received.
        Raises SessionGone when the server refuses, or ConnectError, Timeout or
        ConnectionClosed when this attempt did not get through (another may)."""
        async with self._resuming:
            await self._resume_once()

    async def _resume_once(self) -> None:
        if self._closing:
            raise ConnectionClosed("connection closed by this client")
        if self._token is None:
            raise SessionGone(f"no session to resume: {self._gone or 'none was asked for'}")
        await self._drop_pair()
        async with self._notes_lock:
            # What came whole is received, and stays to be handed out; a piece of a
            # notification is sent again by the server.
            try:
                while True:
                    both = self._notes.take(2)
                    if both is None:
                        break
                    self._saved.append(both)
            except ProtocolError:
                pass
            self._notes = LineBuffer()
            received = self.notifications_received + len(self._saved)
            client_id, token = self.id, self._token
            assert client_id is not None
            async with _opening_lock():
                pair = await self._open_pair(lambda port: resume_line(port, client_id, token, received))
            try:
                line = await self._first_line(pair[1])
                if line == GONE:
                    self._token = None
                    self._gone = "the server has forgotten this client"
                check_resume_answer(line, client_id, token)
                if self._closing:
                    raise ConnectionClosed("connection closed by this client")
            except BaseException:
                self._notes = LineBuffer()
                _end(*pair)
                raise
            self._install(pair)
            self.resumes += 1

    async def _drop_pair(self) -> None:
        """Gives up the current pair: its reader stops, the requests waiting on it get
        ConnectionClosed, its connections close."""
        task, self._reader_task = self._reader_task, None
        if task is not None and task is not asyncio.current_task():
            task.cancel()
            try:
                await task
            except asyncio.CancelledError:
                pass
        self._fail_pending(ConnectionClosed("connection lost before the reply came; the reply is lost"))
        _end(self._request, self._notification)

    async def _recover(self, generation: int, error: ConnectionClosed) -> None:
        """After the pair of `generation` failed with error: with auto_resume, resumes
        (unless that was done meanwhile) or raises why it could not; without, raises
        error."""
        if not self.auto_resume or self._token is None and self._failure is None:
            raise error
        async with self._resuming:
            if self._generation != generation:
                return
            if self._failure is not None:
                raise type(self._failure)(str(self._failure))
            if self._closing:
                raise error
            loop = asyncio.get_running_loop()
            deadline = loop.time() + self.grace
            delay = _RETRY_FIRST
            while True:
                try:
                    await self._resume_once()
                    return
                except (ConnectError, Timeout, ConnectionClosed) as e:
                    if isinstance(e, SessionGone) or self._closing:
                        self._fail(e)
                        raise
                    left = deadline - loop.time()
                    if left <= 0:
                        lost = ConnectionClosed(f"connection lost, and not resumed within {self.grace:g} s: {e}")
                        self._fail(lost)
                        raise lost from e
                    await asyncio.sleep(min(delay, left))
                    delay = min(delay * 2, _RETRY_MOST)
                except ProtocolError as e:
                    self._fail(e)
                    raise

    async def _recover_quietly(self, generation: int, error: ConnectionClosed) -> None:
        try:
            await self._recover(generation, error)
        except QuillfeathersError:
            pass  # kept in _failure for the next call

    def _lost_pair(self, generation: int, error: QuillfeathersError) -> None:
        """The reader of the pair of `generation` saw it end."""
        if generation != self._generation or self._failure is not None:
            return
        if self._token is not None and not self._closing and isinstance(error, ConnectionClosed):
            # A session client: the server has suspended it, and a resume brings it back.
            self._broken = error
            self._fail_pending(ConnectionClosed("connection lost before the reply came; the reply is lost"))
            if self.auto_resume and (self._recovery is None or self._recovery.done()):
                self._recovery = asyncio.get_running_loop().create_task(
                    self._recover_quietly(generation, error))
        else:
            self._fail(error)

    # -- replies, read by one task for every request --

    async def _read_replies(self, reader: asyncio.StreamReader, generation: int) -> None:
        lines = LineBuffer()
        try:
            while True:
                line = await _read_lines(reader, lines, 1, None)
                assert line is not None
                self._dispatch(line)
        except QuillfeathersError as e:
            self._lost_pair(generation, e)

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

    def _fail_pending(self, error: QuillfeathersError) -> None:
        while self._pending:
            waiter = self._pending.popleft()
            if not waiter.done():
                waiter.set_exception(type(error)(str(error)))
        self._wake_extra()

    def _fail(self, error: QuillfeathersError) -> None:
        if self._failure is None:
            self._failure = error
        self._fail_pending(ConnectionClosed(str(self._failure)))

    def _wait(self, timeout: Any) -> Optional[float]:
        return self.timeout if timeout is None else check_seconds("timeout", timeout)

    async def _usable(self) -> Stream:
        """The request connection, once a resume under way or due is over."""
        if self._broken is not None and self._failure is None:
            await self._recover(self._generation, self._broken)
        if self._failure is not None or self._request is None:
            failure = self._failure
            raise (type(failure) if isinstance(failure, ConnectionClosed) else ConnectionClosed)(
                str(failure or "not connected"))
        return self._request

    # -- requests --

    async def request(self, method: str, resource: str, body: Optional[Json] = None,
                      timeout: Optional[float] = None) -> Json:
        """As Client.request of the blocking interface: the object of the reply line
        that comes in this request's turn. Raises ErrorReply, RequestTooLong (nothing
        sent), ConnectionClosed, ProtocolError or Timeout. With auto_resume, a request
        made while the client resumes goes out once it has; one whose connection is lost
        before its reply is not sent again, and raises ConnectionClosed."""
        data = request_bytes(method, resource, body, self.max_request)
        wait = self._wait(timeout)
        writer = (await self._usable())[1]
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
        no bound). Raises ConnectionClosed when the notification connection has ended,
        unless auto_resume resumes the client: the notifications then go on, none lost
        and none twice."""
        wait = check_seconds("timeout", timeout)
        loop = asyncio.get_running_loop()
        deadline = None if wait is None else loop.time() + wait
        while True:
            if self._notification is None:
                raise ConnectionClosed("not connected")
            generation = self._generation
            async with self._notes_lock:
                try:
                    if self._saved:
                        both: Optional[bytes] = self._saved.popleft()
                    elif generation != self._generation:
                        continue  # resumed while this waited for the lock
                    else:
                        left = None if deadline is None else max(0.0, deadline - loop.time())
                        both = await _read_lines(self._notification[0], self._notes, 2, left)
                    if both is None:
                        return None
                    self.notifications_received += 1
                    return notification_of(both)
                except ConnectionClosed as e:
                    error = e
            await self._recover(generation, error)

    async def notifications(self, timeout: Optional[float] = None) -> AsyncIterator[Notification]:
        """Notifications as they come, as an async iterator. It ends when none comes
        within timeout seconds (None: it waits as long as it takes), and raises
        ConnectionClosed when the server closes the notification connection or goes
        away (with auto_resume: when it cannot resume, SessionGone if the server
        refused)."""
        check_seconds("timeout", timeout)
        while True:
            n = await self.next_notification(timeout)
            if n is None:
                return
            yield n

    async def close(self) -> None:
        """Closes both connections; requests waiting for a reply get ConnectionClosed. A
        client with a session first says BYE, and waits (within its time-out) for the
        server to end it."""
        self._closing = True
        recovery, self._recovery = self._recovery, None
        if recovery is not None and not recovery.done():
            recovery.cancel()
            try:
                await recovery
            except asyncio.CancelledError:
                pass
        leave = self._token is not None and self._failure is None and self._broken is None
        self._token = None
        self._gone = "the client was closed"
        if self._failure is None:
            self._failure = ConnectionClosed("connection closed by this client")
        task = self._reader_task
        if leave and self._notification is not None and task is not None:
            # BYE, so that the server removes the client at once rather than keep it for
            # a resume; then the end of the request connection tells it has.
            try:
                self._notification[1].write(b"BYE\n")
                await asyncio.wait_for(asyncio.shield(task), 5.0 if self.timeout is None else self.timeout)
            except (OSError, asyncio.TimeoutError):
                pass  # already lost: the server ends the client when its grace passes
        self._reader_task = None
        if task is not None:
            task.cancel()
            try:
                await task
            except asyncio.CancelledError:
                pass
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
            max_request: int = DEFAULT_MAX_REQUEST, session: bool = False,
            auto_resume: bool = False, grace: float = 30.0) -> _Connecting:
    """`await connect(...)` gives a connected Client; `async with connect(...) as c`
    closes it at the end. Arguments (sessions included) and errors as
    quillfeathers.connect."""
    return _Connecting(Client(host, port, timeout, max_request, session, auto_resume, grace))
