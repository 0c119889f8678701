// file: directory test, listings of a directory's regular files, whole-file reading.
//
// Every failure writes one diagnostic line ("file" module) and yields a plain result.
// Name lists and contents are std::malloc'ed; the caller releases each name, then the
// list, with std::free.
#pragma once

namespace qf {

// 1 when path names a directory (symbolic links followed), 0 otherwise.
int is_dir(const char* path);

// Regular files of the directory whose names do not begin with '.', in descending byte
// order, no gaps. *count (when count is not null) receives -1 (not a directory or not
// scannable), 0 (nothing qualifies; result null) or the number of names.
// A directory that cannot be scanned (e.g. not readable) gives -1 and line 60
// (file_list) or 113 (file_list_all): "Impossible de lire le dossier " and the system error.
char** file_list(const char* path, int* count);

// As file_list, hidden regular files included.
char** file_list_all(const char* path, int* count);

// The whole content of a regular file as a heap text, or null. The file is read to its
// end, whatever size it reports (a /proc file reports 0, or has no end to seek to).
// The result holds every byte of the file, NUL bytes included, then one terminating
// NUL; since the length is not returned, a caller that treats it as text sees it up to
// its first NUL byte.
// Failures, each with its line: open 148; what is not a regular file is refused before
// any read, without blocking (a directory: 167, "Is a directory"; a FIFO, a socket or a
// device: 154, "Illegal seek"); size query 154; seek back 162; read 167; content too
// large for memory: 167, "Cannot allocate memory".
char* file_get_content(const char* path);

}  // namespace qf
