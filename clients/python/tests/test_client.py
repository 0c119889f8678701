"""Tests of the blocking client: its object texts and argument checks, a stand-in server
for the exact bytes, the lobby example and qf_test_server run on free loopback ports.

    QF_LOBBY_SERVER=build/examples/lobby_server QF_TEST_SERVER=build/tests/clients/qf_test_server \
        /usr/bin/python3 clients/python/tests/test_client.py

Without those programs their cases are skipped, and the reason is printed.
"""

import socket
import threading
import unittest

from support import (BAD_REQUEST, JOIN, JOINED, LOBBY, LOWER_CASE, OK, ONE_PLAYER, PLAYERS,
                     SAID, SAY, TEST_SERVER, WAIT, CuttingProxy, Pairs, RecordingProxy,
                     ServerProcess, ServerWithoutSessions, StandIn, _reset, closed_tcp_port,
                     free_udp_port, qf, raw_resume, read_all, read_line, runnable, wait_until)


class ObjectTexts(unittest.TestCase):
    def test_encode_writes_the_servers_layout(self):
        cases = [
            ({}, "{}"),
            ({"name": "alice"}, '{"name": "alice"}'),
            ({"n": 7, "ok": True, "no": False, "x": 2.5}, '{"n": 7, "ok": true, "no": false, "x": 2.5}'),
            ({"obj": {"etat": "ok"}}, '{"obj": {"etat": "ok"}}'),
            ({"list": [1, 2]}, '{"list": [1, 2]}'),
        ]
        for obj, text in cases:
            with self.subTest(obj=obj):
                self.assertEqual(qf.encode(obj), text)

    def test_encode_refuses_what_the_protocol_cannot_carry(self):
        for obj in ({"a": 'say "hi"'}, {"a": "two\nlines"}, {"a": "nul\0"}, {"a": "a,b"},
                    {"a": "{x}"}, {'k"ey': 1}, {"a": None}, {"a": float("nan")},
                    {"a": [[1]]}):
            with self.subTest(obj=obj):
                with self.assertRaises(ValueError):
                    qf.encode(obj)

    def test_decode_reads_what_the_server_writes(self):
        cases = [
            ('{"etat": "ok", "id": 0}', {"etat": "ok", "id": 0}),
            ('{"count": 2, "players": "alice,bob"}', {"count": 2, "players": "alice,bob"}),
            ('{"nb": 25.69, "ready": true, "obj": {"etat": "ok"}}',
             {"nb": 25.69, "ready": True, "obj": {"etat": "ok"}}),
            ('{"path": "a\\b"}', {"path": "a\\b"}),  # a backslash is an ordinary byte
            ("{}", {}),
            ('{"big": 3e+09}', {"big": 3e9}),
        ]
        for text, obj in cases:
            with self.subTest(text=text):
                self.assertEqual(qf.decode(text), obj)

    def test_decode_refuses_what_is_no_object(self):
        for text in ("", "hello", '{"a": }', '{"a": 1', '{"a": 1} tail', '{"a": null}'):
            with self.subTest(text=text):
                with self.assertRaises(qf.ProtocolError):
                    qf.decode(text)


class AgainstAStandIn(unittest.TestCase):
    def setUp(self):
        self.server = StandIn()
        self.addCleanup(self.server.close)

    def connect(self):
        accepting = threading.Thread(target=self.server.accept)
        accepting.start()
        client = qf.connect("127.0.0.1", self.server.port, timeout=WAIT)
        self.addCleanup(client.close)
        accepting.join(WAIT)
        return client

    def test_the_pairing_line_names_the_request_connections_port(self):
        client = self.connect()
        peer_port = self.server.request.getpeername()[1]
        self.assertEqual(self.server.pair_line, b"PAIR %d\n" % peer_port)
        self.assertEqual(client._request.sock.getsockname()[1], peer_port)

    def test_request_bytes_and_every_reply_line_in_order(self):
        client = self.connect()
        self.server.request.sendall(b'{"a": 1}\n{"statut": "400", "message": "Bad Request"}\n{"b": 2}\n')
        self.assertEqual(client.post("echo", {"n": 1}), {"a": 1})
        with self.assertRaises(qf.ErrorReply) as e:
            client.read_reply()
        self.assertEqual((e.exception.statut, e.exception.message), ("400", "Bad Request"))
        self.assertEqual(client.get("scores"), {"b": 2})
        self.server.request.settimeout(WAIT)
        got = b""
        expected = b'POST echo\n{"n": 1}GET scores\n'
        while len(got) < len(expected):
            got += self.server.request.recv(100)
        self.assertEqual(got, expected)

    def test_an_error_reply_with_a_nul_is_still_an_error(self):
        client = self.connect()
        self.server.request.sendall(b'{"x": "a\0b", "statut": "400", "message": "Bad Request"}\n')
        with self.assertRaises(qf.ErrorReply) as e:
            client.get("r")
        self.assertEqual(e.exception.line, b'{"x": "a\0b", "statut": "400", "message": "Bad Request"}')

    def test_a_request_over_the_limit_is_not_sent(self):
        client = self.connect()
        with self.assertRaises(qf.RequestTooLong):
            client.post("r", {"blob": "x" * 2100})
        self.server.request.settimeout(0.3)
        with self.assertRaises(socket.timeout):
            self.server.request.recv(100)

    def test_notifications_in_pieces_and_the_end_of_their_connection(self):
        client = self.connect()
        self.server.notification.sendall(b'POST tick\n{"se')
        self.assertIsNone(client.next_notification(timeout=0.2))
        self.server.notification.sendall(b'q": 1}\nPOST tick\n{"seq": 2}\n')
        self.server.notification.close()
        self.server.notification = None
        seen = []
        with self.assertRaises(qf.ConnectionClosed):
            for n in client.notifications(timeout=WAIT):
                seen.append((n.method, n.resource, n.body))
        self.assertEqual(seen, [("POST", "tick", {"seq": 1}), ("POST", "tick", {"seq": 2})])
        self.assertEqual(client.notifications_received, 2)

    def test_notifications_end_quietly_on_their_time_out(self):
        client = self.connect()
        self.server.notification.sendall(b'POST tick\n{"seq": 1}\n')
        seen = [n.body for n in client.notifications(timeout=0.3)]
        self.assertEqual(seen, [{"seq": 1}])

    def test_a_reply_cut_by_the_servers_close_is_connection_closed(self):
        client = self.connect()
        self.server.request.sendall(b'{"etat": "o')
        self.server.request.close()
        self.server.request = None
        with self.assertRaises(qf.ConnectionClosed):
            client.get("r")

    def test_a_silent_server_is_a_timeout(self):
        client = self.connect()
        with self.assertRaises(qf.Timeout):
            client.get("r", timeout=0.2)

    def test_calls_after_close_are_connection_closed(self):
        client = self.connect()
        client.close()
        for call in (lambda: client.get("r"), lambda: client.next_notification(timeout=0.1)):
            with self.assertRaises(qf.ConnectionClosed):
                call()




