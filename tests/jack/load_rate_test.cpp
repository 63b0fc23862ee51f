// Loads at the server's rate, whatever the file's: `ostinel -i` under a 48 kHz server loads sines
// written at other rates; the loop, saved back, has the converted length and the file's pitch.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "line_session.h"
#include "sine.h"
#include "wav_io.h"

namespace {

struct RateCase {
    unsigned rate;
    size_t frames;
    size_t loop_length;  // at 48 kHz
};

using LoadRate = LineSessionTest;

TEST_F(LoadRate, LoopHasTheConvertedLengthAndTheFilesPitch) {
    ASSERT_NO_FATAL_FAILURE(start_program("ostinel-rate"));

    const double frequency = 1000.0;
    const RateCase cases[] = {
        {44100, 44100, 48000}, {96000, 96000, 48000}, {22050, 11025, 24000}, {48000, 4800, 4800}};
    int clip = 0;
    for (const RateCase& c : cases) {
        SCOPED_TRACE(c.rate);
        std::vector<float> sine = sine_samples(frequency, c.rate, c.frames);
        std::string name = "sine_" + std::to_string(c.rate) + ".wav";
        ASSERT_EQ(save_wav_float(path(name).c_str(), sine.data(), sine.size(), c.rate), 0);

        size_t from = child.out.size();
        ASSERT_TRUE(process_send_line(&child, "load " + std::to_string(clip) + " " + name));
        // The message reports the file as it is.
        std::string loaded = "Loaded clip " + std::to_string(clip) + " from " + name + " (" +
                             std::to_string(c.frames) + " samples, " + std::to_string(c.rate) + " Hz)\n";
        ASSERT_TRUE(process_wait_for_output(&child, loaded, 5000, from)) << child.out << child.err;
        ASSERT_TRUE(process_send_line(&child, "save " + std::to_string(clip)));
        std::string path = "samples/clip_" + std::to_string(clip) + ".wav";
        std::string saved = "Saved clip " + std::to_string(clip) + " to " + path + " (" +
                            std::to_string(c.loop_length) + " samples)\n";
        ASSERT_TRUE(process_wait_for_output(&child, saved, 5000, from)) << child.out << child.err;

        float* buffer = nullptr;
        size_t count = 0;
        unsigned rate = 0;
        ASSERT_EQ(load_wav_float(this->path(path).c_str(), &buffer, &count, &rate), 0);
        std::vector<float> loop(buffer, buffer + count);
        free(buffer);
        EXPECT_EQ(rate, 48000u);
        ASSERT_EQ(loop.size(), c.loop_length);
        EXPECT_NEAR(sine_frequency(loop, 48000), frequency, frequency * 0.001);
        if (c.rate == 48000) {
            EXPECT_EQ(loop, sine);  // at the server's rate: copied exactly
        }
        clip++;
    }
    ASSERT_TRUE(process_send_line(&child, "quit"));
    ASSERT_TRUE(process_wait_exit(&child, 10000));
    EXPECT_EQ(child.exit_code, 0);
    EXPECT_EQ(child.err, "");
}

}  // namespace
