"""Tests of quillfeathers.aio, with asyncio against the real lobby and qf_test_server run
on free loopback ports, and a stand-in server for what a real one does not do.

    QF_LOBBY_SERVER=build/examples/lobby_server QF_TEST_SERVER=build/tests/clients/qf_test_server \\
        /usr/bin/python3 clients/python/tests/test_aio.py
"""

import asyncio
import socket
import threading
import unittest

from support import (BAD_REQUEST, JOIN, JOINED, LOBBY, LOWER_CASE, OK, ONE_PLAYER, PIPELINED,
                     PIPELINED_NOTES, PLAYERS, SAID, SAY, TEST_SERVER, WAIT, CuttingProxy, Pairs,
                     RecordingProxy, ServerProcess, ServerWithoutSessions, StandIn, _reset,
                     closed_tcp_port, free_udp_port, qf, raw_resume, read_all, read_line,
                     runnable, wait_until)
from quillfeathers import aio  # noqa: E402  (support put the package on the path)


def run(coroutine):
    """One event loop per case, bounded in time."""
    return asyncio.run(asyncio.wait_for(coroutine, WAIT * 6))


class AgainstAStandIn(unittest.TestCase):
    def setUp(self):
        self.server = StandIn()
        self.addCleanup(self.server.close)

    async def connect(self, **options):
        accepting = threading.Thread(target=self.server.accept)
        accepting.start()
        client = await aio.connect("127.0.0.1", self.server.port, timeout=WAIT, **options)
        await asyncio.get_running_loop().run_in_executor(None, accepting.join, WAIT)
        return client

    def test_pairing_line_and_request_bytes(self):
        async def case():
            async with await self.connect() as c:
                peer_port = self.server.request.getpeername()[1]
                self.assertEqual(self.server.pair_line, b"PAIR %d\n" % peer_port)
                self.server.request.sendall(b'{"a": 1}\n')
                self.assertEqual(await c.post("echo", {"n": 1}), {"a": 1})
                self.assertEqual(self.server.received(18), b'POST echo\n{"n": 1}')
        run(case())

    def test_a_timed_out_request_keeps_its_turn_and_its_late_reply_is_dropped(self):
        async def case():
            async with await self.connect() as c:
                with self.assertRaises(qf.Timeout):
                    await c.get("slow", timeout=0.1)
                self.server.request.sendall(b'{"for": "slow"}\n{"for": "next"}\n')
                self.assertEqual(await c.get("next"), {"for": "next"})
        run(case())

    def test_a_line_no_request_takes_is_read_by_read_reply(self):
        async def case():
            async with await self.connect() as c:
                self.server.request.sendall(b'{"a": 1}\n{"statut": "400", "message": "Bad Request"}\n')
                self.assertEqual(await c.get("r"), {"a": 1})
                with self.assertRaises(qf.ErrorReply):
                    await c.read_reply()
                with self.assertRaises(qf.Timeout):
                    await c.read_reply(timeout=0.1)
        run(case())

    def test_a_reply_cut_by_the_servers_close_fails_every_waiting_request(self):
        async def case():
            async with await self.connect() as c:
                first = asyncio.ensure_future(c.get("a"))
                second = asyncio.ensure_future(c.get("b"))
                await asyncio.sleep(0.05)
                self.server.request.sendall(b'{"etat": "o')
                self.server.request.close()
                self.server.request = None
                for waiting in (first, second):
                    with self.assertRaises(qf.ConnectionClosed):
                        await waiting
                with self.assertRaises(qf.ConnectionClosed):
                    await c.get("c")
        run(case())

    def test_notifications_end_on_their_time_out_and_raise_when_the_server_closes(self):
        async def case():
            async with await self.connect() as c:
                self.server.notification.sendall(b'POST tick\n{"se')
                self.assertIsNone(await c.next_notification(timeout=0.2))
                self.server.notification.sendall(b'q": 1}\n')
                self.assertEqual([n.body async for n in c.notifications(timeout=0.3)], [{"seq": 1}])
                self.server.notification.sendall(b'POST tick\n{"seq": 2}\n')
                self.server.notification.close()
                self.server.notification = None
                seen = []
                with self.assertRaises(qf.ConnectionClosed):
                    async for n in c.notifications(timeout=WAIT):
                        seen.append(n.body)
                self.assertEqual(seen, [{"seq": 2}])
                self.assertEqual(c.notifications_received, 2)
        run(case())

    def test_wrong_types_are_refused_before_anything_is_sent(self):
        async def case():
            async with await self.connect() as c:
                cases = [
                    (c.post("say", "text"), "body must be a dict, not str"),
                    (c.get(7), "resource must be a str, not int"),
                    (c.get("r", timeout="1"), "timeout must be a number of seconds or None, not str"),
                    (c.next_notification(timeout="1"), "timeout must be a number of seconds or None, not str"),
                ]
                for pending, message in cases:
                    with self.subTest(message=message):
                        with self.assertRaises(TypeError) as e:
                            await pending
                        self.assertEqual(str(e.exception), message)
                self.server.request.settimeout(0.2)
                with self.assertRaises(socket.timeout):
                    self.server.request.recv(100)  # nothing of the above went out
            for call, message in ((lambda: aio.connect("127.0.0.1", "1"), "port must be an int, not str"),
                                  (lambda: aio.connect(None, 1), "host must be a str, not None")):
                with self.subTest(message=message):
                    with self.assertRaises(TypeError) as e:
                        call()
                    self.assertEqual(str(e.exception), message)
        run(case())


