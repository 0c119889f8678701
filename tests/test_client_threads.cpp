// Client threads: a thread whose run is over waits, parked, for the next one; runs that
// block hold up no other; the bound and the idle time; a close; thread starts that fail.
// Then the same through a server: clients served on parked threads, a stop, and
// clean_clientlist.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client.h"
#include "internal/client_threads.h"
#include "internal/seams.h"
#include "quillfeathers_server.h"
#include "server_settings.h"
#include "server_support.h"
#include "testkit.h"

namespace qf {
namespace {

using testkit::RawClient;
using testkit::wait_until;

// A gate that a run waits at until the test opens it, five seconds at most.
class Gate {
 public:
  void pass() {
    std::unique_lock guard(lock_);
    signal_.wait_for(guard, std::chrono::seconds(5), [this] { return open_; });
  }
  void open() {
    std::lock_guard guard(lock_);
    open_ = true;
    signal_.notify_all();
  }

 private:
  std::mutex lock_;
  std::condition_variable signal_;
  bool open_ = false;
};

// Runs on one thread so far, the current one included.
thread_local int runs_here = 0;

struct Job {
  Gate* gate = nullptr;      // waited at, when set
  std::atomic<int> runs{0};  // how often it ran
  std::atomic<int> nth{0};   // which run of its thread it was
  std::atomic<bool> done{false};
  std::atomic<bool> refused{false};  // its thread could not be started
};

void* run_job(void* arg) {
  auto* job = static_cast<Job*>(arg);
  job->nth = ++runs_here;
  job->runs.fetch_add(1);
  if (job->gate != nullptr) job->gate->pass();
  job->done = true;
  return nullptr;
}

void refuse_job(void* arg) {
  static_cast<Job*>(arg)->refused = true;
}

// Each test has a set of its own; once it is closed, no thread of it is left.
class ClientThreadSet : public ::testing::Test {
 protected:
  void SetUp() override {
    seams::restore();
    reset_server_settings();
    ASSERT_TRUE(wait_until([] { return client_threads_alive() == 0; }, 5000));
    threads_ = client_threads_create(run_job, refuse_job);
    ASSERT_NE(threads_, nullptr);
  }
  void TearDown() override {
    seams::restore();
    gate_.open();
    if (threads_ != nullptr) client_threads_close(threads_);
    EXPECT_EQ(client_threads_parked(), 0);
    EXPECT_TRUE(wait_until([] { return client_threads_alive() == 0; }, 5000));
    reset_server_settings();
  }
  // Runs jobs to their end, so that their threads park.
  void park(int count) {
    std::vector<Job> jobs(static_cast<std::size_t>(count));
    std::vector<Gate> gates(jobs.size());
    for (std::size_t k = 0; k < jobs.size(); ++k) jobs[k].gate = &gates[k];
    // All of them under way at once, so that each needs a thread of its own.
    for (Job& job : jobs) ASSERT_EQ(client_threads_run(threads_, &job), 0);
    for (Gate& gate : gates) gate.open();
    ASSERT_TRUE(wait_until([&] { return client_threads_parked() == count; }, 5000));
  }

