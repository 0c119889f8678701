// file: directory test, listings of a directory's regular files, whole-file reading.
//
// Every failure writes one diagnostic line ("file" module, line numbers below) and
// yields a plain result. Name lists and contents are std::malloc'ed and owned by the
// caller, who releases each name, then the list, with std::free.
// Threads: no shared state; any thread may call any function.
#pragma once

namespace qf {

// 1 when path names a directory (symbolic links followed), 0 otherwise; 0 and line 25
// ("Impossible d'analyser le fichier ", system error) when its status cannot be read,
// a missing path included.
int is_dir(const char* path);

// Regular files of the directory whose names do not begin with '.', in descending byte
// order: exactly *count names, no gaps and no null terminator. Links and entries of
// unknown type are not regular files. *count (when count is not null) receives:
//   -1, result null: not a directory (line 41, "Le chemin n'est pas un dossier", after
//       is_dir's line 25 for a missing path); cannot be scanned, e.g. not readable
//       (line 60, "Impossible de lire le dossier " and the system error); or no memory
//       for the list (line 60, "Cannot allocate memory");
//    0, result null, no line: nothing qualifies;
//    n: the number of names.
char** file_list(const char* path, int* count);

// As file_list, hidden regular files included (after every name beginning with a
// letter or digit); its lines are 94 (not a directory) and 113 (scan, memory).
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
