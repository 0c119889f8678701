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

// The whole content as a NUL-terminated heap text, or null.
char* file_get_content(const char* path);

}  // namespace qf
