// request_reader: cuts a client's request connection into requests by the protocol's
// own delimiting, whatever the receives return (docs/protocol.md, "How a request is
// delimited").
//
// RequestCutter is the framing alone: bytes in, requests out, no clock and no socket,
// so pieces and pipelining can be tested byte by byte. RequestReader adds the reading of
// one client's connection: the silence and deadline that serve an unfinished request as
// it stands, and the end of the stream.
//
// Ownership: each cutter and reader owns its buffers and releases them when it is
// destroyed; the texts they hand out point into those buffers and are never released
// by the caller. Failures are results; nothing here throws, and the only diagnostic
// line is the one the endpoint's receive writes when it fails (RequestReader::next).
// Threads: no shared state; a cutter or reader is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/deadline.h"
#include "protocol.h"

namespace qf {

class Connection;

// The method of a request, told by its first byte alone (docs/protocol.md): the
// framing and the request handling both decide it here.
enum class RequestMethod { kGet, kPost, kOther };
constexpr RequestMethod request_method(char first) {
  return first == 'P' ? RequestMethod::kPost : first == 'G' ? RequestMethod::kGet : RequestMethod::kOther;
}

// What the cutter gives next.
enum class CutKind {
  kNothing,   // no complete request yet: more bytes (or a flush) are needed
  kRequest,   // one request, from its first byte to its last
  kOversize,  // a request longer than the limit began: it is answered once, the rest of
              // it is dropped up to its end, and nothing of it is given as a request
};

struct Cut {
  CutKind kind = CutKind::kNothing;
  std::string_view text;  // kRequest: into the cutter's buffer, valid until its next call
};

// The incremental framing of one connection. Feeding a stream in any pieces, taking
// every cut after each piece, gives the same cuts as feeding it whole.
class RequestCutter {
 public:
  RequestCutter() = default;
  ~RequestCutter();
  RequestCutter(const RequestCutter&) = delete;
  RequestCutter& operator=(const RequestCutter&) = delete;

  // The longest request in bytes (default QF_REQUEST_SIZE); a request takes the limit in
  // force at its first byte.
  void set_limit(std::size_t max_bytes) { limit_ = max_bytes; }

  // The buffer size it goes back to (0, the start: it never shrinks): a buffer grown
  // past it, for a large request or a large receive, is given back down to what is
  // kept and wanted, and not below this, at the next space() that needs less than half
  // of it.
  void set_usual_capacity(std::size_t bytes) { usual_capacity_ = bytes; }

  // Room for at least `wanted` bytes at the end of the buffer: gives where to write and
  // sets *room to the bytes there (at least wanted); then commit() what was written.
  // Null, *room untouched and nothing taken, when memory runs out. Bytes already cut
  // are dropped here, so texts given by next() and flush() end here.
  char* space(std::size_t wanted, std::size_t* room);
  // Takes the first `written` bytes of the room space() gave (never more than it gave).
  void commit(std::size_t written);
  // space() and commit() in one; false when memory runs out (nothing is taken).
  bool feed(const char* data, std::size_t length);

  // The next complete request (the line feeds, carriage returns and spaces between
  // requests are skipped), kOversize once for a request over the limit, or kNothing
  // until more bytes arrive.
  Cut next();
  // Ends what is under way as it stands: an unfinished request is given as it is (an
  // empty cut when none), the rest of an oversized request or of a skipped object is
  // dropped. Take every next() first: complete requests come before it.
  Cut flush();

  // True while a request, or an object or oversized request being skipped, has begun
  // and not ended: the time from its first byte counts.
  bool pending() const;
  // True when bytes after the latest cut wait to be scanned: more requests may follow.
  bool has_more() const { return pos_ < size_; }
  // True when those bytes hold the next cut whole: next() would give a request, or
  // kOversize, without more bytes. Nothing changes: next() still gives that cut (taken
  // here, and given as it is unless the limit has changed meanwhile). Between this and
  // that next(), only next(), flush(), space(), commit() and feed() are called.
  bool cut_ahead();
  // The stream offset of that first byte; it tells one unfinished request from the next.
  std::uint64_t pending_start() const { return begun_; }
  // How many more bytes what is under way may take before it is over its limit, plus
  // the one byte that tells it is: 0 when nothing is under way or it is already over.
  std::size_t room_to_limit() const;
  // Bytes of buffer held.
  std::size_t capacity() const { return capacity_; }

 private:
  enum class State {
    kBetween,    // skipping the separators between requests
    kHeader,     // in the header line, up to its line feed
    kBodyStart,  // a POST header has ended: blanks, then the body
    kObject,     // a body that began with '{', up to its balancing '}'
    kBodyLine,   // a body that did not: up to the next line feed
    kAfterLine,  // a GET or incorrect-method line has ended: an object right after it
                 // belongs to it
    kTrailer,    // that object, skipped
  };

