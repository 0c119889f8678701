// request_reader: cuts a client's request connection into requests by the protocol's
// own delimiting, whatever the receives return (docs/protocol.md, "How a request is
// delimited").
//
// RequestCutter is the framing alone: bytes in, requests out, no clock and no socket,
// so pieces and pipelining can be tested byte by byte. RequestReader adds the reading of
// one client's connection: the silence and deadline that serve an unfinished request as
// it stands, and the end of the stream.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qf {

struct Client;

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

  // The longest request in bytes; a request takes the limit in force at its first byte.
  void set_limit(std::size_t max_bytes) { limit_ = max_bytes; }

  // Room for at least `wanted` bytes at the end of the buffer, then commit() what was
  // written there. Null when memory runs out. Texts given by next() end here.
  char* space(std::size_t wanted, std::size_t* room);
  void commit(std::size_t written);
  // space() and commit() in one; false when memory runs out (nothing is taken).
  bool feed(const char* data, std::size_t length);

  // The next complete request, or kNothing until more bytes arrive.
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
  // The stream offset of that first byte; it tells one unfinished request from the next.
  std::uint64_t pending_start() const { return begun_; }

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
  std::size_t limit_ = 2048;
  std::size_t request_limit_ = 2048;
};

// What reading a client's next request gave.
enum class ReadOutcome {
  kRequest,   // a request to serve (text and length given)
  kOversize,  // a request over the limit: answer it once, count it as failed
  kEnded,     // the peer has closed and every request it sent has been given
  kFailed,    // the receive failed (serrno and the endpoint's line are set)
};

// One client's reading state: owned by its registry record and used only by the thread
// that serves the client.
class RequestReader {
 public:
  RequestReader() = default;
  ~RequestReader();
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  // Reads until the next request is cut, serving an unfinished one as it stands after
  // the connection's silence, past the request deadline, or at the peer's close. On
  // kRequest, *text is NUL-terminated, *length bytes long (NUL bytes included) and
  // valid until the next call. While more requests wait in the buffer, the replies
  // sent on the request connection are held to go out together at the next call that
  // finds none (at most the kernel's 200 ms for TCP_CORK, if a handler is that slow).
  ReadOutcome next(Client* client, const char** text, std::size_t* length);
  // True once the peer has closed and every request it sent has been given.
  bool ended() const { return ended_; }

 private:
  using Clock = std::chrono::steady_clock;

  ReadOutcome give(Client* client, const Cut& cut, const char** text, std::size_t* length);
  void hold_replies(Client* client, bool hold);
  int wait_for_bytes(Client* client);

  RequestCutter cutter_;
  bool closed_ = false;                     // the peer has closed: no more bytes come
  bool ended_ = false;                      // closed, and nothing of what it sent is left
  bool holding_ = false;                    // replies wait to go out together
  Clock::time_point last_read_{};           // when the latest bytes arrived
  std::uint64_t timed_start_ = UINT64_MAX;  // pending_start() of the request being timed
  Clock::time_point deadline_{};            // when that request is served as it stands
  std::size_t chunk_ = 4096;                // bytes asked of the next receive
  char* copy_ = nullptr;                    // the NUL-terminated copy handed out
  std::size_t copy_capacity_ = 0;
};

// True once the stream of a client the registry knows has ended (its reader's ended());
// false for a Client built by hand, whose reader lives for one receive_client call.
bool request_stream_ended(Client* client);

}  // namespace qf
