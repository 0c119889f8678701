// The Node client against the real servers: qf_test_server and the lobby example, each
// run as a process on free loopback ports; docs/protocol.md's exchanges byte for byte
// through a recording proxy; the bot example.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { once } from "node:events";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { describe, it, before, after } from "node:test";
import * as qf from "../index.js";
import { GUIDE, LOBBY, RecordingProxy, ServerProcess, TEST_SERVER, WAIT, skipWithout, waitUntil } from "./support.js";

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../..");

describe("against qf_test_server", { skip: skipWithout(TEST_SERVER, "qf_test_server") }, () => {
  let server;
  const clients = [];
  const client = async () => {
    const c = await qf.connect("127.0.0.1", server.port, { timeout: WAIT });
    clients.push(c);
    return c;
  };
  before(async () => {
    server = await new ServerProcess(TEST_SERVER).start();
  });
  after(async () => {
    await Promise.all(clients.map((c) => c.close()));
    await server.close();
  });

  it("requests in order under pipelining", async () => {
    const c = await client();
    const replies = await Promise.all(Array.from({ length: 500 }, (_, i) => c.post("echo", { seq: i, s: `n${i}` })));
    assert.deepEqual(replies, Array.from({ length: 500 }, (_, i) => ({ seq: i, s: `n${i}` })));
  });

  it("the server reads every value the client writes", async () => {
    const c = await client();
    const body = { s: "plain text é", n: 7, neg: -12, x: 2.5, yes: true, no: false, list: [1, 2], obj: { k: "v", m: 1 }, empty: {} };
    assert.deepEqual(await c.post("echo", body), body);
  });

  it("a notification flood arrives whole and in order, to the iterator and to events", async () => {
    const c = await client();
    const count = 20000;
    assert.deepEqual(await c.post("notify", { count, tag: "flood" }, { timeout: WAIT * 3 }), { etat: "ok", count });
    let expected = 1;
    for await (const n of c.notifications({ timeout: WAIT })) {
      assert.deepEqual(n.body, { seq: expected, tag: "flood" });
      expected += 1;
      if (expected > count) break;
    }
    assert.equal(expected, count + 1);
    const d = await client();
    const seen = [];
    const all = new Promise((resolve) => d.on("notification", (n) => {
      seen.push(n.body.seq);
      if (seen.length === 5000) resolve();
    }));
    await d.post("notify", { count: 5000 }, { timeout: WAIT * 3 });
    await all;
    assert.deepEqual(seen, Array.from({ length: 5000 }, (_, i) => i + 1));
  });

  it("fifty clients at once, each with its own notifications", async () => {
    const bots = await Promise.all(Array.from({ length: 50 }, async (_, k) => {
      const c = await client();
      const count = 1 + (k % 5);
      assert.deepEqual(await c.post("notify", { count, tag: `bot${k}` }), { etat: "ok", count });
      const got = [];
      for await (const n of c.notifications({ timeout: 500 })) got.push(n.body);
      return [k, count, got];
    }));
    for (const [k, count, got] of bots) {
      assert.deepEqual(got, Array.from({ length: count }, (_, i) => ({ seq: i + 1, tag: `bot${k}` })));
    }
  });

  it("a 600 and a 100000 deep reply", async () => {
    const c = await client();
    let reply = await c.post("nest", { depth: 600 });
    let levels = 1;
    while (reply.a !== undefined) {
      reply = reply.a;
      levels += 1;
    }
    assert.equal(levels, 600);
    await assert.rejects(c.post("nest", { depth: 100000 }), qf.ProtocolError);
    assert.equal(typeof (await c.get("whoami")).id, "number");
    assert.deepEqual(await c.post("nest", { depth: 100000, to: "notification" }), { etat: "ok" });
    await assert.rejects(c.nextNotification({ timeout: WAIT }), qf.ProtocolError);
  });

  it("a client the server ends, and a server that stops", async () => {
    const c = await client();
    assert.deepEqual(await c.post("drop", {}), { etat: "ok" });
    await assert.rejects(c.nextNotification({ timeout: WAIT }), qf.ConnectionClosed);
    await waitUntil(() => c._failure !== null, "the end of the request connection");
    await assert.rejects(c.get("whoami"), qf.ConnectionClosed);

    const own = await new ServerProcess(TEST_SERVER).start();
    try {
      const d = await qf.connect("127.0.0.1", own.port, { timeout: WAIT });
      clients.push(d);
      await d.post("notify", { count: 2 });
      setTimeout(() => own.stop(), 300);
      const seen = [];
      await assert.rejects(async () => {
        for await (const n of d.notifications()) seen.push(n.body.seq);
      }, qf.ConnectionClosed);
      assert.deepEqual(seen, [1, 2]);
    } finally {
      await own.close();
    }
  });
});

