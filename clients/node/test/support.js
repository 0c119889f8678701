// What the Node client's tests share: free loopback ports, the servers they run as
// processes (the lobby example and qf_test_server, found through QF_LOBBY_SERVER and
// QF_TEST_SERVER), a stand-in server for exact bytes, and a proxy that records every
// byte of a client's two connections to a real server.
import { spawn } from "node:child_process";
import { once } from "node:events";
import fs from "node:fs";
import net from "node:net";
import dgram from "node:dgram";
import os from "node:os";
import path from "node:path";
import * as qf from "../index.js";

export const WAIT = 10000; // ms, bound on everything that must happen

function program(variable) {
  const p = process.env[variable] ?? "";
  if (p === "") return "";
  try {
    fs.accessSync(p, fs.constants.X_OK);
    return path.resolve(p);
  } catch {
    return "";
  }
}
export const LOBBY = program("QF_LOBBY_SERVER");
export const TEST_SERVER = program("QF_TEST_SERVER");
export const skipWithout = (p, name) => (p ? false : `no ${name} to run`);

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export async function waitUntil(check, what, limit = WAIT) {
  const deadline = Date.now() + limit;
  while (Date.now() < deadline) {
    const value = await check();
    if (value) return value;
    await sleep(10);
  }
  throw new Error(`timed out waiting for ${what}`);
}

async function listening(port) {
  const server = net.createServer();
  server.on("error", () => {});
  try {
    server.listen(port, "127.0.0.1");
    await once(server, "listening");
    return server;
  } catch {
    return null;
  }
}

/** A port p with p and p + 1 both free for TCP on loopback, at the time of the call. */
export async function freeTcpPortPair() {
  for (let i = 0; i < 100; i += 1) {
    const a = await listening(0);
    const port = a.address().port;
    const b = port < 65535 ? await listening(port + 1) : null;
    a.close();
    if (b !== null) {
      b.close();
      return port;
    }
  }
  throw new Error("no free pair of TCP ports");
}

export async function freeUdpPort() {
  const s = dgram.createSocket("udp4");
  s.bind(0, "127.0.0.1");
  await once(s, "listening");
  const { port } = s.address();
  s.close();
  return port;
}

/** A loopback port nobody listens on, at the time of the call. */
export async function closedTcpPort() {
  const a = await listening(0);
  const { port } = a.address();
  a.close();
  await once(a, "close");
  return port;
}

function readLine(stream, limit) {
  return new Promise((resolve) => {
    let text = "";
    const timer = setTimeout(() => done(null), limit);
    const onData = (chunk) => {
      text += chunk.toString();
      if (text.includes("\n")) done(text.slice(0, text.indexOf("\n")));
    };
    const done = (line) => {
      clearTimeout(timer);
      stream.off("data", onData);
      resolve(line);
    };
    stream.on("data", onData);
    stream.once("end", () => done(null));
  });
}

/** A lobby_server or qf_test_server on free loopback ports; stop() ends it. */
export class ServerProcess {
  constructor(file, args = []) {
    this.file = file;
    this.args = args;
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), "qf-node-"));
    this.child = null;
    this.port = 0;
    this.discoveryPort = 0;
    this.stderr = "";
  }

  _spawn(args) {
    const child = spawn(this.file, args, { cwd: this.dir, stdio: ["ignore", "pipe", "pipe"] });
    child.stderr.on("data", (d) => {
      this.stderr += d.toString();
    });
    this.child = child;
    return child;
  }

  async start() {
    if (path.basename(this.file).startsWith("qf_test_server")) {
      const child = this._spawn(this.args);
      const line = await readLine(child.stdout, WAIT * 3);
      const words = (line ?? "").split(" ");
      if (words.length !== 3 || words[0] !== "ready") {
        await this.stop();
        throw new Error(`qf_test_server did not start: ${line} ${this.stderr}`);
      }
      this.port = Number(words[1]);
      this.discoveryPort = Number(words[2]);
      child.stdout.resume();
      return this;
    }
    // A port found free can be taken before the lobby binds it: a few tries.
    for (let attempt = 0; attempt < 5; attempt += 1) {
      this.port = await freeTcpPortPair();
      this.discoveryPort = await freeUdpPort();
      const child = this._spawn(["--no-log", "--port", `${this.port}`, "--discovery-port", `${this.discoveryPort}`]);
      child.stdout.resume();
      const deadline = Date.now() + WAIT * 3;
      while (Date.now() < deadline && child.exitCode === null) {
        const found = await qf.discover("127.0.0.1", this.discoveryPort, { timeout: 100 });
        if (found.length > 0) return this;
      }
      await this.stop();
    }
    throw new Error(`the lobby did not start: ${this.stderr}`);
  }

  async stop() {
    const child = this.child;
    if (child === null) return;
    this.child = null;
    if (child.exitCode === null && child.signalCode === null) {
      const exited = once(child, "exit");
      child.kill("SIGTERM");
      const timer = setTimeout(() => child.kill("SIGKILL"), WAIT);
      await exited;
      clearTimeout(timer);
    }
  }

  async close() {
    await this.stop();
    fs.rmSync(this.dir, { recursive: true, force: true });
  }
}

