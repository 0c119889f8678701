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

constexpr char kShellHelp[] =
    R"(Commands, one per line:
  post RESOURCE JSON   sends a POST of the object text JSON (the rest of the line)
  get RESOURCE         sends a GET
  help                 prints this list
  quit                 ends the session, as the end of input does
Each line that comes on the request connection is printed as it comes; each
notification is printed as its two lines, each marked "! ".
)";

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
    using_history();
    stifle_history(500);
  }
  ~EditedInput() override {
    if (installed_) rl_callback_handler_remove();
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

  static EditedInput* current_;
  std::string prompt_;
  bool installed_ = false;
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

class Session {
 public:
  Session(qf::QfConnection* c, Target t, int linger_ms)
      : c_(c), target_(std::move(t)), linger_ms_(linger_ms) {}

  // The exit status of the session.
  int run() {
    input_ = make_input(target_);
    notifier_ = std::thread([this] { print_notifications(); });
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
      pollfd p[3] = {{input.fd(), POLLIN, 0},
                     {c_->request_fd, POLLIN, 0},
                     {printer_.wake_fd(), POLLIN, 0}};
      if (::poll(p, 3, -1) < 0) {
        if (errno == EINTR) continue;
        return io_failure();
      }
      if (p[2].revents != 0) print_kept();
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

  // One command line; *go_on false after quit.
  int run_line(const std::string& line, bool* go_on) {
    ShellCommand cmd = parse_shell_command(line);
    if (cmd.verb.empty()) return kExitOk;
    if (cmd.verb == "quit") {
      *go_on = false;
      return kExitOk;
    }
    if (cmd.verb == "help") {
      say(1, kShellHelp);
      return kExitOk;
    }
    if (cmd.verb != "post" && cmd.verb != "get") {
      say(2, "qf: unknown command '" + cmd.verb + "' (try help)\n");
      return kExitOk;
    }
    bool post = cmd.verb == "post";
    if (cmd.resource.empty() || (post && cmd.body.empty()) || (!post && !cmd.body.empty())) {
      say(2, post ? "qf: usage: post RESOURCE JSON\n" : "qf: usage: get RESOURCE\n");
      return kExitOk;
    }
    return send_request(cmd, post);
  }

  // Sends one request and prints its reply line, or says that none came in time.
  int send_request(const ShellCommand& cmd, bool post) {
    const char* body = post ? cmd.body.c_str() : nullptr;
    long size = qf::client_request_size(cmd.resource.c_str(), body);
    if (size > qf::client_get_request_max_bytes()) {
      say(2, too_long_message(size));
      return kExitOk;
    }
    char* reply = nullptr;
    int r = post ? qf::client_post_text(c_, cmd.resource.c_str(), body, target_.timeout_ms,
                                        &reply, nullptr)
                 : qf::client_get(c_, cmd.resource.c_str(), target_.timeout_ms, &reply, nullptr);
    print_reply(reply);
    if (r == qf::QF_CLIENT_TIMEOUT) {
      say(2, "qf: time-out: no reply within " + std::to_string(target_.timeout_ms) +
                   " ms\n");
      return kExitOk;
    }
    return outcome(r, reply != nullptr);
  }

  // Every whole line already come on the request connection, without waiting.
  int print_waiting_replies() {
    for (;;) {
      char* reply = nullptr;
      int r = qf::client_read_reply(c_, 0, &reply, nullptr);
      print_reply(reply);
      if (r == qf::QF_CLIENT_TIMEOUT) return kExitOk;
      r = outcome(r, reply != nullptr);
      if (r != kExitOk) return r;
    }
  }

  void print_reply(char* reply) {
    if (reply == nullptr) return;
    say(1, std::string(reply, static_cast<size_t>(c_->reply_length)) + "\n");
    std::free(reply);
  }

  // A reply line of any kind lets the session go on; the rest ends it.
  int outcome(int r, bool had_line) {
    if (had_line || r == qf::QF_CLIENT_OK) return kExitOk;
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
    auto until = Clock::now() + std::chrono::milliseconds(linger_ms_);
    for (;;) {
      int r = print_waiting_replies();
      if (r != kExitOk) return r;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      if (left.count() <= 0) return kExitOk;
      pollfd p{c_->request_fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return io_failure();
    }
  }

  // ---- The notification thread ----

  // Prints notifications until the session ends; those already come when it ends are
  // still printed.
  void print_notifications() {
    int r = qf::QF_CLIENT_OK;
    for (;;) {
      bool last_round = false;
      {
        std::lock_guard<std::mutex> hold(ending_lock_);
        last_round = ending_;
      }
      r = print_one_notification(last_round ? 0 : kNotificationSlice);
      if (r == qf::QF_CLIENT_TIMEOUT && last_round) return;
      if (r != qf::QF_CLIENT_OK && r != qf::QF_CLIENT_TIMEOUT) break;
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
    std::string text = "! ";
    text.append(n.method, static_cast<size_t>(n.method_length)).append(" ");
    text.append(n.resource, static_cast<size_t>(n.resource_length)).append("\n! ");
    text.append(n.body, static_cast<size_t>(n.body_length)).append("\n");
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
  int linger_ms_;
  Printer printer_;
  std::unique_ptr<LineInput> input_;  // the main thread's only
  std::thread notifier_;
  std::mutex ending_lock_;  // guards ending_
  std::condition_variable ending_changed_;
  bool ending_ = false;
};

}  // namespace

int run_shell(const Command& cmd) {
  if (cmd.args.size() != 2) {
    return usage_error("shell takes 2 arguments, got " + std::to_string(cmd.args.size()));
  }
  std::string problem;
  Target t;
  t.timeout_ms = kDefaultTimeout;
  int linger_ms = kDefaultLinger;
  if (!parse_target(cmd, &t, &problem) ||
      !int_option(cmd, "--timeout", 0, INT_MAX, &t.timeout_ms, &problem) ||
      !int_option(cmd, "--linger", 0, INT_MAX, &linger_ms, &problem) ||
      !request_limit_option(cmd, &problem)) {
    return usage_error(problem);
  }
  qf::QfConnection c;
  int r = qf::client_connect(&c, t.host.c_str(), t.port, t.timeout_ms);
  if (r != qf::QF_CLIENT_OK) return report(r, "connection to " + t.host, t);
  int status = Session(&c, t, linger_ms).run();
  qf::client_close(&c);
  return status;
}

}  // namespace qf::cli