  ClientThreads* threads_ = nullptr;
  Gate gate_;
};

TEST_F(ClientThreadSet, AParkedThreadTakesTheNextRunWithoutAThreadStart) {
  park(1);
  seams::fail_thread_starts(-1);  // a start now would fail the run
  Job second;
  ASSERT_EQ(client_threads_run(threads_, &second), 0);
  ASSERT_TRUE(wait_until([&] { return second.done.load(); }, 5000));
  EXPECT_EQ(second.nth.load(), 2) << "it ran on the thread of the first";
  EXPECT_EQ(seams::refused_thread_starts(), 0);
  EXPECT_TRUE(wait_until([] { return client_threads_parked() == 1; }, 5000)) << "it parks again";
  EXPECT_EQ(client_threads_alive(), 1);
}

TEST_F(ClientThreadSet, ARunThatBlocksHoldsUpNoRunOfAnotherParkedThread) {
  park(2);
  seams::fail_thread_starts(-1);
  Job blocked, other;
  blocked.gate = &gate_;
  ASSERT_EQ(client_threads_run(threads_, &blocked), 0);
  ASSERT_EQ(client_threads_run(threads_, &other), 0);
  EXPECT_TRUE(wait_until([&] { return other.done.load(); }, 5000));
  EXPECT_EQ(other.nth.load(), 2);
  EXPECT_FALSE(blocked.done.load());
  gate_.open();
  EXPECT_TRUE(wait_until([&] { return blocked.done.load(); }, 5000));
  EXPECT_EQ(blocked.nth.load(), 2);
  EXPECT_EQ(seams::refused_thread_starts(), 0);
}

TEST_F(ClientThreadSet, ACloseEndsTheParkedThreadsAndARunUnderWayEndsItsThread) {
  park(3);
  Job running;
  running.gate = &gate_;
  ASSERT_EQ(client_threads_run(threads_, &running), 0);
  ASSERT_TRUE(wait_until([] { return client_threads_parked() == 2; }, 5000));
  client_threads_close(threads_);
  threads_ = nullptr;
  EXPECT_EQ(client_threads_parked(), 0) << "none is parked once the close has returned";
  EXPECT_TRUE(wait_until([] { return client_threads_alive() == 1; }, 5000));
  EXPECT_FALSE(running.done.load()) << "the run under way goes on";
  gate_.open();
  EXPECT_TRUE(wait_until([] { return client_threads_alive() == 0; }, 5000));
  EXPECT_TRUE(running.done.load());
  EXPECT_EQ(client_threads_parked(), 0) << "its thread ended instead of parking";
}

TEST_F(ClientThreadSet, AFailedThreadStartRunsNothingWithOrWithoutParkedThreads) {
  for (int parked : {0, 1}) {
    SCOPED_TRACE(parked);
    if (parked > 0) park(parked);
    seams::fail_thread_starts(-1);
    Gate gate;
    Job first, refused;
    first.gate = &gate;
    if (parked > 0) {
      ASSERT_EQ(client_threads_run(threads_, &first), 0);
    }
    // Every parked thread is busy: the next run needs a thread start, which fails.
    EXPECT_EQ(client_threads_run(threads_, &refused), EAGAIN);
    EXPECT_EQ(seams::refused_thread_starts(), 1);
    EXPECT_EQ(client_threads_alive(), parked) << "no thread was left behind for it";
    gate.open();
    if (parked > 0) {
      EXPECT_TRUE(wait_until([&] { return first.done.load(); }, 5000));
    }
    EXPECT_EQ(refused.runs.load(), 0);
    seams::restore();
  }
}

TEST_F(ClientThreadSet, NoMoreParkThanTheBoundAndAParkedThreadEndsAfterItsIdleTime) {
  ASSERT_TRUE(set_parked_threads(1));
  park(1);
  Job a, b;
  Gate gates[2];
  a.gate = &gates[0];
  b.gate = &gates[1];
  ASSERT_EQ(client_threads_run(threads_, &a), 0);
  ASSERT_EQ(client_threads_run(threads_, &b), 0);
  ASSERT_TRUE(wait_until([] { return client_threads_alive() == 2; }, 5000));
  gates[0].open();
  gates[1].open();
  EXPECT_TRUE(wait_until([] { return client_threads_alive() == 1; }, 5000)) << "one beyond the bound ends";
  EXPECT_EQ(client_threads_parked(), 1);

  ASSERT_TRUE(set_parked_threads(0));
  Job c;
  ASSERT_EQ(client_threads_run(threads_, &c), 0);
  EXPECT_TRUE(wait_until([] { return client_threads_alive() == 0; }, 5000)) << "with a bound of 0 none parks";
  EXPECT_TRUE(c.done.load());

  ASSERT_TRUE(set_parked_threads(4));
  ASSERT_TRUE(set_parked_thread_idle_ms(20));
  Job d;
  ASSERT_EQ(client_threads_run(threads_, &d), 0);
  EXPECT_TRUE(wait_until([&] { return d.done.load(); }, 5000));
  EXPECT_TRUE(wait_until([] { return client_threads_alive() == 0; }, 5000)) << "it ends once idle";
  EXPECT_EQ(client_threads_parked(), 0);
}

// The threads that started threads, and a gate that holds the first start until the
// test opens it.
std::mutex starts_lock;
std::vector<std::thread::id> starters;
Gate* first_start_gate = nullptr;
void hold_first_start(void* (*)(void*), void*) {
  Gate* gate = nullptr;
  {
    std::lock_guard guard(starts_lock);
    starters.push_back(std::this_thread::get_id());
    if (starters.size() == 1) gate = first_start_gate;
  }
  if (gate != nullptr) gate->pass();
}

// Hands `first` over from a thread of its own, whose start the watcher holds, then the
// `rest` from this thread while that start is under way: they wait for it.
class StartUnderWay : public ClientThreadSet {
 protected:
  void SetUp() override {
    ClientThreadSet::SetUp();
    first_start_gate = &start_gate_;
  }
  void TearDown() override {
    start_gate_.open();
    if (handing_.joinable()) handing_.join();
    ClientThreadSet::TearDown();
    first_start_gate = nullptr;
  }
  void hand_over(Job* first, std::vector<Job>& rest) {
    {
      std::lock_guard guard(starts_lock);
      starters.clear();
    }
    seams::watch_thread_starts(hold_first_start);
    handing_ = std::thread([this, first] { first_result_ = client_threads_run(threads_, first); });
    ASSERT_TRUE(wait_until([] {
      std::lock_guard guard(starts_lock);
      return !starters.empty();
    }, 5000));
    for (Job& job : rest) ASSERT_EQ(client_threads_run(threads_, &job), 0);
    std::lock_guard guard(starts_lock);
    EXPECT_EQ(starters.size(), 1u) << "no start of this thread's own while one is under way";
  }
  // Lets the first start go on.
  void let_start() {
    start_gate_.open();
    handing_.join();
    EXPECT_EQ(first_result_, 0);
  }
  // Starts made by this thread, and by the one that handed `first` over.
  static int starts_by(std::thread::id id) {
    std::lock_guard guard(starts_lock);
    return static_cast<int>(std::count(starters.begin(), starters.end(), id));
  }