TOKEN = b"0123456789abcdef0123456789abcdef"


def tick(seq: int) -> bytes:
    return b'POST tick\n{"seq": %d}\n' % seq


async def in_thread(call, *args):
    return await asyncio.get_running_loop().run_in_executor(None, call, *args)


class SessionsAgainstAStandIn(unittest.TestCase):
    def setUp(self):
        self.pairs = Pairs()
        self.addCleanup(self.pairs.close)

    async def accept(self, answer_for):
        """Takes the next pair, writes answer_for(line) on its notification connection."""
        def take():
            request, notification, line = self.pairs.next()
            notification.sendall(answer_for(line))
            return request, notification, line
        return await in_thread(take)

    def test_the_session_line_the_resume_line_and_gone(self):
        async def case():
            accepting = asyncio.ensure_future(self.accept(
                lambda line: b"SESSION 9 " + TOKEN + b"\n" + tick(1) + tick(2) + b'POST tick\n{"se'))
            c = await aio.connect("127.0.0.1", self.pairs.port, timeout=WAIT, session=True)
            try:
                request, notification, line = await accepting
                self.assertEqual(line, b"PAIR %d SESSION\n" % request.getpeername()[1])
                self.assertEqual((c.id, c.session), (9, True))
                self.assertEqual([(await c.next_notification(timeout=WAIT)).body["seq"] for _ in range(2)], [1, 2])
                self.assertIsNone(await c.next_notification(timeout=0.2))
                _reset(request)
                _reset(notification)
                self.pairs.sockets.clear()
                accepting = asyncio.ensure_future(self.accept(lambda line: b"SESSION 9 " + TOKEN + b"\n" + tick(3)))
                await c.resume()
                request, notification, line = await accepting
                self.assertEqual(line, b"PAIR %d RESUME 9 %s 2\n" % (request.getpeername()[1], TOKEN))
                self.assertEqual((await c.next_notification(timeout=WAIT)).body, {"seq": 3})
                accepting = asyncio.ensure_future(self.accept(lambda line: b"GONE\n"))
                with self.assertRaises(qf.SessionGone):
                    await c.resume()
                await accepting
                self.assertFalse(c.session)
            finally:
                self.pairs.close()
                await c.close()
        run(case())

    def test_close_says_bye_and_waits_for_the_server_to_end_the_client(self):
        async def case():
            accepting = asyncio.ensure_future(self.accept(lambda line: b"SESSION 9 " + TOKEN + b"\n"))
            c = await aio.connect("127.0.0.1", self.pairs.port, timeout=WAIT, session=True)
            request, notification, _ = await accepting

            def server_side():
                line = read_line(notification)
                request.close()  # the server removes the client
                return line, read_all(notification)

            heard = asyncio.ensure_future(in_thread(server_side))
            await c.close()
            self.assertEqual(await heard, (b"BYE\n", b""))
        run(case())

    def test_without_a_session_line_it_connects_again_with_the_plain_line(self):
        async def silent(port):
            # Reads the line, answers nothing; the client's time-out is short.
            accepting = asyncio.ensure_future(self.accept(lambda line: b""))
            c = await aio.connect("127.0.0.1", port, timeout=0.3, session=True)
            first = await accepting
            second = await in_thread(self.pairs.next)
            return c, [first[2], second[2]], second[0].getpeername()[1]

        async def closed(port):
            server = ServerWithoutSessions()
            self.addCleanup(server.close)
            c = await aio.connect("127.0.0.1", server.port, timeout=WAIT, session=True)
            self.assertEqual(await c.post("anything", {}), {"etat": "ok"})
            return c, server.lines, c._request[1].get_extra_info("sockname")[1]

        async def case():
            for name, how in (("silent", silent), ("closing", closed)):
                with self.subTest(name):
                    c, lines, local_port = await how(self.pairs.port)
                    try:
                        self.assertEqual(len(lines), 2)
                        self.assertTrue(lines[0].endswith(b" SESSION\n"))
                        self.assertEqual(lines[1], b"PAIR %d\n" % local_port)
                        self.assertEqual((c.id, c.session), (None, False))
                        with self.assertRaises(qf.SessionGone):
                            await c.resume()
                    finally:
                        await c.close()
        run(case())


