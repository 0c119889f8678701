// qf shell: one client for a whole session. Commands come from standard input one per
// line and go out one at a time; every line the request connection brings is printed as
// it comes, and a thread of its own prints the notifications, each line marked "! ".
//
// The main thread owns the request side of the connection and the input; it waits on
// both at once, so a reply line that comes unasked (a handler may send more than one)
// is printed at once. The notification thread owns the notification side. Both print
// through one lock, whole messages at a time; while a prompt is on the terminal, the
// notification thread hands its text to the main thread, the only one that may redraw
// the prompt.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <set>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "qf_cli.h"
#include "quillfeathers_client.h"

#ifdef QF_HAVE_LIBEDIT
#include <editline/readline.h>
#endif

namespace qf::cli {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kDefaultLinger = 200;
constexpr int kNotificationSlice = 100;  // how often the notification thread looks at `ending`
// A server that ends a client closes both connections; the notification side closing
// alone is reported only when the request side is still there after this long.
constexpr auto kAloneClosedGrace = std::chrono::milliseconds(500);

// Bounds on what one round of the loop prints, so that input (a quit) is read between
// rounds however fast the server sends.
constexpr int kRepliesPerRound = 64;
// After the session's last moment: how long notifications already come are still printed.
constexpr auto kLastRound = std::chrono::milliseconds(50);
constexpr int kHistoryLines = 500;

constexpr char kShellHelp[] =
    R"(Commands, one per line:
  post RESOURCE JSON   sends a POST of the object text JSON (the rest of the line),
                       laid out as the server's reader reads it (see qf help post)
  get RESOURCE         sends a GET
  help                 prints this list
  quit, exit           ends the session, as the end of input does
Blank lines and lines starting with # are skipped. Each line that comes on the
request connection is printed as it comes, an error reply behind "(error) "; each
notification is printed as its two lines, each marked "! ".
)";

const char* const kVerbs[] = {"post", "get", "help", "quit", "exit"};

// Ctrl-C on a terminal: the handler only wakes the main loop, which clears the line.
int interrupt_pipe[2] = {-1, -1};

void on_interrupt(int) {
  int saved = errno;
  char byte = 1;
  (void)!::write(interrupt_pipe[1], &byte, 1);
  errno = saved;
}

