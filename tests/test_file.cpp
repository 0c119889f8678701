// Directory test, listings of a directory's regular files, whole-file reading.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "file.h"
#include "testkit.h"

// A buffer that cannot be had must come back as null, not end the test under a sanitizer.
extern "C" const char* __asan_default_options() {
  // The sanitizer runtime looks this hook up by its unmangled name and calls it while it starts,
  // before main, so it may only return a constant and must not rely on anything the program sets
  // up.
  return "allocator_may_return_null=1";
}
extern "C" const char* __tsan_default_options() {
  return "allocator_may_return_null=1";
}

namespace {

using qf::testkit::CaptureFd;
using qf::testkit::OwnedText;
using qf::testkit::ProcessResult;
using qf::testkit::run_in_child;
using qf::testkit::TempDir;

// Each expected diagnostic is this text followed by a number, a comma and the message. The number
// is compared as plain text, so a changed number in a message fails the tests that name it.
const std::string kPrefix = "Erreur dans le fichier file ligne ";

// Takes ownership of a name list and gives its names in slot order.
std::vector<std::string> take(char** names, int count) {
  std::vector<std::string> out;
  // The count must be the number of filled slots, since nothing here looks for an end marker. A
  // null list is fine with count 0: the loop does not run and free ignores null.
  for (int i = 0; i < count; ++i) {
    out.emplace_back(names[i]);
    std::free(names[i]);
  }
  std::free(names);
  return out;
}

using Listing = char** (*)(const char*, int*);

// Keeps the null pointer and the count apart from the names, because an empty vector alone could
// not tell "nothing qualifies" (count 0) from "failed" (count -1).
struct Listed {
  std::vector<std::string> names;
  int count;
  bool null;
  std::string err;
};

Listed list(Listing fn, const std::string& path) {
  CaptureFd err(2);
  // A value no test expects, so a listing that returned without setting the count would be
  // noticed.
  int count = 12345;
  char** names = fn(path.c_str(), &count);
  Listed r;
  r.count = count;
  r.null = names == nullptr;
  r.err = err.text();
  // A failed listing leaves -1, which must not reach take as a length, so it becomes 0 and only
  // the null list is passed on.
  r.names = take(names, count > 0 ? count : 0);
  return r;
}

// GoogleTest builds a new fixture object for each test, so each one starts with its own directory
// and no names left by another.
class FileListing : public ::testing::Test {
 protected:
  TempDir dir;
};

TEST_F(FileListing, OnlyDotEntriesGiveCountZeroAndNoDiagnostic) {
  for (Listing fn : {qf::file_list, qf::file_list_all}) {
    Listed r = list(fn, dir.path());
    EXPECT_EQ(r.count, 0);
    EXPECT_TRUE(r.null);
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(FileListing, DescendingOrderWithoutGapsAroundNonFiles) {
  dir.write("b", "1");
  dir.write("d", "2");
  dir.mkdir("z");  // sorts after every file
  dir.mkdir("c");  // sorts between them
  ::mkfifo(dir.file("a-fifo").c_str(), 0600);
  // In descending order the directory "z" comes first, "c" falls between the two files and the
  // FIFO comes last. The expected names sit in slots 0 and 1, so a skipped entry at the start,
  // middle or end may not leave a hole.
  Listed r = list(qf::file_list, dir.path());
  EXPECT_EQ(r.count, 2);
  EXPECT_EQ(r.names, (std::vector<std::string>{"d", "b"}));
  EXPECT_EQ(r.err, "");
}

TEST_F(FileListing, NamesCompareByteByByte) {
  for (const char* name : {"B", "a", "b", "Z", "10", "9", "ab", "a b"}) dir.write(name, "");
  Listed r = list(qf::file_list, dir.path());
  // The order follows byte values: 'b' (0x62), 'a' (0x61), 'Z' (0x5A), 'B' (0x42), '9' (0x39), '1'
  // (0x31). "ab" precedes "a b" because 'b' is above the space (0x20), and "a" follows both as
  // their prefix. "9" comes before "10" because digits are not read as numbers.
  EXPECT_EQ(r.names, (std::vector<std::string>{"b", "ab", "a b", "a", "Z", "B", "9", "10"}));
  EXPECT_EQ(r.count, 8);
}

TEST_F(FileListing, HiddenFilesOnlyInTheFullListingAfterEveryOtherName) {
  dir.write("a", "");
  dir.write(".cfg", "");
  dir.write("1", "");
  dir.write("..x", "");
  Listed plain = list(qf::file_list, dir.path());
  EXPECT_EQ(plain.names, (std::vector<std::string>{"a", "1"}));
  Listed all = list(qf::file_list_all, dir.path());
  // The dot is 0x2E, below '1' (0x31) and 'a', so descending order alone puts the hidden names
  // last. Between those two, 'c' is above the second dot, so ".cfg" precedes "..x".
  EXPECT_EQ(all.names, (std::vector<std::string>{"a", "1", ".cfg", "..x"}));
  EXPECT_EQ(all.count, 4);
}

TEST_F(FileListing, OnlyHiddenFilesGiveCountZeroWithoutHidden) {
  dir.write(".hidden", "x");
  dir.mkdir("sub");
  Listed plain = list(qf::file_list, dir.path());
  EXPECT_EQ(plain.count, 0);
  EXPECT_TRUE(plain.null);
  Listed all = list(qf::file_list_all, dir.path());
  EXPECT_EQ(all.names, (std::vector<std::string>{".hidden"}));
}

TEST_F(FileListing, SymbolicLinksAreNeverListed) {
  dir.write("real", "x");
  dir.mkdir("sub");
  // The targets are relative and so resolve from the directory that holds the link. The three
  // links cover a file, a directory and nothing at all: an entry is judged by its own type, not by
  // what it points to.
  ASSERT_EQ(::symlink("real", dir.file("link").c_str()), 0);
  ASSERT_EQ(::symlink("sub", dir.file("dirlink").c_str()), 0);
  ASSERT_EQ(::symlink("missing", dir.file("dangling").c_str()), 0);
  for (Listing fn : {qf::file_list, qf::file_list_all}) {
    Listed r = list(fn, dir.path());
    EXPECT_EQ(r.names, (std::vector<std::string>{"real"}));
  }
}

TEST_F(FileListing, NullCountPointerGivesTheSameList) {
  dir.write("b", "");
  dir.write("a", "");
  dir.write(".h", "");
  // Without a count the caller has to know the length by other means; here it is 2, and 3 for the
  // full listing, from the files just written.
  char** names = qf::file_list(dir.path().c_str(), nullptr);
  ASSERT_NE(names, nullptr);
  EXPECT_EQ(take(names, 2), (std::vector<std::string>{"b", "a"}));
  names = qf::file_list_all(dir.path().c_str(), nullptr);
  ASSERT_NE(names, nullptr);
  EXPECT_EQ(take(names, 3), (std::vector<std::string>{"b", "a", ".h"}));
  // Nothing qualifies, or not a directory: null, and still nothing written anywhere.
  TempDir empty;
  EXPECT_EQ(qf::file_list(empty.path().c_str(), nullptr), nullptr);
  CaptureFd err(2);
  EXPECT_EQ(qf::file_list_all(dir.file("a").c_str(), nullptr), nullptr);
  EXPECT_EQ(err.text(), kPrefix + "94, Le chemin n'est pas un dossier\n");
}

TEST_F(FileListing, MissingPathGivesStatusLineThenNotADirectory) {
  struct Case {
    Listing fn;
    const char* line;
  };
  // Two lines are expected in this order: first the failed status, with the same number 25 that
  // is_dir writes, then the listing's own refusal, whose number differs between the two functions.
  for (const Case& c : {Case{qf::file_list, "41"}, Case{qf::file_list_all, "94"}}) {
    Listed r = list(c.fn, dir.file("missing"));
    EXPECT_EQ(r.count, -1);
    EXPECT_TRUE(r.null);
    EXPECT_EQ(r.err, kPrefix +
                         "25, Impossible d'analyser le fichier : No such file or directory\n" +
                         kPrefix + c.line + ", Le chemin n'est pas un dossier\n");
  }
}

TEST_F(FileListing, RegularFilePathGivesOnlyNotADirectory) {
  dir.write("plain", "x");
  Listed r = list(qf::file_list, dir.file("plain"));
  EXPECT_EQ(r.count, -1);
  EXPECT_TRUE(r.null);
  EXPECT_EQ(r.err, kPrefix + "41, Le chemin n'est pas un dossier\n");
  r = list(qf::file_list_all, dir.file("plain"));
  EXPECT_EQ(r.count, -1);
  EXPECT_EQ(r.err, kPrefix + "94, Le chemin n'est pas un dossier\n");
}

TEST_F(FileListing, LinkToADirectoryIsListedThrough) {
  dir.mkdir("real");
  dir.write("real/f", "");
  ASSERT_EQ(::symlink("real", dir.file("via").c_str()), 0);
  // A link given as the path itself is followed, unlike a link found among the entries.
  Listed r = list(qf::file_list, dir.file("via"));
  EXPECT_EQ(r.names, (std::vector<std::string>{"f"}));
}

TEST_F(FileListing, UnreadableDirectoryGivesMinusOneAndOneLine) {
  if (::geteuid() == 0) GTEST_SKIP() << "running as root: permissions do not stop a scan";
  dir.mkdir("closed");
  dir.write("closed/f", "");
  // Mode 0 stops the directory from being read, but its status needs only search permission on the
  // parent. The path therefore still passes as a directory, and the failure comes from the scan.
  ASSERT_EQ(::chmod(dir.file("closed").c_str(), 0), 0);
  Listed r = list(qf::file_list, dir.file("closed"));
  EXPECT_EQ(r.count, -1);
  EXPECT_TRUE(r.null);
  EXPECT_EQ(r.err, kPrefix + "60, Impossible de lire le dossier : Permission denied\n");
  r = list(qf::file_list_all, dir.file("closed"));
  EXPECT_EQ(r.count, -1);
  EXPECT_EQ(r.err, kPrefix + "113, Impossible de lire le dossier : Permission denied\n");
}

TEST_F(FileListing, DirectoryThatCannotBeOpenedGivesMinusOneAndOneLine) {
  dir.write("f", "");
  struct Case {
    Listing fn;
    const char* line;
  };
  for (const Case& c : {Case{qf::file_list, "60"}, Case{qf::file_list_all, "113"}}) {
    // The capture is set up before the descriptor limit and read after it is lifted, so only the
    // listing runs under it.
    CaptureFd err(2);
    int count = 7;
    char** names = nullptr;
    {
      // Reading a status takes no descriptor, so the path still passes as a directory and it is
      // the opening that fails. The inner braces end the limit before the checks.
      qf::testkit::DescriptorLimit limit;
      ASSERT_TRUE(limit.ok());
      names = c.fn(dir.path().c_str(), &count);
    }
    EXPECT_EQ(names, nullptr);
    EXPECT_EQ(count, -1);
    EXPECT_EQ(err.text(),
              kPrefix + c.line + ", Impossible de lire le dossier : Too many open files\n");
  }
}

// ---------------------------------------------------------------------------
// is_dir

TEST(IsDir, DirectoriesAndLinksToThemOnly) {
  TempDir dir;
  dir.write("f", "");
  dir.mkdir("d");
  ASSERT_EQ(::symlink("d", dir.file("ld").c_str()), 0);
  ASSERT_EQ(::symlink("f", dir.file("lf").c_str()), 0);
  // One capture spans all five calls: a 0 for something that exists but is no directory is an
  // answer, not a failure, and writes nothing.
  CaptureFd err(2);
  EXPECT_EQ(qf::is_dir(dir.path().c_str()), 1);
  EXPECT_EQ(qf::is_dir(dir.file("d").c_str()), 1);
  EXPECT_EQ(qf::is_dir(dir.file("ld").c_str()), 1);
  EXPECT_EQ(qf::is_dir(dir.file("f").c_str()), 0);
  EXPECT_EQ(qf::is_dir(dir.file("lf").c_str()), 0);
  EXPECT_EQ(err.text(), "");
}

TEST(IsDir, StatusThatCannotBeReadGivesZeroAndLine25) {
  TempDir dir;
  dir.write("f", "");
  ASSERT_EQ(::symlink("nowhere", dir.file("dangling").c_str()), 0);
  struct Case {
    std::string path;
    const char* reason;
  };
  // The dangling link fails like a missing path because the status follows links to their target.
  // "f/inside" has another reason, as "f" is a regular file and cannot be passed through.
  const Case cases[] = {
      {dir.file("missing"), "No such file or directory"},
      {dir.file("dangling"), "No such file or directory"},
      {dir.file("f/inside"), "Not a directory"},
      {"", "No such file or directory"},
  };
  for (const Case& c : cases) {
    CaptureFd err(2);
    EXPECT_EQ(qf::is_dir(c.path.c_str()), 0) << c.path;
    EXPECT_EQ(err.text(), kPrefix + "25, Impossible d'analyser le fichier : " + c.reason + "\n")
        << c.path;
  }
}

// ---------------------------------------------------------------------------
// file_get_content

struct Content {
  // Owns the returned buffer; the pointer from text() is only good while this object lives.
  OwnedText owned;
  std::string err;
  char* text() const { return owned.get(); }
};

Content read_content(const std::string& path) {
  CaptureFd err(2);
  OwnedText text(qf::file_get_content(path.c_str()));
  return {std::move(text), err.text()};
}

TEST(FileGetContent, GivesTheWholeFileTerminated) {
  TempDir dir;
  // The empty file must give a buffer holding just the terminator, not null, since null means
  // failure.
  const std::string cases[] = {"", "x", "line\n", "no final line feed", std::string(100000, 'q')};
  for (const std::string& content : cases) {
    dir.write("f", content);
    Content c = read_content(dir.file("f"));
    ASSERT_NE(c.text(), nullptr) << content.size();
    EXPECT_EQ(std::string(c.text()), content);
    // The terminator sits one past the content, so the buffer needs at least size + 1 bytes.
    EXPECT_EQ(c.text()[content.size()], '\0');
    EXPECT_EQ(c.err, "");
  }
}

TEST(FileGetContent, ContentStopsAtAnEmbeddedZeroButIsAllRead) {
  TempDir dir;
  // The explicit length is needed: built from the literal alone, the string would end at the zero
  // after "ab".
  dir.write("f", std::string("ab\0cd", 5));
  Content c = read_content(dir.file("f"));
  ASSERT_NE(c.text(), nullptr);
  // Six bytes are compared, the five of the file and the terminator, which strlen-style reading
  // would never reach.
  EXPECT_EQ(std::string(c.text(), 6), std::string("ab\0cd\0", 6));
}

TEST(FileGetContent, MissingFileGivesNullAndLine148) {
  TempDir dir;
  Content c = read_content(dir.file("missing"));
  EXPECT_EQ(c.text(), nullptr);
  EXPECT_EQ(c.err, kPrefix + "148, Impossible d'ouvrir le fichier : No such file or directory\n");
}

TEST(FileGetContent, UnseekableFileGivesNullAndLine154) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  // Opening this path reopens the pipe's read end. The write end is still held here, so the open
  // does not wait for a writer, and the failure comes from seeking, which pipes do not support.
  std::string path = "/proc/self/fd/" + std::to_string(ends[0]);
  Content c = read_content(path);
  EXPECT_EQ(c.text(), nullptr);
  EXPECT_EQ(c.err, kPrefix + "154, Impossible de récupèrer la taille du fichier : Illegal seek\n");
  ::close(ends[0]);
  ::close(ends[1]);
}

TEST(FileGetContent, DirectoryGivesNullAndLine167) {
  TempDir dir;
  // A directory can be opened for reading, so the open succeeds and the error only appears at the
  // read.
  Content c = read_content(dir.path());
  EXPECT_EQ(c.text(), nullptr);
  EXPECT_EQ(c.err, kPrefix + "167, Impossible de lire le contenu du fichier : Is a directory\n");
}

// Files whose size the kernel does not know report 0 and come in pieces of a page; some
// seek to an end at 0, others cannot seek to their end at all.
TEST(FileGetContent, FileOfUnknownSizeIsReadToItsEnd) {
  for (const char* path : {"/proc/sys/kernel/ostype", "/proc/self/limits", "/proc/kallsyms"}) {
    // The reference comes from a second, separate read, so the files chosen must give the same
    // text twice within the process.
    std::string expected = qf::testkit::read_file(path);
    if (expected.empty()) continue;  // not readable here
    struct stat st {};
    ASSERT_EQ(::stat(path, &st), 0);
    // Guards the premise: with a real size reported, the test would pass without exercising a read
    // that cannot rely on the size.
    ASSERT_EQ(st.st_size, 0) << path << " reports its size: not the case this test is for";
    Content c = read_content(path);
    ASSERT_NE(c.text(), nullptr) << path << ": " << c.err;
    EXPECT_EQ(std::strlen(c.text()), expected.size()) << path;
    EXPECT_EQ(c.text(), expected) << path;
    EXPECT_EQ(c.err, "");
  }
}

// Nothing that is not a regular file is read, and none of them blocks: a FIFO with no
// writer would wait in open, /dev/zero never ends. Each runs in a child bounded in time.
TEST(FileGetContent, WhatIsNotARegularFileIsRefusedWithoutBlocking) {
  TempDir dir;
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  // One line is expected for all four paths, whichever kind of special file it is.
  const std::string refused =
      kPrefix + "154, Impossible de récupèrer la taille du fichier : Illegal seek\n";
  for (const std::string& path : {dir.file("fifo"), std::string("/dev/zero"),
                                  std::string("/dev/null"), std::string("/dev/full")}) {
    ProcessResult r = run_in_child(
        [&] {
          OwnedText text(qf::file_get_content(path.c_str()));
          // Exit status 0 means refused and 1 means read; a negative status from the parent's side
          // stands for a child that hung or crashed.
          return text == nullptr ? 0 : 1;
        },
        5000);
    EXPECT_EQ(r.status, 0) << path << (r.status < 0 ? ": blocked or crashed" : ": was read");
    EXPECT_EQ(r.err, refused) << path;
  }
}

bool memory_available(unsigned long long bytes) {
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  unsigned long long kib = 0;
  // Reads a name and a number, then drops the rest of the line, such as the unit. A file that
  // cannot be opened or parsed ends the loop and counts as too little memory, so the caller skips
  // its test.
  while (meminfo >> key >> kib) {
    if (key == "MemAvailable:") return kib * 1024 >= bytes;
    meminfo.ignore(64, '\n');
  }
  return false;
}

// One read returns at most about 2 GiB, so a larger file comes in several pieces. The
// file is sparse: only its last bytes are stored.
TEST(FileGetContent, FileLargerThanOneReadIsReadWhole) {
  // The shift is done in off_t because 1 << 31 does not fit an int. Linux caps one read at
  // 2147479552 bytes with 4 KiB pages; the size here is 2147491840, which leaves 12288 bytes for a
  // further read.
  constexpr off_t kSize = (off_t{1} << 31) + 8192;
  if (qf::testkit::kThreadSanitizer) GTEST_SKIP() << "a 2 GiB buffer is too much for the thread sanitizer";
  if (!memory_available(3ull << 31)) GTEST_SKIP() << "less than 6 GiB of memory available";
  TempDir dir;
  std::string path = dir.file("big");
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  const char tail[] = "the end";
  // Writing 7 bytes at kSize - 7 extends the file to exactly kSize, and the hole before them reads
  // as zeros.
  ASSERT_EQ(::pwrite(fd, tail, sizeof tail - 1, kSize - (sizeof tail - 1)),
            static_cast<ssize_t>(sizeof tail - 1));
  ::close(fd);
  Content c = read_content(path);
  ASSERT_NE(c.text(), nullptr) << c.err;
  // Building a string from this pointer runs to the first zero, so the check covers both the last
  // piece and the terminator after it.
  EXPECT_EQ(std::string(c.text() + kSize - (sizeof tail - 1)), tail);
  EXPECT_EQ(c.err, "");
}

// The text without the warnings a sanitizer writes about an allocation it refused.
std::string without_sanitizer_lines(const std::string& text) {
  std::string kept;
  size_t at = 0;
  while (at < text.size()) {
    size_t eol = text.find('\n', at);
    size_t next = eol == std::string::npos ? text.size() : eol + 1;
    // Drops lines that start with "==": "==12==WARNING\nErreur\n" becomes "Erreur\n". A last line
    // without a line feed is handled too, as next is then the end of the text.
    if (text.compare(at, 2, "==") != 0) kept += text.substr(at, next - at);
    at = next;
  }
  return kept;
}

// A sparse file far larger than memory: the buffer cannot be had, and that is one line.
TEST(FileGetContent, ContentTooLargeForMemoryGivesNullAndLine167) {
  // In mode 1 the kernel grants any size of mapping, so the allocation would succeed and the test
  // would go on to read 4 TiB of zeros.
  if (qf::testkit::read_file("/proc/sys/vm/overcommit_memory") == "1\n")
    GTEST_SKIP() << "memory is overcommitted without limit here: the buffer would be granted";
  TempDir dir;
  std::string path = dir.file("huge");
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  // Only the length is set, and no blocks are stored. Some file systems cap the file size below
  // this, hence the skip instead of a failure.
  bool made = ::ftruncate(fd, off_t{1} << 42) == 0;  // 4 TiB
  ::close(fd);
  if (!made) GTEST_SKIP() << "the file system refuses a 4 TiB sparse file";
  Content c = read_content(path);
  EXPECT_EQ(c.text(), nullptr);
  // The number is the same 167 as for a directory: a buffer that cannot be had is reported as a
  // failed read, and only the reason differs.
  EXPECT_EQ(without_sanitizer_lines(c.err),
            kPrefix + "167, Impossible de lire le contenu du fichier : Cannot allocate memory\n");
}

}  // namespace
