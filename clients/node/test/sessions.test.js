// Sessions in the Node client: the session lines byte for byte against a stand-in and
// a server from before sessions, then resumes against qf_test_server through a proxy
// that resets connections as a network blip does.
import assert from "node:assert/strict";
import { once } from "node:events";
import { describe, it, before, after, afterEach } from "node:test";
import * as qf from "../index.js";
import {
  CuttingProxy, Pairs, ServerProcess, ServerWithoutSessions, TEST_SERVER, WAIT, rawResume, reset, skipWithout,
  waitUntil,
} from "./support.js";

const TOKEN = "0123456789abcdef0123456789abcdef";
const tick = (seq) => `POST tick\n{"seq": ${seq}}\n`;

async function seqs(c, count) {
  const got = [];
  for (let i = 0; i < count; i += 1) got.push((await c.nextNotification({ timeout: WAIT })).body.seq);
  return got;
}

describe("sessions against a stand-in", () => {
  let pairs;
  let client;
  afterEach(async () => {
    pairs?.close();
    await client?.close();
    pairs = undefined;
    client = undefined;
  });

  // A client with a session; the stand-in answers its line with answer.
  const connect = async (answer, options = {}) => {
    pairs = await Pairs.start();
    const accepted = pairs.next().then((pair) => {
      pair.notification.write(answer);
      return pair;
    });
    client = await qf.connect("127.0.0.1", pairs.port, { timeout: WAIT, session: true, ...options });
    return accepted;
  };

  it("asks with its line, reads the SESSION line and the notifications behind it", async () => {
    const { request, line } = await connect(`SESSION 7 ${TOKEN}\n${tick(1)}`);
    assert.equal(line, `PAIR ${request.remotePort} SESSION\n`);
    assert.deepEqual([client.id, client.session], [7, true]);
    assert.deepEqual(await seqs(client, 1), [1]);
  });

  it("resumes with the count of whole notifications received, and GONE is SessionGone", async () => {
    const first = await connect(`SESSION 7 ${TOKEN}\n${tick(1)}${tick(2)}POST tick\n{"se`);
    assert.deepEqual(await seqs(client, 2), [1, 2]);
    assert.equal(await client.nextNotification({ timeout: 200 }), null); // the piece of a third
    const suspended = once(client, "suspended");
    reset(first.request);
    reset(first.notification);
    const [error] = await suspended;
    assert.ok(error instanceof qf.ConnectionClosed);
    await assert.rejects(client.get("r"), qf.ConnectionClosed); // no autoResume: until resume()
    const second = pairs.next().then((pair) => {
      pair.notification.write(`SESSION 7 ${TOKEN}\n${tick(3)}`);
      return pair;
    });
    await client.resume();
    const { request, line } = await second;
    assert.equal(line, `PAIR ${request.remotePort} RESUME 7 ${TOKEN} 2\n`);
    assert.deepEqual(await seqs(client, 1), [3]);
    assert.deepEqual([client.id, client.resumes, client.notificationsReceived], [7, 1, 3]);

    const third = pairs.next().then((pair) => pair.notification.write("GONE\n"));
    await assert.rejects(client.resume(), (e) => e instanceof qf.SessionGone && e instanceof qf.ConnectionClosed &&
      e instanceof qf.QuillfeathersError);
    await third;
    assert.equal(client.session, false);
    await assert.rejects(client.resume(), qf.SessionGone); // without connecting again
  });

  it("autoResume goes on after a reset, and stops at GONE", async () => {
    const first = await connect(`SESSION 5 ${TOKEN}\n${tick(1)}`, { autoResume: true });
    assert.deepEqual(await seqs(client, 1), [1]);
    const second = pairs.next().then((pair) => {
      pair.notification.write(`SESSION 5 ${TOKEN}\n${tick(2)}`);
      return pair;
    });
    const resumed = once(client, "resumed");
    reset(first.request);
    reset(first.notification);
    assert.deepEqual(await seqs(client, 1), [2]);
    assert.deepEqual(await resumed, [5]);
    const { request, notification, line } = await second;
    assert.ok(line.startsWith(`PAIR ${request.remotePort} RESUME 5 ${TOKEN} `));
    const third = pairs.next().then((pair) => pair.notification.write("GONE\n"));
    const closed = once(client, "close");
    reset(request);
    reset(notification);
    await assert.rejects(client.nextNotification({ timeout: WAIT }), qf.SessionGone);
    await third;
    const [error] = await closed;
    assert.ok(error instanceof qf.SessionGone);
    await assert.rejects(client.get("r"), qf.SessionGone);
  });

  it("close says BYE and waits for the server to end the client", async () => {
    const { request, notification } = await connect(`SESSION 7 ${TOKEN}\n`);
    let heard = "";
    notification.on("data", (d) => {
      heard += d;
      if (heard.endsWith("\n")) request.destroy(); // the server removes the client
    });
    notification.resume();
    await client.close();
    assert.equal(heard, "BYE\n");
  });

  it("sessions turned off give the id and nothing to resume", async () => {
    await connect("SESSION 4\n");
    assert.deepEqual([client.id, client.session], [4, false]);
    await assert.rejects(client.resume(), (e) => e instanceof qf.SessionGone && /sessions turned off/.test(e.message));
  });

  it("no SESSION line within the time-out: it connects again with the plain line", async () => {
    pairs = await Pairs.start();
    const lines = pairs.next().then(async (first) => [first, await pairs.next()]);
    client = await qf.connect("127.0.0.1", pairs.port, { timeout: 300, session: true });
    const [first, second] = await lines;
    assert.ok(first.line.endsWith(" SESSION\n"));
    assert.equal(second.line, `PAIR ${second.request.remotePort}\n`);
    assert.deepEqual([client.id, client.session], [null, false]);
  });

  it("a server without sessions: the closed line is followed by the plain one", async () => {
    const server = await ServerWithoutSessions.start();
    try {
      client = await qf.connect("127.0.0.1", server.port, { timeout: WAIT, session: true });
      assert.deepEqual(await client.post("anything", {}), { etat: "ok" });
      assert.equal(server.lines.length, 2);
      assert.match(server.lines[0], /^PAIR [0-9]+ SESSION\n$/);
      assert.equal(server.lines[1], `PAIR ${client._request.localPort}\n`);
      assert.deepEqual([client.id, client.session], [null, false]);
      await assert.rejects(client.resume(), qf.SessionGone);
    } finally {
      server.close();
    }
  });

  it("wrong option types", () => {
    const cases = [
      [{ session: "yes" }, "session must be a boolean, not string"],
      [{ autoResume: 1 }, "autoResume must be a boolean, not number"],
      [{ grace: "30" }, "grace must be a number of milliseconds or null, not string"],
    ];
    for (const [options, message] of cases) {
      assert.throws(() => new qf.Client("127.0.0.1", 18642, options), { name: "TypeError", message });
    }
  });
});

