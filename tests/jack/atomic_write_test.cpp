// The files a running `ostinel -i --session DIR` writes, against links planted beforehand under
// every temporary name it could choose: the session file and a take are saved whole, as regular
// files, and the file the links point at (a 0600 file outside the session) is never written.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "line_session.h"
#include "wait.h"

namespace {

std::string read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

bool is_link(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool is_regular(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

class AtomicWrite : public LineSessionTest {};

TEST_F(AtomicWrite, LinksPlantedUnderTheTemporaryNamesAreNotFollowed) {
    const std::string set_dir = path("set");
    const std::string client = jack_client_name("ostinel-atomic");
    ASSERT_TRUE(process_start_ostinel(&child, {"-i", "-n", client, "--session", set_dir}, {work_dir, {}}));
    ASSERT_NO_FATAL_FAILURE(wait_for_first_prompt());

    const std::string secret = path("secret");
    const std::string secret_bytes = "not for the looper\n";
    std::ofstream(secret) << secret_bytes;
    chmod(secret.c_str(), 0600);
    // The names the program would take, with and without a counter, for the session file and
    // for the take of clip 1.
    const std::string pid = std::to_string(child.pid);
    std::vector<std::string> planted;
    for (const std::string& target : {set_dir + "/session.ini", set_dir + "/clips/clip_1.wav"}) {
        planted.push_back(target + ".tmp." + pid);
        for (int n = 0; n < 40; n++) planted.push_back(target + ".tmp." + pid + "." + std::to_string(n));
    }
    // The program writes its session file at start: one of these names may be its own for a moment.
    for (const std::string& link : planted)
        ASSERT_TRUE(wait_for([&] { return symlink(secret.c_str(), link.c_str()) == 0; })) << link;

    size_t from = child.out.size();
    ASSERT_TRUE(process_send_line(&child, "trigger clip 1"));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_TRUE(process_send_line(&child, "trigger clip 1"));
    const std::string take = set_dir + "/clips/clip_1.wav";
    ASSERT_TRUE(process_wait_for_output(&child, "Saved clip 1 to " + take + " (", 5000, from))
        << child.out << child.err;
    ASSERT_TRUE(process_send_line(&child, "bpm 140"));
    ASSERT_TRUE(process_send_line(&child, "save session"));
    ASSERT_TRUE(process_wait_for_output(&child, "Session saved to " + set_dir + "\n", 5000, from))
        << child.out << child.err;
    const std::string ini = set_dir + "/session.ini";
    EXPECT_TRUE(wait_for([&] { return read_bytes(ini).find("bpm = 140.00\n") != std::string::npos; }))
        << read_bytes(ini);

    EXPECT_EQ(read_bytes(secret), secret_bytes);
    EXPECT_TRUE(is_regular(ini));
    EXPECT_TRUE(is_regular(take));
    EXPECT_GT(read_bytes(take).size(), 44u);
    for (const std::string& link : planted) EXPECT_TRUE(is_link(link)) << link;
    ASSERT_TRUE(process_send_line(&child, "quit"));
    ASSERT_TRUE(process_wait_exit(&child, 20000));
    EXPECT_EQ(child.exit_code, 0) << child.err;
    EXPECT_EQ(read_bytes(secret), secret_bytes);
}

}  // namespace
