// The map listing: the executable run as a black box in a scratch working directory,
// and the routine itself in process.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/test.h"
#include "testkit.h"

namespace {

using qf::testkit::CaptureFd;
using qf::testkit::ProcessResult;
using qf::testkit::ScopedChdir;
using qf::testkit::TempDir;

// Expected error texts put a numeral right after this prefix, so its final space belongs to the
// comparison: kPrefix + "41, " reads "ligne 41, ".
const std::string kPrefix = "Erreur dans le fichier file ligne ";

// The child process starts in the scratch directory, so the relative name "map" means the one the
// test has built there and not that of the source tree.
ProcessResult run_in(const TempDir& dir) {
  return qf::testkit::run_process({QF_EXE}, dir.path());
}

// A line feed is added after the content even when the content ends with one: "b1\nb2\n" is
// followed by a blank line, and an empty file gives "Content :\n\n".
std::string block(const std::string& name, const std::string& content) {
  return "Name : " + name + "\nContent :\n" + content + "\n";
}

TEST(MapListing, PrintsRegularVisibleFilesInDescendingOrder) {
  TempDir dir;
  dir.mkdir("map");
  dir.write("map/beta", "b1\nb2\n");
  dir.write("map/alpha", "no final line feed");
  dir.write("map/Beta", "");  // upper case sorts below lower case
  dir.write("map/.notes", "hidden");
  dir.mkdir("map/old");
  dir.write("map/old/inner", "never shown");
  ProcessResult r = run_in(dir);
  // The order goes by byte value, from high to low: 'b' before 'a', and both before 'B', which
  // gives beta, alpha, Beta.
  EXPECT_EQ(r.out,
            block("beta", "b1\nb2\n") + block("alpha", "no final line feed") + block("Beta", ""));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 1);
}

TEST(MapListing, ContentEndsAtItsFirstZeroByte) {
  TempDir dir;
  dir.mkdir("map");
  // The explicit length of 10 counts "top", the zero byte and "hidden". Built from the literal
  // alone, the string would stop at "top" and the file would hold no zero byte.
  dir.write("map/z", std::string("top\0hidden", 10));
  ProcessResult r = run_in(dir);
  EXPECT_EQ(r.out, block("z", "top"));
  EXPECT_EQ(r.status, 1);
}

TEST(MapListing, NothingThatCountsPrintsNothingAndExitsOne) {
  struct Case {
    const char* what;
    // Made in list order, so a parent has to stand before its child, as "map" does before
    // "map/sub".
    std::vector<std::string> dirs;
    std::vector<std::string> files;
  };
  const Case cases[] = {
      {"empty map", {"map"}, {}},
      {"hidden files and subdirectories", {"map", "map/sub"}, {"map/.a", "map/sub/f"}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    for (const std::string& d : c.dirs) dir.mkdir(d);
    for (const std::string& f : c.files) dir.write(f, "x\n");
    ProcessResult r = run_in(dir);
    EXPECT_EQ(r.out, "") << c.what;
    EXPECT_EQ(r.err, "") << c.what;
    EXPECT_EQ(r.status, 1) << c.what;
  }
}

TEST(MapListing, MissingMapWritesTwoLinesAndExitsZero) {
  TempDir dir;
  ProcessResult r = run_in(dir);
  EXPECT_EQ(r.out, "");
  // A missing path gives two messages in this order: the system's reason first, then the complaint
  // that the path is not a directory. A path that exists but is a plain file gives the second one
  // alone.
  EXPECT_EQ(r.err, kPrefix + "25, Impossible d'analyser le fichier : No such file or directory\n" +
                       kPrefix + "41, Le chemin n'est pas un dossier\n");
  EXPECT_EQ(r.status, 0);
}

TEST(MapListing, MapThatIsARegularFileWritesLine41AndExitsZero) {
  TempDir dir;
  dir.write("map", "not a directory\n");
  ProcessResult r = run_in(dir);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, kPrefix + "41, Le chemin n'est pas un dossier\n");
  EXPECT_EQ(r.status, 0);
}