class Arguments(unittest.TestCase):
    """Wrong types name the argument and what it must be; nothing is connected or sent."""

    def test_wrong_types_give_a_type_error_that_names_the_argument(self):
        server = StandIn()
        self.addCleanup(server.close)
        accepting = threading.Thread(target=server.accept)
        accepting.start()
        client = qf.connect("127.0.0.1", server.port, timeout=WAIT)
        self.addCleanup(client.close)
        accepting.join(WAIT)
        cases = [
            (lambda: qf.connect(18642, 18642), "host must be a str, not int"),
            (lambda: qf.connect("127.0.0.1", "18642"), "port must be an int, not str"),
            (lambda: qf.connect("127.0.0.1", 18642.0), "port must be an int, not float"),
            (lambda: qf.connect("127.0.0.1", True), "port must be an int, not bool"),
            (lambda: qf.connect("127.0.0.1", 18642, timeout="5"), "timeout must be a number of seconds or None, not str"),
            (lambda: qf.connect("127.0.0.1", 18642, max_request="2048"), "max_request must be an int, not str"),
            (lambda: qf.connect("127.0.0.1", 18642, session="yes"), "session must be a bool, not str"),
            (lambda: qf.connect("127.0.0.1", 18642, auto_resume=1), "auto_resume must be a bool, not int"),
            (lambda: qf.connect("127.0.0.1", 18642, grace=None), "grace must be a number of seconds, not None"),
            (lambda: qf.discover(None), "address must be a str, not None"),
            (lambda: qf.discover("127.0.0.1", "18624"), "port must be an int, not str"),
            (lambda: qf.discover("127.0.0.1", 18624, timeout=None), "timeout must be a number of seconds, not None"),
            (lambda: client.post("say", "text"), "body must be a dict, not str"),
            (lambda: client.post("say", ["text"]), "body must be a dict, not list"),
            (lambda: client.post(b"say", {}), "resource must be a str, not bytes"),
            (lambda: client.get(7), "resource must be a str, not int"),
            (lambda: client.request(1, "say"), "method must be a str, not int"),
            (lambda: client.get("players", timeout="1"), "timeout must be a number of seconds or None, not str"),
            (lambda: client.next_notification(timeout=[1]), "timeout must be a number of seconds or None, not list"),
            (lambda: client.post("say", {1: "x"}), "a key must be a str, not int"),
            (lambda: client.post("say", {"when": object()}),
             "member 'when' must be a str, int, float, bool, dict or list, not object"),
            (lambda: qf.encode("{}"), "the object must be a dict, not str"),
            (lambda: qf.decode(b"{}"), "text must be a str, not bytes"),
        ]
        for call, message in cases:
            with self.subTest(message=message):
                with self.assertRaises(TypeError) as e:
                    call()
                self.assertEqual(str(e.exception), message)
        server.request.settimeout(0.2)
        with self.assertRaises(socket.timeout):
            server.request.recv(100)  # nothing of the above went out

    def test_values_out_of_range_give_a_value_error(self):
        cases = [
            (lambda: qf.connect("127.0.0.1", 0), "port must be from 1 to 65534, not 0"),
            (lambda: qf.connect("127.0.0.1", 65535), "port must be from 1 to 65534, not 65535"),
            (lambda: qf.connect("127.0.0.1", 18642, timeout=-1), "timeout must be 0 or more seconds, not -1"),
            (lambda: qf.connect("127.0.0.1", 18642, max_request=8), "max_request must be 16 bytes or more, not 8"),
        ]
        for call, message in cases:
            with self.subTest(message=message):
                with self.assertRaises(ValueError) as e:
                    call()
                self.assertEqual(str(e.exception), message)


