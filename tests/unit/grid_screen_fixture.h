#pragma once
// The grid front end in process, as its tests drive it: a curses screen on /dev/null read back
// from the window, keys handed straight to the key handler, and an engine whose periods run
// without a server exactly when a test says so.

#include <curses.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine.h"
#include "grid_screen.h"
#include "period_harness.h"
#include "tui.h"

constexpr int SCREEN_WIDTH = 100;
constexpr int SCREEN_HEIGHT = 45;
constexpr jack_nframes_t PERIOD_FRAMES = 256;

using Sent = std::vector<std::pair<CommandType, int>>;  // command type and index, in claim order

inline std::string padded(std::string text, int width = SCREEN_WIDTH) {
    text.resize(static_cast<size_t>(width), ' ');
    return text;
}

class GridScreenFixture : public ::testing::Test {
protected:
    void SetUp() override {
        harness_ = std::make_unique<PeriodHarness>();
        ASSERT_NE(harness_->engine, nullptr);
        e = harness_->engine;
        open_screen("xterm-256color", SCREEN_HEIGHT, SCREEN_WIDTH);
    }

    void TearDown() override {
        close_screen();
        harness_.reset();
    }

    void open_screen(const char* terminal, int rows, int columns) {
        out_ = fopen("/dev/null", "w");
        in_ = fopen("/dev/null", "r");
        ASSERT_NE(out_, nullptr);
        ASSERT_NE(in_, nullptr);
        screen_ = newterm(terminal, out_, in_);
        ASSERT_NE(screen_, nullptr) << "no terminal description for " << terminal;
        set_term(screen_);
        resizeterm(rows, columns);
        tui_open(e);
        tui_draw();
    }

    void close_screen() {
        if (screen_) {
            tui_cleanup();
            delscreen(screen_);
            screen_ = nullptr;
        }
        if (out_) fclose(out_);
        if (in_) fclose(in_);
        out_ = in_ = nullptr;
    }

    // One key as the input loop takes it: handled, then the redraw unless the key ended the grid.
    bool press(int key) {
        bool going_on = tui_handle_key(key);
        if (going_on) tui_draw();
        return going_on;
    }

    // Keys that must all leave the grid running.
    void press_all(const std::vector<int>& codes) {
        for (int key : codes) ASSERT_TRUE(press(key)) << "key " << key << " ended the grid";
    }

    // One period of the engine, then the redraw the input loop makes while no key arrives.
    void period() {
        harness_->run(PERIOD_FRAMES);
        tui_draw();
    }

    Screen screen() {
        int y, x;
        getyx(stdscr, y, x);
        Screen lines;
        std::vector<char> text(static_cast<size_t>(COLS) + 1);
        for (int row = 0; row < LINES; row++) {
            text.assign(text.size(), '\0');
            mvwinnstr(stdscr, row, 0, text.data(), COLS);
            lines.push_back(padded(text.data(), COLS));
        }
        wmove(stdscr, y, x);
        return lines;
    }

    uint32_t claims() const { return e->command_queue.write_index.load(); }

    Sent sent_since(uint32_t from) const {
        Sent sent;
        for (const Command& command : commands_since(e, from)) sent.push_back({command.type, command.index});
        return sent;
    }

    std::vector<SaveLoadRequest> take_requests() {
        std::vector<SaveLoadRequest> requests;
        SaveLoadRequest request;
        while (save_load_queue_pop(&e->save_load_queue, &request) == 1) requests.push_back(request);
        return requests;
    }

    Engine* e = nullptr;
    std::unique_ptr<PeriodHarness> harness_;
    FILE* out_ = nullptr;
    FILE* in_ = nullptr;
    SCREEN* screen_ = nullptr;
};