function recorder(socket) {
  const record = { bytes: Buffer.alloc(0), ended: false };
  socket.on("data", (d) => {
    record.bytes = Buffer.concat([record.bytes, d]);
  });
  socket.on("end", () => {
    record.ended = true;
  });
  return record;
}

/** A listener pair on p and p + 1 that takes one client and reads its pairing line. */
export class StandIn {
  static async start() {
    const s = new StandIn();
    s.port = await freeTcpPortPair();
    s.requests = net.createServer();
    s.notifications = net.createServer();
    s.requests.listen(s.port, "127.0.0.1");
    s.notifications.listen(s.port + 1, "127.0.0.1");
    await Promise.all([once(s.requests, "listening"), once(s.notifications, "listening")]);
    s.accepted = Promise.all([once(s.requests, "connection"), once(s.notifications, "connection")]).then(
      ([[request], [notification]]) => {
        s.request = request;
        s.notification = notification;
        s.sent = recorder(request);
        s.noteBytes = recorder(notification);
        for (const c of [request, notification]) c.on("error", () => {});
      });
    return s;
  }

  async received(count) {
    await waitUntil(() => this.sent.bytes.length >= count, `${count} bytes from the client`);
    return this.sent.bytes;
  }

  async pairLine() {
    await waitUntil(() => this.noteBytes.bytes.includes(0x0a), "the pairing line");
    return this.noteBytes.bytes.toString();
  }

  close() {
    for (const c of [this.request, this.notification]) c?.destroy();
    this.requests.close();
    this.notifications.close();
  }
}

/**
 * Listens on a pair p, p + 1 and carries one client's two connections to a real
 * server, keeping every byte each way. The pairing line is kept as the client wrote it
 * and sent on with the port of the proxy's own request connection.
 */
export class RecordingProxy {
  static async start(serverPort) {
    const p = new RecordingProxy();
    p.port = await freeTcpPortPair();
    p.sent = Buffer.alloc(0);
    p.replies = Buffer.alloc(0);
    p.notifications = Buffer.alloc(0);
    p.pairLine = "";
    p.clientRequestPort = 0;
    p.sockets = [];
    p.listeners = [net.createServer(), net.createServer()];
    p.listeners[0].listen(p.port, "127.0.0.1");
    p.listeners[1].listen(p.port + 1, "127.0.0.1");
    await Promise.all(p.listeners.map((l) => once(l, "listening")));
    p.listeners[0].once("connection", (client) => p._request(client, serverPort));
    p.listeners[1].once("connection", (client) => p._notification(client, serverPort));
    return p;
  }

  _keep(s) {
    s.on("error", () => {});
    this.sockets.push(s);
    return s;
  }

  _request(client, serverPort) {
    this._keep(client);
    this.clientRequestPort = client.remotePort;
    this.upstream = this._keep(net.connect(serverPort, "127.0.0.1"));
    this.upstreamReady = once(this.upstream, "connect");
    client.on("data", (d) => {
      this.sent = Buffer.concat([this.sent, d]);
      this.upstream.write(d);
    });
    this.upstream.on("data", (d) => {
      this.replies = Buffer.concat([this.replies, d]);
      client.write(d);
    });
  }

