// Types of the quillfeathers client for Node.js (ES modules, Node 18 or later).
import { EventEmitter } from "node:events";

export const PROBE: "looking for quillfeathers servers";
export const ANSWER: "i'm a quillfeathers server";
export const DEFAULT_DISCOVERY_PORT: number;
export const DEFAULT_PORT: number;
export const DEFAULT_MAX_REQUEST: number;
export const MAX_LINE: number;
export const MAX_DEPTH: number;

/** A value the protocol carries: no null, arrays of scalars only. */
export type Scalar = string | number | bigint | boolean;
export type Value = Scalar | Scalar[] | JsonObject;
export interface JsonObject { [key: string]: Value }
/** What the reader gives back: arrays may hold anything the server wrote. */
export type ReadValue = string | number | boolean | ReadValue[] | { [key: string]: ReadValue };
export type Reply = { [key: string]: ReadValue };

export interface Notification {
  method: string;
  resource: string;
  body: Reply;
  /** The two lines as received, without the last line feed. */
  line: Buffer;
}

export interface ServerAddress { address: string; port: number }
export interface TimeoutOption { /** Milliseconds; null: no bound. */ timeout?: number | null }
export interface ConnectOptions extends TimeoutOption {
  maxRequest?: number;
  /** Ask the server for a session (default false). */
  session?: boolean;
  /** Ask for a session and resume by itself when the connections are lost (default false). */
  autoResume?: boolean;
  /** How long automatic resumes keep trying, in ms (default 30000). */
  grace?: number;
}

export class QuillfeathersError extends Error {}
export class ConnectError extends QuillfeathersError {
  host: string;
  port: number;
  connection: "request" | "notification" | "discovery";
  reason: string;
  code: string | undefined;
}
export class Timeout extends QuillfeathersError {}
export class ConnectionClosed extends QuillfeathersError {}
export class ProtocolError extends QuillfeathersError {}
export class ErrorReply extends QuillfeathersError {
  reply: Reply;
  line: Buffer;
  statut: string;
}
export class RequestTooLong extends QuillfeathersError {}
/** The server refused to resume the session (GONE): the client is gone for good. */
export class SessionGone extends ConnectionClosed {}

export function encode(obj: JsonObject): string;
export function decode(text: string, maxDepth?: number): Reply;
export function isErrorReply(obj: Reply): boolean;
export function discover(address?: string, port?: number, options?: TimeoutOption): Promise<ServerAddress[]>;
export function connect(host: string, port: number, options?: ConnectOptions): Promise<Client>;

export class Client extends EventEmitter {
  constructor(host: string, port: number, options?: ConnectOptions);
  readonly host: string;
  readonly port: number;
  timeout: number | null;
  maxRequest: number;
  autoResume: boolean;
  grace: number;
  /** Whole notifications received; in a session, counted from its first SESSION line. */
  readonly notificationsReceived: number;
  /** The identifier the server gave in its SESSION line; null without a session. */
  readonly id: number | null;
  /** True while the client holds a session it can resume. */
  readonly session: boolean;
  /** Resumes that succeeded, by resume() or by autoResume. */
  readonly resumes: number;
  request(method: "POST" | "GET", resource: string, body?: JsonObject, options?: TimeoutOption): Promise<Reply>;
  post(resource: string, body: JsonObject, options?: TimeoutOption): Promise<Reply>;
  get(resource: string, options?: TimeoutOption): Promise<Reply>;
  readReply(options?: TimeoutOption): Promise<Reply>;
  nextNotification(options?: TimeoutOption): Promise<Notification | null>;
  notifications(options?: TimeoutOption): AsyncGenerator<Notification, void, undefined>;
  /** New connections on which the server resumes this client's session; rejects with SessionGone when refused. */
  resume(): Promise<void>;
  /** Closes both connections, after BYE for a client with a session. */
  close(): Promise<void>;
  on(event: "notification", listener: (n: Notification) => void): this;
  on(event: "notificationEnd" | "close", listener: (error: ConnectionClosed | ProtocolError) => void): this;
  on(event: "suspended", listener: (error: ConnectionClosed) => void): this;
  on(event: "resumed", listener: (id: number) => void): this;
  on(event: string | symbol, listener: (...args: any[]) => void): this;
}