TEST(MapListing, MapThatLinksToADirectoryIsListed) {
  TempDir dir;
  dir.mkdir("maps");
  dir.write("maps/m", "M\n");
  // A relative link target is resolved from the directory that holds the link, so "maps" finds its
  // sibling wherever the scratch directory stands.
  ASSERT_EQ(::symlink("maps", dir.file("map").c_str()), 0);
  ProcessResult r = run_in(dir);
  EXPECT_EQ(r.out, block("m", "M\n"));
  EXPECT_EQ(r.status, 1);
}

TEST(MapListing, UnreadableFileKeepsItsNameAndTheListingGoesOn) {
  if (::geteuid() == 0) GTEST_SKIP() << "running as root: permissions do not stop a read";
  TempDir dir;
  dir.mkdir("map");
  dir.write("map/c", "C");
  dir.write("map/b", "B");
  dir.write("map/a", "A");
  ASSERT_EQ(::chmod(dir.file("map/b").c_str(), 0), 0);
  ProcessResult r = run_in(dir);
  // The name goes out before the file is opened, so b keeps its "Name : " line but gets no
  // "Content :" line, and a follows directly.
  EXPECT_EQ(r.out, block("c", "C") + "Name : b\n" + block("a", "A"));
  EXPECT_EQ(r.err, kPrefix + "148, Impossible d'ouvrir le fichier : Permission denied\n");
  EXPECT_EQ(r.status, 1);
}

TEST(MapListing, ShippedSampleMapsAreListed) {
  ProcessResult r = qf::testkit::run_process({QF_EXE}, QF_SOURCE_DIR);
  std::string expected;
  // The names must stay in descending order here, because the blocks are joined in loop order and
  // compared as one text.
  for (const char* name : {"forest", "castle", "arena"}) {
    std::string content = qf::testkit::read_file(std::string(QF_SOURCE_DIR) + "/map/" + name);
    ASSERT_FALSE(content.empty()) << name;
    expected += block(name, content);
  }
  EXPECT_EQ(r.out, expected);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 1);
}

TEST(MapListing, RoutineReturnsItsStatusAndFlushesItsOutput) {
  TempDir dir;
  dir.mkdir("map");
  dir.write("map/only", "1\n");
  ScopedChdir cd(dir.path());
  CaptureFd out(1);
  EXPECT_EQ(qf::files(), 1);
  // The text is read while the process is still running, so output left in a buffer until exit
  // would be missed here.
  EXPECT_EQ(out.text(), block("only", "1\n"));

  TempDir bare;
  // This second change of directory is undone before the first, since locals are destroyed in
  // reverse order, and both are undone before the scratch directories go.
  ScopedChdir cd_bare(bare.path());
  CaptureFd err(2);
  EXPECT_EQ(qf::files(), 0);
  EXPECT_NE(err.text().find("ligne 41, "), std::string::npos);
}

// A listing that cannot reach standard output must not end as a successful listing.
TEST(MapListing, UnwritableStandardOutputExitsTwoWithOneLine) {
  struct Case {
    const char* what;
    bool closed;
    const char* reason;
  } cases[] = {{"/dev/full", false, "No space left on device"},
               {"closed", true, "Bad file descriptor"}};
  TempDir dir;
  dir.mkdir("map");
  dir.write("map/a", "A\n");
  dir.write("map/b", std::string(10000, 'b'));
  for (const Case& c : cases) {
    ProcessResult r = qf::testkit::run_in_child([&] {
      // Setup failures return 90, 91 or 92, which differ from the 2 expected of the program, so a
      // failed assertion tells which step went wrong.
      if (::chdir(dir.path().c_str()) != 0) return 90;
      int out = c.closed ? -1 : ::open("/dev/full", O_WRONLY);
      // In the closed case only close(1) is evaluated and the -1 in out is never used. Otherwise
      // the open must succeed and dup2 must put the device on descriptor 1, which the executed
      // program then inherits.
      if (c.closed ? ::close(1) != 0 : out < 0 || ::dup2(out, 1) != 1) return 91;
      ::execl(QF_EXE, QF_EXE, static_cast<char*>(nullptr));
      return 92;
    });
    EXPECT_EQ(r.status, 2) << c.what;
    EXPECT_EQ(r.err,
              "Erreur dans le fichier test ligne 21, Impossible d'ecrire sur la sortie "
              "standard : " +
                  std::string(c.reason) + "\n")
        << c.what;
  }
}

}  // namespace