  _notification(client, serverPort) {
    this._keep(client);
    let line = Buffer.alloc(0);
    let upstream = null;
    client.on("data", async (d) => {
      if (upstream !== null) return;
      line = Buffer.concat([line, d]);
      if (!line.includes(0x0a)) return;
      this.pairLine = line.toString();
      await waitUntil(() => this.upstreamReady, "the proxy's request connection");
      await this.upstreamReady;
      upstream = this._keep(net.connect(serverPort + 1, "127.0.0.1"));
      upstream.write(`PAIR ${this.upstream.localPort}\n`);
      upstream.on("data", (n) => {
        this.notifications = Buffer.concat([this.notifications, n]);
        client.write(n);
      });
    });
  }

  async waitFor(which, count) {
    await waitUntil(() => this[which].length >= count, `${count} bytes of ${which} through the proxy`);
    return this[which];
  }

  close() {
    for (const s of this.sockets) s.destroy();
    for (const l of this.listeners) l.close();
  }
}

/** Ends a socket with a reset rather than the orderly end. */
export function reset(socket) {
  socket.on("error", () => {});
  if (typeof socket.resetAndDestroy === "function") socket.resetAndDestroy();
  else socket.destroy();
}

/** The first line a socket brings, with its line feed; what came when it ended otherwise. */
function lineOf(socket) {
  return new Promise((resolve) => {
    let got = Buffer.alloc(0);
    const onData = (d) => {
      got = Buffer.concat([got, d]);
      const end = got.indexOf(0x0a);
      if (end >= 0) done(got.subarray(0, end + 1), got.subarray(end + 1));
    };
    const done = (line, rest) => {
      socket.off("data", onData);
      socket.pause();
      if (rest.length > 0) socket.unshift(rest);
      resolve(line.toString("latin1"));
    };
    socket.on("data", onData);
    socket.once("end", () => done(got, Buffer.alloc(0)));
    socket.once("close", () => done(got, Buffer.alloc(0)));
  });
}

/**
 * A listener pair on p and p + 1 whose test takes each client's two connections in
 * turn: next() resolves to {request, notification, line}, line being the first line the
 * client wrote on its notification connection (left paused after it).
 */
export class Pairs {
  static async start() {
    const p = new Pairs();
    p.port = await freeTcpPortPair();
    p.sockets = [];
    p.queues = [[], []];
    p.waiters = [[], []];
    p.listeners = [net.createServer(), net.createServer()];
    p.listeners.forEach((l, which) => {
      l.on("connection", (socket) => {
        socket.on("error", () => {});
        p.sockets.push(socket);
        const waiter = p.waiters[which].shift();
        if (waiter) waiter(socket);
        else p.queues[which].push(socket);
      });
      l.listen(p.port + which, "127.0.0.1");
    });
    await Promise.all(p.listeners.map((l) => once(l, "listening")));
    return p;
  }

  _take(which) {
    const queued = this.queues[which].shift();
    if (queued) return Promise.resolve(queued);
    return new Promise((resolve) => this.waiters[which].push(resolve));
  }

  async next() {
    const request = await this._take(0);
    const notification = await this._take(1);
    const line = await lineOf(notification);
    return { request, notification, line };
  }

  close() {
    for (const s of this.sockets) s.destroy();
    for (const l of this.listeners) l.close();
  }
}

/**
 * A listener pair that behaves as a server from before sessions: it closes a
 * notification connection whose line is not PAIR <port>, and answers each request of a
 * client it pairs with {"etat": "ok"}. lines holds every line it was sent.
 */
export class ServerWithoutSessions {
  static async start() {
    const s = new ServerWithoutSessions();
    s.pairs = await Pairs.start();
    s.port = s.pairs.port;
    s.lines = [];
    s.serving = (async () => {
      for (;;) {
        const { request, notification, line } = await s.pairs.next();
        if (line === "") return; // closed by the test
        s.lines.push(line);
        if (/^PAIR [1-9][0-9]{0,4}\n$/.test(line)) request.on("data", () => request.write('{"etat": "ok"}\n'));
        else notification.destroy();
      }
    })();
    return s;
  }

  close() {
    this.pairs.close();
  }
}