class Errors(unittest.TestCase):
    """Each failure is caught as QuillfeathersError and as its builtin base."""

    def assert_both(self, error: BaseException, builtin: type):
        self.assertIsInstance(error, qf.QuillfeathersError)
        self.assertIsInstance(error, builtin)

    def test_refused_names_host_port_and_connection(self):
        port = closed_tcp_port()
        with self.assertRaises(qf.QuillfeathersError) as e:
            qf.connect("127.0.0.1", port, timeout=WAIT)
        self.assertIsInstance(e.exception, qf.ConnectError)
        self.assert_both(e.exception, ConnectionError)
        self.assertEqual((e.exception.host, e.exception.port, e.exception.connection),
                         ("127.0.0.1", port, "request"))
        self.assertIn(f"request connection to 127.0.0.1:{port}", str(e.exception))
        self.assertIn("refused", str(e.exception))

    def test_refused_on_the_notification_port_says_so(self):
        with socket.create_server(("127.0.0.1", 0)) as listener:
            port = listener.getsockname()[1]
            with socket.socket() as probe:  # port + 1 must be closed for this case
                try:
                    probe.connect(("127.0.0.1", port + 1))
                    self.skipTest(f"port {port + 1} is in use")
                except ConnectionRefusedError:
                    pass
            with self.assertRaises(qf.ConnectError) as e:
                qf.connect("127.0.0.1", port, timeout=WAIT)
        self.assertEqual((e.exception.port, e.exception.connection), (port + 1, "notification"))

    def test_closed_and_time_out(self):
        server = StandIn()
        self.addCleanup(server.close)
        accepting = threading.Thread(target=server.accept)
        accepting.start()
        client = qf.connect("127.0.0.1", server.port, timeout=WAIT)
        self.addCleanup(client.close)
        accepting.join(WAIT)
        with self.assertRaises(qf.QuillfeathersError) as timeout:
            client.get("r", timeout=0.1)
        self.assert_both(timeout.exception, TimeoutError)
        server.request.close()
        server.request = None
        with self.assertRaises(qf.QuillfeathersError) as closed:
            client.read_reply(timeout=WAIT)
        self.assertIsInstance(closed.exception, qf.ConnectionClosed)
        self.assert_both(closed.exception, ConnectionError)

    def test_the_other_errors_are_quillfeathers_errors(self):
        for cls in (qf.ProtocolError, qf.ErrorReply, qf.RequestTooLong, qf.SessionGone):
            with self.subTest(cls=cls.__name__):
                self.assertTrue(issubclass(cls, qf.QuillfeathersError))
        self.assertTrue(issubclass(qf.RequestTooLong, ValueError))
        # Code that handles a lost connection handles a refused resume too.
        self.assertTrue(issubclass(qf.SessionGone, qf.ConnectionClosed))
        self.assertTrue(issubclass(qf.SessionGone, ConnectionError))


TOKEN = "0123456789abcdef0123456789abcdef"


def tick(seq: int) -> bytes:
    return b'POST tick\n{"seq": %d}\n' % seq