  Gate start_gate_;
  std::thread handing_;
  int first_result_ = -1;
};

TEST_F(StartUnderWay, RunsThatComeMeanwhileGetThreadsOfTheirOwnStartedByTheNewThreads) {
  Gate gate;  // every run holds its thread until all have begun
  Job first;
  first.gate = &gate;
  std::vector<Job> rest(24);
  for (Job& job : rest) job.gate = &gate;
  hand_over(&first, rest);
  let_start();
  ASSERT_TRUE(wait_until([] { return client_threads_alive() == 25; }, 5000))
      << "each run under way has a thread of its own";
  gate.open();
  EXPECT_TRUE(wait_until([&] { return first.done.load(); }, 5000));
  for (Job& job : rest) {
    EXPECT_TRUE(wait_until([&] { return job.done.load(); }, 5000));
    EXPECT_EQ(job.runs.load(), 1);
    EXPECT_EQ(job.nth.load(), 1) << "on a new thread, as if started for it";
    EXPECT_FALSE(job.refused.load());
  }
  EXPECT_EQ(starts_by(std::this_thread::get_id()), 0);
  std::lock_guard guard(starts_lock);
  EXPECT_EQ(starters.size(), 25u);
}

TEST_F(StartUnderWay, AWaitingRunWhoseThreadCannotStartIsRefusedAndTheOthersRun) {
  seams::fail_thread_starts(2, 1);  // the first start goes through, the next two fail
  Job first;
  std::vector<Job> rest(6);
  hand_over(&first, rest);
  let_start();
  for (Job& job : rest)
    EXPECT_TRUE(wait_until([&] { return job.done.load() || job.refused.load(); }, 5000));
  int refused = 0;
  for (Job& job : rest) {
    EXPECT_NE(job.done.load(), job.refused.load());
    EXPECT_EQ(job.runs.load(), job.refused ? 0 : 1);
    refused += job.refused;
  }
  EXPECT_EQ(refused, 2);
  EXPECT_EQ(seams::refused_thread_starts(), 2);
  EXPECT_TRUE(first.done.load());
}

TEST_F(StartUnderWay, ARunThatEndsTakesAWaitingRunInsteadOfParking) {
  park(1);
  Gate held;
  Job busy;
  busy.gate = &held;
  ASSERT_EQ(client_threads_run(threads_, &busy), 0);  // on the parked thread
  Job first;
  std::vector<Job> rest(1);
  hand_over(&first, rest);
  held.open();  // busy ends while the start for `first` is still held
  EXPECT_TRUE(wait_until([&] { return rest[0].done.load(); }, 5000));
  EXPECT_EQ(rest[0].nth.load(), 3) << "on busy's thread, its third run";
  let_start();
  EXPECT_TRUE(wait_until([&] { return first.done.load(); }, 5000));
  EXPECT_EQ(first.nth.load(), 1);
  std::lock_guard guard(starts_lock);
  EXPECT_EQ(starters.size(), 1u) << "no thread was started for the waiting run";
}

TEST_F(StartUnderWay, ACloseDropsTheRunsStillWaitingForAThread) {
  Job first;
  std::vector<Job> rest(3);
  hand_over(&first, rest);
  client_threads_close(threads_);
  threads_ = nullptr;
  let_start();
  EXPECT_TRUE(wait_until([&] { return first.done.load(); }, 5000)) << "its start was under way";
  EXPECT_TRUE(wait_until([] { return client_threads_alive() == 0; }, 5000));
  for (Job& job : rest) {
    EXPECT_EQ(job.runs.load(), 0);
    EXPECT_FALSE(job.refused.load());
  }
}

// ---- Through a server ----

// Replies {"runs": R}: R counts the requests this thread has served, over every client.
int runs_handler(int client_id, JsonParser*) {
  return servertest::reply_integer(client_id, "runs", ++runs_here) ? 1 : -1;
}

Gate* handler_gate = nullptr;
std::atomic<bool> in_blocking_handler{false};
int blocking_handler(int client_id, JsonParser* body) {
  in_blocking_handler = true;
  if (handler_gate != nullptr) handler_gate->pass();
  return runs_handler(client_id, body);
}

class ParkedClients : public servertest::TcpServerFront {
 protected:
  void SetUp() override {
    seams::restore();
    TcpServerFront::SetUp();
    add_handler("POST", "runs", runs_handler);
    add_handler("POST", "block", blocking_handler);
  }
  void TearDown() override {
    seams::restore();
    gate_.open();
    TcpServerFront::TearDown();
    handler_gate = nullptr;
  }
  // Clients served once, then gone: their threads park.
  void serve_and_leave(int count) {
    int parked = client_threads_parked();
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int k = 0; k < count; ++k) {
      clients.push_back(std::make_unique<RawClient>(port_, 5000));
      ASSERT_TRUE(clients.back()->connected());
      ASSERT_EQ(clients.back()->ask("POST runs\n{}").rfind("{\"runs\": ", 0), 0u);
    }
    clients.clear();
    ASSERT_TRUE(wait_until([&] { return client_threads_parked() == parked + count; }, 5000));
  }
  static int runs_of(const std::string& reply) {
    return reply.rfind("{\"runs\": ", 0) == 0 ? std::atoi(reply.c_str() + 9) : -1;
  }

