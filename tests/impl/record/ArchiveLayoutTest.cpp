/*
 * Checks ArchiveLayout on a real disk: the names derived from a time, the directories and hour
 * link that prepare makes, and several threads preparing one base at once. The expected names come
 * from paths, prepare then runs inside a temporary directory, and readLink and isDir look at what
 * it left there. The table test moves the working directory of the whole process, so it has to go
 * back at the end.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <string>
#include <thread>
#include <vector>

#include "impl/record/ArchiveLayout.h"
#include "peers/GstPayloader.h"

using namespace kestrova::media;

namespace {

// 50370 s into a UTC day, which is 13:59:30, and a multiple of 30, so it lies exactly on a chunk
// boundary.
const int64_t k20240131_135930 = 1706709570;

std::string readLink(const std::string& path) {
  char target[PATH_MAX];
  // readlink adds no terminating zero, so the returned count sets the length. A missing path and
  // one that is no link both give an empty string.
  ssize_t n = readlink(path.c_str(), target, sizeof(target));
  return n < 0 ? std::string() : std::string(target, static_cast<size_t>(n));
}

bool isDir(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

TEST(ArchiveLayoutTest, NamesTheChunkOfATime) {
  ArchiveLayout::Paths p;
  ASSERT_TRUE(ArchiveLayout::paths("/data/7", k20240131_135930, p));
  EXPECT_EQ(p.day, "/data/7/240131");
  EXPECT_EQ(p.hour, "/data/7/240131/13-01");
  EXPECT_EQ(p.link, "/data/7/240131/13.0000-01");
  EXPECT_EQ(p.file, "/data/7/240131/13-01/240131135930.mov");
  EXPECT_EQ(ArchiveLayout::chunkBefore(k20240131_135930), k20240131_135930 - 30);
  EXPECT_EQ(ArchiveLayout::chunkBefore(k20240131_135930 + 5), k20240131_135930);
}

TEST(ArchiveLayoutTest, PreparesDirectoriesAndTheHourLink) {
  gstpeer::TempDir dir;
  struct Case {
    const char* name;
    std::string base;
    bool existingHour;
  };
  char cwdBuffer[PATH_MAX];
  ASSERT_NE(getcwd(cwdBuffer, sizeof(cwdBuffer)), nullptr);
  const std::string cwd = cwdBuffer;
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  const Case cases[] = {
      {"absolute base", dir.file("a7"), false},
      {"relative base", "r7", false},
      {"existing hour", dir.file("e7"), true},
  };
  for (const Case& c : cases) {
    ArchiveLayout::Paths p;
    ASSERT_TRUE(ArchiveLayout::paths(c.base, k20240131_135930, p));
    if (c.existingHour) {
      ASSERT_EQ(mkdir(c.base.c_str(), 0755), 0);
      ASSERT_EQ(mkdir(p.day.c_str(), 0755), 0);
      ASSERT_EQ(mkdir(p.hour.c_str(), 0755), 0);
    }
    std::string file, error;
    ASSERT_TRUE(ArchiveLayout::prepare(c.base, k20240131_135930, file, error)) << c.name << ": " << error;
    EXPECT_EQ(file, p.file) << c.name;
    EXPECT_TRUE(isDir(p.hour)) << c.name;
    if (c.existingHour) {
      EXPECT_EQ(readLink(p.link), "") << c.name;
    } else {
      // The link text is relative to the directory holding the link, so it resolves under a
      // relative base too.
      EXPECT_EQ(readLink(p.link), "13-01") << c.name;
      EXPECT_TRUE(isDir(p.link)) << c.name << ": the link leads to the hour";
    }
    // A second chunk of the same hour finds everything in place.
    ASSERT_TRUE(ArchiveLayout::prepare(c.base, k20240131_135930 + 30, file, error)) << c.name << ": " << error;
  }
  ASSERT_EQ(chdir(cwd.c_str()), 0);

  std::string file, error;
  // The parent of the base is absent, and prepare does not create it: the error names the base.
  EXPECT_FALSE(ArchiveLayout::prepare(dir.file("missing/7"), k20240131_135930, file, error));
  EXPECT_EQ(error, "Couldn't create dir " + dir.file("missing/7") + ": No such file or directory");
}

TEST(ArchiveLayoutTest, TwoRecordersPrepareOneHourAtOnce) {
  for (int round = 0; round < 20; ++round) {
    gstpeer::TempDir dir;
    const std::string base = dir.file("7");
    std::vector<std::thread> threads;
    bool ok[4] = {false, false, false, false};
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&, i] {
        std::string file, error;
        // Threads 0 and 2 prepare 13:59:30, threads 1 and 3 14:00:00, so all four compete for the
        // base and day directories. Each writes its own element of ok, read after the joins.
        ok[i] = ArchiveLayout::prepare(base, k20240131_135930 + 30 * (i % 2), file, error);
      });
    }
    for (auto& t : threads) t.join();
    for (bool b : ok) ASSERT_TRUE(b) << "round " << round;
    EXPECT_EQ(readLink(base + "/240131/13.0000-01"), "13-01");
  }
}

}  // namespace
