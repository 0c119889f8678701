// quillfeathers: a client for quillfeathers servers, with Node's standard modules only.
//
// It follows docs/protocol.md: a UDP probe finds servers; a client holds a request
// connection (requests, and reply lines in order) and a notification connection
// (pushed notifications, two lines each), the second opened right after the first and
// starting with the pairing line "PAIR <local port of the request connection>\n".
// Requests are pipelined: each is written at once and gets the reply line that comes in
// its turn. Texts go out as UTF-8 and come back decoded as UTF-8.
import dgram from "node:dgram";
import { EventEmitter } from "node:events";
import net from "node:net";

export const PROBE = "looking for quillfeathers servers";
export const ANSWER = "i'm a quillfeathers server";
export const DEFAULT_DISCOVERY_PORT = 18624;
export const DEFAULT_PORT = 18642;
// The size a server serves unless its program raised its limit.
export const DEFAULT_MAX_REQUEST = 2048;
// Longest message kept while waiting for its line feed.
export const MAX_LINE = 1 << 22;
// Objects and arrays nested deeper than this in a reply or notification are refused
// with ProtocolError, as the Python client does.
export const MAX_DEPTH = 1000;
// Notifications kept unread before the client stops reading their connection; the
// server then holds the rest, or drops a client that never reads.
const HIGH_WATER = 1000;

// ---- Errors -------------------------------------------------------------------------

/** Base of every error of a connection or a reply; catch it to catch them all. */
export class QuillfeathersError extends Error {
  constructor(message, options) {
    super(message, options);
    this.name = new.target.name;
  }
}

/** A connection could not be opened: refused, unreachable, unknown host, time-out. */
export class ConnectError extends QuillfeathersError {
  constructor(host, port, connection, reason, code) {
    super(`cannot open the ${connection} connection to ${host}:${port}: ${reason}`);
    this.host = host;
    this.port = port;
    this.connection = connection;
    this.reason = reason;
    this.code = code;
  }
}

/** What was waited for did not come in time. */
export class Timeout extends QuillfeathersError {}

/** The connection is closed: by the server, by a reset, or by this client. */
export class ConnectionClosed extends QuillfeathersError {}

/** A message that is not what the protocol says (not an object, too long, too deep). */
export class ProtocolError extends QuillfeathersError {}

/** The server answered with an error object (a string member named "statut"). */
export class ErrorReply extends QuillfeathersError {
  constructor(reply, line) {
    super(`error reply ${reply.statut}: ${reply.message}`);
    this.reply = reply;
    this.line = line;
    this.statut = reply.statut;
  }
}

/** The request is longer than the limit; nothing was sent. */
export class RequestTooLong extends QuillfeathersError {}

/**
 * The server refused to resume this client's session (it answered GONE): the grace has
 * passed, the client was removed or left, or the token was wrong. The client is gone for
 * good. A ConnectionClosed, so that code that handles a lost connection handles it too.
 */
export class SessionGone extends ConnectionClosed {}

// ---- Arguments ----------------------------------------------------------------------

function kind(value) {
  if (value === null) return "null";
  if (Array.isArray(value)) return "array";
  return typeof value;
}

function typeError(name, what, value) {
  const e = new TypeError(`${name} must be ${what}, not ${kind(value)}`);
  e.code = "ERR_INVALID_ARG_TYPE";
  return e;
}

function valueError(message) {
  const e = new TypeError(message);
  e.code = "ERR_INVALID_ARG_VALUE";
  return e;
}

function rangeError(message) {
  const e = new RangeError(message);
  e.code = "ERR_OUT_OF_RANGE";
  return e;
}

function checkString(name, value) {
  if (typeof value !== "string") throw typeError(name, "a string", value);
  return value;
}

function checkPort(name, value, highest = 65535) {
  if (typeof value !== "number" || !Number.isInteger(value)) throw typeError(name, "an integer", value);
  if (value < 1 || value > highest) throw rangeError(`${name} must be from 1 to ${highest}, not ${value}`);
  return value;
}

// A time-out in milliseconds, 0 or more; undefined (or null when allowed) for none.
function checkMs(name, value, fallback) {
  if (value === undefined) return fallback;
  if (value === null) return null;
  if (typeof value !== "number" || Number.isNaN(value)) {
    throw typeError(name, "a number of milliseconds or null", value);
  }
  if (value < 0) throw rangeError(`${name} must be 0 or more milliseconds, not ${value}`);
  return value;
}

function checkBoolean(name, value, fallback) {
  if (value === undefined) return fallback;
  if (typeof value !== "boolean") throw typeError(name, "a boolean", value);
  return value;
}

