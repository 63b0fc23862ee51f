// The lock on samples/ and the clean-up of dead saves' temporary files, in a scratch directory.

#include "samples_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "work_dir.h"

namespace {

class SamplesDirTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(work_dir.ok()); }

    // Runs samples_dir_claim in a child process (locks belong to a process); returns its result
    // and what it printed on standard error.
    int claim_in_child(std::string* err) {
        int pipe_fds[2];
        EXPECT_EQ(pipe(pipe_fds), 0);
        pid_t pid = fork();
        if (pid == 0) {
            dup2(pipe_fds[1], STDERR_FILENO);
            _exit(samples_dir_claim() == 0 ? 0 : 1);
        }
        close(pipe_fds[1]);
        char buffer[256];
        ssize_t n;
        while ((n = read(pipe_fds[0], buffer, sizeof buffer)) > 0)
            err->append(buffer, static_cast<size_t>(n));
        close(pipe_fds[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    ScopedWorkDir work_dir;
};

// The second claimant is told who holds the directory; once the holder is gone, it is free.
TEST_F(SamplesDirTest, OneOwnerAtATime) {
    ASSERT_EQ(samples_dir_claim(), 0);
    struct stat st;
    ASSERT_EQ(stat("samples", &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    std::string err;
    EXPECT_EQ(claim_in_child(&err), 1);
    EXPECT_EQ(err, "samples/ is in use by another Ostinel (pid " + std::to_string(getpid()) + ")\n");
    std::ifstream lock("samples/.ostinel.lock");
    long pid = 0;
    lock >> pid;
    EXPECT_EQ(pid, getpid());
}

// No directory can be made (a file is in the way): nothing to own, the program carries on and its
// saves report their failures.
TEST_F(SamplesDirTest, CarriesOnWhenNoLockCanBeMade) {
    { std::ofstream("samples") << "not a directory\n"; }
    std::string err;
    EXPECT_EQ(claim_in_child(&err), 0);
    EXPECT_EQ(err, "");
}

// A claim clears the temporary files that dead saves left; a live writer's file stays.
TEST_F(SamplesDirTest, ClaimRemovesStaleTemporaryFiles) {
    ASSERT_EQ(mkdir("samples", 0755), 0);
    pid_t dead = fork();
    if (dead == 0) _exit(0);
    waitpid(dead, nullptr, 0);
    std::string stale = "samples/clip_3.wav.tmp." + std::to_string(dead) + ".0";
    std::string live = "samples/clip_4.wav.tmp." + std::to_string(getpid()) + ".0";
    { std::ofstream(stale) << "x"; }
    { std::ofstream(live) << "x"; }
    std::string err;
    EXPECT_EQ(claim_in_child(&err), 0);
    EXPECT_FALSE(std::filesystem::exists(stale));
    EXPECT_TRUE(std::filesystem::exists(live));
}

}  // namespace