/**
 * Listens on a pair p, p + 1 and carries every client's connections to a real server,
 * as a router between them would; cut() resets every connection it carries, on both
 * sides, as a network blip does. Each notification connection's line is sent on with
 * the port of the proxy's own request connection in place of the client's, the rest as
 * the client wrote it. lines holds those lines as the clients wrote them; upstream what
 * the clients wrote after them (BYE); notifications what the server wrote on them.
 */
export class CuttingProxy {
  static async start(serverPort) {
    const p = new CuttingProxy();
    p.port = await freeTcpPortPair();
    p.lines = [];
    p.upstream = Buffer.alloc(0);
    p.notifications = Buffer.alloc(0);
    p.carried = new Set();
    p.upstreamOf = new Map(); // the client's request port -> the proxy's request connection
    p.listeners = [net.createServer(), net.createServer()];
    p.down = false; // while true, every new connection is reset at once
    p.listeners.forEach((l) => l.on("connection", (client) => {
      if (p.down) reset(client);
    }));
    p.listeners[0].on("connection", (client) => {
      if (p.down) return;
      const upstream = net.connect(serverPort, "127.0.0.1");
      p.upstreamOf.set(client.remotePort, upstream);
      p._carry(client, upstream, null, null);
    });
    p.listeners[1].on("connection", async (client) => {
      if (p.down) return;
      client.on("error", () => {});
      const line = await lineOf(client);
      const words = line.trimEnd().split(" ");
      await waitUntil(() => p.upstreamOf.get(Number(words[1])), "the request connection of a line");
      const request = p.upstreamOf.get(Number(words[1]));
      if (request.localPort === undefined) await once(request, "connect");
      p.lines.push(line);
      const upstream = net.connect(serverPort + 1, "127.0.0.1");
      words[1] = `${request.localPort}`;
      upstream.write(`${words.join(" ")}\n`);
      p._carry(client, upstream, "upstream", "notifications");
      client.resume();
    });
    p.listeners.forEach((l, which) => l.listen(p.port + which, "127.0.0.1"));
    await Promise.all(p.listeners.map((l) => once(l, "listening")));
    return p;
  }

  _carry(client, upstream, clientRecord, serverRecord) {
    for (const [from, to, record] of [[client, upstream, clientRecord], [upstream, client, serverRecord]]) {
      this.carried.add(from);
      from.on("error", () => {});
      from.on("data", (d) => {
        if (record !== null) this[record] = Buffer.concat([this[record], d]);
        to.write(d);
      });
      from.on("end", () => to.end());
      from.on("close", (hadError) => {
        this.carried.delete(from);
        if (hadError) reset(to);
      });
    }
  }

  /** Resets every connection carried so far, both sides. */
  cut() {
    for (const s of this.carried) reset(s);
    this.carried.clear();
  }

  close() {
    for (const s of this.carried) s.destroy();
    for (const l of this.listeners) l.close();
  }
}

/** Tries a resume by hand on the server at port; resolves to the first line it answers. */
export async function rawResume(port, id, token, received) {
  const request = net.connect(port, "127.0.0.1");
  await once(request, "connect");
  const notification = net.connect(port + 1, "127.0.0.1");
  await once(notification, "connect");
  for (const s of [request, notification]) s.on("error", () => {});
  notification.write(`PAIR ${request.localPort} RESUME ${id} ${token} ${received}\n`);
  const line = await lineOf(notification);
  request.destroy();
  notification.destroy();
  return line;
}

// The worked exchanges of docs/protocol.md, byte for byte.
export const GUIDE = {
  join: 'POST join\n{"name": "alice"}',
  joined: '{"etat": "ok", "id": 0}\n',
  say: 'POST say\n{"text": "hello"}',
  said: 'POST say\n{"from": "alice", "text": "hello"}\n',
  ok: '{"etat": "ok"}\n',
  players: "GET players\n",
  onePlayer: '{"count": 1, "players": "alice"}\n',
  lowerCase: 'post say\n{"text": "hi"}',
  badRequest: '{"statut": "400", "message": "Bad Request"}\n',
  pipelined: 'POST say\n{"text": "one"}GET players\nPOST say\n{"text": "two"}',
  pipelinedNotes: 'POST say\n{"from": "alice", "text": "one"}\nPOST say\n{"from": "alice", "text": "two"}\n',
};
