// file: directory test, listings of a directory's regular files, whole-file reading.
//
// Listings trust the type that the directory scan reports and never query an entry's
// status: links, directories and entries of unknown type are not regular files here.
#include "file.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/diag.h"
#include "internal/heap_text.h"
#include "internal/unique_fd.h"
#include "internal/seams.h"

namespace qf {

namespace {

constexpr const char* kModule = "file";

// The module's diagnostic lines.
constexpr DiagLine kStatFailed{25, "Impossible d'analyser le fichier "};
constexpr DiagLine kListNotDir{41, "Le chemin n'est pas un dossier"};
constexpr DiagLine kListScanFailed{60, "Impossible de lire le dossier "};
constexpr DiagLine kAllNotDir{94, "Le chemin n'est pas un dossier"};
constexpr DiagLine kAllScanFailed{113, "Impossible de lire le dossier "};
constexpr DiagLine kOpenFailed{148, "Impossible d'ouvrir le fichier "};
constexpr DiagLine kSeekEndFailed{154, "Impossible de récupèrer la taille du fichier "};
constexpr DiagLine kSeekStartFailed{162, "Impossible de revenir au debut du fichier "};
constexpr DiagLine kReadFailed{167, "Impossible de lire le contenu du fichier "};

void report_sys(const DiagLine& d, int err) {
  diag_sys(kModule, d, err);
}

// The entries a scandir call returned: every dirent and the array are released together.
class ScannedDir {
 public:
  ScannedDir() = default;
  ScannedDir(const ScannedDir&) = delete;
  ScannedDir& operator=(const ScannedDir&) = delete;
  ~ScannedDir() {
    for (int i = 0; i < size_; ++i) std::free(entries_[i]);
    std::free(entries_);
  }
  // scandir's result: the entry count, or -1 with errno set.
  int scan(const char* path) {
    size_ = ::scandir(path, &entries_, nullptr, alphasort);
    return size_;
  }
  int size() const { return size_; }
  const dirent& operator[](int i) const { return *entries_[i]; }

 private:
  dirent** entries_ = nullptr;
  int size_ = 0;
};

// A name list under construction; release() hands it to the caller.
class NameList {
 public:
  explicit NameList(int capacity)
      : names_(static_cast<char**>(seams::alloc_zeroed(static_cast<size_t>(capacity), sizeof(char*)))) {}
  NameList(const NameList&) = delete;
  NameList& operator=(const NameList&) = delete;
  ~NameList() {
    if (names_ == nullptr) return;
    for (int i = 0; i < used_; ++i) std::free(names_[i]);
    std::free(names_);
  }
  bool ok() const { return names_ != nullptr; }
  bool add(const char* name) {
    size_t length = std::strlen(name);
    char* copy = static_cast<char*>(seams::alloc(length + 1));
    if (copy == nullptr) return false;
    std::memcpy(copy, name, length + 1);
    names_[used_++] = copy;
    return true;
  }
  char** release() {
    char** names = names_;
    names_ = nullptr;
    return names;
  }

 private:
  char** names_;
  int used_ = 0;
};

void store(int* count, int value) {
  if (count != nullptr) *count = value;
}

bool qualifies(const dirent& entry, bool hidden) {
  return entry.d_type == DT_REG && (hidden || entry.d_name[0] != '.');
}

// Both listings: the qualifying names, last sorted entry first, in consecutive slots.
char** list_regular(const char* path, int* count, bool hidden, const DiagLine& not_dir,
                    const DiagLine& scan_failed) {
  if (is_dir(path) == 0) {
    diag_line(kModule, not_dir.line, not_dir.message);
    store(count, -1);
    return nullptr;
  }
  ScannedDir dir;
  if (dir.scan(path) < 0) {
    report_sys(scan_failed, errno);
    store(count, -1);
    return nullptr;
  }
  int found = 0;
  for (int i = 0; i < dir.size(); ++i) found += qualifies(dir[i], hidden) ? 1 : 0;
  if (found == 0) {
    store(count, 0);
    return nullptr;
  }
  NameList names(found);
  bool ok = names.ok();
  for (int i = dir.size() - 1; ok && i >= 0; --i) {
    if (qualifies(dir[i], hidden)) ok = names.add(dir[i].d_name);
  }
  if (!ok) {  // out of memory: as unreadable as a failed scan
    report_sys(scan_failed, ENOMEM);
    store(count, -1);
    return nullptr;
  }
  store(count, found);
  return names.release();
}

// Refuses what is not a regular file before reading it: a directory fails as its read
// would (EISDIR); a FIFO, a socket or a device has no size to take, and may never reach
// its end, so it fails as a FIFO's size query does (ESPIPE).
void refuse_special(mode_t mode) {
  if (S_ISDIR(mode)) {
    report_sys(kReadFailed, EISDIR);
  } else {
    report_sys(kSeekEndFailed, ESPIPE);
  }
}

// A file's content read up to its end, whatever its reported size: a file can grow or
// shrink between the size query and the reads, read returns short pieces (at most about
// 2 GiB at a time), and some files (/proc) report a size of 0. The buffer starts at the
// reported size plus one zero byte, so a file that keeps its size is read without a
// second allocation; one that turns out longer grows it, and the result is trimmed to
// the bytes read plus the terminator.
class Content {
 public:
  explicit Content(unsigned long long size) {
    if (size >= static_cast<unsigned long long>(PTRDIFF_MAX)) return;
    capacity_ = static_cast<size_t>(size) + 1;
    data_.reset(static_cast<char*>(seams::alloc_zeroed(capacity_, 1)));
  }
  bool ok() const { return data_ != nullptr; }

