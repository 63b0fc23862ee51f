#pragma once
// The ostinel program in a real terminal for the grid's tests: run inside tmux against the private
// JACK server that the test program's environment started, driven by keys and read from the pane.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "grid_screen.h"
#include "jack_server.h"
#include "tmux.h"

constexpr int SCREEN_WIDTH = 100;
constexpr int SCREEN_HEIGHT = 45;
constexpr int WAIT_MS = 3000;
const char* const TITLE = "Ostinel - 8x8 Clip Grid";

// The server the programs run against, set by the test program's environment.
inline JackServer* grid_program_server = nullptr;

class GridProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(grid_program_server, nullptr) << "no private JACK server";
        char pattern[] = "/tmp/ostinel-grid-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }

    void TearDown() override {
        stop_program();
        tmux_kill(&tmux_);
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    // Runs ostinel in the pane; the shell stays after it, to show its exit status on the
    // terminal it gave back.
    // `options` follow the program's name; the grid runs once it shows each text of `ready`.
    void start_program(const std::string& term = "xterm-256color", const std::string& options = "",
                       int width = SCREEN_WIDTH, int height = SCREEN_HEIGHT,
                       const std::vector<std::string>& ready = {TITLE, "Mode: NORMAL"}) {
        std::string command = "cd '" + dir_ + "' && env JACK_DEFAULT_SERVER='" + grid_program_server->name +
                              "' JACK_NO_START_SERVER=1 LANG=C.UTF-8 TERM=" + term + " '" + OSTINEL_BINARY +
                              "' -n " + client_name_ + " " + options + "; echo EXIT=$?; sleep 600";
        ASSERT_TRUE(tmux_start(&tmux_, command, width, height));
        for (const std::string& text : ready)
            ASSERT_TRUE(tmux_wait_for_text(&tmux_, text, 10000)) << screen_dump(tmux_capture(&tmux_));
    }

    // The ostinel process: the only child of the pane's shell while it runs.
    pid_t program_pid() {
        pid_t shell = tmux_pane_pid(&tmux_);
        if (shell <= 0) return -1;
        std::string path = "/proc/" + std::to_string(shell) + "/task/" + std::to_string(shell) + "/children";
        FILE* file = fopen(path.c_str(), "r");
        if (!file) return -1;
        int pid = -1;
        if (fscanf(file, "%d", &pid) != 1) pid = -1;
        fclose(file);
        return pid;
    }

    // The voluntary context switches of process `pid`'s main thread so far (each wake from a
    // wait is one); -1 when unknown.
    static long main_thread_wakes(pid_t pid) {
        FILE* file = fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
        long count = -1;
        char line[256];
        while (file && fgets(line, sizeof line, file))
            if (sscanf(line, "voluntary_ctxt_switches: %ld", &count) == 1) break;
        if (file) fclose(file);
        return count;
    }

    // Ends a program still running at the end of a test in order, so that the server keeps no
    // stale client.
    void stop_program() {
        if (!tmux_.running || screen_contains(tmux_capture(&tmux_), "EXIT=")) return;
        pid_t pid = program_pid();
        if (pid > 0) kill(pid, SIGTERM);
        tmux_wait_for_text(&tmux_, "EXIT=", 10000);
    }

    bool wait_for_text(const std::string& text, int timeout_ms = WAIT_MS) {
        return tmux_wait_for_text(&tmux_, text, timeout_ms);
    }

    bool wait_until(const std::function<bool(const Screen&)>& ready, int timeout_ms = WAIT_MS) {
        return tmux_wait_until(&tmux_, ready, timeout_ms, &last_screen_);
    }

    bool wait_for_states(const std::vector<std::pair<int, char>>& cells, int timeout_ms = WAIT_MS) {
        return wait_until(
            [&](const Screen& screen) {
                for (const auto& [clip, state] : cells) {
                    if (state_char(screen, clip) != state) return false;
                }
                return true;
            },
            timeout_ms);
    }

    std::string path_in_dir(const std::string& name) { return dir_ + "/" + name; }

    // The program's JACK client name, with the test's process id (see jack_client_name).
    std::string client_name_ = jack_client_name("ostinel-grid");
    std::string dir_;
    TmuxSession tmux_;
    Screen last_screen_;
};
