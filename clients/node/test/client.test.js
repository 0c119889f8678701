// The Node client on its own and against a stand-in server: object texts, argument
// checks, errors, pipelining, time-outs, the end of a connection.
import assert from "node:assert/strict";
import dgram from "node:dgram";
import { once } from "node:events";
import { describe, it, afterEach } from "node:test";
import * as qf from "../index.js";
import { StandIn, WAIT, closedTcpPort, freeUdpPort, sleep } from "./support.js";

describe("object texts", () => {
  it("encode writes the server's layout", () => {
    const cases = [
      [{}, "{}"],
      [{ name: "alice" }, '{"name": "alice"}'],
      [{ n: 7, ok: true, no: false, x: 2.5 }, '{"n": 7, "ok": true, "no": false, "x": 2.5}'],
      [{ obj: { etat: "ok" } }, '{"obj": {"etat": "ok"}}'],
      [{ list: [1, 2] }, '{"list": [1, 2]}'],
      [{ big: 12345678901234567890n }, '{"big": 12345678901234567890}'],
      [{ s: "été" }, '{"s": "été"}'],
    ];
    for (const [obj, text] of cases) assert.equal(qf.encode(obj), text);
  });

  it("encode refuses what the protocol cannot carry, as the Python client does", () => {
    const cases = [
      { a: 'say "hi"' }, { a: "two\nlines" }, { a: "nul\0" }, { a: "a,b" }, { a: "{x}" },
      { 'k"ey': 1 }, { a: null }, { a: undefined }, { a: NaN }, { a: Infinity }, { a: [[1]] },
      { a: [{ b: 1 }] },
    ];
    for (const obj of cases) {
      assert.throws(() => qf.encode(obj), (e) => e instanceof TypeError && e.code === "ERR_INVALID_ARG_VALUE",
        JSON.stringify(obj));
    }
  });

  it("decode reads what the server writes", () => {
    const cases = [
      ['{"etat": "ok", "id": 0}', { etat: "ok", id: 0 }],
      ['{"count": 2, "players": "alice,bob"}', { count: 2, players: "alice,bob" }],
      ['{"nb": 25.69, "ready": true, "obj": {"etat": "ok"}}', { nb: 25.69, ready: true, obj: { etat: "ok" } }],
      ['{"path": "a\\b"}', { path: "a\\b" }],
      ["{}", {}],
      ['{"big": 3e+09, "n": -inf}', { big: 3e9, n: -Infinity }],
      ['{"a": [1, "x", {"b": []}]}', { a: [1, "x", { b: [] }] }],
    ];
    for (const [text, obj] of cases) assert.deepEqual(qf.decode(text), obj, text);
    assert.ok(Number.isNaN(qf.decode('{"x": nan}').x));
    const sneaky = qf.decode('{"__proto__": {"polluted": true}}');
    assert.equal(Object.getPrototypeOf(sneaky), Object.prototype);
    assert.deepEqual(Object.keys(sneaky), ["__proto__"]);
  });

  it("decode refuses what is no object", () => {
    for (const text of ["", "hello", '{"a": }', '{"a": 1', '{"a": 1} tail', '{"a": null}', '{"a": 1,}', "{,}"]) {
      assert.throws(() => qf.decode(text), qf.ProtocolError, text);
    }
  });

  it("reads deep objects to the limit and refuses them past it, without recursion", () => {
    const deep = (d) => '{"a": '.repeat(d - 1) + "{}" + "}".repeat(d - 1);
    for (const [depth, read] of [[600, true], [qf.MAX_DEPTH, true], [qf.MAX_DEPTH + 1, false], [100000, false]]) {
      if (read) {
        let obj = qf.decode(deep(depth));
        let levels = 1;
        while (obj.a !== undefined) {
          obj = obj.a;
          levels += 1;
        }
        assert.equal(levels, depth);
      } else {
        assert.throws(() => qf.decode(deep(depth)), qf.ProtocolError, `${depth}`);
      }
    }
    assert.throws(() => qf.decode(`{"a": ${"[".repeat(100000)}${"]".repeat(100000)}}`), qf.ProtocolError);
  });
});