describe("against the lobby", { skip: skipWithout(LOBBY, "lobby_server") }, () => {
  let server;
  let proxy;
  before(async () => {
    server = await new ServerProcess(LOBBY).start();
  });
  after(async () => {
    proxy?.close();
    await server.close();
  });

  it("discovery on loopback", async () => {
    assert.deepEqual(await qf.discover("127.0.0.1", server.discoveryPort, { timeout: 500 }),
      [{ address: "127.0.0.1", port: server.discoveryPort }]);
  });

  it("docs/protocol.md's worked and pipelined exchanges, byte for byte", async () => {
    // The lobby's first client is identifier 0: this is the first one through the proxy.
    proxy = await RecordingProxy.start(server.port);
    const c = await qf.connect("127.0.0.1", proxy.port, { timeout: WAIT });
    try {
      assert.deepEqual(await c.post("join", { name: "alice" }), { etat: "ok", id: 0 });
      assert.equal(proxy.pairLine, `PAIR ${c._request.localPort}\n`);
      assert.equal(proxy.clientRequestPort, c._request.localPort);
      assert.deepEqual(await c.post("say", { text: "hello" }), { etat: "ok" });
      const n = await c.nextNotification({ timeout: WAIT });
      assert.deepEqual([n.method, n.resource, n.body, `${n.line}\n`], ["POST", "say", { from: "alice", text: "hello" }, GUIDE.said]);
      assert.deepEqual(await c.get("players"), { count: 1, players: "alice" });
      c._request.write(GUIDE.lowerCase);
      await assert.rejects(c.readReply(), (e) => e instanceof qf.ErrorReply && `${e.line}\n` === GUIDE.badRequest);
      const worked = [GUIDE.join, GUIDE.say, GUIDE.players, GUIDE.lowerCase].join("");
      assert.equal((await proxy.waitFor("sent", worked.length)).toString(), worked);
      const answers = [GUIDE.joined, GUIDE.ok, GUIDE.onePlayer, GUIDE.badRequest].join("");
      assert.equal((await proxy.waitFor("replies", answers.length)).toString(), answers);
      assert.equal(Buffer.byteLength(GUIDE.join), 27);
      assert.equal(Buffer.byteLength(GUIDE.joined), 24);
      assert.equal(Buffer.byteLength(GUIDE.said), 44);

      // The pipelined exchange: three requests written at once.
      const replies = await Promise.all([c.post("say", { text: "one" }), c.get("players"), c.post("say", { text: "two" })]);
      assert.deepEqual(replies, [{ etat: "ok" }, { count: 1, players: "alice" }, { etat: "ok" }]);
      assert.equal(Buffer.byteLength(GUIDE.pipelined), 60);
      assert.equal(proxy.sent.toString(), worked + GUIDE.pipelined);
      const notes = GUIDE.said + GUIDE.pipelinedNotes;
      assert.equal((await proxy.waitFor("notifications", notes.length)).toString(), notes);
    } finally {
      await c.close();
    }
  });

  it("the bot example answers a ping", async () => {
    const bot = spawn(process.execPath, [path.join(ROOT, "examples/lobby_bot.mjs"), "--port", `${server.port}`,
      "--discovery-port", `${server.discoveryPort}`, "--name", "pingbot", "--for", "20"], { stdio: ["ignore", "pipe", "pipe"] });
    let out = "";
    bot.stdout.on("data", (d) => { out += d; });
    bot.stderr.on("data", (d) => { out += d; });
    const c = await qf.connect("127.0.0.1", server.port, { timeout: WAIT });
    try {
      await waitUntil(() => out.includes("joined as pingbot"), `the bot to join (${out})`);
      await c.post("join", { name: "carol" });
      await c.post("say", { text: "!ping" });
      let pong = null;
      for await (const n of c.notifications({ timeout: WAIT })) {
        if (n.body.from === "pingbot") {
          pong = n.body.text;
          break;
        }
      }
      assert.equal(pong, "pong");
    } finally {
      await c.close();
      bot.kill("SIGTERM");
      await once(bot, "exit");
    }
    assert.match(out, /lobby_bot: done/);
  });
});
