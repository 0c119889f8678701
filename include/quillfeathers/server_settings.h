// server_settings: the tunables of the server front, one named call pair per setting.
//
// Every setter takes a value in the unit its name gives and returns 1 when it was
// taken, 0 when it is outside the range shown, bounds included (the setting then keeps
// its value). A getter returns the value in force. The settings are process-wide; no
// call allocates, writes a diagnostic line or gives anything to release. All of them
// are safe to call from any thread at any time: each setting is one atomic value.
//
// Set them before launch_tcp_server. A value set later is not an error: each setting is
// read when it is used, so it applies to what starts after the call (the next request,
// connection or send) and never to one already under way.
#pragma once

#include "protocol.h"

namespace qf {

// Requests (see docs/protocol.md, "How a request is delimited").
// A request whose end has not arrived is served as it stands once the connection has
// been silent this long. Default 1000 ms; 1 .. 3 600 000.
int set_request_silence_ms(int milliseconds);
int get_request_silence_ms();
// A request still arriving this long after the receive that brought its first byte is
// served as it stands. Default 10 000 ms; 1 .. 3 600 000.
int set_request_deadline_ms(int milliseconds);
int get_request_deadline_ms();
// The longest request served, from its first byte to its last (header line and body
// together); a longer one gets one error reply and is dropped up to its end. A request
// takes the limit in force at its first byte. Default QF_REQUEST_SIZE (2048 bytes, the
// protocol's size); 16 .. 16 777 216.
int set_request_max_bytes(int bytes);
int get_request_max_bytes();

// Connections (see docs/protocol.md, "Connecting").
// How long a notification connection without its pairing line waits for it when several
// request connections from its address wait. Default 100 ms; 0 .. 60 000.
int set_pair_window_ms(int milliseconds);
int get_pair_window_ms();
// A connection still unpaired after this long is closed. Default 5000 ms; 1 .. 3 600 000.
int set_pair_timeout_ms(int milliseconds);
int get_pair_timeout_ms();
// Connections awaiting their partner, per peer address and in all; beyond either bound
// the oldest waiting one is closed. Defaults 64 and 1024; 1 .. 1 000 000.
int set_pair_waiting_per_address(int connections);
int get_pair_waiting_per_address();
int set_pair_waiting_total(int connections);
int get_pair_waiting_total();
// Live clients at most; a pair beyond it is closed at once. Default 10 000; 1 .. 1 000 000.
int set_max_clients(int clients);
int get_max_clients();

// Client threads (see docs/architecture.md, "Threads and who owns them").
// A client's thread, once its client has gone, waits for the next client of the same
// server instead of ending: at most this many wait per server at once, and one beyond
// them ends. 0: every client's thread ends with it. Read when a thread begins to wait.
// Default 64; 0 .. 100 000.
int set_parked_threads(int threads);
int get_parked_threads();
// A waiting thread that has had no client for this long ends; read when it begins to
// wait. Default 30 000 ms; 1 .. 3 600 000.
int set_parked_thread_idle_ms(int milliseconds);
int get_parked_thread_idle_ms();

// Sends (see docs/protocol.md, "Slow and vanished peers").
// The longest one message may take to go out, the wait for its connection included.
// Default 2000 ms; 1 .. 3 600 000.
int set_send_deadline_ms(int milliseconds);
int get_send_deadline_ms();
// An idle connection is probed after this long without traffic (TCP keepalive). Default
// 10 000 ms; 1000 .. 3 600 000.
int set_keepalive_idle_ms(int milliseconds);
int get_keepalive_idle_ms();
// A connection whose data or probes stay unacknowledged this long is dropped
// (TCP_USER_TIMEOUT; keepalive probes are spaced so that the same bound holds when idle).
// Default 20 000 ms; 1000 .. 3 600 000. With both defaults a vanished peer is dropped
// within about 21 s when idle, and within about 41 s when a message is sent to it just
// before that (docs/protocol.md).
int set_peer_timeout_ms(int milliseconds);
int get_peer_timeout_ms();

// Sessions (see docs/protocol.md, "Sessions").
// How long a session client whose connections were lost stays suspended, waiting to be
// resumed, before it is removed. Default 30 000 ms; 0 .. 3 600 000; 0 turns sessions off
// (a client that asks for one is told its identifier only, and is removed as any other).
int set_session_grace_ms(int milliseconds);
int get_session_grace_ms();
// The most recent notifications kept per session client, in bytes, so that a resume can
// replay those its client did not get; a suspended client whose kept notifications
// would pass it is removed. Default 65 536; 0 .. 16 777 216.
int set_session_held_bytes(int bytes);
int get_session_held_bytes();

// Addresses (see docs/protocol.md, "Connecting").
// The local address that launch_tcp_server and launch_udp_server bind their endpoints
// to: a dotted IPv4 address of this machine, such as "127.0.0.1" to serve this machine
// only, or "0.0.0.0" for every address. Default every address. 0, keeping the setting,
// for a null text or one that is no dotted IPv4 address (no name is looked up).
int set_bind_address(const char* address);
// The address in force, dotted, into out (at least 16 bytes, room for the longest).
void get_bind_address(char* out);

// Puts every setting back to its default, one setting at a time: a value that another
// thread sets during the reset may survive it or be undone.
void reset_server_settings();

}  // namespace qf
