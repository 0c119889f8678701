// client_threads: the threads that serve an acceptor's clients. Each client is run by
// a thread of its own, as if started for it; once its run is over the thread waits,
// parked, for the next client, so that taking a client on costs a hand-over, not a
// thread start. At most get_parked_threads() wait at once, each for
// get_parked_thread_idle_ms() at most (both read when a thread parks); past either it
// ends. Internal to the acceptor, which owns one set per listening pair.
// Threads: every call may be made from any thread, a run's own included.
#pragma once

namespace qf {

struct ClientThreads;

// A set whose threads each run routine(arg) for every arg handed to them. Null when
// memory runs out. Any thread.
ClientThreads* client_threads_create(void* (*routine)(void*));
// Runs routine(arg) on a parked thread, else on a new detached one (seams::start_thread).
// 0 once it is handed over; otherwise the thread start's error (EAGAIN also when no
// memory is left for it, or the set is closed), and routine is not run.
int client_threads_run(ClientThreads* threads, void* arg);
// Ends the parked threads and waits until each has let the set go; a run still under
// way goes on, and its thread ends with it instead of parking. No run is handed over
// after it. The set is released once its last thread has ended. Not from a parked
// thread (none can call).
void client_threads_close(ClientThreads* threads);

// Threads of every set in the process: parked now, and alive (running or parked). For
// tests and benchmarks.
int client_threads_parked();
int client_threads_alive();

}  // namespace qf
