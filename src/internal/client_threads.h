// client_threads: the threads that serve an acceptor's clients. Each client is run by
// a thread of its own, as if started for it; once its run is over the thread waits,
// parked, for the next client, so that taking a client on costs a hand-over, not a
// thread start. At most get_parked_threads() wait at once, each for
// get_parked_thread_idle_ms() at most (both read when a thread parks); past either it
// ends. When a crowd comes, the threads started for it start the next ones, so that
// the caller hands clients over while the starts go on elsewhere. Internal to the
// acceptor, which owns one set per listening pair.
// Threads: every call may be made from any thread, a run's own included.
#pragma once

namespace qf {

struct ClientThreads;

// A set whose threads each run routine(arg) for every arg handed to them. A run whose
// thread could not be started after client_threads_run had returned 0 goes to
// refused(arg) instead, on the thread that tried. Null when memory runs out. Any thread.
ClientThreads* client_threads_create(void* (*routine)(void*), void (*refused)(void*));
// Runs routine(arg) on a parked thread, else on a new detached one (seams::start_thread).
// The start is the caller's when no other start is under way; otherwise arg waits for
// the thread that the start under way then starts, or for a run to end, whichever
// comes first. 0 once it is handed over; otherwise the caller's thread start's error
// (EAGAIN also when no memory is left for it, or the set is closed), and routine is
// not run.
int client_threads_run(ClientThreads* threads, void* arg);
// Ends the parked threads and waits until each has let the set go; a run still under
// way goes on, and its thread ends with it instead of parking. No run is handed over
// after it, and a run still waiting for its thread is dropped, neither run nor refused:
// its client has gone with the acceptor's stop. The set is released once its last
// thread has ended. Not from a parked thread (none can call).
void client_threads_close(ClientThreads* threads);

// Threads of every set in the process: parked now, and alive (running or parked). For
// tests and benchmarks.
int client_threads_parked();
int client_threads_alive();

}  // namespace qf