class SessionsAgainstAStandIn(unittest.TestCase):
    """The session lines, byte for byte, against a stand-in that plays the server's part."""

    def setUp(self):
        self.pairs = Pairs()
        self.addCleanup(self.pairs.close)

    def connect(self, answer=None, **options):
        """A client with a session; answer is what the stand-in writes after its line."""
        got = {}

        def accept():
            got["pair"] = self.pairs.next()
            if answer is not None:
                got["pair"][1].sendall(answer)

        accepting = threading.Thread(target=accept)
        accepting.start()
        options.setdefault("timeout", WAIT)
        try:
            client = qf.connect("127.0.0.1", self.pairs.port, session=True, **options)
        finally:
            accepting.join(WAIT)
        self.addCleanup(client.close)
        self.addCleanup(self.pairs.close)  # first: close() then need not wait for the stand-in
        return client, got["pair"]

    def next_pair(self, answer_for):
        """The next pair, in a thread: answer_for(line) is what the stand-in writes."""
        got = {}

        def accept():
            request, notification, line = self.pairs.next()
            got["pair"] = (request, notification, line)
            notification.sendall(answer_for(line))

        t = threading.Thread(target=accept)
        t.start()
        return t, got

    def test_the_session_line_then_notifications_on_the_same_connection(self):
        client, (request, _, line) = self.connect(b"SESSION 7 " + TOKEN.encode() + b"\n" + tick(1))
        self.assertEqual(line, b"PAIR %d SESSION\n" % request.getpeername()[1])
        self.assertEqual((client.id, client.session), (7, True))
        self.assertEqual(client.next_notification(timeout=WAIT).body, {"seq": 1})

    def test_the_resume_line_counts_the_whole_notifications_received(self):
        client, (request, notification, _) = self.connect(
            b"SESSION 7 " + TOKEN.encode() + b"\n" + tick(1) + tick(2) + b'POST tick\n{"se')
        self.assertEqual([client.next_notification(timeout=WAIT).body["seq"] for _ in range(2)], [1, 2])
        self.assertIsNone(client.next_notification(timeout=0.2))  # the piece of the third is read
        _reset(request)
        _reset(notification)
        self.pairs.sockets.clear()
        t, got = self.next_pair(lambda line: b"SESSION 7 " + TOKEN.encode() + b"\n" + tick(3))
        client.resume()
        t.join(WAIT)
        request2, _, line = got["pair"]
        self.assertEqual(line, b"PAIR %d RESUME 7 %s 2\n" % (request2.getpeername()[1], TOKEN.encode()))
        self.assertEqual(client.next_notification(timeout=WAIT).body, {"seq": 3})
        self.assertEqual((client.id, client.resumes, client.notifications_received), (7, 1, 3))

    def test_whole_notifications_not_yet_handed_out_count_and_are_handed_out_once(self):
        # Two come in one segment; the client hands out one, and the other waits in its
        # buffer when it resumes: the count names it, and the server sends what follows.
        client, (request, notification, _) = self.connect(b"SESSION 3 " + TOKEN.encode() + b"\n")
        notification.sendall(tick(1) + tick(2))
        self.assertEqual(client.next_notification(timeout=WAIT).body, {"seq": 1})
        request.close()
        notification.close()

        def answer(line):
            received = int(line.split()[-1])
            return b"SESSION 3 " + TOKEN.encode() + b"\n" + b"".join(tick(i) for i in range(received + 1, 4))

        t, got = self.next_pair(answer)
        client.resume()
        t.join(WAIT)
        self.assertIn(int(got["pair"][2].split()[-1]), (1, 2))
        self.assertEqual([client.next_notification(timeout=WAIT).body["seq"] for _ in range(2)], [2, 3])

    def test_gone_is_session_gone_and_the_client_is_gone_for_good(self):
        client, (request, notification, _) = self.connect(b"SESSION 7 " + TOKEN.encode() + b"\n")
        t, _ = self.next_pair(lambda line: b"GONE\n")
        with self.assertRaises(qf.QuillfeathersError) as e:
            client.resume()
        t.join(WAIT)
        self.assertIsInstance(e.exception, qf.SessionGone)
        self.assertIsInstance(e.exception, ConnectionError)
        self.assertFalse(client.session)
        with self.assertRaises(qf.SessionGone):
            client.resume()  # without connecting again: the stand-in takes no other pair

    def test_auto_resume_goes_on_after_a_reset_and_stops_at_gone(self):
        client, (request, notification, _) = self.connect(b"SESSION 5 " + TOKEN.encode() + b"\n" + tick(1),
                                                          auto_resume=True)
        self.assertEqual(client.next_notification(timeout=WAIT).body, {"seq": 1})
        _reset(notification)
        _reset(request)
        self.pairs.sockets.clear()
        t, got = self.next_pair(lambda line: b"SESSION 5 " + TOKEN.encode() + b"\n" + tick(2))
        self.assertEqual(client.next_notification(timeout=WAIT).body, {"seq": 2})
        t.join(WAIT)
        self.assertTrue(got["pair"][2].startswith(b"PAIR %d RESUME 5 " % got["pair"][0].getpeername()[1]))
        self.assertEqual(client.resumes, 1)
        request, notification, _ = got["pair"]
        _reset(notification)
        _reset(request)
        self.pairs.sockets.clear()
        t, _ = self.next_pair(lambda line: b"GONE\n")
        with self.assertRaises(qf.SessionGone):
            client.next_notification(timeout=WAIT)
        t.join(WAIT)
        with self.assertRaises(qf.SessionGone):
            client.get("anything")

    def test_close_says_bye_and_waits_for_the_server_to_end_the_client(self):
        client, (request, notification, _) = self.connect(b"SESSION 7 " + TOKEN.encode() + b"\n")
        heard = {}

        def server_side():
            heard["line"] = read_line(notification)
            request.close()  # the server removes the client
            heard["after"] = read_all(notification)

        t = threading.Thread(target=server_side)
        t.start()
        client.close()
        t.join(WAIT)
        self.assertEqual(heard, {"line": b"BYE\n", "after": b""})
        with self.assertRaises(qf.ConnectionClosed):
            client.resume()

    def test_sessions_turned_off_give_the_id_and_no_resume(self):
        client, _ = self.connect(b"SESSION 4\n")
        self.assertEqual((client.id, client.session), (4, False))
        with self.assertRaises(qf.SessionGone) as e:
            client.resume()
        self.assertIn("sessions turned off", str(e.exception))

    def test_no_session_line_within_the_time_out_connects_again_with_the_plain_line(self):
        t, got = self.next_pair(lambda line: b"")  # reads the line, answers nothing
        second = {}

        def then():
            t.join(WAIT)
            second["pair"] = self.pairs.next()

        t2 = threading.Thread(target=then)
        t2.start()
        client = qf.connect("127.0.0.1", self.pairs.port, timeout=0.3, session=True)
        self.addCleanup(client.close)
        t2.join(WAIT)
        request, _, line = second["pair"]
        self.assertTrue(got["pair"][2].endswith(b" SESSION\n"))
        self.assertEqual(line, b"PAIR %d\n" % request.getpeername()[1])
        self.assertEqual((client.id, client.session), (None, False))