bool catch_interrupts() {
  if (::pipe2(interrupt_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  struct sigaction a {};
  a.sa_handler = on_interrupt;
  a.sa_flags = SA_RESTART;
  sigemptyset(&a.sa_mask);
  return ::sigaction(SIGINT, &a, nullptr) == 0;
}

// True for the Ctrl-C presses since the last call.
bool take_interrupts() {
  char drain[16];
  bool any = false;
  while (interrupt_pipe[0] >= 0 && ::read(interrupt_pipe[0], drain, sizeof drain) > 0) any = true;
  return any;
}

// Colour only for a terminal that has it, and never against NO_COLOR.
bool colour_output() {
  const char* no_colour = std::getenv("NO_COLOR");
  const char* term = std::getenv("TERM");
  if (no_colour != nullptr && no_colour[0] != '\0') return false;
  if (term == nullptr || std::strcmp(term, "dumb") == 0) return false;
  return ::isatty(1) == 1;
}

// Standard output (fd 1) and error (fd 2), one whole message at a time from either
// thread.
class Printer {
 public:
  Printer() {
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
  }
  ~Printer() {
    for (int fd : wake_) {
      if (fd >= 0) ::close(fd);
    }
  }
  Printer(const Printer&) = delete;
  Printer& operator=(const Printer&) = delete;

  void write(int fd, const std::string& text) {
    std::lock_guard<std::mutex> hold(lock_);
    print(fd, text);
  }
  // From the notification thread: printed now, or kept for the main thread while a
  // prompt is shown (then wake_fd() becomes readable).
  void write_from_other_thread(int fd, const std::string& text) {
    std::lock_guard<std::mutex> hold(lock_);
    if (!prompting_ || wake_[1] < 0) {
      print(fd, text);
      return;
    }
    kept_.emplace_back(fd, text);
    char byte = 1;
    (void)!::write(wake_[1], &byte, 1);
  }
  void set_prompting(bool on) {
    std::lock_guard<std::mutex> hold(lock_);
    prompting_ = on;
  }
  int wake_fd() const { return wake_[0]; }
  // What the notification thread kept, oldest first.
  std::vector<std::pair<int, std::string>> take_kept() {
    std::lock_guard<std::mutex> hold(lock_);
    char drain[64];
    while (wake_[0] >= 0 && ::read(wake_[0], drain, sizeof drain) > 0) {
    }
    return std::exchange(kept_, {});
  }

 private:
  std::mutex lock_;  // guards prompting_, kept_ and the output descriptors
  bool prompting_ = false;
  std::vector<std::pair<int, std::string>> kept_;
  int wake_[2];
};

// ---- Input ----

// Lines of standard input as they become available; the loop polls fd().
class LineInput {
 public:
  virtual ~LineInput() = default;
  int fd() const { return 0; }
  bool ended() const { return ended_; }
  bool has_line() const { return !lines_.empty(); }
  std::string take_line() {
    std::string line = std::move(lines_.front());
    lines_.pop_front();
    return line;
  }
  // Called when the session is ready for the next command and none is waiting.
  virtual void want_line() {}
  // Reads what fd() has ready.
  virtual void read_ready() = 0;
  // True for a terminal with a prompt, which output must not be written across.
  virtual bool edits() const { return false; }
  virtual bool prompting() const { return false; }
  // Runs write, which prints whole lines, so that the prompt and the line being typed
  // stay below what it printed.
  virtual void above_prompt(const std::function<void()>& write) { write(); }
  // Ctrl-C: the line typed so far is dropped (a plain terminal has dropped it already).
  virtual void interrupt() { print(1, "\n"); }
  // A resource used in the session, for completion.
  virtual void used_resource(const std::string&) {}

 protected:
  std::deque<std::string> lines_;
  bool ended_ = false;
};

// A pipe, a file, or a terminal without line editing: bytes cut at line feeds.
class PlainInput : public LineInput {
 public:
  void read_ready() override {
    char buffer[4096];
    ssize_t n = ::read(fd(), buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (n <= 0) {
      if (!pending_.empty()) lines_.push_back(std::move(pending_));
      pending_.clear();
      ended_ = true;
      return;
    }
    pending_.append(buffer, static_cast<size_t>(n));
    for (size_t end; (end = pending_.find('\n')) != std::string::npos;) {
      lines_.push_back(pending_.substr(0, end));
      pending_.erase(0, end + 1);
    }
  }

 private:
  std::string pending_;
};

#ifdef QF_HAVE_LIBEDIT
// A terminal: a prompt and a history. The prompt is shown only once the previous
// command is done, so that its reply does not print after the next prompt.
class EditedInput : public LineInput {
 public:
  explicit EditedInput(std::string prompt) : prompt_(std::move(prompt)) {
    current_ = this;
    rl_catch_signals = 0;  // Ctrl-C is the session's, which clears the line
    rl_attempted_completion_function = complete;
    using_history();
    stifle_history(kHistoryLines);
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] != '\0') {
      history_path_ = std::string(home) + "/.qf_history";
      read_history(history_path_.c_str());
    }
  }
  ~EditedInput() override {
    if (installed_) {
      rl_callback_handler_remove();
      print(1, "\r\033[K");  // what follows is on a line of its own, not on the prompt's
    }
    if (!history_path_.empty()) {
      write_history(history_path_.c_str());
      history_truncate_file(history_path_.c_str(), kHistoryLines);
    }
    current_ = nullptr;
  }
  void want_line() override {
    if (installed_ || ended_) return;
    rl_callback_handler_install(prompt_.c_str(), on_line);
    installed_ = true;
  }
  void read_ready() override {
    if (installed_) rl_callback_read_char();
  }
  bool edits() const override { return true; }
  bool prompting() const override { return installed_; }
  void above_prompt(const std::function<void()>& write) override {
    if (!installed_) {
      write();
      return;
    }
    print(1, "\r\033[K");  // the prompt line is drawn again below
    write();
    rl_forced_update_display();
  }
  void interrupt() override {
    if (!installed_) {
      print(1, "\n");
      return;
    }
    rl_replace_line("", 0);
    rl_callback_handler_remove();
    installed_ = false;
    print(1, "^C\n");  // a fresh prompt follows, as in other shells
  }
  void used_resource(const std::string& resource) override { resources_.insert(resource); }

 private:
  static void on_line(char* line) {
    EditedInput* self = current_;
    rl_callback_handler_remove();
    self->installed_ = false;
    if (line == nullptr) {
      self->ended_ = true;
      print(1, "\n");
      return;
    }
    if (line[0] != '\0') add_history(line);
    self->lines_.push_back(line);
    std::free(line);
  }

  // Tab: the commands as the first word, the resources used so far as the second word
  // of a post or a get; nothing else (no file names).
  static char** complete(const char* text, int start, int /*end*/) {
    rl_attempted_completion_over = 1;
    EditedInput* self = current_;
    if (self == nullptr) return nullptr;
    std::string before(rl_line_buffer, static_cast<size_t>(start));
    size_t at = 0;
    std::string first = next_word_of(before, &at);
    std::string second = next_word_of(before, &at);
    self->candidates_.clear();
    if (first.empty()) {
      self->candidates_.assign(std::begin(kVerbs), std::end(kVerbs));
    } else if ((first == "post" || first == "get") && second.empty()) {
      self->candidates_.assign(self->resources_.begin(), self->resources_.end());
    } else {
      return nullptr;
    }
    self->prefix_ = text;
    self->next_ = 0;
    return rl_completion_matches(text, candidate);
  }
  static char* candidate(const char* /*text*/, int /*state*/) {
    EditedInput* self = current_;
    while (self->next_ < self->candidates_.size()) {
      const std::string& c = self->candidates_[self->next_++];
      if (c.compare(0, self->prefix_.size(), self->prefix_) == 0) return ::strdup(c.c_str());
    }
    return nullptr;
  }
  static std::string next_word_of(const std::string& line, size_t* at) {
    size_t start = line.find_first_not_of(" \t", *at);
    if (start == std::string::npos) {
      *at = line.size();
      return "";
    }
    size_t end = line.find_first_of(" \t", start);
    if (end == std::string::npos) end = line.size();
    *at = end;
    return line.substr(start, end - start);
  }

  static EditedInput* current_;
  std::string prompt_;
  std::string history_path_;
  bool installed_ = false;
  std::set<std::string> resources_;
  std::vector<std::string> candidates_;
  std::string prefix_;
  size_t next_ = 0;
};
EditedInput* EditedInput::current_ = nullptr;
#endif

std::unique_ptr<LineInput> make_input(const Target& t) {
#ifdef QF_HAVE_LIBEDIT
  if (::isatty(0)) return std::make_unique<EditedInput>(t.host + ":" + std::to_string(t.port) + "> ");
#endif
  (void)t;
  return std::make_unique<PlainInput>();
}

// ---- Commands ----

struct ShellCommand {
  std::string verb;
  std::string resource;
  std::string body;  // the rest of a post line
};

// The next blank-separated word of line from *at; *at moves past it and its blanks.
std::string next_word(const std::string& line, size_t* at) {
  size_t start = line.find_first_not_of(" \t", *at);
  if (start == std::string::npos) {
    *at = line.size();
    return "";
  }
  size_t end = line.find_first_of(" \t", start);
  if (end == std::string::npos) end = line.size();
  *at = line.find_first_not_of(" \t", end);
  if (*at == std::string::npos) *at = line.size();
  return line.substr(start, end - start);
}

ShellCommand parse_shell_command(const std::string& line) {
  ShellCommand c;
  size_t at = 0;
  c.verb = next_word(line, &at);
  if (c.verb == "post" || c.verb == "get") c.resource = next_word(line, &at);
  c.body = line.substr(at);
  return c;
}

// ---- Session ----

struct ShellOptions {
  int linger_ms = kDefaultLinger;
  bool json = false;
  bool raw = false;
  bool session = true;  // comes back by itself when its connections are lost
};

// How often, and how far apart, a lost session is tried again while its server cannot
// be reached: about five seconds in all, far inside the server's grace.
constexpr int kResumeAttempts = 10;
constexpr std::chrono::milliseconds kResumePause{500};

class Session {
 public:
  Session(qf::QfConnection* c, Target t, ShellOptions o)
      : c_(c), target_(std::move(t)), options_(o), piped_(::isatty(0) != 1),
        colour_(!o.json && colour_output()) {
    if (::pipe2(lost_pipe_, O_CLOEXEC | O_NONBLOCK) != 0) lost_pipe_[0] = lost_pipe_[1] = -1;
  }
  ~Session() {
    for (int fd : lost_pipe_) {
      if (fd >= 0) ::close(fd);
    }
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The exit status of the session: from a pipe, its worst outcome.
  int run() {
    input_ = make_input(target_);
    if (!piped_) interrupts_ = catch_interrupts();
    start_notifier();
    int status = serve(*input_);
    printer_.set_prompting(false);
    input_.reset();
    print_kept();
    if (status == kExitOk) status = linger();
    stop_notifier();
    print_kept();
    if (status == -kExitIo) {
      say(2, "qf: connection closed by the server\n");
      status = kExitIo;
    }
    if (status == kExitOk && piped_) status = worst_;
    return status;
  }

 private:
  // Commands until the end of input or quit: kExitOk, or a failure's status (the
  // server closing is -kExitIo, reported once the notification thread has stopped).
  int serve(LineInput& input) {
    for (;;) {
      int r = print_waiting_replies();
      if (r != kExitOk) return r;
      if (input.has_line()) {
        bool go_on = true;
        r = run_line(input.take_line(), &go_on);
        if (r != kExitOk || !go_on) return r;
        continue;
      }
      if (input.ended()) return kExitOk;
      // Kept from here on: the prompt is about to be drawn.
      if (input.edits()) printer_.set_prompting(true);
      input.want_line();
      pollfd p[5] = {{input.fd(), POLLIN, 0},
                     {c_->request_fd, POLLIN, 0},
                     {printer_.wake_fd(), POLLIN, 0},
                     {interrupts_ ? interrupt_pipe[0] : -1, POLLIN, 0},
                     {lost_pipe_[0], POLLIN, 0}};
      if (::poll(p, 5, -1) < 0) {
        if (errno == EINTR) continue;
        return io_failure();
      }
      if (p[4].revents != 0) {
        r = come_back();
        if (r != kExitOk) return r;
        continue;
      }
      if (p[2].revents != 0) print_kept();
      if (p[3].revents != 0 && take_interrupts()) {
        input.interrupt();
        printer_.set_prompting(input.prompting());
        continue;
      }
      if (p[0].revents != 0) input.read_ready();
      printer_.set_prompting(input.prompting());
      print_kept();
    }
  }

  // Text for the person at the terminal, from the main thread.
  void say(int fd, const std::string& text) {
    if (input_ == nullptr) {
      printer_.write(fd, text);
      return;
    }
    input_->above_prompt([&] { printer_.write(fd, text); });
  }

  void print_kept() {
    for (const auto& [fd, text] : printer_.take_kept()) say(fd, text);
  }

  // The outcome of a command, kept for the status of a piped session; the codes rank
  // as the one-shot ones do, worst highest.
  void outcome_seen(int status) {
    if (status > worst_) worst_ = status;
  }

  // One command line; *go_on false after quit.
  int run_line(std::string line, bool* go_on) {
    if (!line.empty() && line.back() == '\r') line.pop_back();  // written on another system
    size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == '#') return kExitOk;
    ShellCommand cmd = parse_shell_command(line);
    if (cmd.verb == "quit" || cmd.verb == "exit") {
      *go_on = false;
      return kExitOk;
    }
    if (cmd.verb == "help") {
      say(1, kShellHelp);
      return kExitOk;
    }
    if (cmd.verb != "post" && cmd.verb != "get") {
      say(2, "qf: unknown command '" + cmd.verb + "' (try help)\n");
      outcome_seen(kExitUsage);
      return kExitOk;
    }
    bool post = cmd.verb == "post";
    if (cmd.resource.empty() || (post && cmd.body.empty()) || (!post && !cmd.body.empty())) {
      say(2, post ? "qf: usage: post RESOURCE JSON\n" : "qf: usage: get RESOURCE\n");
      outcome_seen(kExitUsage);
      return kExitOk;
    }
    return send_request(cmd, post);
  }

  // Sends one request and prints its reply line, or says that none came in time.
  int send_request(const ShellCommand& cmd, bool post) {
    std::string laid_out;
    if (post) {
      std::string refused;
      if (!prepare_body(cmd.body, options_.raw, &laid_out, &refused)) {
        say(2, refused);
        outcome_seen(kExitUsage);
        return kExitOk;
      }
    }
    const char* body = post ? laid_out.c_str() : nullptr;
    long size = qf::client_request_size(cmd.resource.c_str(), body);
    if (size > qf::client_get_request_max_bytes()) {
      say(2, too_long_message(size));
      outcome_seen(kExitUsage);
      return kExitOk;
    }
    input_->used_resource(cmd.resource);
    char* reply = nullptr;
    int r = post ? qf::client_post_text(c_, cmd.resource.c_str(), body, target_.timeout_ms,
                                        &reply, nullptr)
                 : qf::client_get(c_, cmd.resource.c_str(), target_.timeout_ms, &reply, nullptr);
    print_reply(reply, r == qf::QF_CLIENT_ERROR_REPLY);
    if (r == qf::QF_CLIENT_TIMEOUT) {
      say(2, "qf: time-out: no reply within " + std::to_string(target_.timeout_ms) +
                   " ms\n");
      outcome_seen(kExitNoServer);
      return kExitOk;
    }
    return outcome(r, reply != nullptr);
  }

  // The whole lines already come on the request connection, without waiting, and at
  // most a round's worth, so that the caller gets to its input or its deadline.
  int print_waiting_replies() {
    for (int printed = 0; printed < kRepliesPerRound; ++printed) {
      char* reply = nullptr;
      int r = qf::client_read_reply(c_, 0, &reply, nullptr);
      print_reply(reply, r == qf::QF_CLIENT_ERROR_REPLY);
      if (r == qf::QF_CLIENT_TIMEOUT) return kExitOk;
      r = outcome(r, reply != nullptr);
      if (r != kExitOk) return r;
    }
    return kExitOk;
  }

  // reply is released here.
  void print_reply(char* reply, bool error) {
    if (reply == nullptr) return;
    std::string_view line(reply, static_cast<size_t>(c_->reply_length));
    std::string text;
    if (options_.json) {
      text = json_reply_line(line, error);
    } else if (!error) {
      text = std::string(line) + "\n";
    } else if (colour_) {
      text = "\033[31m(error) " + std::string(line) + "\033[0m\n";
    } else {
      text = "(error) " + std::string(line) + "\n";
    }
    if (error) outcome_seen(kExitErrorReply);
    say(1, text);
    std::free(reply);
  }

  // A reply line of any kind lets the session go on; the rest ends it, but for a lost
  // connection that the session comes back from.
  int outcome(int r, bool had_line) {
    if (had_line || r == qf::QF_CLIENT_OK) return kExitOk;
    if (r == qf::QF_CLIENT_CLOSED && resumable()) return come_back();
    if (r == qf::QF_CLIENT_CLOSED) return -kExitIo;
    if (r == qf::QF_CLIENT_IO) return io_failure();
    say(2, std::string("qf: ") + qf::client_result_text(r) + "\n");
    return kExitIo;
  }

  int io_failure() {
    say(2, std::string("qf: I/O failure: ") + std::strerror(errno) + "\n");
    return kExitIo;
  }

  // The moment after the last command: replies and notifications still on their way.
  int linger() {
    auto until = Clock::now() + std::chrono::milliseconds(options_.linger_ms);
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      if (left.count() <= 0) return kExitOk;
      int r = print_waiting_replies();
      if (r != kExitOk) return r;
      left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      if (left.count() <= 0) return kExitOk;
      pollfd p{c_->request_fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return io_failure();
    }
  }

  bool resumable() const {
    return options_.session && c_->session_id >= 0 && c_->session_token[0] != '\0';
  }

  // The connections were lost: the session comes back as the same client, with the
  // notifications it missed; a reply that was on its way is lost with them.
  int come_back() {
    stop_notifier();
    // Both threads may have seen this one loss: it is come back from once.
    char drain[16];
    while (lost_pipe_[0] >= 0 && ::read(lost_pipe_[0], drain, sizeof drain) > 0) {
    }
    print_kept();
    for (int attempt = 0; attempt < kResumeAttempts; ++attempt) {
      if (attempt > 0) std::this_thread::sleep_for(kResumePause);
      int r = qf::client_resume(c_, target_.timeout_ms);
      if (r == qf::QF_CLIENT_OK) {
        say(2, "(connection lost; resumed as client " + std::to_string(c_->session_id) + ")\n");
        start_notifier();
        return kExitOk;
      }
      if (r == qf::QF_CLIENT_GONE) {
        say(2, "(connection lost; the server has forgotten this client)\n");
        return kExitIo;
      }
      // Nobody listens any more: the server itself has gone, and its sessions with it.
      if (r == qf::QF_CLIENT_REFUSED) break;
    }
    say(2, "qf: connection closed by the server\n");
    return kExitIo;
  }

  // ---- The notification thread ----

  void start_notifier() {
    {
      std::lock_guard<std::mutex> hold(ending_lock_);
      ending_ = false;
    }
    notifier_ = std::thread([this] { print_notifications(); });
  }

  // Prints notifications until the session ends; those that come in a short last round
  // after it ends are still printed, however many more the server keeps sending.
  void print_notifications() {
    int r = qf::QF_CLIENT_OK;
    Clock::time_point last_until{};
    for (;;) {
      bool last_round = false;
      {
        std::lock_guard<std::mutex> hold(ending_lock_);
        last_round = ending_;
      }
      if (last_round && last_until == Clock::time_point{}) last_until = Clock::now() + kLastRound;
      if (last_round && Clock::now() >= last_until) return;
      r = print_one_notification(last_round ? 0 : kNotificationSlice);
      if (r == qf::QF_CLIENT_TIMEOUT && last_round) return;
      if (r != qf::QF_CLIENT_OK && r != qf::QF_CLIENT_TIMEOUT) break;
    }
    if ((r == qf::QF_CLIENT_CLOSED || r == qf::QF_CLIENT_IO) && resumable()) {
      // The main thread brings the session back; this thread ends here.
      char byte = 1;
      (void)!::write(lost_pipe_[1], &byte, 1);
      return;
    }
    std::unique_lock<std::mutex> hold(ending_lock_);
    if (ending_changed_.wait_for(hold, kAloneClosedGrace, [this] { return ending_; })) return;
    printer_.write_from_other_thread(
        2, r == qf::QF_CLIENT_CLOSED
               ? "qf: the server closed the notification connection; requests still go on\n"
               : "qf: notifications can no longer be read (a message over the size limit, or "
                 "no memory); requests still go on\n");
  }

  int print_one_notification(int timeout_ms) {
    qf::QfNotification n;
    int r = qf::client_next_notification(c_, timeout_ms, &n, nullptr);
    if (r != qf::QF_CLIENT_OK) return r;
    std::string_view method(n.method, static_cast<size_t>(n.method_length));
    std::string_view resource(n.resource, static_cast<size_t>(n.resource_length));
    std::string_view body(n.body, static_cast<size_t>(n.body_length));
    std::string text = options_.json ? json_notification_line(method, resource, body)
                                     : plain_notification(method, resource, body, "! ");
    qf::client_free_notification(&n);
    printer_.write_from_other_thread(1, text);
    return r;
  }

  void stop_notifier() {
    {
      std::lock_guard<std::mutex> hold(ending_lock_);
      ending_ = true;
    }
    ending_changed_.notify_all();
    if (notifier_.joinable()) notifier_.join();
  }

  qf::QfConnection* c_;
  Target target_;
  ShellOptions options_;
  bool piped_;   // input from a pipe or a file: the status tells the worst outcome
  bool colour_;  // error replies in red
  bool interrupts_ = false;
  int worst_ = kExitOk;
  Printer printer_;
  std::unique_ptr<LineInput> input_;  // the main thread's only
  std::thread notifier_;
  std::mutex ending_lock_;  // guards ending_
  std::condition_variable ending_changed_;
  bool ending_ = false;
  int lost_pipe_[2];  // a byte: the notification thread saw the connection lost
};

}  // namespace