  // The scan's position and state: what cut_ahead() puts back when the cut it took is
  // not given.
  struct Scan {
    State state;
    std::size_t start, pos, request_limit;
    bool post, oversize, quoted;
    std::uint64_t depth, begun;
  };
  Scan scan() const {
    return {state_, start_, pos_, request_limit_, post_, oversize_, quoted_, depth_, begun_};
  }
  void rewind(const Scan& s);
  void settle();  // puts a cut taken ahead back

  bool scan_request(std::size_t bound);  // true past the request's last byte
  bool scan_object(std::size_t bound);   // true past the balancing brace
  void open_object();
  Cut end_request();
  void drop_consumed();

  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  std::uint64_t consumed_ = 0;  // stream bytes dropped from the front of the buffer
  std::uint64_t begun_ = 0;     // stream offset of what pending() times

  State state_ = State::kBetween;
  std::size_t start_ = 0;    // first byte of the request or skipped object under way
  std::size_t pos_ = 0;      // next byte to scan
  bool post_ = false;        // the request under way is a POST
  bool oversize_ = false;    // the request under way is being dropped
  std::uint64_t depth_ = 0;  // open braces of the object under way
  bool quoted_ = false;      // inside a double-quoted string of that object
  std::size_t limit_ = QF_REQUEST_SIZE;
  std::size_t request_limit_ = QF_REQUEST_SIZE;
  std::size_t usual_capacity_ = 0;
  // A cut taken by cut_ahead() for the next next(), with the limit it was taken under
  // and the scan from before it.
  bool ahead_ = false;
  Cut ahead_cut_;
  std::size_t ahead_limit_ = 0;
  Scan before_ahead_{};
};

// What reading a client's next request gave.
enum class ReadOutcome {
  kRequest,   // a request to serve (text and length given)
  kOversize,  // a request over the limit: answer it once, count it as failed
  kEnded,     // the peer has closed and every request it sent has been given
  kFailed,    // no request could be read; serrno is 4 (see RequestReader::next)
};

// One client's reading state: owned by its registry record and used only by the thread
// that serves the client.
class RequestReader {
 public:
  RequestReader();
  ~RequestReader();
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  // Reads the request connection until the next request is cut, serving an
  // unfinished one as it stands after the connection's silence
  // (get_request_silence_ms), past the request deadline (get_request_deadline_ms,
  // from the receive that brought its first byte), or at the peer's close; a request
  // over get_request_max_bytes gives kOversize. Before one is served as it stands at
  // the silence or the deadline, what the connection already holds is taken without
  // waiting, up to the request's end or one byte past its limit: a request whose bytes
  // all came is served whole, however long the handlers before it took.
  // Buffers: the copy of a request larger than the usual size (QF_REQUEST_SIZE, or the
  // limit when lower) goes at the next call; the receive size (4 KiB, doubled up to
  // 64 KiB by each receive it fills) goes back to 4 KiB once nothing waits on the
  // connection, and the buffer with it: an idle client holds at most 16 KiB. connection
  // is not null: the owned request connection of a client served by the calling
  // thread, or one over the connected endpoint of a Client built by hand. While a request is under way each wait is bounded by the
  // silence and the deadline; while none has begun, the receive waits without bound.
  // kRequest: *text is NUL-terminated, *length bytes long (NUL bytes included), and
  // points into the reader, valid until its next call or its end.
  // kOversize, kEnded, kFailed: *text and *length are not touched. kEnded again on every
  // later call. kFailed: the endpoint's receive failed, with serrno 4 and its line
  // (server_tcp line 66), or, with serrno 4 and no line, the connection was closed by
  // the client's removal or memory ran out.
  // While more requests wait in the buffer, the replies sent on the request connection
  // are held to go out together, in one send, at the next call that finds none complete:
  // before it waits or receives. A slow handler in a batch holds the replies before it
  // as long (over a Client built by hand, TCP_CORK: at most the kernel's 200 ms).
  ReadOutcome next(Connection* connection, const char** text, std::size_t* length);
  // True once the peer has closed and every request it sent has been given.
  bool ended() const { return ended_; }
  // Lets held replies go out: for a reader that ends while requests of a batch were
  // still in its buffer.
  void let_replies_go(Connection* connection) { hold_replies(connection, false); }

 private:
  ReadOutcome give(Connection* connection, const Cut& cut, const char** text, std::size_t* length);
  void hold_replies(Connection* connection, bool hold);
  int wait_for_bytes(Connection* connection);
  void give_back_copy();

  RequestCutter cutter_;
  bool closed_ = false;                     // the peer has closed: no more bytes come
  bool ended_ = false;                      // closed, and nothing of what it sent is left
  bool holding_ = false;                    // replies wait to go out together
  Deadline::Clock::time_point last_read_{};  // when the latest bytes arrived
  std::uint64_t timed_start_ = UINT64_MAX;  // pending_start() of the request being timed
  Deadline deadline_{Deadline::Clock::time_point{}};  // when that request is served as it stands
  std::size_t chunk_ = 4096;                // bytes wanted of the next receive
  char* copy_ = nullptr;                    // the NUL-terminated copy handed out
  std::size_t copy_capacity_ = 0;
};

}  // namespace qf
