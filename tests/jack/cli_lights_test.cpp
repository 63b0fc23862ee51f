// Controller lights and the line front end under a real JACK server, for every profile: a take
// that fills its buffer, a reset typed as a line, its undo and a load typed as a line each light
// the pad.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cli.h"
#include "controller_cases.h"
#include "engine.h"
#include "jack_peer.h"
#include "lights_peer.h"
#include "wav_io.h"

namespace {

using namespace lights_peer;

// A take that fills the buffer, a reset typed at the line front end, its undo and a load: each
// lights the pad at the frame it acts.
TEST_P(ControllerE2E, CapacityEndResetUndoAndLoadLightThePad) {
    ASSERT_NO_FATAL_FAILURE(wait_for_refresh());
    if (IsSkipped()) return;
    Clip& clip = engine->clips[0];
    uint32_t mark = peer->light_log.count.load();
    const uint32_t start_xruns = peer->xruns.load();
    uint32_t xruns = start_xruns;
    press(c.press_pad0);
    int64_t recording = light_frame(mark, c.pad0[PAD_RECORDING]);
    SKIP_IF_LOST_TO_XRUN(recording >= 0, start_xruns);
    ASSERT_GE(recording, 0);
    ASSERT_TRUE(wait_for([&] { return clip.state.load() == CLIP_LOOPING; }, 20.0));
    int64_t full = light_frame(mark, c.pad0[PAD_LOOPING]);
    SKIP_IF_LOST_TO_XRUN(full >= 0, start_xruns);
    EXPECT_EQ(first_frame(static_cast<uint64_t>(recording), false), full) << "where the loop starts to sound";
    // Over the take's ten seconds an xrun of the server may cost the engine a period that the
    // peer counted; without one the take is exactly the capacity between the two lights.
    if (clean_since(xruns)) {
        EXPECT_EQ(full - recording, static_cast<int64_t>(CLIP_CAPACITY))
            << "the light at the capacity's frame";
    }

    mark = peer->light_log.count.load();
    EXPECT_EQ(cli_process_line(engine.get(), "reset clip 0"), 1);
    int64_t reset = light_frame(mark, c.pad0[PAD_OFF]);
    SKIP_IF_LOST_TO_XRUN(reset >= 0, start_xruns);
    EXPECT_GE(reset, 0);
    EXPECT_EQ(light_frame(mark, c.track0[0]), reset);

    mark = peer->light_log.count.load();
    engine_undo_action(engine.get());
    int64_t undone = light_frame(mark, c.pad0[PAD_LOOPING]);
    SKIP_IF_LOST_TO_XRUN(undone >= 0, start_xruns);
    EXPECT_GE(undone, 0);

    char dir[] = "/tmp/ostinel-lights-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string file = std::string(dir) + "/take.wav";
    std::vector<float> samples(4800, 0.25f);
    ASSERT_EQ(save_wav_float(file.c_str(), samples.data(), samples.size(), RATE), 0);
    EXPECT_EQ(cli_process_line(engine.get(), "reset clip 0"), 1);
    ASSERT_TRUE(wait_for([&] { return clip.state.load() == CLIP_EMPTY; }));
    wait_frames(4 * PERIOD);
    mark = peer->light_log.count.load();
    xruns = peer->xruns.load();
    EXPECT_EQ(cli_process_line(engine.get(), ("load 0 " + file).c_str()), 1);
    int64_t loaded = light_frame(mark, c.pad0[PAD_LOOPING]);
    if (loaded < 0 && !clean_since(start_xruns)) std::filesystem::remove_all(dir);
    SKIP_IF_LOST_TO_XRUN(loaded >= 0, start_xruns);
    EXPECT_GE(loaded, 0);
    EXPECT_EQ(clip.buffer_size.load(), samples.size());
    std::filesystem::remove_all(dir);
    wait_frames(8 * PERIOD);
    expect_no_light_repeated(mark, xruns);
}

INSTANTIATE_TEST_SUITE_P(Profiles, ControllerE2E, ::testing::ValuesIn(controller_cases()), case_name);

}  // namespace