describe("sessions against qf_test_server", { skip: skipWithout(TEST_SERVER, "qf_test_server") }, () => {
  let server;
  let proxy;
  const clients = [];
  const client = async (options = {}, port = proxy.port) => {
    const c = await qf.connect("127.0.0.1", port, { timeout: WAIT, ...options });
    clients.push(c);
    return c;
  };
  before(async () => {
    server = await new ServerProcess(TEST_SERVER).start();
  });
  afterEach(async () => {
    await Promise.all(clients.splice(0).map((c) => c.close()));
    proxy?.close();
    proxy = undefined;
  });
  after(async () => {
    await server.close();
  });

  it("resume after a reset of both connections: the missed notifications come once, in order", async () => {
    for (const autoResume of [false, true]) {
      proxy = await CuttingProxy.start(server.port);
      const c = await client({ session: true, autoResume });
      const other = await client({}, server.port);
      assert.deepEqual(await c.get("whoami"), { id: c.id });
      assert.deepEqual(await c.post("notify", { count: 3 }), { etat: "ok", count: 3 });
      const seen = await seqs(c, 2);
      const suspended = once(c, "suspended").then(() => c.notificationsReceived);
      proxy.cut();
      const receivedBefore = await suspended;
      // Sent during the gap: the server holds them for the suspended client.
      assert.deepEqual(await other.post("notify", { count: 3, to: c.id, from: 4 }), { etat: "ok", count: 3 });
      if (!autoResume) await c.resume();
      seen.push(...await seqs(c, 4));
      assert.deepEqual(seen, [1, 2, 3, 4, 5, 6], `autoResume ${autoResume}`);
      assert.deepEqual([c.resumes, await c.get("whoami")], [1, { id: c.id }]);
      await c.post("notify", { count: 1, tag: "after" });
      assert.deepEqual((await c.nextNotification({ timeout: WAIT })).body, { seq: 1, tag: "after" });
      const words = proxy.lines.at(-1).trimEnd().split(" ");
      assert.deepEqual(words.slice(2, 4), ["RESUME", `${c.id}`]);
      assert.match(words[4], /^[0-9a-f]{32}$/);
      assert.equal(Number(words[5]), receivedBefore);
      await Promise.all(clients.splice(0).map((x) => x.close()));
      proxy.close();
    }
  });

  it("a refused resume is SessionGone, and the session stays its owner's", async () => {
    proxy = await CuttingProxy.start(server.port);
    const other = await client({ session: true });
    const cases = [
      ["wrong token", (c) => [c.id, c._token === "f".repeat(32) ? "e".repeat(32) : "f".repeat(32)]],
      ["another client's token", (c) => [c.id, other._token]],
      ["unknown identifier", (c) => [c.id + 100000, c._token]],
    ];
    for (const [name, forged] of cases) {
      const c = await client({ session: true });
      const real = [c.id, c._token];
      proxy.cut();
      await once(c, "suspended");
      [c.id, c._token] = forged(c);
      await assert.rejects(c.resume(), qf.SessionGone, name);
      assert.equal(c.session, false);
      [c.id, c._token] = real;
      await c.resume();
      assert.deepEqual(await c.get("whoami"), { id: c.id }, name);
    }
  });

  it("close says BYE and the server removes the client at once", async () => {
    proxy = await CuttingProxy.start(server.port);
    const c = await qf.connect("127.0.0.1", proxy.port, { timeout: WAIT, session: true });
    const [id, token] = [c.id, c._token];
    await c.close();
    assert.equal(proxy.upstream.toString(), "BYE\n");
    assert.equal(await rawResume(server.port, id, token, 0), "GONE\n");
  });

  it("a plain client's line and bytes are as before", async () => {
    proxy = await CuttingProxy.start(server.port);
    const c = await qf.connect("127.0.0.1", proxy.port, { timeout: WAIT });
    await waitUntil(() => proxy.lines.length > 0, "the pairing line");
    assert.deepEqual(proxy.lines, [`PAIR ${c._request.localPort}\n`]);
    assert.deepEqual([c.id, c.session], [null, false]);
    await c.close();
    assert.equal(proxy.upstream.length, 0);
  });

  it("once the server's grace is over, autoResume ends with SessionGone", async () => {
    const short = await new ServerProcess(TEST_SERVER, ["--session-grace-ms", "200"]).start();
    try {
      proxy = await CuttingProxy.start(short.port);
      const watcher = await client({}, short.port);
      const c = await client({ autoResume: true });
      const closed = once(c, "close");
      proxy.down = true; // the network is gone for longer than the grace
      proxy.cut();
      // Once the grace is over the server removes the client: its identifier names no one.
      await waitUntil(async () => (await watcher.post("notify", { count: 1, to: c.id })).count === 0,
        "the end of the grace");
      proxy.down = false;
      const [error] = await closed;
      assert.ok(error instanceof qf.SessionGone, error.message);
      await assert.rejects(c.get("whoami"), qf.SessionGone);
    } finally {
      await short.close();
    }
  });

  it("autoResume gives up after its own grace when the server cannot be reached", async () => {
    proxy = await CuttingProxy.start(server.port);
    const c = await client({ autoResume: true, grace: 300 });
    const closed = once(c, "close");
    proxy.down = true;
    proxy.cut();
    const [error] = await closed;
    assert.ok(!(error instanceof qf.SessionGone));
    assert.match(error.message, /not resumed within 300 ms/);
    await assert.rejects(c.nextNotification({ timeout: WAIT }), qf.ConnectionClosed);
  });
});
