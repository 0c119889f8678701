"""Tests of the Python client: its object texts, a stand-in server for the exact bytes,
and a lobby_server spawned on free loopback ports.

    QF_LOBBY_SERVER=build/examples/lobby_server python3 clients/python/test_quillfeathers.py

Without a lobby_server the lobby cases are skipped, and the reason is printed.
"""

import os
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import quillfeathers as qf  # noqa: E402

LOBBY = os.path.abspath(os.environ["QF_LOBBY_SERVER"]) if os.environ.get("QF_LOBBY_SERVER") else ""
WAIT = 10.0  # bound on everything that must happen


def free_tcp_port_pair():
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


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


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

    def close(self):
        for s in (self.request, self.notification, self.requests, self.notifications):
            if s is not None:
                s.close()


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
        seen = [(n.method, n.resource, n.body) for n in client.notifications(timeout=WAIT)]
        self.assertEqual(seen, [("POST", "tick", {"seq": 1}), ("POST", "tick", {"seq": 2})])


@unittest.skipUnless(LOBBY and os.access(LOBBY, os.X_OK),
                     f"no lobby_server to run (QF_LOBBY_SERVER={LOBBY!r})")
class AgainstTheLobby(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        # A port found free can be taken by another program's connection before the
        # lobby binds it: start again on other ports, a bounded number of times.
        problems = []
        for _ in range(5):
            if cls.start_lobby():
                return
            status = cls.process.poll()
            cls.process.terminate()
            _, err = cls.process.communicate(timeout=WAIT)
            problems.append(f"exit status {status}: {err!r}")
        cls.dir.cleanup()
        raise RuntimeError("the lobby did not start: " + "; ".join(problems))

    @classmethod
    def start_lobby(cls):
        """True once the lobby answers discovery; False when it has ended or stays silent."""
        cls.port = free_tcp_port_pair()
        cls.discovery_port = free_udp_port()
        cls.process = subprocess.Popen(
            [LOBBY, "--no-log", "--port", str(cls.port), "--discovery-port", str(cls.discovery_port)],
            cwd=cls.dir.name, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline and cls.process.poll() is None:
            if qf.discover("127.0.0.1", cls.discovery_port, timeout=0.1):
                return True
        return False

    @classmethod
    def tearDownClass(cls):
        if cls.process.poll() is None:
            cls.process.terminate()
            try:
                cls.process.wait(WAIT)
            except subprocess.TimeoutExpired:
                cls.process.kill()
                cls.process.wait()
        cls.process.stdout.close()
        cls.process.stderr.close()
        cls.dir.cleanup()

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


if __name__ == "__main__":
    if not (LOBBY and os.access(LOBBY, os.X_OK)):
        print(f"note: lobby cases skipped: no lobby_server to run (QF_LOBBY_SERVER={LOBBY!r})")
    unittest.main()