class SessionsAgainstAServerWithoutThem(unittest.TestCase):
    def test_a_closed_line_connects_again_with_the_plain_line(self):
        server = ServerWithoutSessions()
        self.addCleanup(server.close)
        client = qf.connect("127.0.0.1", server.port, timeout=WAIT, session=True)
        self.addCleanup(client.close)
        self.assertEqual(client.post("anything", {}), {"etat": "ok"})
        self.assertEqual(len(server.lines), 2)
        self.assertRegex(server.lines[0], rb"\APAIR [0-9]+ SESSION\n\Z")
        self.assertEqual(server.lines[1], b"PAIR %d\n" % client._request.sock.getsockname()[1])
        self.assertEqual((client.id, client.session), (None, False))
        with self.assertRaises(qf.SessionGone):
            client.resume()


@unittest.skipUnless(runnable(TEST_SERVER), f"no qf_test_server to run (QF_TEST_SERVER={TEST_SERVER!r})")
class SessionsAgainstTheTestServer(unittest.TestCase):
    """Sessions against the real server, through a proxy that resets connections as a
    network blip does."""

    @classmethod
    def setUpClass(cls):
        cls.server = ServerProcess(TEST_SERVER).start()

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def setUp(self):
        self.proxy = CuttingProxy(self.server.port)
        self.addCleanup(self.proxy.close)

    def client(self, through_proxy=True, **options):
        port = self.proxy.port if through_proxy else self.server.port
        c = qf.connect("127.0.0.1", port, timeout=WAIT, **options)
        self.addCleanup(c.close)
        return c

    def seqs(self, c, count):
        return [c.next_notification(timeout=WAIT).body["seq"] for _ in range(count)]

    def test_after_a_reset_of_both_connections_the_missed_notifications_come_once_in_order(self):
        for auto in (False, True):
            with self.subTest(auto_resume=auto):
                c = self.client(session=True, auto_resume=auto)
                other = self.client(through_proxy=False)
                self.assertTrue(c.session)
                self.assertEqual(c.get("whoami"), {"id": c.id})
                self.assertEqual(c.post("notify", {"count": 3}), {"etat": "ok", "count": 3})
                seen = self.seqs(c, 2)
                self.proxy.cut()
                # Sent during the gap, to the client the server has or has not yet seen lost.
                self.assertEqual(other.post("notify", {"count": 3, "to": c.id, "from": 4}),
                                 {"etat": "ok", "count": 3})
                if not auto:
                    c.resume()
                seen += self.seqs(c, 4)
                self.assertEqual(seen, [1, 2, 3, 4, 5, 6])
                self.assertEqual(c.resumes, 1)
                # The same client; and what it asks for now comes after all of the above.
                self.assertEqual(c.get("whoami"), {"id": c.id})
                self.assertEqual(c.post("notify", {"count": 1, "tag": "after"}), {"etat": "ok", "count": 1})
                self.assertEqual(c.next_notification(timeout=WAIT).body, {"seq": 1, "tag": "after"})
                resume = self.proxy.lines[-1].split()
                self.assertEqual(resume[2:4], [b"RESUME", b"%d" % c.id])
                self.assertRegex(resume[4], rb"\A[0-9a-f]{32}\Z")
                self.assertIn(int(resume[5]), (2, 3))  # the third came whole before the cut, or not

    def test_auto_resume_with_notifications_read_on_a_thread_of_their_own(self):
        c = self.client(auto_resume=True)
        other = self.client(through_proxy=False)
        seen = []

        def read():
            for _ in range(6):
                seen.append(c.next_notification(timeout=WAIT).body["seq"])

        reading = threading.Thread(target=read)
        reading.start()
        self.addCleanup(reading.join, WAIT)
        self.assertEqual(c.post("notify", {"count": 3}), {"etat": "ok", "count": 3})
        wait_until(lambda: len(seen) == 3 or not reading.is_alive(), "the first three")
        self.proxy.cut()
        self.assertEqual(other.post("notify", {"count": 3, "to": c.id, "from": 4})["count"], 3)
        try:
            self.assertEqual(c.get("whoami"), {"id": c.id})
        except qf.ConnectionClosed:
            pass  # went into the dead pair before the client saw the reset: not sent again
        reading.join(WAIT)
        self.assertEqual(seen, [1, 2, 3, 4, 5, 6])
        self.assertEqual(c.get("whoami"), {"id": c.id})
        self.assertEqual(c.resumes, 1)

    def test_a_resume_while_the_old_connections_are_still_open_takes_over(self):
        c = self.client(session=True)
        c.post("notify", {"count": 2})
        self.assertEqual(self.seqs(c, 1), [1])
        c.resume()
        self.assertEqual(self.seqs(c, 1), [2])
        self.assertEqual(c.get("whoami"), {"id": c.id})
        c.post("notify", {"count": 1, "from": 3})
        self.assertEqual(self.seqs(c, 1), [3])

    def test_a_refused_resume_is_session_gone_and_leaves_the_session_to_its_owner(self):
        other = self.client(session=True)
        cases = [
            ("wrong token", lambda c: (c.id, "f" * 32 if c._token != "f" * 32 else "e" * 32)),
            ("another client's token", lambda c: (c.id, other._token)),
            ("unknown identifier", lambda c: (c.id + 100000, c._token)),
        ]
        for name, forged in cases:
            with self.subTest(name):
                c = self.client(session=True)
                c.post("notify", {"count": 1})
                self.assertEqual(self.seqs(c, 1), [1])
                real = (c.id, c._token)
                self.proxy.cut()
                c.id, c._token = forged(c)
                with self.assertRaises(qf.SessionGone):
                    c.resume()
                self.assertFalse(c.session)
                # The same token again: the session was not harmed by the refused attempt.
                c.id, c._token = real
                c.resume()
                self.assertEqual(c.get("whoami"), {"id": c.id})

    def test_close_says_bye_and_the_server_removes_the_client_at_once(self):
        c = self.client(session=True)
        client_id, token = c.id, c._token
        c.close()
        self.assertEqual(bytes(self.proxy.upstream), b"BYE\n")
        self.assertEqual(raw_resume(self.server.port, client_id, token, 0), b"GONE\n")

    def test_without_a_session_the_pairing_line_is_the_plain_one(self):
        c = self.client()
        wait_until(lambda: self.proxy.lines, "the pairing line")
        self.assertEqual(self.proxy.lines, [b"PAIR %d\n" % c._request.sock.getsockname()[1]])
        self.assertEqual((c.id, c.session), (None, False))
        c.close()
        self.assertEqual(bytes(self.proxy.upstream), b"")


