// The atomic writer on real files: what a reader finds after a write and after a failed one, links
// at the target and at the temporary names, targets that are not files, and no temporary left.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "atomic_file.h"

namespace {

std::string read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_bytes(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

class AtomicFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        char dir[] = "/tmp/ostinel-atomic-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        work = dir;
    }
    void TearDown() override { std::filesystem::remove_all(work); }

    std::string path(const std::string& name) const { return work + "/" + name; }

    std::vector<std::string> names() const {
        std::vector<std::string> all;
        for (const auto& entry : std::filesystem::directory_iterator(work)) all.push_back(entry.path().filename());
        std::sort(all.begin(), all.end());
        return all;
    }

    std::string work;
};

TEST_F(AtomicFileTest, WritesNewAndReplacesOldWholeWithTheModeAsked) {
    const std::string target = path("set.ini");
    const mode_t old_mask = umask(022);
    ASSERT_EQ(atomic_file_write_all(target.c_str(), "first\n", 6, 0666), 0);
    EXPECT_EQ(read_bytes(target), "first\n");
    struct stat st;
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    // Written in pieces; a reader holding the old file keeps reading the old contents.
    int reader = open(target.c_str(), O_RDONLY);
    AtomicFile file;
    ASSERT_EQ(atomic_file_open(&file, target.c_str(), 0600), 0);
    ASSERT_EQ(atomic_file_write(&file, "sec", 3), 0);
    EXPECT_EQ(read_bytes(target), "first\n") << "nothing shows before the commit";
    ASSERT_EQ(atomic_file_write(&file, "ond\n", 4), 0);
    ASSERT_EQ(atomic_file_commit(&file), 0);
    EXPECT_EQ(read_bytes(target), "second\n");
    char old[8] = {};
    EXPECT_EQ(read(reader, old, sizeof old - 1), 6);
    EXPECT_STREQ(old, "first\n");
    close(reader);
    umask(old_mask);
    EXPECT_EQ(names(), std::vector<std::string>{"set.ini"});
}

TEST_F(AtomicFileTest, AbortLeavesTheTargetAsItWas) {
    const std::string target = path("set.ini");
    write_bytes(target, "kept\n");
    AtomicFile file;
    ASSERT_EQ(atomic_file_open(&file, target.c_str(), 0644), 0);
    ASSERT_EQ(atomic_file_write(&file, "half", 4), 0);
    atomic_file_abort(&file);
    EXPECT_EQ(read_bytes(target), "kept\n");
    EXPECT_EQ(names(), std::vector<std::string>{"set.ini"});
}

// A link at the target is replaced by the file, and the file it pointed at is untouched; a
// directory, a FIFO and a missing directory are refused with nothing created.
TEST_F(AtomicFileTest, TargetsThatAreNotFiles) {
    write_bytes(path("elsewhere"), "private\n");
    ASSERT_EQ(symlink(path("elsewhere").c_str(), path("linked.ini").c_str()), 0);
    ASSERT_EQ(atomic_file_write_all(path("linked.ini").c_str(), "new\n", 4, 0644), 0);
    struct stat st;
    ASSERT_EQ(lstat(path("linked.ini").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(read_bytes(path("linked.ini")), "new\n");
    EXPECT_EQ(read_bytes(path("elsewhere")), "private\n");

    ASSERT_EQ(mkdir(path("dir.ini").c_str(), 0755), 0);
    ASSERT_EQ(mkfifo(path("fifo.ini").c_str(), 0644), 0);
    for (const std::string& target : {path("dir.ini"), path("fifo.ini"), path("missing/x.ini")}) {
        EXPECT_EQ(atomic_file_write_all(target.c_str(), "x", 1, 0644), -1) << target;
    }
    EXPECT_EQ(names(), (std::vector<std::string>{"dir.ini", "elsewhere", "fifo.ini", "linked.ini"}));
    EXPECT_TRUE(std::filesystem::is_empty(path("dir.ini")));
}

// Links planted under the temporary names the writer would choose are neither written through
// nor replaced: the writer takes a name that nobody made.
TEST_F(AtomicFileTest, PlantedLinksAtTheTemporaryNamesAreNotFollowed) {
    const std::string secret = path("secret");
    write_bytes(secret, "0600 contents\n");
    chmod(secret.c_str(), 0600);
    const std::string target = path("session.ini");
    std::vector<std::string> planted;
    // Every name this process would take for the next writes (the counter starts at 0 and this
    // binary writes only a few files before).
    for (int n = 0; n < 90; n++) {
        planted.push_back(target + ".tmp." + std::to_string(getpid()) + "." + std::to_string(n));
        ASSERT_EQ(symlink(secret.c_str(), planted.back().c_str()), 0);
    }
    ASSERT_EQ(atomic_file_write_all(target.c_str(), "version = 1\n", 12, 0666), 0);
    EXPECT_EQ(read_bytes(secret), "0600 contents\n");
    struct stat st;
    ASSERT_EQ(lstat(target.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(read_bytes(target), "version = 1\n");
    for (const std::string& link : planted) {
        ASSERT_EQ(lstat(link.c_str(), &st), 0) << link;
        EXPECT_TRUE(S_ISLNK(st.st_mode)) << link;
    }
}

// The cleaner removes only regular files named as a dead writer's temporaries of a base that the
// caller calls its own.
bool ini_base(const char* base, bool) { return std::string(base) == "set.ini"; }

TEST_F(AtomicFileTest, StaleTemporariesOfDeadWritersOnly) {
    pid_t dead = fork();
    if (dead == 0) _exit(0);
    ASSERT_GT(dead, 0);
    waitpid(dead, nullptr, 0);
    const std::string d = std::to_string(dead), live = std::to_string(getpid());
    const std::vector<std::string> removed = {"set.ini.tmp." + d + ".0", "set.ini.tmp." + d + ".12", "set.ini.tmp." + d};
    const std::vector<std::string> kept = {
        "set.ini.tmp." + live + ".0",  // its writer runs
        "other.ini.tmp." + d + ".0",   // not the caller's
        "set.ini.tmp." + d + ".x",     // not a temporary's name
        "set.ini.tmp.0.1",             // no such writer
        "set.ini.tmp.",                // no writer at all
        "set.ini",
    };
    for (const auto& name : removed) write_bytes(path(name), "x");
    for (const auto& name : kept) write_bytes(path(name), "x");
    const std::string link = "set.ini.tmp." + d + ".7";
    ASSERT_EQ(symlink("set.ini", path(link).c_str()), 0);
    EXPECT_EQ(atomic_file_remove_stale(work.c_str(), ini_base), static_cast<int>(removed.size()));
    std::vector<std::string> expected = kept;
    expected.push_back(link);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names(), expected);
}

}  // namespace