int run_shell(Command cmd) {
  std::string problem;
  Target t;
  t.timeout_ms = kDefaultTimeout;
  ShellOptions o;
  if (!parse_target(&cmd, 0, "", &t, &problem) ||
      !int_option(cmd, "--timeout", 0, INT_MAX, &t.timeout_ms, &problem) ||
      !int_option(cmd, "--linger", 0, INT_MAX, &o.linger_ms, &problem) ||
      !request_limit_option(cmd, &problem)) {
    return usage_error(problem);
  }
  o.json = cmd.has("--json");
  o.raw = cmd.has("--raw");
  o.session = !cmd.has("--no-session");
  qf::QfConnection c;
  int r = o.session ? qf::client_connect_session(&c, t.address.c_str(), t.port, t.timeout_ms)
                    : qf::client_connect(&c, t.address.c_str(), t.port, t.timeout_ms);
  if (r != qf::QF_CLIENT_OK) {
    t.failed_port = c.failed_port;
    return report(r, "connection to " + t.host, t);
  }
  // On standard error, so that what a pipe reads stays as it was.
  if (c.session_id >= 0) {
    std::string hello = "connected as client " + std::to_string(c.session_id) + "\n";
    (void)!::write(2, hello.data(), hello.size());
  }
  int status = Session(&c, t, o).run();
  qf::client_close(&c);
  return status;
}

}  // namespace qf::cli
