// diag: the one place where a diagnostic line is composed.
//
// Every module reports a failure as one line on descriptor 2, composed in full and
// handed to one write (retried only for what a partial write left), so that lines from
// several threads never mix. The forms are:
//   diag_sys:  "Erreur dans le fichier <module> ligne <line>, <message>: <strerror(err)>\n"
//              (what perror prints after the module's prefix; message ends with a space)
//   diag_line: "Erreur dans le fichier <module> ligne <line>, <message>\n"
//   diag_status: "Erreur dans le fichier <module> ligne <line>, <message> : <status>\n"
// A line longer than 1023 bytes is cut to 1023, its last byte a line feed. Reporting
// has no result and leaves errno as it was. Threads: any thread may call every function.
#pragma once

namespace qf {

void diag_sys(const char* module, int line, const char* message, int err);
void diag_line(const char* module, int line, const char* message);
void diag_status(const char* module, int line, const char* message, const char* status);

// One row of a module's table of diagnostics: its fixed line number and its message.
struct DiagLine {
  int line;
  const char* message;
};
inline void diag_sys(const char* module, const DiagLine& d, int err) {
  diag_sys(module, d.line, d.message, err);
}
inline void diag_line(const char* module, const DiagLine& d) {
  diag_line(module, d.line, d.message);
}
inline void diag_status(const char* module, const DiagLine& d, const char* status) {
  diag_status(module, d.line, d.message, status);
}

// Writes the whole text to descriptor fd, retrying partial writes and EINTR.
// Returns 1 when every byte went out (also for length 0, which writes nothing), 0
// otherwise with errno telling why; some bytes may have gone out before a failure.
int write_all(int fd, const char* text, unsigned long length);

// write_all for diagnostics: a pipe or socket whose reader has gone makes the write fail
// with EPIPE instead of killing the process. SIGPIPE is blocked in the calling thread
// for the write only, and a SIGPIPE the write raised is discarded; the process's signal
// dispositions are never changed. Every diagnostic line goes out through it.
int write_diag(int fd, const char* text, unsigned long length);

// The line of diag_sys, written to fd rather than descriptor 2.
void diag_sys_to(int fd, const char* module, const DiagLine& d, int err);

// Called, on the reporting thread, with the error number when a diagnostic line could
// not be written to descriptor 2 (never for another descriptor). The log installs one
// to report a failing log file; null (the start) calls nothing. Process-wide; replaces
// the previous hook.
using DiagWriteFailed = void (*)(int err);
void set_diag_write_failed(DiagWriteFailed hook);

}  // namespace qf