describe("errors", () => {
  it("every error class is a QuillfeathersError and an Error", () => {
    for (const cls of [qf.ConnectError, qf.Timeout, qf.ConnectionClosed, qf.ProtocolError, qf.ErrorReply, qf.RequestTooLong]) {
      assert.ok(cls.prototype instanceof qf.QuillfeathersError, cls.name);
      assert.ok(cls.prototype instanceof Error, cls.name);
    }
  });

  it("a refused connection names host, port and connection", async () => {
    const port = await closedTcpPort();
    await assert.rejects(qf.connect("127.0.0.1", port, { timeout: WAIT }), (e) => {
      assert.ok(e instanceof qf.QuillfeathersError);
      assert.ok(e instanceof qf.ConnectError);
      assert.equal(e.message, `cannot open the request connection to 127.0.0.1:${port}: connection refused`);
      assert.deepEqual([e.host, e.port, e.connection, e.code], ["127.0.0.1", port, "request", "ECONNREFUSED"]);
      return true;
    });
  });

  it("wrong argument types name the argument and what it must be", async () => {
    const syncCases = [
      [() => new qf.Client(18642, 18642), "host must be a string, not number"],
      [() => new qf.Client("127.0.0.1", "18642"), "port must be an integer, not string"],
      [() => new qf.Client("127.0.0.1", 18642.5), "port must be an integer, not number"],
      [() => new qf.Client("127.0.0.1", 18642, "fast"), "options must be an object, not string"],
      [() => new qf.Client("127.0.0.1", 18642, { timeout: "5" }), "timeout must be a number of milliseconds or null, not string"],
      [() => new qf.Client("127.0.0.1", 18642, { maxRequest: "2048" }), "maxRequest must be an integer, not string"],
      [() => qf.discover(null), "address must be a string, not null"],
      [() => qf.discover("127.0.0.1", "18624"), "port must be an integer, not string"],
      [() => qf.encode("{}"), "the object must be a plain object, not string"],
      [() => qf.encode({ when: new Date() }), "member \"when\" must be a string, number, bigint, boolean, plain object or array, not object"],
      [() => qf.decode(Buffer.from("{}")), "text must be a string, not object"],
    ];
    for (const [call, message] of syncCases) {
      assert.throws(call, (e) => e instanceof TypeError && e.message === message && e.code === "ERR_INVALID_ARG_TYPE", message);
    }
    const rangeCases = [
      [() => new qf.Client("127.0.0.1", 0), "port must be from 1 to 65534, not 0"],
      [() => new qf.Client("127.0.0.1", 65535), "port must be from 1 to 65534, not 65535"],
      [() => new qf.Client("127.0.0.1", 1, { timeout: -1 }), "timeout must be 0 or more milliseconds, not -1"],
    ];
    for (const [call, message] of rangeCases) {
      assert.throws(call, (e) => e instanceof RangeError && e.message === message, message);
    }
    await assert.rejects(qf.connect("127.0.0.1", "18642"), { name: "TypeError", message: "port must be an integer, not string" });
  });
});