  // 0 at the end of the file, else the error number of the failed read or ENOMEM.
  int read_all(int fd) {
    char probe[4096];  // looks past a full buffer without growing it for nothing
    for (;;) {
      size_t room = capacity_ - 1 - used_;
      char* into = room > 0 ? data_.get() + used_ : probe;
      size_t want = room > 0 ? std::min(room, kReadMax) : sizeof probe;
      ssize_t n = ::read(fd, into, want);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errno;
      if (n == 0) break;
      if (room == 0) {
        if (!grow(static_cast<size_t>(n))) return ENOMEM;
        std::memcpy(data_.get() + used_, probe, static_cast<size_t>(n));
      }
      used_ += static_cast<size_t>(n);
    }
    data_.get()[used_] = '\0';
    if (capacity_ > used_ + 1) {  // a grown buffer keeps only what was read
      char* fitted = static_cast<char*>(seams::resize(data_.get(), used_ + 1));
      if (fitted != nullptr) {
        data_.release();
        data_.reset(fitted);
      }
    }
    return 0;
  }
  char* release() { return data_.release(); }

 private:
  static constexpr size_t kReadMax = 1u << 30;

  // Room for `more` bytes beyond those read, doubling so that a long file costs few copies.
  bool grow(size_t more) {
    size_t needed = used_ + more + 1;
    if (needed < used_ || needed > static_cast<size_t>(PTRDIFF_MAX)) return false;
    size_t doubled = capacity_ > static_cast<size_t>(PTRDIFF_MAX) / 2 ? needed : capacity_ * 2;
    size_t capacity = std::max(needed, doubled);
    char* bigger = static_cast<char*>(seams::resize(data_.get(), capacity));
    if (bigger == nullptr) return false;
    data_.release();
    data_.reset(bigger);
    capacity_ = capacity;
    return true;
  }

  std::unique_ptr<char, FreeDeleter> data_;
  size_t capacity_ = 0;
  size_t used_ = 0;
};

}  // namespace

int is_dir(const char* path) {
  struct stat status;
  if (::stat(path, &status) != 0) {
    report_sys(kStatFailed, errno);
    return 0;
  }
  return S_ISDIR(status.st_mode) ? 1 : 0;
}

char** file_list(const char* path, int* count) {
  return list_regular(path, count, false, kListNotDir, kListScanFailed);
}

char** file_list_all(const char* path, int* count) {
  return list_regular(path, count, true, kAllNotDir, kAllScanFailed);
}

char* file_get_content(const char* path) {
  // O_NONBLOCK: opening a FIFO that has no writer must not wait for one.
  UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) {
    report_sys(kOpenFailed, errno);
    return nullptr;
  }
  struct stat status;
  if (::fstat(fd.get(), &status) != 0) {
    report_sys(kSeekEndFailed, errno);
    return nullptr;
  }
  if (!S_ISREG(status.st_mode)) {
    refuse_special(status.st_mode);
    return nullptr;
  }
  off_t size = ::lseek(fd.get(), 0, SEEK_END);
  // Many /proc files have no end to seek to: their size is unknown, the reads find it.
  if (size < 0 && errno == EINVAL) size = 0;
  if (size < 0) {
    report_sys(kSeekEndFailed, errno);
    return nullptr;
  }
  if (::lseek(fd.get(), 0, SEEK_SET) < 0) {
    report_sys(kSeekStartFailed, errno);
    return nullptr;
  }
  Content content(static_cast<unsigned long long>(size));
  if (!content.ok()) {  // a size no buffer can hold: the content cannot be read
    report_sys(kReadFailed, ENOMEM);
    return nullptr;
  }
  int err = content.read_all(fd.get());
  if (err != 0) {
    report_sys(kReadFailed, err);
    return nullptr;
  }
  return content.release();
}

}  // namespace qf
