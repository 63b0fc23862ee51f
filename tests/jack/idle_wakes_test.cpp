// An idle Ostinel sleeps: apart from the process thread, which JACK wakes every period, and the
// save/load worker's safety net (at most ten wakes a second), none of its threads wakes while
// nothing happens. Counted from the scheduler's own record of each thread's voluntary context
// switches, so the test does not depend on the machine's speed.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "line_session.h"
#include "process.h"

namespace {

// Each thread of `pid`, by thread id: its voluntary context switches so far.
std::map<int, long> voluntary_switches(pid_t pid) {
    std::map<int, long> switches;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        FILE* file = fopen((task.path() / "status").c_str(), "r");
        if (!file) continue;
        char line[256];
        while (fgets(line, sizeof line, file)) {
            long count;
            if (sscanf(line, "voluntary_ctxt_switches: %ld", &count) == 1)
                switches[std::stoi(task.path().filename().string())] = count;
        }
        fclose(file);
    }
    return switches;
}

// The wakes of each thread during `window`, the busiest first.
std::vector<long> wakes_during(pid_t pid, std::chrono::milliseconds window) {
    std::map<int, long> before = voluntary_switches(pid);
    std::this_thread::sleep_for(window);
    std::vector<long> wakes;
    for (const auto& [tid, count] : voluntary_switches(pid)) wakes.push_back(count - before[tid]);
    std::sort(wakes.rbegin(), wakes.rend());
    return wakes;
}

using IdleWakes = LineSessionTest;

// The line front end waits for its input with no timeout (a quit signal's descriptor ends the
// wait), and the thread that keeps the record of connections sleeps until JACK reports a change.
TEST_F(IdleWakes, OnlyTheProcessThreadAndTheWorkersSafetyNetWake) {
    ASSERT_NO_FATAL_FAILURE(start_program("ostinel-idle"));
    // Start-up's own work (the first periods, the connection record) is over.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto window = std::chrono::seconds(3);
    std::vector<long> wakes = wakes_during(child.pid, window);
    ASSERT_GE(wakes.size(), 3u);
    // 48 kHz, 256 frames: 562 periods in 3 s; a loaded machine's skipped cycles lose a few.
    EXPECT_GT(wakes[0], 200) << "the busiest thread should be the process thread";
    long others = 0;
    for (size_t i = 1; i < wakes.size(); i++) others += wakes[i];
    // The worker's 30 safety-net wakes, and a few to spare; every 100 ms poll of another thread
    // would add 30.
    EXPECT_LE(others, 36) << "threads other than the process thread woke " << others << " times in 3 s";

    // Still answering, and a quit signal still ends the wait at once.
    EXPECT_EQ(line_session_ask(&child, "play"), "Transport: Playing\n");
    ASSERT_TRUE(process_signal(&child, SIGINT));
    EXPECT_TRUE(process_wait_exit(&child, 5000));
    EXPECT_EQ(child.exit_code, 0);
}

}  // namespace