function checkOptions(name, value) {
  if (value === undefined) return {};
  if (value === null || typeof value !== "object" || Array.isArray(value)) {
    throw typeError(name, "an object", value);
  }
  return value;
}

function isPlainObject(value) {
  if (value === null || typeof value !== "object") return false;
  const proto = Object.getPrototypeOf(value);
  return proto === Object.prototype || proto === null;
}

// ---- Objects in the writer's layout -------------------------------------------------

// What a string sent to a server must not hold: the protocol has no escapes, and the
// server's reader counts members by these characters before reading them.
const FORBIDDEN = /["\n\0,{}[\]]/g;

function encodeString(text, what) {
  const bad = text.match(FORBIDDEN);
  if (bad) {
    const shown = [...new Set(bad)].sort().join("");
    throw valueError(`${what} ${JSON.stringify(text)} holds ${JSON.stringify(shown)}, which the protocol cannot carry`);
  }
  return `"${text}"`;
}

function encodeScalar(value, key) {
  switch (typeof value) {
    case "boolean":
      return value ? "true" : "false";
    case "bigint":
      return value.toString();
    case "number":
      if (!Number.isFinite(value)) throw valueError(`member "${key}": ${value} is not a JSON number`);
      return String(value);
    case "string":
      return encodeString(value, `member "${key}":`);
    default:
      if (value === null || value === undefined) {
        throw valueError(`member "${key}": the protocol has no null`);
      }
      return undefined;
  }
}

function encodeValue(value, key, depth) {
  const scalar = encodeScalar(value, key);
  if (scalar !== undefined) return scalar;
  if (Array.isArray(value)) {
    const items = value.map((item) => {
      if (Array.isArray(item) || isPlainObject(item)) throw valueError(`member "${key}": arrays do not nest`);
      const text = encodeScalar(item, key);
      if (text === undefined) {
        throw typeError(`an array item of member "${key}"`, "a string, number, bigint or boolean", item);
      }
      return text;
    });
    return `[${items.join(", ")}]`;
  }
  if (isPlainObject(value)) return encodeObject(value, depth + 1);
  throw typeError(`member "${key}"`, "a string, number, bigint, boolean, plain object or array", value);
}

function encodeObject(obj, depth) {
  if (depth > MAX_DEPTH) throw valueError(`objects nest deeper than ${MAX_DEPTH} levels`);
  const members = Object.keys(obj).map(
    (key) => `${encodeString(key, "key")}: ${encodeValue(obj[key], key, depth)}`);
  return `{${members.join(", ")}}`;
}

/**
 * The object text in the server's own layout: members joined by ", ", a blank after
 * each colon. Throws TypeError for what the protocol cannot carry.
 */
export function encode(obj) {
  if (!isPlainObject(obj)) throw typeError("the object", "a plain object", obj);
  return encodeObject(obj, 1);
}

// ---- Reading the server's object texts ----------------------------------------------

const NUMBER = /-?[0-9]+(\.[0-9]*)?([eE][-+]?[0-9]+)?|nan|-?inf/y;
const BLANKS = " \t\r\n";

function put(container, key, value) {
  if (key === undefined) {
    container.push(value);
  } else if (key === "__proto__") {
    // A member of that name stays a member; it never becomes the object's prototype.
    Object.defineProperty(container, key, { value, enumerable: true, writable: true, configurable: true });
  } else {
    container[key] = value;
  }
}

/**
 * The object of one reply line or notification body, as the server writes them: no
 * escapes (a backslash is an ordinary character), strings end at the next double
 * quote, numbers may be nan, inf or -inf. A key written twice keeps its last value.
 * Throws ProtocolError for a text that is not one object, or that nests objects and
 * arrays more than maxDepth levels deep. Reads with a loop and a stack, never recursion.
 */
export function decode(text, maxDepth = MAX_DEPTH) {
  checkString("text", text);
  let at = 0;
  const fail = (what) => {
    const shown = text.length <= 200 ? text : `${text.slice(0, 200)}...`;
    return new ProtocolError(`${what} at offset ${at} of ${JSON.stringify(shown)}`);
  };
  const blanks = () => {
    while (at < text.length && BLANKS.includes(text[at])) at += 1;
    return at < text.length ? text[at] : "";
  };
  const string = () => {
    const end = text.indexOf('"', at + 1);
    if (end < 0) throw fail("unterminated string");
    const value = text.slice(at + 1, end);
    at = end + 1;
    return value;
  };
  const scalar = () => {
    if (text[at] === '"') return string();
    for (const [word, result] of [["true", true], ["false", false]]) {
      if (text.startsWith(word, at)) {
        at += word.length;
        return result;
      }
    }
    NUMBER.lastIndex = at;
    const match = NUMBER.exec(text);
    if (match === null) throw fail("expected a value");
    at = NUMBER.lastIndex;
    const word = match[0];
    if (word === "nan") return NaN;
    if (word.endsWith("inf")) return word[0] === "-" ? -Infinity : Infinity;
    return Number(word);
  };

  if (blanks() !== "{") throw fail("expected '{'");
  at += 1;
  const root = {};
  const stack = [root];
  // What may come next: "first" (a member or the closer), "member" (after a comma),
  // "next" (a comma or the closer).
  let state = "first";
  while (stack.length > 0) {
    const top = stack[stack.length - 1];
    const closer = Array.isArray(top) ? "]" : "}";
    let c = blanks();
    if (state !== "member" && c === closer) {
      at += 1;
      stack.pop();
      state = "next";
      continue;
    }
    if (state === "next") {
      if (c !== ",") throw fail(`expected ',' or '${closer}'`);
      at += 1;
      state = "member";
      continue;
    }
    let key;
    if (!Array.isArray(top)) {
      if (c !== '"') throw fail("expected a key");
      key = string();
      if (blanks() !== ":") throw fail("expected ':'");
      at += 1;
      c = blanks();
    }
    let child;
    if (c === "{" || c === "[") {
      if (stack.length >= maxDepth) throw fail(`objects and arrays nest deeper than ${maxDepth} levels`);
      child = c === "{" ? {} : [];
      at += 1;
      state = "first";
    } else {
      child = scalar();
      state = "next";
    }
    put(top, key, child);
    if (state === "first") stack.push(child);
  }
  if (blanks() !== "") throw fail("text after the object");
  return root;
}

export function isErrorReply(obj) {
  return typeof obj.statut === "string";
}

function replyObject(line) {
  const obj = decode(line.toString("utf8"));
  if (isErrorReply(obj)) throw new ErrorReply(obj, line);
  return obj;
}

function notificationOf(both) {
  const cut = both.indexOf(0x0a);
  const head = both.subarray(0, cut).toString("utf8");
  const blank = head.indexOf(" ");
  return {
    method: blank < 0 ? head : head.slice(0, blank),
    resource: blank < 0 ? "" : head.slice(blank + 1),
    body: decode(both.subarray(cut + 1).toString("utf8")),
    line: both,
  };
}

/** The bytes of one request, after every check. */
function requestBytes(method, resource, body, maxRequest) {
  checkString("method", method);
  checkString("resource", resource);
  if (method !== "POST" && method !== "GET") {
    throw valueError(`method must be "POST" or "GET", not ${JSON.stringify(method)}`);
  }
  if (resource === "" || resource.includes("\n") || resource.includes("\0")) {
    throw valueError(`resource must be one byte at least, without line feed or NUL, not ${JSON.stringify(resource)}`);
  }
  let text = `${method} ${resource}\n`;
  if (method === "POST") {
    const b = body === undefined || body === null ? {} : body;
    if (!isPlainObject(b)) throw typeError("body", "a plain object", b);
    text += encode(b);
  } else if (body !== undefined && body !== null) {
    throw valueError("a GET has no body");
  }
  const data = Buffer.from(text, "utf8");
  if (data.length > maxRequest) {
    throw new RequestTooLong(`request of ${data.length} bytes, over the limit of ${maxRequest}`);
  }
  return data;
}

// ---- Lines --------------------------------------------------------------------------

/** The bytes of one connection so far, cut at line feeds only (a NUL byte is kept). */
class LineBuffer {
  constructor() {
    this.data = Buffer.alloc(0);
  }

  feed(chunk) {
    this.data = this.data.length === 0 ? chunk : Buffer.concat([this.data, chunk]);
  }

  /** The next `count` lines joined, without the last line feed, or null while they have not all come. */
  take(count) {
    let end = -1;
    for (let i = 0; i < count; i += 1) {
      end = this.data.indexOf(0x0a, end + 1);
      if (end < 0) {
        if (this.data.length > MAX_LINE * count) {
          throw new ProtocolError(`a message longer than ${MAX_LINE * count} bytes`);
        }
        return null;
      }
    }
    const lines = Buffer.from(this.data.subarray(0, end));
    this.data = this.data.subarray(end + 1);
    return lines;
  }
}

// ---- Discovery ----------------------------------------------------------------------

/**
 * Sends the probe to address:port and resolves to each distinct {address, port} whose
 * answer is exactly the answer phrase within options.timeout ms (default 1000); [] when
 * none. "127.0.0.1" asks this machine; a broadcast address reaches the local network.
 */
export function discover(address = "255.255.255.255", port = DEFAULT_DISCOVERY_PORT, options) {
  checkString("address", address);
  checkPort("port", port);
  const { timeout: given } = checkOptions("options", options);
  const timeout = checkMs("timeout", given, 1000) ?? 1000;
  const answer = Buffer.from(ANSWER);
  return new Promise((resolve, reject) => {
    const socket = dgram.createSocket("udp4");
    const found = [];
    let timer;
    const finish = (error) => {
      clearTimeout(timer);
      socket.close();
      if (error) reject(error);
      else resolve(found);
    };
    socket.on("message", (data, from) => {
      if (data.equals(answer) && !found.some((f) => f.address === from.address && f.port === from.port)) {
        found.push({ address: from.address, port: from.port });
      }
    });
    socket.on("error", (e) => finish(new ConnectError(address, port, "discovery", e.message, e.code)));
    socket.bind(0, () => {
      socket.setBroadcast(true);
      socket.send(PROBE, port, address, (e) => {
        if (e) finish(new ConnectError(address, port, "discovery", e.message, e.code));
        else timer = setTimeout(() => finish(), timeout);
      });
    });
  });
}

// ---- Sessions -----------------------------------------------------------------------

const SESSION_LINE = /^SESSION (0|[1-9][0-9]{0,9})(?: ([0-9a-f]{32}))?$/;

/** [id, token] of a SESSION line, the token null when the server keeps no sessions; null for any other line. */
function sessionOf(line) {
  const match = SESSION_LINE.exec(line.toString("latin1"));
  return match === null ? null : [Number(match[1]), match[2] ?? null];
}

const plainLine = (port) => `PAIR ${port}\n`;
const sessionLine = (port) => `PAIR ${port} SESSION\n`;

// How long automatic resumes wait between two attempts, at first and at most (ms).
const RETRY_FIRST = 50;
const RETRY_MOST = 1000;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

/** Ends a socket this client no longer listens to. */
function discard(socket) {
  socket.removeAllListeners("data");
  socket.removeAllListeners("close");
  socket.removeAllListeners("error");
  socket.on("error", () => {});
  socket.destroy();
}

/**
 * The first line a notification connection brings: {line, rest}, line null when the
 * connection ends or nothing whole comes within timeout ms (timedOut then says which);
 * rest is what came after the line. The socket is left paused, so that nothing more is
 * read before its listeners are on.
 */
function firstLine(socket, timeout) {
  return new Promise((resolve) => {
    let got = Buffer.alloc(0);
    let timer;
    const done = (line, rest, timedOut) => {
      clearTimeout(timer);
      socket.pause();
      socket.off("data", onData);
      socket.off("close", onEnd);
      socket.off("error", onEnd);
      resolve({ line, rest, timedOut });
    };
    const onData = (chunk) => {
      got = Buffer.concat([got, chunk]);
      const end = got.indexOf(0x0a);
      if (end >= 0) done(got.subarray(0, end), got.subarray(end + 1), false);
      else if (got.length > 200) done(got, Buffer.alloc(0), false);
    };
    const onEnd = () => done(null, Buffer.alloc(0), false);
    socket.on("data", onData);
    socket.on("close", onEnd);
    socket.on("error", onEnd);
    if (timeout !== null) timer = setTimeout(() => done(null, Buffer.alloc(0), true), timeout);
    socket.resume();
  });
}

// ---- Connections --------------------------------------------------------------------

const REASONS = {
  ECONNREFUSED: "connection refused",
  ECONNRESET: "connection reset",
  EHOSTUNREACH: "host unreachable",
  ENETUNREACH: "network unreachable",
  ENOTFOUND: "unknown host",
  EAI_AGAIN: "unknown host (name lookup failed)",
};

function openConnection(host, port, which, timeout) {
  return new Promise((resolve, reject) => {
    const socket = net.connect({ host, port, family: 4 });
    let timer;
    const fail = (error) => {
      clearTimeout(timer);
      socket.destroy();
      reject(error);
    };
    socket.once("error", (e) => fail(new ConnectError(host, port, which, REASONS[e.code] ?? e.message, e.code)));
    if (timeout !== null) {
      timer = setTimeout(() => fail(new ConnectError(host, port, which, "timed out", "ETIMEDOUT")), timeout);
    }
    socket.once("connect", () => {
      clearTimeout(timer);
      socket.removeAllListeners("error");
      // Until the client listens to it: a reset then shows as the end of the socket.
      socket.on("error", () => {});
      socket.setNoDelay(true);
      resolve(socket);
    });
  });
}

// One pair is opened at a time in a process. A crowd of clients started together
// would otherwise leave many connections of one address waiting for their partners at
// once, and the server bounds those per address.
let opening = Promise.resolve();
function oneAtATime(open) {
  const run = opening.then(open, open);
  opening = run.catch(() => {});
  return run;
}

/**
 * One client of a server. Events: "notification" (n) for each notification while a
 * listener is attached (until then they wait for nextNotification and the iterator),
 * "notificationEnd" (error) when the notification connection ends, "close" (error)
 * when the request connection ends. A client with a session instead gets "suspended"
 * (error) when its connections are lost, and "resumed" (id) once it has come back; with
 * autoResume, "close" and "notificationEnd" come only when it cannot resume.
 */
export class Client extends EventEmitter {
  constructor(host, port, options) {
    super();
    const o = checkOptions("options", options);
    this.host = checkString("host", host);
    this.port = checkPort("port", port, 65534);
    this.timeout = checkMs("timeout", o.timeout, 5000);
    this.maxRequest = o.maxRequest === undefined ? DEFAULT_MAX_REQUEST : o.maxRequest;
    if (typeof this.maxRequest !== "number" || !Number.isInteger(this.maxRequest)) {
      throw typeError("maxRequest", "an integer", this.maxRequest);
    }
    if (this.maxRequest < 16) throw rangeError(`maxRequest must be 16 bytes or more, not ${this.maxRequest}`);
    this.autoResume = checkBoolean("autoResume", o.autoResume, false);
    this._wantsSession = checkBoolean("session", o.session, false) || this.autoResume;
    this.grace = checkMs("grace", o.grace, 30000) ?? 30000;
    // Whole notifications received; in a session, counted from its first SESSION line.
    this.notificationsReceived = 0;
    // The identifier the server gave in its SESSION line; null without a session.
    this.id = null;
    // Resumes that succeeded, by resume() or by autoResume.
    this.resumes = 0;
    this._token = null;
    this._gone = ""; // why the session can no longer be resumed
    this._generation = 0;
    this._broken = null; // the loss of the current pair, which a resume may mend
    this._resuming = null; // the resume under way
    this._closing = false;
    this._request = null;
    this._notification = null;
    this._replies = new LineBuffer();
    this._notes = new LineBuffer();
    this._pending = []; // requests written, oldest first; a timed-out one keeps its turn
    this._extra = []; // lines no request took, for readReply
    this._extraWaiters = [];
    this._queue = []; // notifications no listener took
    this._noteWaiters = [];
    this._failure = null;
    this._notesEnd = null;
    this.on("newListener", (event) => {
      if (event === "notification") queueMicrotask(() => this._flushQueue());
    });
  }

  /** True while the client holds a session it can resume. */
  get session() {
    return this._token !== null;
  }

  /** The request connection, then the notification connection with the line lineFor(port) makes. */
  async _openPair(lineFor) {
    const request = await openConnection(this.host, this.port, "request", this.timeout);
    let notification;
    try {
      notification = await openConnection(this.host, this.port + 1, "notification", this.timeout);
    } catch (e) {
      discard(request);
      throw e;
    }
    notification.pause();
    // Ties the notification connection to this request connection exactly.
    notification.write(lineFor(request.localPort));
    return [request, notification];
  }

  _open() {
    return oneAtATime(async () => {
      if (!this._wantsSession) {
        this._attach(await this._openPair(plainLine), Buffer.alloc(0));
        return this;
      }
      const pair = await this._openPair(sessionLine);
      const { line, rest } = await firstLine(pair[1], this.timeout);
      if (line === null) {
        // A server without sessions closes a line it does not know.
        pair.forEach(discard);
        this._attach(await this._openPair(plainLine), Buffer.alloc(0));
        return this;
      }
      const localPort = pair[0].localPort;
      const session = sessionOf(line);
      if (session === null) pair.forEach(discard);
      if (line.toString("latin1") === "GONE") {
        throw new ConnectError(this.host, this.port + 1, "notification",
          `the server refused the session: it saw no request connection from port ${localPort} (something on the way rewrites ports)`);
      }
      if (session === null) throw new ProtocolError(`expected a SESSION line, not ${JSON.stringify(line.toString("latin1"))}`);
      [this.id, this._token] = session;
      if (this._token === null) this._gone = "the server has sessions turned off";
      this._attach(pair, rest);
      return this;
    });
  }

  _attach([request, notification], rest) {
    this._generation += 1;
    const generation = this._generation;
    this._request = request;
    this._notification = notification;
    this._replies = new LineBuffer();
    this._notes = new LineBuffer();
    this._broken = null;
    this._notesEnd = null;
    const lost = (which, error) => this._lost(generation, which, error);
    request.removeAllListeners("error");
    notification.removeAllListeners("error");
    request.on("data", (chunk) => this._onReplyData(chunk));
    request.on("error", (e) => lost("request", new ConnectionClosed(`connection closed: ${e.message}`)));
    request.on("close", () => lost("request", new ConnectionClosed("connection closed by the server")));
    notification.on("data", (chunk) => this._onNoteData(chunk));
    notification.on("error", (e) => lost("notification", new ConnectionClosed(`connection closed: ${e.message}`)));
    notification.on("close", () => lost("notification", new ConnectionClosed("connection closed by the server")));
    if (rest.length > 0) this._onNoteData(rest);
    this._resumeNotes();
    for (const [which, socket] of [["request", request], ["notification", notification]]) {
      if (socket.destroyed) queueMicrotask(() => lost(which, new ConnectionClosed("connection closed by the server")));
    }
  }

  /** One connection of the pair of `generation` ended. */
  _lost(generation, which, error) {
    if (generation !== this._generation) return;
    if (this._closing) {
      const closed = new ConnectionClosed("connection closed by this client");
      if (which === "request") this._fail(closed);
      else this._endNotes(closed);
      return;
    }
    if (this._token === null) {
      // Without a session, as ever: the end of the notification connection ends only
      // the notifications.
      if (which === "request") this._fail(error);
      else this._endNotes(error);
      return;
    }
    if (this._broken !== null || this._failure !== null) return;
    // A session client: the server has suspended it, and a resume brings it back.
    this._broken = error;
    this._dropPair();
    this.emit("suspended", error);
    if (this.autoResume) this._recover();
    else this._endNotes(error);
  }

  /** Gives up the current pair: the requests waiting on it get ConnectionClosed. */
  _dropPair() {
    for (const socket of [this._request, this._notification]) {
      if (socket !== null) discard(socket);
    }
    for (const waiting of this._pending.splice(0)) {
      if (!waiting.done) waiting.settle(new ConnectionClosed("connection lost before the reply came; the reply is lost"));
    }
    this._extraWaiters.splice(0).forEach((w) => w());
  }

  // -- resuming --

  /**
   * Opens new connections and resumes this client's session on them, whether the old
   * ones were lost or are still open: the server then sends every notification this
   * client has not received, before the new ones. Rejects with SessionGone when the
   * server refuses (the client is gone), or ConnectError, Timeout or ConnectionClosed
   * when this attempt did not get through (another may).
   */
  resume() {
    if (this._resuming !== null) return this._resuming;
    return this._oneResume(() => this._resumeOnce());
  }

  _oneResume(run) {
    const resuming = run().finally(() => {
      if (this._resuming === resuming) this._resuming = null;
    });
    this._resuming = resuming;
    return resuming;
  }

  async _resumeOnce() {
    if (this._closing) throw new ConnectionClosed("connection closed by this client");
    if (this._token === null) throw new SessionGone(`no session to resume: ${this._gone || "none was asked for"}`);
    if (this._broken === null) {
      this._broken = new ConnectionClosed("connection given up for a resume");
      this._dropPair();
    }
    // Every whole notification that came is counted; a piece of one is sent again.
    const [id, token, received] = [this.id, this._token, this.notificationsReceived];
    const pair = await oneAtATime(() => this._openPair((port) => `PAIR ${port} RESUME ${id} ${token} ${received}\n`));
    const { line, rest, timedOut } = await firstLine(pair[1], this.timeout);
    const text = line === null ? null : line.toString("latin1");
    const session = line === null ? null : sessionOf(line);
    if (this._closing || session === null || session[0] !== id || session[1] !== token) {
      pair.forEach(discard);
      if (this._closing) throw new ConnectionClosed("connection closed by this client");
      if (timedOut) throw new Timeout("no answer to the resume in time");
      if (text === null) throw new ConnectionClosed("connection closed by the server before it answered the resume");
      if (text === "GONE") {
        this._token = null;
        this._gone = "the server has forgotten this client";
        throw new SessionGone(`the server refused to resume client ${id}: it has forgotten it (the grace passed, it was removed, or it left)`);
      }
      throw new ProtocolError(`expected the SESSION line of client ${id}, not ${JSON.stringify(text)}`);
    }
    this._attach(pair, rest);
    this.resumes += 1;
  }

  /** With autoResume: resumes, trying for the grace; ends the client when it cannot. */
  _recover() {
    if (this._resuming !== null) return this._resuming;
    const run = this._oneResume(async () => {
      const deadline = Date.now() + this.grace;
      let delay = RETRY_FIRST;
      for (;;) {
        try {
          await this._resumeOnce();
          this.emit("resumed", this.id);
          return;
        } catch (e) {
          let final = null;
          if (this._closing) final = new ConnectionClosed("connection closed by this client");
          else if (e instanceof SessionGone || e instanceof ProtocolError) final = e;
          else if (Date.now() >= deadline) {
            final = new ConnectionClosed(`connection lost, and not resumed within ${this.grace} ms: ${e.message}`);
          }
          if (final !== null) {
            this._fail(final);
            this._endNotes(final);
            throw final;
          }
          await sleep(Math.min(delay, deadline - Date.now()));
          delay = Math.min(delay * 2, RETRY_MOST);
        }
      }
    });
    run.catch(() => {}); // the end is told by "close" and to every waiting call
    return run;
  }

  // -- replies --

  _onReplyData(chunk) {
    this._replies.feed(chunk);
    for (;;) {
      let line;
      try {
        line = this._replies.take(1);
      } catch (e) {
        this._fail(e);
        this._request.destroy();
        return;
      }
      if (line === null) return;
      this._dispatch(line);
    }
  }

  _dispatch(line) {
    const waiting = this._pending.shift();
    if (waiting !== undefined) {
      if (!waiting.done) waiting.settle(null, line);
      return; // a timed-out request's line is dropped
    }
    this._extra.push(line);
    this._extraWaiters.splice(0).forEach((w) => w());
  }

  _fail(error) {
    if (this._failure !== null) return;
    this._failure = error;
    for (const waiting of this._pending.splice(0)) {
      if (!waiting.done) waiting.settle(new ConnectionClosed(error.message));
    }
    this._extraWaiters.splice(0).forEach((w) => w());
    this.emit("close", error);
  }

  /** Throws unless requests can go out now; with autoResume, waits for a resume under way. */
  async _ready() {
    if (this._broken !== null && this._failure === null && this.autoResume) {
      try {
        await this._recover();
      } catch {
        // told below
      }
    }
    const failure = this._failure ?? this._broken;
    if (failure !== null) throw new (failure instanceof SessionGone ? SessionGone : ConnectionClosed)(failure.message);
    if (this._request === null) throw new ConnectionClosed("not connected");
  }

  /**
   * Sends one request and resolves to the object of the reply line that comes in its
   * turn. Rejects with ErrorReply, RequestTooLong (nothing sent), ConnectionClosed,
   * ProtocolError, or Timeout after options.timeout ms (default: the client's); a
   * request that timed out keeps its turn, and its late reply is dropped. With
   * autoResume, a request made while the client resumes goes out once it has; one whose
   * connections are lost before its reply is not sent again, and rejects with
   * ConnectionClosed.
   */
  async request(method, resource, body, options) {
    const { timeout: given } = checkOptions("options", options);
    const data = requestBytes(method, resource, body, this.maxRequest);
    const timeout = checkMs("timeout", given, this.timeout);
    if (this._broken !== null || this._failure !== null || this._request === null) await this._ready();
    const line = await new Promise((resolve, reject) => {
      const waiting = { done: false, timer: undefined };
      waiting.settle = (error, value) => {
        waiting.done = true;
        clearTimeout(waiting.timer);
        if (error) reject(error);
        else resolve(value);
      };
      if (timeout !== null) {
        waiting.timer = setTimeout(() => waiting.settle(new Timeout("no reply in time")), timeout);
      }
      this._pending.push(waiting);
      this._request.write(data);
    });
    return replyObject(line);
  }

  post(resource, body, options) {
    return this.request("POST", resource, body, options);
  }

  get(resource, options) {
    return this.request("GET", resource, undefined, options);
  }

  /** The next reply line that no request took (a handler may send more than one). */
  async readReply(options) {
    const { timeout: given } = checkOptions("options", options);
    const timeout = checkMs("timeout", given, this.timeout);
    const deadline = timeout === null ? null : Date.now() + timeout;
    while (this._extra.length === 0) {
      if (this._failure !== null) throw new ConnectionClosed(this._failure.message);
      const left = deadline === null ? null : Math.max(0, deadline - Date.now());
      const came = await new Promise((resolve) => {
        const timer = left === null ? undefined : setTimeout(() => resolve(false), left);
        this._extraWaiters.push(() => {
          clearTimeout(timer);
          resolve(true);
        });
      });
      if (!came && this._extra.length === 0) throw new Timeout("no reply in time");
    }
    return replyObject(this._extra.shift());
  }

  // -- notifications --

  _onNoteData(chunk) {
    this._notes.feed(chunk);
    for (;;) {
      let both;
      try {
        both = this._notes.take(2);
      } catch (e) {
        this._endNotes(e);
        this._notification.destroy();
        return;
      }
      if (both === null) return;
      let n;
      try {
        n = notificationOf(both);
      } catch (e) {
        n = e; // a notification that cannot be read is given as its error, in its place
      }
      this.notificationsReceived += 1;
      this._deliver(n);
    }
  }

  _deliver(n) {
    if (this.listenerCount("notification") > 0 && !(n instanceof Error)) {
      this.emit("notification", n);
      return;
    }
    const waiter = this._noteWaiters.shift();
    if (waiter !== undefined) {
      waiter(n);
      return;
    }
    this._queue.push(n);
    if (this._queue.length >= HIGH_WATER) this._notification.pause();
  }

  _flushQueue() {
    while (this._queue.length > 0 && this.listenerCount("notification") > 0 && !(this._queue[0] instanceof Error)) {
      this.emit("notification", this._queue.shift());
    }
    this._resumeNotes();
  }

  _resumeNotes() {
    if (this._notification !== null && this._queue.length < HIGH_WATER / 2 && this._notesEnd === null &&
        this._broken === null) {
      this._notification.resume();
    }
  }

  _endNotes(error) {
    if (this._notesEnd !== null) return;
    this._notesEnd = error;
    this._noteWaiters.splice(0).forEach((w) => w(error));
    this.emit("notificationEnd", error);
  }

  /**
   * Resolves to the next notification, {method, resource, body, line}, or to null when
   * none comes within options.timeout ms (null or absent: no bound). Rejects with
   * ConnectionClosed when the notification connection has ended, ProtocolError for a
   * notification that cannot be read.
   */
  async nextNotification(options) {
    const { timeout: given } = checkOptions("options", options);
    const timeout = checkMs("timeout", given, null);
    if (this._notification === null) throw new ConnectionClosed("not connected");
    let n;
    if (this._queue.length > 0) {
      n = this._queue.shift();
      this._resumeNotes();
    } else if (this._notesEnd !== null) {
      const end = this._notesEnd;
      throw new (end instanceof SessionGone ? SessionGone : ConnectionClosed)(end.message);
    } else {
      n = await new Promise((resolve) => {
        let timer;
        const waiter = (value) => {
          clearTimeout(timer);
          resolve(value);
        };
        if (timeout !== null) {
          timer = setTimeout(() => {
            this._noteWaiters.splice(this._noteWaiters.indexOf(waiter), 1);
            resolve(null);
          }, timeout);
        }
        this._noteWaiters.push(waiter);
      });
    }
    if (n instanceof SessionGone) throw new SessionGone(n.message);
    if (n instanceof ConnectionClosed) throw new ConnectionClosed(n.message);
    if (n instanceof Error) throw n;
    return n;
  }

  /**
   * Notifications as they come, as an async iterator. It ends when none comes within
   * options.timeout ms (absent: it waits as long as it takes), and throws
   * ConnectionClosed when the server closes the notification connection or goes away.
   */
  async *notifications(options) {
    const { timeout: given } = checkOptions("options", options);
    const timeout = checkMs("timeout", given, null);
    for (;;) {
      const n = await this.nextNotification({ timeout });
      if (n === null) return;
      yield n;
    }
  }

  /**
   * Closes both connections; requests waiting for a reply get ConnectionClosed. A client
   * with a session first says BYE, so that the server removes it at once, and waits
   * (within its time-out) for the server to end it.
   */
  async close() {
    this._closing = true;
    const leave = this._token !== null && this._broken === null && this._failure === null &&
      this._notification !== null && !this._notification.destroyed;
    this._token = null;
    this._gone = "the client was closed";
    if (leave) {
      const request = this._request;
      await new Promise((resolve) => {
        const timer = setTimeout(resolve, this.timeout ?? 5000);
        request.once("close", () => {
          clearTimeout(timer);
          resolve();
        });
        this._notification.write("BYE\n");
      });
    }
    const closed = [this._request, this._notification]
      .filter((s) => s !== null && !s.destroyed)
      .map((s) => new Promise((resolve) => s.once("close", resolve)));
    this._fail(new ConnectionClosed("connection closed by this client"));
    this._endNotes(new ConnectionClosed("connection closed by this client"));
    this._notification?.destroy();
    this._request?.destroy();
    await Promise.all(closed);
  }
}

/**
 * A new client of the server at host (a dotted IPv4 address or a name), request port
 * `port`, notifications on port + 1. options.timeout (ms, default 5000; null: none)
 * bounds each connection's opening and, unless a call gives its own, each request;
 * options.maxRequest (default 2048) is the server's request limit. Rejects with
 * ConnectError.
 *
 * options.session (default false) asks for a session: the server gives the client its
 * id and a token with which resume() comes back as the same client after a network
 * blip. A server without sessions is connected to as before, and the client has none.
 * options.autoResume (default false) asks for a session and resumes by itself when the
 * connections are lost, trying for options.grace ms (default 30000, the server's grace
 * unless its program changed it).
 */
export async function connect(host, port, options) {
  return new Client(host, port, options)._open();
}
