// An idle Ostinel sleeps: apart from the process thread, which JACK wakes every period, and the
// save/load worker's safety net (at most ten wakes a second), none of its own threads wakes while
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

struct ThreadWakes {
    std::string name;
    long switches;
};

// Each thread of `pid`, by thread id: its name and voluntary context switches so far.
std::map<int, ThreadWakes> voluntary_switches(pid_t pid) {
    std::map<int, ThreadWakes> threads;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        FILE* file = fopen((task.path() / "status").c_str(), "r");
        if (!file) continue;
        ThreadWakes thread = {"", -1};
        char line[256];
        while (fgets(line, sizeof line, file)) {
            char name[64];
            long count;
            if (sscanf(line, "Name: %63s", name) == 1) thread.name = name;
            if (sscanf(line, "voluntary_ctxt_switches: %ld", &count) == 1) thread.switches = count;
        }
        fclose(file);
        threads[std::stoi(task.path().filename().string())] = thread;
    }
    return threads;
}

using IdleWakes = LineSessionTest;

// The line front end waits for its input with no timeout (a quit signal's descriptor ends the
// wait), the thread that keeps the record of connections sleeps until JACK reports a change, and
// the worker wakes only for its safety net. The process thread is JACK's to wake; JACK's other
// threads, and a sanitizer's, are not counted.
TEST_F(IdleWakes, OnlyTheProcessThreadAndTheWorkersSafetyNetWake) {
    ASSERT_NO_FATAL_FAILURE(start_program("ostinel-idle"));
    // Start-up's own work (the first periods, the connection record) is over.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::map<int, ThreadWakes> before = voluntary_switches(child.pid);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    std::map<int, ThreadWakes> after = voluntary_switches(child.pid);
    long busiest = 0, main_thread = -1, watcher = -1, worker = -1;
    for (const auto& [tid, thread] : after) {
        long wakes = thread.switches - (before.count(tid) ? before[tid].switches : 0);
        busiest = std::max(busiest, wakes);
        if (tid == child.pid) main_thread = wakes;
        if (thread.name == "ostinel-watch") watcher = wakes;
        if (thread.name == "ostinel-worker") worker = wakes;
    }
    // 48 kHz, 256 frames: 562 periods in 3 s; a loaded machine's skipped cycles lose a few.
    EXPECT_GT(busiest, 200) << "the process thread";
    ASSERT_GE(main_thread, 0);
    ASSERT_GE(watcher, 0) << "no thread named ostinel-watch";
    ASSERT_GE(worker, 0) << "no thread named ostinel-worker";
    // A thread that looked every 100 ms would wake 30 times.
    EXPECT_LE(main_thread, 2) << "the line front end's thread";
    EXPECT_LE(watcher, 2) << "the connection watcher";
    EXPECT_LE(worker, 34) << "the worker: its 30 safety-net wakes and a few";

    // Still answering, and a quit signal still ends the wait at once.
    EXPECT_EQ(line_session_ask(&child, "play"), "Transport: Playing\n");
    ASSERT_TRUE(process_signal(&child, SIGINT));
    EXPECT_TRUE(process_wait_exit(&child, 5000));
    EXPECT_EQ(child.exit_code, 0);
}

}  // namespace
