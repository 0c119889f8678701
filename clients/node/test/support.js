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
    const value = check();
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
  constructor(file) {
    this.file = file;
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
      const child = this._spawn([]);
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