  Gate gate_;  // the blocking handler's
};

TEST_F(ParkedClients, AParkedThreadServesTheNextClientAfterItsFirstLeft) {
  serve_and_leave(1);
  seams::fail_thread_starts(-1);  // the next client can only be served by the parked thread
  RawClient second(port_, 5000);
  ASSERT_TRUE(second.connected());
  EXPECT_EQ(runs_of(second.ask("POST runs\n{}")), 2) << "the thread served the first client";
  EXPECT_EQ(seams::refused_thread_starts(), 0);
  EXPECT_EQ(client_threads_parked(), 0);
}

TEST_F(ParkedClients, AHandlerThatBlocksHoldsUpNoOtherClientOfAParkedThread) {
  serve_and_leave(2);
  seams::fail_thread_starts(-1);
  handler_gate = &gate_;
  RawClient blocked(port_, 5000), other(port_, 5000);
  ASSERT_TRUE(blocked.connected());
  ASSERT_TRUE(other.connected());
  in_blocking_handler = false;
  ASSERT_TRUE(testkit::send_all(blocked.peer().request, "POST block\n{}"));
  ASSERT_TRUE(wait_until([] { return in_blocking_handler.load(); }, 5000));
  EXPECT_EQ(runs_of(other.ask("POST runs\n{}")), 2) << "served on the other parked thread";
  gate_.open();
  EXPECT_EQ(runs_of(testkit::recv_until(blocked.peer().request, "\n", 1, 5000)), 2);
  EXPECT_EQ(seams::refused_thread_starts(), 0);
}

TEST_F(ParkedClients, AStopLeavesNoParkedThread) {
  serve_and_leave(3);
  RawClient staying(port_, 5000);
  ASSERT_TRUE(staying.connected());
  EXPECT_EQ(runs_of(staying.ask("POST runs\n{}")), 2);
  EXPECT_EQ(stop_tcp_server(port_), 1);
  port_ = -1;
  EXPECT_EQ(client_threads_parked(), 0);
  EXPECT_TRUE(testkit::wait_closed(staying.peer().request, 5000));
  EXPECT_TRUE(wait_until([] { return client_threads_alive() == 0; }, 5000))
      << "the stopped client's thread ends instead of parking";
}

TEST_F(ParkedClients, CleanClientlistParksTheThreadsOfItsClientsForTheNextOnes) {
  std::vector<std::unique_ptr<RawClient>> first;
  for (int k = 0; k < 3; ++k) {
    first.push_back(std::make_unique<RawClient>(port_, 5000));
    ASSERT_EQ(runs_of(first.back()->ask("POST runs\n{}")), 1);
  }
  clean_clientlist();
  EXPECT_TRUE(wait_until([] { return client_threads_parked() == 3; }, 5000));
  seams::fail_thread_starts(-1);
  RawClient next(port_, 5000);
  ASSERT_TRUE(next.connected());
  EXPECT_EQ(runs_of(next.ask("POST runs\n{}")), 2);
  EXPECT_EQ(get_number_client(), 1) << "identifiers began again at 0";
  EXPECT_EQ(seams::refused_thread_starts(), 0);
}

}  // namespace
}  // namespace qf