@unittest.skipUnless(runnable(TEST_SERVER), f"no qf_test_server to run (QF_TEST_SERVER={TEST_SERVER!r})")
class SessionsAgainstAShortGrace(unittest.TestCase):
    def start(self, grace_ms):
        server = ServerProcess(TEST_SERVER, ["--session-grace-ms", str(grace_ms)]).start()
        self.addCleanup(server.close)
        proxy = CuttingProxy(server.port)
        self.addCleanup(proxy.close)
        return server, proxy

    def test_once_the_grace_is_over_auto_resume_raises_session_gone(self):
        server, proxy = self.start(200)
        c = qf.connect("127.0.0.1", proxy.port, timeout=WAIT, auto_resume=True)
        self.addCleanup(c.close)
        self.assertTrue(c.session)
        proxy.cut()
        watcher = qf.connect("127.0.0.1", server.port, timeout=WAIT)
        self.addCleanup(watcher.close)
        # Once the grace is over the server removes the client: its identifier names no one.
        wait_until(lambda: watcher.post("notify", {"count": 1, "to": c.id})["count"] == 0,
                   "the end of the grace")
        with self.assertRaises(qf.SessionGone):
            c.get("whoami")
        with self.assertRaises(qf.SessionGone):
            c.next_notification(timeout=0)

    def test_auto_resume_gives_up_after_its_own_grace(self):
        server, proxy = self.start(30000)
        c = qf.connect("127.0.0.1", proxy.port, timeout=WAIT, auto_resume=True, grace=0.3)
        self.addCleanup(c.close)
        proxy.close()  # the server cannot be reached at all
        with self.assertRaises(qf.ConnectionClosed) as e:
            c.next_notification(timeout=WAIT)
        self.assertNotIsInstance(e.exception, qf.SessionGone)
        self.assertIn("not resumed within 0.3 s", str(e.exception))
        self.assertTrue(c.session)  # the server may still have it: resume() can try again

    def test_sessions_turned_off_give_the_id_and_nothing_to_resume(self):
        server, proxy = self.start(0)
        c = qf.connect("127.0.0.1", proxy.port, timeout=WAIT, session=True)
        self.addCleanup(c.close)
        self.assertEqual((c.session, c.get("whoami")), (False, {"id": c.id}))
        self.assertRegex(proxy.lines[0], rb"\APAIR [0-9]+ SESSION\n\Z")
        with self.assertRaises(qf.SessionGone):
            c.resume()


def deep(depth: int) -> str:
    return '{"a": ' * (depth - 1) + "{}" + "}" * (depth - 1)


