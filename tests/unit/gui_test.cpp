// The panel's frame without a terminal: keys handled as the frame loop hands them over, the
// window built from the transport's published position, and the command list it leaves.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "drawn.h"
#include "engine_internal.h"
#include "gui.h"
#include "transport.h"

#include <curses.h>  // after the C++ headers: its macros would clash with them

namespace {

// The text drawn right after `label`: the value its slider shows.
std::string text_after(const std::vector<Drawn>& texts, const std::string& label) {
    for (size_t i = 0; i + 1 < texts.size(); i++) {
        if (texts[i].text == label) return texts[i + 1].text;
    }
    return "<no " + label + ">";
}

class GuiTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(engine_init_state(engine.get(), 48000), 0);
        ASSERT_EQ(gui_init(engine.get()), 0);
    }
    void TearDown() override {
        gui_cleanup();
        engine_cleanup(engine.get());
    }

    // One pass of the frame loop without the terminal.
    std::vector<Drawn> frame(int key = ERR) {
        if (key != ERR) gui_handle_key(key);
        gui_read_beat();
        gui_update();
        return drawn_commands(gui_context());
    }

    std::unique_ptr<Engine> engine = std::make_unique<Engine>();
};

// The frame's last text is the beat line; its fill, if any, the only rectangle. The fill cell is
// {15, 135, 390, 20}; the window's body ends at x = 410.
void expect_beat_line(const std::vector<Drawn>& all, const char* line, int fill_width) {
    std::vector<Drawn> texts = drawn_only(all, MU_COMMAND_TEXT);
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.back().text, line);
    std::vector<Drawn> rects = drawn_only(all, MU_COMMAND_RECT);
    if (fill_width == 0) {
        EXPECT_TRUE(rects.empty());
    } else {
        ASSERT_EQ(rects.size(), 1u);
        EXPECT_EQ(rects[0], rect(15, 135, fill_width, 20));
    }
}

struct BeatCase {
    uint32_t bar;
    uint32_t beat;
    int left_presses;  // shortens the length from 8
    const char* line;
    int fill_width;  // 0: no fill
};

const BeatCase BEAT_CASES[] = {
    {0, 0, 0, "Beat: 1 / 8", 0},     // stopped: no fill at all
    {0, 3, 0, "Beat: 4 / 8", 146},   // 390 x 3/8, truncated
    {0, 2, 4, "Beat: 3 / 4", 195},   // 390 x 2/4
    {1, 3, 0, "Beat: 8 / 8", 341},   // 390 x 7/8, truncated
    {2, 3, 0, "Beat: 12 / 8", 395},  // 11/8 overruns the cell: clipped to the window
    {0, 1, 7, "Beat: 2 / 1", 390},   // length 1: exactly the cell
};

TEST_F(GuiTest, BeatLineAndFillFollowTheTransportPosition) {
    for (const BeatCase& c : BEAT_CASES) {
        SCOPED_TRACE(c.line);
        gui_cleanup();
        ASSERT_EQ(gui_init(engine.get()), 0);
        for (int i = 0; i < c.left_presses; i++) gui_handle_key(KEY_LEFT);
        transport_set_position(engine->transport, 0, c.beat, c.bar, 0);
        std::vector<Drawn> all = frame();

        expect_beat_line(all, c.line, c.fill_width);
    }
}

struct StageBeatCase {
    uint32_t clock_count;
    int left_presses;  // shortens the length from 8
    const char* line;
    int fill_width;  // 0: no fill
};

// With the stage view the count starts again with every loop of the panel's length, so the fill
// never overruns its cell.
const StageBeatCase STAGE_BEAT_CASES[] = {
    {0, 0, "Beat: 1 / 8", 0},
    {24 * 3, 0, "Beat: 4 / 8", 146},
    {24 * 11 + 5, 0, "Beat: 4 / 8", 146},  // bar 2, beat 3: the twelfth beat, the fourth of the loop
    {24 * 8, 0, "Beat: 1 / 8", 0},
    {24 * 6, 4, "Beat: 3 / 4", 195},
    {24 * 5, 7, "Beat: 1 / 1", 0},
};

TEST_F(GuiTest, StageViewCountsTheBeatWithinTheLoop) {
    for (const StageBeatCase& c : STAGE_BEAT_CASES) {
        SCOPED_TRACE(c.line);
        gui_cleanup();
        gui_set_stage_view(true);
        ASSERT_EQ(gui_init(engine.get()), 0);
        for (int i = 0; i < c.left_presses; i++) gui_handle_key(KEY_LEFT);
        transport_set_position(engine->transport, c.clock_count, 0, 0, 0);
        std::vector<Drawn> all = frame();
        gui_set_stage_view(false);

        expect_beat_line(all, c.line, c.fill_width);
    }
}

TEST_F(GuiTest, LengthStaysWhereTheArrowKeysSetItOverManyFrames) {
    for (int i = 0; i < 3; i++) frame(KEY_RIGHT);
    for (int i = 0; i < 100; i++) frame();
    std::vector<Drawn> texts = drawn_only(frame(), MU_COMMAND_TEXT);
    EXPECT_EQ(text_after(texts, "Length:"), "11");
    EXPECT_EQ(texts.back().text, "Beat: 1 / 11");
}

struct TempoCase {
    int key;
    int presses;
    double bpm;         // the transport's tempo once the commands have run
    uint32_t commands;  // tempo commands submitted
};

const TempoCase TEMPO_CASES[] = {
    {KEY_UP, 4, 140.0, 4},    {KEY_UP, 36, 300.0, 36}, {KEY_UP, 37, 300.0, 36},  {KEY_DOWN, 5, 95.0, 5},
    {KEY_DOWN, 21, 20.0, 20}, {KEY_LEFT, 3, 120.0, 0}, {KEY_RIGHT, 3, 120.0, 0}, {'x', 3, 120.0, 0},
};

TEST_F(GuiTest, TempoKeysSendTheTempoToTheEngineOnlyWhenItChanges) {
    for (const TempoCase& c : TEMPO_CASES) {
        SCOPED_TRACE(testing::Message() << "key " << c.key << " x " << c.presses);
        TearDown();
        engine = std::make_unique<Engine>();
        SetUp();
        for (int i = 0; i < c.presses; i++) frame(c.key);
        EXPECT_EQ(engine->command_queue.write_index.load(), c.commands);
        engine_wait_for_submitted_commands(engine.get());
        EXPECT_EQ(engine->transport->bpm, c.bpm);
        EXPECT_EQ(engine->transport->bpm_atomic_raw.load(), (uint32_t)(c.bpm * 100));
    }
}

}  // namespace