describe("against a stand-in server", () => {
  let server;
  let client;
  const connect = async (options = {}) => {
    server = await StandIn.start();
    client = await qf.connect("127.0.0.1", server.port, { timeout: WAIT, ...options });
    await server.accepted;
    return client;
  };
  afterEach(async () => {
    await client?.close();
    server?.close();
    client = undefined;
    server = undefined;
  });

  it("sends the pairing line with the request connection's port", async () => {
    await connect();
    assert.equal(await server.pairLine(), `PAIR ${server.request.remotePort}\n`);
    assert.equal(server.request.remotePort, client._request.localPort);
  });

  it("pipelines requests, and each gets the line of its turn", async () => {
    await connect();
    const replies = [client.post("echo", { n: 1 }), client.get("scores"), client.post("echo", {}), client.get("last")];
    await server.received(Buffer.byteLength('POST echo\n{"n": 1}GET scores\nPOST echo\n{}GET last\n'));
    assert.equal(server.sent.bytes.toString(), 'POST echo\n{"n": 1}GET scores\nPOST echo\n{}GET last\n');
    server.request.write('{"a": 1}\n{"statut": "400", "message": "Bad Request"}\n{"b": ');
    server.request.write('2}\n{"c": 3}\n');
    assert.deepEqual(await replies[0], { a: 1 });
    await assert.rejects(replies[1], (e) => {
      assert.ok(e instanceof qf.ErrorReply);
      assert.deepEqual([e.statut, e.reply.message, e.line.toString()], ["400", "Bad Request", '{"statut": "400", "message": "Bad Request"}']);
      return true;
    });
    assert.deepEqual(await replies[2], { b: 2 });
    assert.deepEqual(await replies[3], { c: 3 });
  });

  it("a timed-out request keeps its turn and its late reply is dropped", async () => {
    await connect();
    await assert.rejects(client.get("slow", { timeout: 100 }), (e) => e instanceof qf.Timeout && e instanceof qf.QuillfeathersError);
    const next = client.get("next");
    server.request.write('{"for": "slow"}\n{"for": "next"}\n');
    assert.deepEqual(await next, { for: "next" });
  });

  it("a line no request takes is read by readReply", async () => {
    await connect();
    server.request.write('{"extra": 1}\n');
    assert.deepEqual(await client.readReply(), { extra: 1 });
    await assert.rejects(client.readReply({ timeout: 100 }), qf.Timeout);
  });

  it("a server that closes mid-reply fails every waiting request with ConnectionClosed", async () => {
    await connect();
    const closed = once(client, "close");
    const first = client.get("a");
    const second = client.get("b");
    await server.received(12);
    server.request.end('{"etat": "o');
    for (const waiting of [first, second]) await assert.rejects(waiting, qf.ConnectionClosed);
    const [error] = await closed;
    assert.ok(error instanceof qf.ConnectionClosed);
    await assert.rejects(client.get("c"), qf.ConnectionClosed);
  });

  it("a request over the limit is refused and nothing goes out", async () => {
    await connect();
    await assert.rejects(client.post("r", { blob: "x".repeat(2100) }), qf.RequestTooLong);
    await assert.rejects(client.post("say", "text"), { name: "TypeError", message: "body must be a plain object, not string" });
    await assert.rejects(client.get(7), { name: "TypeError", message: "resource must be a string, not number" });
    await assert.rejects(client.request("post", "say", {}), TypeError);
    await assert.rejects(client.request("GET", "players", { verbose: true }), TypeError);
    await sleep(200);
    assert.equal(server.sent.bytes.length, 0);
  });

  it("notifications in pieces, the iterator's time-out, and the end of their connection", async () => {
    await connect();
    server.notification.write('POST tick\n{"se');
    assert.equal(await client.nextNotification({ timeout: 200 }), null);
    server.notification.write('q": 1}\n');
    const quiet = [];
    for await (const n of client.notifications({ timeout: 300 })) quiet.push(n.body);
    assert.deepEqual(quiet, [{ seq: 1 }]);
    server.notification.end('POST tick\n{"seq": 2}\n');
    const seen = [];
    await assert.rejects(async () => {
      for await (const n of client.notifications()) seen.push([n.method, n.resource, n.body, n.line.toString()]);
    }, qf.ConnectionClosed);
    assert.deepEqual(seen, [["POST", "tick", { seq: 2 }, 'POST tick\n{"seq": 2}']]);
    assert.equal(client.notificationsReceived, 2);
    // Requests still go on.
    const reply = client.get("still");
    server.request.write('{"etat": "ok"}\n');
    assert.deepEqual(await reply, { etat: "ok" });
  });

  it("notifications as events, the ones queued before a listener included", async () => {
    await connect();
    server.notification.write('POST a\n{"n": 1}\n');
    await sleep(100);
    const seen = [];
    const twoMore = new Promise((resolve) => {
      client.on("notification", (n) => {
        seen.push(n.body.n);
        if (seen.length === 3) resolve();
      });
    });
    server.notification.write('POST a\n{"n": 2}\nPOST a\n{"n": 3}\n');
    await twoMore;
    assert.deepEqual(seen, [1, 2, 3]);
    const ended = once(client, "notificationEnd");
    server.notification.end();
    const [error] = await ended;
    assert.ok(error instanceof qf.ConnectionClosed);
  });

  it("calls after close are ConnectionClosed", async () => {
    await connect();
    await client.close();
    await assert.rejects(client.get("r"), qf.ConnectionClosed);
    await assert.rejects(client.nextNotification({ timeout: 100 }), qf.ConnectionClosed);
  });
});

describe("discovery", () => {
  it("sends the 33-byte probe and keeps only exact answers", async () => {
    const responder = dgram.createSocket("udp4");
    responder.bind(0, "127.0.0.1");
    await once(responder, "listening");
    const { port } = responder.address();
    let probe = null;
    responder.on("message", (data, from) => {
      probe = data;
      responder.send("i'm a quillfeathers server\n", from.port, from.address);
      responder.send("i'm a quillfeathers server", from.port, from.address);
      responder.send("i'm a quillfeathers server", from.port, from.address);
    });
    const found = await qf.discover("127.0.0.1", port, { timeout: 500 });
    responder.close();
    assert.equal(probe.toString(), "looking for quillfeathers servers");
    assert.equal(probe.length, 33);
    assert.deepEqual(found, [{ address: "127.0.0.1", port }]);
  });

  it("finds nobody on a silent port", async () => {
    assert.deepEqual(await qf.discover("127.0.0.1", await freeUdpPort(), { timeout: 200 }), []);
  });
});