@unittest.skipUnless(runnable(TEST_SERVER), f"no qf_test_server to run (QF_TEST_SERVER={TEST_SERVER!r})")
class SessionsAgainstTheTestServer(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = ServerProcess(TEST_SERVER).start()

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def setUp(self):
        self.proxy = CuttingProxy(self.server.port)
        self.addCleanup(self.proxy.close)

    async def seqs(self, c, count):
        return [(await c.next_notification(timeout=WAIT)).body["seq"] for _ in range(count)]

    def test_after_a_reset_of_both_connections_the_missed_notifications_come_once_in_order(self):
        async def case(auto):
            async with aio.connect("127.0.0.1", self.proxy.port, timeout=WAIT, session=True,
                                   auto_resume=auto) as c, \
                    aio.connect("127.0.0.1", self.server.port, timeout=WAIT) as other:
                self.assertEqual(await c.get("whoami"), {"id": c.id})
                self.assertEqual(await c.post("notify", {"count": 3}), {"etat": "ok", "count": 3})
                seen = await self.seqs(c, 2)
                await in_thread(self.proxy.cut)
                self.assertEqual(await other.post("notify", {"count": 3, "to": c.id, "from": 4}),
                                 {"etat": "ok", "count": 3})
                if not auto:
                    await c.resume()
                seen += await self.seqs(c, 4)
                self.assertEqual(seen, [1, 2, 3, 4, 5, 6])
                self.assertEqual((c.resumes, await c.get("whoami")), (1, {"id": c.id}))
                await c.post("notify", {"count": 1, "tag": "after"})
                self.assertEqual((await c.next_notification(timeout=WAIT)).body, {"seq": 1, "tag": "after"})

        for auto in (False, True):
            with self.subTest(auto_resume=auto):
                run(case(auto))

    def test_requests_around_a_reset_are_served_after_the_resume_or_fail_never_misanswered(self):
        async def case():
            async with aio.connect("127.0.0.1", self.proxy.port, timeout=WAIT, auto_resume=True) as c:
                client_id = c.id
                # Requests made as the reset comes either went into the dead pair (they
                # fail) or wait for the resume and go out on the new one.
                await in_thread(self.proxy.cut)
                replies = await asyncio.gather(*(c.get("whoami") for _ in range(5)), return_exceptions=True)
                for reply in replies:
                    if not isinstance(reply, qf.ConnectionClosed):
                        self.assertEqual(reply, {"id": client_id})
                self.assertEqual(await c.get("whoami"), {"id": client_id})
                self.assertEqual(c.resumes, 1)
        run(case())

    def test_fifty_session_clients_cut_at_once_each_resume_and_miss_nothing(self):
        async def bot(k):
            c = await aio.connect("127.0.0.1", self.proxy.port, timeout=WAIT, auto_resume=True)
            await c.post("notify", {"count": 2, "tag": f"bot{k}"})
            return c

        async def case():
            bots = [await bot(k) for k in range(50)]
            firsts = [await c.next_notification(timeout=WAIT) for c in bots]
            await in_thread(self.proxy.cut)
            async with aio.connect("127.0.0.1", self.server.port, timeout=WAIT) as other:
                for k, c in enumerate(bots):
                    await other.post("notify", {"count": 2, "to": c.id, "from": 3, "tag": f"bot{k}"})

            async def rest(c):
                return [(await c.next_notification(timeout=WAIT)).body for _ in range(3)]

            rests = await asyncio.gather(*(rest(c) for c in bots))
            for k, (first, others) in enumerate(zip(firsts, rests)):
                self.assertEqual([first.body] + others, [{"seq": i, "tag": f"bot{k}"} for i in range(1, 5)])
            self.assertEqual([c.resumes for c in bots], [1] * 50)
            await asyncio.gather(*(c.close() for c in bots))
        run(case())

    def test_a_wrong_token_is_session_gone_and_close_says_bye(self):
        async def case():
            c = await aio.connect("127.0.0.1", self.proxy.port, timeout=WAIT, session=True)
            real = c._token
            await in_thread(self.proxy.cut)
            c._token = "f" * 32 if real != "f" * 32 else "e" * 32
            with self.assertRaises(qf.SessionGone):
                await c.resume()
            c._token = real
            await c.resume()
            self.assertEqual(await c.get("whoami"), {"id": c.id})
            client_id = c.id
            await c.close()
            self.assertEqual(bytes(self.proxy.upstream), b"BYE\n")
            self.assertEqual(await in_thread(raw_resume, self.server.port, client_id, real, 0), b"GONE\n")
        run(case())


class Errors(unittest.TestCase):
    def test_refused_is_a_connect_error_and_a_connection_error(self):
        async def case():
            port = closed_tcp_port()
            with self.assertRaises(qf.QuillfeathersError) as e:
                await aio.connect("127.0.0.1", port, timeout=WAIT)
            self.assertIsInstance(e.exception, qf.ConnectError)
            self.assertIsInstance(e.exception, ConnectionError)
            self.assertEqual((e.exception.host, e.exception.port, e.exception.connection),
                             ("127.0.0.1", port, "request"))
            with self.assertRaises(ConnectionError):
                async with aio.connect("127.0.0.1", port, timeout=WAIT):
                    pass
        run(case())

    def test_discover_finds_nobody_on_a_silent_port(self):
        self.assertEqual(run(aio.discover("127.0.0.1", free_udp_port(), timeout=0.2)), [])


@unittest.skipUnless(runnable(TEST_SERVER), f"no qf_test_server to run (QF_TEST_SERVER={TEST_SERVER!r})")
class AgainstTheTestServer(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = ServerProcess(TEST_SERVER).start()

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def test_fifty_clients_in_one_loop_each_get_their_own_notifications(self):
        async def bot(k):
            async with aio.connect("127.0.0.1", self.server.port, timeout=WAIT) as c:
                count = 1 + k % 5
                self.assertEqual(await c.post("notify", {"count": count, "tag": f"bot{k}"}),
                                 {"etat": "ok", "count": count})
                got = [n.body async for n in c.notifications(timeout=0.5)]
                return k, got, count

        async def case():
            results = await asyncio.gather(*(bot(k) for k in range(50)))
            for k, got, count in results:
                self.assertEqual(got, [{"seq": i, "tag": f"bot{k}"} for i in range(1, count + 1)])
        run(case())

    def test_pipelined_requests_are_answered_in_order(self):
        async def case():
            async with aio.connect("127.0.0.1", self.server.port, timeout=WAIT) as c:
                replies = await asyncio.gather(*(c.post("echo", {"seq": i}) for i in range(200)))
                self.assertEqual(replies, [{"seq": i} for i in range(200)])
        run(case())

    def test_a_600_and_a_100000_deep_reply(self):
        async def case():
            async with aio.connect("127.0.0.1", self.server.port, timeout=WAIT) as c:
                reply, levels = await c.post("nest", {"depth": 600}), 1
                while reply:
                    reply, levels = reply["a"], levels + 1
                self.assertEqual(levels, 600)
                with self.assertRaises(qf.ProtocolError):
                    await c.post("nest", {"depth": 100000})
                self.assertIn("id", await c.get("whoami"))
        run(case())

    def test_notifications_on_a_server_that_stops(self):
        async def case():
            server = ServerProcess(TEST_SERVER).start()
            try:
                async with aio.connect("127.0.0.1", server.port, timeout=WAIT) as c:
                    await c.post("notify", {"count": 2})
                    asyncio.get_running_loop().call_later(0.3, server.stop)
                    seen = []
                    with self.assertRaises(qf.ConnectionClosed):
                        async for n in c.notifications():
                            seen.append(n.body["seq"])
                    self.assertEqual(seen, [1, 2])
                    with self.assertRaises(qf.ConnectionClosed):
                        await c.get("whoami")
            finally:
                server.close()
        run(case())


@unittest.skipUnless(runnable(LOBBY), f"no lobby_server to run (QF_LOBBY_SERVER={LOBBY!r})")
class TheGuidesExchanges(unittest.TestCase):
    """docs/protocol.md's worked and pipelined exchanges through a proxy that keeps every
    byte, against a lobby of their own."""

    def setUp(self):
        self.server = ServerProcess(LOBBY).start()
        self.addCleanup(self.server.close)
        self.proxy = RecordingProxy(self.server.port)
        self.addCleanup(self.proxy.close)

    def test_the_worked_exchange(self):
        async def case():
            found = await aio.discover("127.0.0.1", self.server.discovery_port, timeout=WAIT / 10)
            self.assertEqual(found, [("127.0.0.1", self.server.discovery_port)])
            async with aio.connect("127.0.0.1", self.proxy.port, timeout=WAIT) as c:
                local_port = c._request[1].get_extra_info("sockname")[1]
                self.assertEqual(await c.post("join", {"name": "alice"}), {"etat": "ok", "id": 0})
                self.assertEqual(self.proxy.pair_line, b"PAIR %d\n" % local_port)
                self.assertEqual(await c.post("say", {"text": "hello"}), {"etat": "ok"})
                n = await c.next_notification(timeout=WAIT)
                self.assertEqual((n.method, n.resource, n.body, n.line + b"\n"),
                                 ("POST", "say", {"from": "alice", "text": "hello"}, SAID))
                self.assertEqual(await c.get("players"), {"count": 1, "players": "alice"})
                c._request[1].write(LOWER_CASE)
                with self.assertRaises(qf.ErrorReply) as e:
                    await c.read_reply()
                self.assertEqual(e.exception.line + b"\n", BAD_REQUEST)
            self.assertEqual(bytes(self.proxy.sent), JOIN + SAY + PLAYERS + LOWER_CASE)
            self.assertEqual(bytes(self.proxy.replies), JOINED + OK + ONE_PLAYER + BAD_REQUEST)
            self.assertEqual(bytes(self.proxy.notifications), SAID)
        run(case())

    def test_the_pipelined_exchange(self):
        async def case():
            async with aio.connect("127.0.0.1", self.proxy.port, timeout=WAIT) as c:
                await c.post("join", {"name": "alice"})
                replies = await asyncio.gather(c.post("say", {"text": "one"}), c.get("players"),
                                               c.post("say", {"text": "two"}))
                self.assertEqual(replies, [{"etat": "ok"}, {"count": 1, "players": "alice"},
                                           {"etat": "ok"}])
                notes = [await c.next_notification(timeout=WAIT) for _ in range(2)]
                self.assertEqual([n.body["text"] for n in notes], ["one", "two"])
            self.assertEqual(bytes(self.proxy.sent), JOIN + PIPELINED)
            self.assertEqual(len(PIPELINED), 60)
            wait_until(lambda: len(self.proxy.notifications) >= len(PIPELINED_NOTES), "both notifications")
            self.assertEqual(bytes(self.proxy.notifications), PIPELINED_NOTES)
        run(case())


if __name__ == "__main__":
    for path, name in ((LOBBY, "lobby_server"), (TEST_SERVER, "qf_test_server")):
        if not runnable(path):
            print(f"note: the {name} cases are skipped: no {name} to run")
    unittest.main()
