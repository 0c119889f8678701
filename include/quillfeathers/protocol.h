// protocol: the constants of the wire protocol that the server front, the client
// library, the `qf` tool and the lobby example share (docs/protocol.md describes the
// protocol itself). Header only: plain constants, usable from any thread.
#pragma once

namespace qf {

// The discovery phrases, each sent as one datagram without a NUL: a client probes a
// server's discovery port with the first, the server answers with the second.
inline constexpr char QF_PROBE_PHRASE[] = "looking for quillfeathers servers";
inline constexpr char QF_REPLY_PHRASE[] = "i'm a quillfeathers server";

// The protocol's request size in bytes, header line and body together: the longest
// request a server serves unless its program set its own limit, and the largest
// discovery datagram a responder reads.
inline constexpr int QF_REQUEST_SIZE = 2048;

// The keyword of the pairing line "PAIR <port>\n" that a client sends first on its
// notification connection, <port> being the local port of its request connection.
inline constexpr char QF_PAIR_KEYWORD[] = "PAIR";

// Sessions (docs/protocol.md, "Sessions"): "PAIR <port> SESSION\n" asks for one, and the
// server answers "SESSION <id> <token>\n" (or "SESSION <id>\n" when it keeps none);
// "PAIR <port> RESUME <id> <token> <received>\n" comes back as that client, and a refused
// resume gets "GONE\n". A session client leaves on purpose with "BYE\n".
inline constexpr char QF_SESSION_KEYWORD[] = "SESSION";
inline constexpr char QF_RESUME_KEYWORD[] = "RESUME";
inline constexpr char QF_GONE_LINE[] = "GONE\n";
inline constexpr char QF_BYE_LINE[] = "BYE\n";
// The token's length: 32 lowercase hexadecimal digits (128 bits).
inline constexpr int QF_SESSION_TOKEN_DIGITS = 32;

// The lobby's default ports: discovery (UDP) and requests (TCP); notifications come on
// the request port + 1.
inline constexpr int QF_DEFAULT_DISCOVERY_PORT = 18624;
inline constexpr int QF_DEFAULT_REQUEST_PORT = 18642;

}  // namespace qf