class Depth(unittest.TestCase):
    def test_deep_objects_are_read_to_the_limit_and_refused_past_it(self):
        cases = [(600, True), (qf.MAX_DEPTH, True), (qf.MAX_DEPTH + 1, False), (100000, False)]
        for depth, read in cases:
            with self.subTest(depth=depth):
                if read:
                    obj, levels = qf.decode(deep(depth)), 1
                    while obj:
                        obj, levels = obj["a"], levels + 1
                    self.assertEqual(levels, depth)
                else:
                    with self.assertRaises(qf.ProtocolError):
                        qf.decode(deep(depth))

    def test_deep_arrays_are_refused_too(self):
        with self.assertRaises(qf.ProtocolError):
            qf.decode('{"a": ' + "[" * 100000 + "]" * 100000 + "}")


@unittest.skipUnless(runnable(TEST_SERVER), f"no qf_test_server to run (QF_TEST_SERVER={TEST_SERVER!r})")
class AgainstTheTestServer(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = ServerProcess(TEST_SERVER).start()

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def client(self):
        c = qf.connect("127.0.0.1", self.server.port, timeout=WAIT)
        self.addCleanup(c.close)
        return c

    def test_the_server_reads_every_value_the_client_writes(self):
        c = self.client()
        body = {"s": "plain text é", "n": 7, "neg": -12, "x": 2.5, "yes": True, "no": False,
                "list": [1, 2], "obj": {"k": "v", "m": 1}, "empty": {}}
        self.assertEqual(c.post("echo", body), body)

    def test_a_600_and_a_100000_deep_reply_and_notification(self):
        c = self.client()
        reply = c.post("nest", {"depth": 600})
        levels = 1
        while reply:
            reply, levels = reply["a"], levels + 1
        self.assertEqual(levels, 600)
        with self.assertRaises(qf.ProtocolError):
            c.post("nest", {"depth": 100000})
        # The refused line was read whole: the next request gets its own reply.
        self.assertIsInstance(c.get("whoami")["id"], int)
        self.assertEqual(c.post("nest", {"depth": 100000, "to": "notification"}), {"etat": "ok"})
        with self.assertRaises(qf.ProtocolError):
            c.next_notification(timeout=WAIT)
        self.assertEqual(c.post("nest", {"depth": 600, "to": "notification"}), {"etat": "ok"})
        self.assertEqual(c.next_notification(timeout=WAIT).resource, "nest")

    def test_each_client_gets_its_own_notifications(self):
        a, b = self.client(), self.client()
        self.assertEqual(a.post("notify", {"count": 3, "tag": "a"}), {"etat": "ok", "count": 3})
        self.assertEqual(b.post("notify", {"count": 1, "tag": "b"}), {"etat": "ok", "count": 1})
        self.assertEqual([n.body for n in a.notifications(timeout=0.5)],
                         [{"seq": i, "tag": "a"} for i in (1, 2, 3)])
        self.assertEqual([n.body for n in b.notifications(timeout=0.5)], [{"seq": 1, "tag": "b"}])

    def test_a_client_the_server_ends_sees_connection_closed(self):
        c = self.client()
        self.assertEqual(c.post("drop", {}), {"etat": "ok"})
        with self.assertRaises(qf.ConnectionClosed):
            for _ in c.notifications():
                pass
        with self.assertRaises(qf.ConnectionClosed):
            c.get("whoami")

    def test_notifications_on_a_server_that_stops(self):
        server = ServerProcess(TEST_SERVER).start()
        self.addCleanup(server.close)
        c = qf.connect("127.0.0.1", server.port, timeout=WAIT)
        self.addCleanup(c.close)
        c.post("notify", {"count": 2})
        seen = []
        stopping = threading.Timer(0.3, server.stop)
        stopping.start()
        self.addCleanup(stopping.join)
        with self.assertRaises(qf.ConnectionClosed):
            for n in c.notifications(timeout=WAIT):
                seen.append(n.body["seq"])
        self.assertEqual(seen, [1, 2])


@unittest.skipUnless(runnable(LOBBY), f"no lobby_server to run (QF_LOBBY_SERVER={LOBBY!r})")
class AgainstTheLobby(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = ServerProcess(LOBBY).start()
        cls.port, cls.discovery_port = cls.server.port, cls.server.discovery_port

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def client(self):
        c = qf.connect("127.0.0.1", self.port, timeout=WAIT)
        self.addCleanup(c.close)
        return c

    def test_discover_finds_the_lobby_by_address(self):
        self.assertEqual(qf.discover("127.0.0.1", self.discovery_port, timeout=WAIT / 10),
                         [("127.0.0.1", self.discovery_port)])

    def test_discover_finds_nobody_on_a_silent_port(self):
        self.assertEqual(qf.discover("127.0.0.1", free_udp_port(), timeout=0.2), [])

    def test_join_say_and_a_notification_to_everyone(self):
        alice, bob = self.client(), self.client()
        joined = alice.post("join", {"name": "alice"})
        self.assertEqual(joined["etat"], "ok")
        self.assertIsInstance(joined["id"], int)
        self.assertEqual(bob.post("join", {"name": "bob"})["etat"], "ok")
        self.assertEqual(alice.post("say", {"text": "hello"}), {"etat": "ok"})
        for c in (alice, bob):
            n = c.next_notification(timeout=WAIT)
            self.assertEqual((n.method, n.resource, n.body),
                             ("POST", "say", {"from": "alice", "text": "hello"}))
        players = bob.get("players")
        self.assertIn("alice", players["players"].split(","))
        self.assertIn("bob", players["players"].split(","))

    def test_an_error_reply_is_raised(self):
        stranger = self.client()
        with self.assertRaises(qf.ErrorReply) as e:
            stranger.post("say", {"text": "who am I"})  # only a client that joined may say
        self.assertEqual(e.exception.reply, {"statut": "400", "message": "Bad Request"})
        # One failure does not end the client.
        self.assertEqual(stranger.post("join", {"name": "late"})["etat"], "ok")


class Discovery(unittest.TestCase):
    def test_the_probe_is_the_33_bytes_and_only_the_answer_counts(self):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as responder:
            responder.bind(("127.0.0.1", 0))
            responder.settimeout(WAIT)
            port = responder.getsockname()[1]
            got = {}

            def answer():
                data, sender = responder.recvfrom(2048)
                got["probe"] = data
                responder.sendto(b"i'm a quillfeathers server\n", sender)  # not the phrase
                responder.sendto(b"i'm a quillfeathers server", sender)
                responder.sendto(b"i'm a quillfeathers server", sender)  # once is enough

            t = threading.Thread(target=answer)
            t.start()
            found = qf.discover("127.0.0.1", port, timeout=0.5)
            t.join(WAIT)
        self.assertEqual(got["probe"], b"looking for quillfeathers servers")
        self.assertEqual(len(got["probe"]), 33)
        self.assertEqual(found, [("127.0.0.1", port)])


@unittest.skipUnless(runnable(LOBBY), f"no lobby_server to run (QF_LOBBY_SERVER={LOBBY!r})")
class TheGuidesWorkedExchange(unittest.TestCase):
    """docs/protocol.md's worked exchange, through a proxy that keeps every byte, against
    a lobby of its own (whose first client is identifier 0)."""

    def setUp(self):
        self.server = ServerProcess(LOBBY).start()
        self.addCleanup(self.server.close)
        self.proxy = RecordingProxy(self.server.port)
        self.addCleanup(self.proxy.close)

    def test_every_byte_of_the_worked_exchange(self):
        # 1. Discovery.
        self.assertEqual(qf.discover("127.0.0.1", self.server.discovery_port, timeout=WAIT / 10),
                         [("127.0.0.1", self.server.discovery_port)])
        # 2. The two connections and the pairing line.
        client = qf.connect("127.0.0.1", self.proxy.port, timeout=WAIT)
        self.addCleanup(client.close)
        local_port = client._request.sock.getsockname()[1]
        wait_until(lambda: self.proxy.pair_line.endswith(b"\n"), "the pairing line")
        self.assertEqual(self.proxy.pair_line, b"PAIR %d\n" % local_port)
        self.assertEqual(self.proxy.client_request_port, local_port)
        # 3. join.
        self.assertEqual(client.post("join", {"name": "alice"}), {"etat": "ok", "id": 0})
        self.assertEqual(self.proxy.wait_for(self.proxy.sent, 27), JOIN)
        self.assertEqual(self.proxy.wait_for(self.proxy.replies, 24), JOINED)
        # 4. say: the notification, then the reply.
        self.assertEqual(client.post("say", {"text": "hello"}), {"etat": "ok"})
        n = client.next_notification(timeout=WAIT)
        self.assertEqual((n.method, n.resource, n.body, n.line),
                         ("POST", "say", {"from": "alice", "text": "hello"}, SAID[:-1]))
        self.assertEqual(self.proxy.wait_for(self.proxy.notifications, 44), SAID)
        # 5. players.
        self.assertEqual(client.get("players"), {"count": 1, "players": "alice"})
        self.assertEqual(self.proxy.wait_for(self.proxy.sent, 27 + 26 + 12), JOIN + SAY + PLAYERS)
        # 6. A lower-case method: the client never writes one, so it goes out raw; the
        # client reads the error reply.
        with self.assertRaises(ValueError):
            client.request("post", "say", {"text": "hi"})
        client._request.sock.sendall(LOWER_CASE)
        with self.assertRaises(qf.ErrorReply) as e:
            client.read_reply()
        self.assertEqual(e.exception.line + b"\n", BAD_REQUEST)
        self.assertEqual((e.exception.statut, e.exception.message), ("400", "Bad Request"))
        self.assertEqual(self.proxy.wait_for(self.proxy.replies, 24 + 15 + 33 + 44),
                         JOINED + OK + ONE_PLAYER + BAD_REQUEST)
        self.assertEqual(bytes(self.proxy.sent), JOIN + SAY + PLAYERS + LOWER_CASE)

    def test_a_get_has_no_body(self):
        client = qf.connect("127.0.0.1", self.proxy.port, timeout=WAIT)
        self.addCleanup(client.close)
        with self.assertRaises(ValueError):
            client.request("GET", "players", {"verbose": True})


if __name__ == "__main__":
    for path, name in ((LOBBY, "lobby_server"), (TEST_SERVER, "qf_test_server")):
        if not runnable(path):
            print(f"note: the {name} cases are skipped: no {name} to run")
    unittest.main()
