// The save/load queue, and the worker run against real files in a temporary directory, with an
// engine that has no server (no period runs, so the worker installs loads itself unless a test
// says otherwise).

#include <signal.h>
#include <sys/resource.h>
#include <climits>
#include <cmath>
#include <limits>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "save_load_support.h"

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

// ---------------------------------------------------------------------------------------------
// Queue

class SaveLoadQueueTest : public testing::Test {
protected:
    // Each test gets its own fixture object, so the indices and slot sequences start afresh here.
    // Tests that check for a write index of 0 or write to slot 0 by hand depend on that.
    void SetUp() override { save_load_queue_init(&q); }
    SaveLoadQueue q;
};

// The ring holds 64 requests. The 65th push is refused with a line on stderr and leaves the queued
// ones alone, and a single pop makes room for one more.
TEST_F(SaveLoadQueueTest, FullQueueDropsTheRequestUntilOneIsTaken) {
    // The clip index doubles as a serial number, so the pops below can check the order.
    for (int i = 0; i < 64; i++) ASSERT_EQ(0, save_load_queue_push(&q, REQ_SAVE_CLIP, i, "")) << i;
    CaptureStderr();
    EXPECT_EQ(-1, save_load_queue_push(&q, REQ_LOAD_CLIP, 1, "x.wav"));
    EXPECT_EQ("Save/Load queue full, dropping request\n", GetCapturedStderr());

    SaveLoadRequest req;
    ASSERT_EQ(1, save_load_queue_pop(&q, &req));
    EXPECT_EQ(REQ_SAVE_CLIP, req.type);
    EXPECT_EQ(0, req.clip_index);
    // This request takes the place that request 0 has just left, so the ring wraps round while 63
    // older requests are still waiting.
    EXPECT_EQ(0, save_load_queue_push(&q, REQ_LOAD_CLIP, 9, "late.wav"));
    // The rest come out in push order, the late one last.
    for (int i = 1; i < 64; i++) {
        ASSERT_EQ(1, save_load_queue_pop(&q, &req));
        EXPECT_EQ(i, req.clip_index);
    }
    ASSERT_EQ(1, save_load_queue_pop(&q, &req));
    EXPECT_EQ(REQ_LOAD_CLIP, req.type);
    EXPECT_STREQ("late.wav", req.filename);
    EXPECT_EQ(0, save_load_queue_pop(&q, &req));
}

// 1000 pushes go round the 64 slots more than 15 times, with at most three requests waiting, so
// each slot is reused many times. The file name carries the running number, because the clip index
// repeats every 64 pushes.
TEST_F(SaveLoadQueueTest, KeepsOrderAcrossManyLapsOfTheRing) {
    SaveLoadRequest req;
    for (int i = 0; i < 1000; i++) {
        ASSERT_EQ(0, save_load_queue_push(&q, REQ_SAVE_CLIP, i % 64, std::to_string(i).c_str()));
        // Every third push is followed by three pops. At i = 5 they must return "3", "4" and "5",
        // which is i - 2 + k for k from 0 to 2.
        if (i % 3 == 2) {
            for (int k = 0; k < 3; k++) {
                ASSERT_EQ(1, save_load_queue_pop(&q, &req));
                EXPECT_EQ(std::to_string(i - 2 + k), req.filename);
            }
        }
    }
}

// A name that is too long is not an error: the push returns 0 and the request keeps the first 255
// characters, still terminated. The repeating alphabet makes a shifted or garbled copy show up in
// the comparison.
TEST_F(SaveLoadQueueTest, LongFileNameIsCutTo255Characters) {
    std::string name;
    for (int i = 0; i < 300; i++) name += static_cast<char>('a' + i % 26);
    ASSERT_EQ(0, save_load_queue_push(&q, REQ_LOAD_CLIP, 4, name.c_str()));
    SaveLoadRequest req;
    ASSERT_EQ(1, save_load_queue_pop(&q, &req));
    EXPECT_EQ(name.substr(0, 255), req.filename);
}

TEST_F(SaveLoadQueueTest, NullArgumentsFailSilently) {
    SaveLoadRequest req;
    CaptureStderr();
    EXPECT_EQ(-1, save_load_queue_push(nullptr, REQ_SAVE_CLIP, 0, ""));
    EXPECT_EQ(-1, save_load_queue_push(&q, REQ_SAVE_CLIP, 0, nullptr));
    EXPECT_EQ(-1, save_load_queue_push_with_take(&q, REQ_SAVE_CLIP, 0, nullptr, 1));
    EXPECT_EQ(-1, save_load_queue_pop(nullptr, &req));
    EXPECT_EQ(-1, save_load_queue_pop(&q, nullptr));
    EXPECT_EQ("", GetCapturedStderr());
    // The refused pushes must not have claimed a slot either. A claimed slot that is never
    // published would block the requests behind it, as the next test shows.
    EXPECT_EQ(0, save_load_queue_pop(&q, &req));
    EXPECT_EQ(0u, q.write_index.load());
}

TEST_F(SaveLoadQueueTest, ClaimedButUnwrittenSlotHoldsBackThoseBehindIt) {
    // A producer that has claimed slot 0 but not yet published it, and a second one behind it.
    q.write_index.store(1);
    // Position 0 counts as claimed, so this push gets position 1 and publishes it there.
    ASSERT_EQ(0, save_load_queue_push(&q, REQ_LOAD_CLIP, 2, "second.wav"));
    SaveLoadRequest req;
    // The consumer looks only at the slot at its read index. Slot 0 is not published, so the pop
    // reports an empty queue and the read index stays at 0, although slot 1 is ready. This keeps
    // requests in the order in which their slots were claimed.
    EXPECT_EQ(0, save_load_queue_pop(&q, &req));
    EXPECT_EQ(0u, q.read_index.load());

    // From here the test plays the slow producer. The fields are filled in first and the sequence
    // is stored last, since a consumer may read the slot as soon as it sees the sequence.
    q.buffer[0].type = REQ_SAVE_CLIP;
    q.buffer[0].clip_index = 1;
    q.buffer[0].filename[0] = '\0';
    // A slot is published when its sequence is its position plus one, here 0 + 1 = 1.
    q.sequence[0].store(1);
    ASSERT_EQ(1, save_load_queue_pop(&q, &req));
    EXPECT_EQ(1, req.clip_index);
    ASSERT_EQ(1, save_load_queue_pop(&q, &req));
    EXPECT_STREQ("second.wav", req.filename);
}

// Whether a request is tied to a take is a flag of its own, since no take number could stand for
// "none": 0 is a valid one, used for an untouched clip in a worker test below.
TEST_F(SaveLoadQueueTest, PlainPushesCarryNoTakeAndTakeSavesCarryTheirs) {
    ASSERT_EQ(0, save_load_queue_push(&q, REQ_SAVE_CLIP, 3, ""));
    ASSERT_EQ(0, save_load_queue_push_with_take(&q, REQ_SAVE_CLIP, 3, "", 7));
    SaveLoadRequest req;
    ASSERT_EQ(1, save_load_queue_pop(&q, &req));
    EXPECT_FALSE(req.has_take);
    ASSERT_EQ(1, save_load_queue_pop(&q, &req));
    EXPECT_TRUE(req.has_take);
    EXPECT_EQ(7u, req.take);
}

TEST(SaveLoadTakeSave, QueuesTheClipsCurrentTakeAndIgnoresBadIndices) {
    EnginePtr engine = make_engine();
    ASSERT_TRUE(engine);
    // An arbitrary count that must turn up unchanged in the request, showing that the take is read
    // at the moment of queueing.
    engine->clips[5].take_count.store(12);
    engine_queue_take_save(engine.get(), 5);
    engine_queue_take_save(engine.get(), -1);
    // NUM_CLIPS is the first index past the end. Together with -1 it checks both edges, and the
    // last pop shows that neither call queued anything.
    engine_queue_take_save(engine.get(), NUM_CLIPS);
    SaveLoadRequest req;
    ASSERT_EQ(1, save_load_queue_pop(&engine->save_load_queue, &req));
    EXPECT_EQ(REQ_SAVE_CLIP, req.type);
    EXPECT_EQ(5, req.clip_index);
    EXPECT_TRUE(req.has_take);
    EXPECT_EQ(12u, req.take);
    EXPECT_STREQ("", req.filename);
    EXPECT_EQ(0, save_load_queue_pop(&engine->save_load_queue, &req));
}

// ---------------------------------------------------------------------------------------------
// Worker

class SaveLoadWorkerTest : public testing::Test {
protected:
    // A failed ASSERT here skips the test body, but TearDown still runs, which is why TearDown
    // checks the engine for null.
    void SetUp() override {
        ASSERT_TRUE(dir.ok());
        engine = make_engine();
        ASSERT_TRUE(engine);
    }

    void TearDown() override {
        // A failed ASSERT can end a test while its worker is still running, and the worker uses
        // the engine, so it has to stop before the engine is deleted. After run_worker this is a
        // second stop, which does no harm.
        if (engine) engine_stop_save_load_thread(engine.get());
    }

    SaveLoadQueue* queue() { return &engine->save_load_queue; }

    // A clip holding a finished take of `n` samples, sample i = ramp(i).
    void fill_clip(int index, size_t n, float offset, ClipState state = CLIP_LOOPING) {
        // Writes the clip's fields directly, without the queue or the mailbox, so call it only
        // while the worker is stopped, and with n no larger than CLIP_CAPACITY.
        Clip& clip = engine->clips[index];
        for (size_t i = 0; i < n; i++) clip.buffer[i] = offset + static_cast<float>(i) * 0.001f;
        clip.state.store(state);
        clip.buffer_size.store(n);
        clip.write_position = n;
        clip.read_position = 0;
        // Each call counts as a new take, so filling a clip twice makes the take number read after
        // the first call out of date.
        clip.take_count.fetch_add(1);
    }

    // Starts the worker, lets `push` queue requests, waits until all are taken and stops the
    // worker (which finishes the request in hand). Returns stdout and stderr of that time.
    void run_worker(const std::function<void()>& push) {
        // Capturing starts before the worker does and ends after it has stopped, so that none of
        // its lines are missed.
        CaptureStdout();
        CaptureStderr();
        ASSERT_EQ(0, engine_start_save_load_thread(engine.get()));
        // The requests must be queued after the start, because starting the worker discards
        // whatever is already in the queue.
        push();
        // An empty queue only means that the last request has been taken, not that it is finished.
        // The stop that follows waits for it, and only then are the output and the files complete.
        bool drained = wait_for([&] { return queue_drained(*queue()); }, 10.0);
        engine_stop_save_load_thread(engine.get());
        out = GetCapturedStdout();
        err = GetCapturedStderr();
        // Checked last, so that a timeout still stops the worker and ends both captures. A failed
        // ASSERT returns from this helper only; the calling test goes on.
        ASSERT_TRUE(drained);
    }

    // Members are destroyed in reverse order, so the engine is cleaned up before the working
    // directory goes away.
    ScopedWorkDir dir;
    EnginePtr engine;
    std::string out;
    std::string err;
};

TEST_F(SaveLoadWorkerTest, SaveWritesTheClipsSamplesAtTheEngineRate) {
    fill_clip(3, 1000, -0.5f);
    // The name in a save request is not used: the path is built from the clip's index, and no
    // ignored.wav may appear.
    run_worker([&] { save_load_queue_push(queue(), REQ_SAVE_CLIP, 3, "ignored.wav"); });
    EXPECT_EQ("Saved clip 3 to samples/clip_3.wav (1000 samples)\n", out);
    EXPECT_EQ("", err);
    WavContents saved = read_wav("samples/clip_3.wav");
    ASSERT_TRUE(saved.ok);
    EXPECT_EQ(48000u, saved.rate);
    ASSERT_EQ(1000u, saved.samples.size());
    // The samples are compared bit for bit, so a save may not round or scale them.
    EXPECT_EQ(0, memcmp(saved.samples.data(), engine->clips[3].buffer, 1000 * sizeof(float)));
    EXPECT_FALSE(file_exists("ignored.wav"));
}

TEST_F(SaveLoadWorkerTest, SaveReplacesAnEarlierFile) {
    fill_clip(0, 50, 1.0f);
    run_worker([&] { save_load_queue_push(queue(), REQ_SAVE_CLIP, 0, ""); });
    // The second take is shorter on purpose. If the new samples were merely written over the old
    // file, 30 of the first 50 would remain at its end.
    fill_clip(0, 20, 2.0f);
    run_worker([&] { save_load_queue_push(queue(), REQ_SAVE_CLIP, 0, ""); });
    EXPECT_EQ("Saved clip 0 to samples/clip_0.wav (20 samples)\n", out);
    WavContents saved = read_wav("samples/clip_0.wav");
    ASSERT_EQ(20u, saved.samples.size());
    EXPECT_EQ(2.0f, saved.samples[0]);
}

TEST_F(SaveLoadWorkerTest, NothingToSaveWritesNothingAndSaysWhy) {
    struct Case {
        const char* name;
        int clip;
        const char* err;
    };
    // Clip 1 is empty; clip 2 is recording (no length yet); the others are outside the grid.
    const Case cases[] = {
        {"empty", 1, "Clip 1 is empty, nothing saved\n"},
        {"recording", 2, "Clip 2 is still recording, nothing saved\n"},
        {"negative index", -1, "Failed to save clip -1 to samples/clip_-1.wav\n"},
        {"index 64", 64, "Failed to save clip 64 to samples/clip_64.wav\n"},
        {"index past int", INT_MAX, "Failed to save clip 2147483647 to samples/clip_2147483647.wav\n"},
    };
    // A recording in progress: 300 samples have been written, but buffer_size is still 0 because
    // the take is not finished. The state decides the message, so this clip is not reported as
    // empty.
    engine->clips[2].state.store(CLIP_RECORDING);
    engine->clips[2].write_position = 300;
    engine->clips[2].buffer[0] = 1.0f;
    // Each case gets its own worker run, so out and err hold the lines of that case alone.
    for (const Case& c : cases) {
        run_worker([&] { save_load_queue_push(queue(), REQ_SAVE_CLIP, c.clip, ""); });
        EXPECT_EQ("", out) << c.name;
        EXPECT_EQ(c.err, err) << c.name;
    }
    std::error_code ec;
    // With an error code, is_empty returns false for a missing directory instead of throwing. The
    // check therefore also needs the worker to have created samples, with nothing in it.
    EXPECT_TRUE(std::filesystem::is_empty("samples", ec));
}

TEST_F(SaveLoadWorkerTest, TakeSaveFailsOnceItsTakeIsReplaced) {
    fill_clip(5, 100, 0.25f);
    // The second fill_clip moves the clip's count one past this number, so a save asking for
    // old_take no longer matches.
    uint32_t old_take = engine->clips[5].take_count.load();
    fill_clip(5, 80, 0.75f);  // a new take
    run_worker([&] {
        save_load_queue_push_with_take(queue(), REQ_SAVE_CLIP, 5, "", old_take);
        save_load_queue_push_with_take(queue(), REQ_SAVE_CLIP, 6, "", 0);  // empty clip, same take
    });
    // A replaced take is reported as a failed save, while an empty clip whose take does match gets
    // the milder message. Clip 5 holds 80 good samples here, but they are not written in place of
    // the take that was asked for.
    EXPECT_EQ("Failed to save clip 5 to samples/clip_5.wav\nClip 6 is empty, nothing saved\n", err);
    EXPECT_EQ("", out);
    EXPECT_FALSE(file_exists("samples/clip_5.wav"));

    run_worker([&] {
        // The count is read when the request is pushed, so it names the second take and the save
        // goes through with its 80 samples.
        save_load_queue_push_with_take(queue(), REQ_SAVE_CLIP, 5, "", engine->clips[5].take_count.load());
    });
    EXPECT_EQ("Saved clip 5 to samples/clip_5.wav (80 samples)\n", out);
}

TEST_F(SaveLoadWorkerTest, SaveIntoAPathWhoseParentIsARegularFileFails) {
    // A regular file takes the name of the directory, so samples/clip_4.wav cannot be created. The
    // worker must report that and leave the file in place.
    FILE* f = fopen("samples", "w");
    ASSERT_TRUE(f);
    fclose(f);
    fill_clip(4, 10, 0.0f);
    run_worker([&] { save_load_queue_push(queue(), REQ_SAVE_CLIP, 4, ""); });
    EXPECT_EQ("Failed to save clip 4 to samples/clip_4.wav\n", err);
    EXPECT_EQ("", out);
    EXPECT_TRUE(std::filesystem::is_regular_file("samples"));
}

TEST_F(SaveLoadWorkerTest, FailedWriteIsReportedAndKeepsThePreviousFile) {
    // The first take starts at 0.5 and the second at -0.5, so the first sample of the file tells
    // which of them it holds.
    fill_clip(4, 1000, 0.5f);
    run_worker([&] { save_load_queue_push(queue(), REQ_SAVE_CLIP, 4, ""); });
    ASSERT_EQ("Saved clip 4 to samples/clip_4.wav (1000 samples)\n", out);

    // Files may not grow beyond 2000 bytes: the new file's samples cannot be written.
    fill_clip(4, 1000, -0.5f);
    rlimit old_limit;
    ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &old_limit));
    // Only the soft limit is lowered. The hard limit stays as it was, which lets the process raise
    // the soft one again afterwards without special rights.
    rlimit small = old_limit;
    // 1000 float samples take 4000 bytes, so the write fails partway. The limit holds for the
    // whole process, including the files that capture stdout and stderr, but their few lines stay
    // far below it.
    small.rlim_cur = 2000;
    // By default SIGXFSZ ends the process when a write passes the limit. With the signal ignored,
    // the write fails with an error instead, and that is the path under test.
    sighandler_t old_handler = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &small));
    run_worker([&] { save_load_queue_push(queue(), REQ_SAVE_CLIP, 4, ""); });
    // The limit is lifted before the signal handler comes back, so no write can meet the small
    // limit with the default action in force.
    setrlimit(RLIMIT_FSIZE, &old_limit);
    signal(SIGXFSZ, old_handler);

    EXPECT_EQ("Failed to save clip 4 to samples/clip_4.wav\n", err);
    EXPECT_EQ("", out);
    WavContents kept = read_wav("samples/clip_4.wav");
    ASSERT_EQ(1000u, kept.samples.size());
    EXPECT_EQ(0.5f, kept.samples[0]);
    // No temporary file is left beside it.
    int entries = 0;
    for (auto& entry : std::filesystem::directory_iterator("samples")) entries += entry.exists();
    EXPECT_EQ(1, entries);
}

TEST_F(SaveLoadWorkerTest, LongStereoFileIsCutToCapacityAndReportsItsFullLength) {
    const size_t frames = 450000;
    std::vector<int16_t> pcm(frames * 2);
    for (size_t i = 0; i < frames; i++) {
        // The ramp runs from 0 to 1999 * 8 = 15992 and so fits in 16 bits. With the right channel
        // silent, a mono mix by averaging gives exactly half the left channel.
        pcm[2 * i] = static_cast<int16_t>(i % 2000) * 8;  // left
        pcm[2 * i + 1] = 0;                               // right
    }
    // At the engine's rate: copied exactly, sample for sample.
    ASSERT_TRUE(write_pcm16_file("long.wav", pcm, 2, 48000));
    float* old_buffer = engine->clips[12].buffer;
    uint32_t take = engine->clips[12].take_count.load();
    run_worker([&] { save_load_queue_push(queue(), REQ_LOAD_CLIP, 12, "long.wav"); });
    // The message gives the length of the file, 450000 frames, not the shorter length that the
    // clip keeps.
    EXPECT_EQ("Loaded clip 12 from long.wav (450000 samples, 48000 Hz)\n", out);
    EXPECT_EQ("", err);

    Clip& clip = engine->clips[12];
    EXPECT_EQ(CLIP_LOOPING, clip.state.load());
    EXPECT_EQ(CLIP_CAPACITY, clip.buffer_size.load());
    EXPECT_EQ(CLIP_CAPACITY, clip.write_position);
    EXPECT_EQ(0u, clip.read_position);
    // A load does not write into the clip's present buffer: it brings a new one and swaps the
    // pointer. It also counts as a new take, so saves tied to the earlier take stop matching.
    EXPECT_NE(old_buffer, clip.buffer);
    EXPECT_EQ(take + 1, clip.take_count.load());
    // 997 shares no factor with the ramp's period of 2000, so the samples checked are spread over
    // the whole ramp. At i = 997 the value is 997 * 8 / 32768 / 2, about 0.1217.
    for (size_t i = 0; i < CLIP_CAPACITY; i += 997) {
        float expected = static_cast<float>((i % 2000) * 8) / 32768.0f / 2.0f;
        ASSERT_EQ(expected, clip.buffer[i]) << i;
    }
    // The stride may step over the last sample, so the edge of the cut is checked separately.
    EXPECT_EQ(static_cast<float>(((CLIP_CAPACITY - 1) % 2000) * 8) / 32768.0f / 2.0f,
              clip.buffer[CLIP_CAPACITY - 1]);
}

// NaN and infinity never reach a clip: they become 0 and the load says how many there were. Finite
// values, huge or tiny, are kept as they are.
TEST_F(SaveLoadWorkerTest, LoadSilencesNonFiniteSamplesAndCountsThem) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<float> samples(6000, 0.25f);
    // Every fifth sample becomes NaN, infinity or minus infinity in turn, which makes 6000 / 5 =
    // 1200 bad ones. Indices 1 and 2, set below, are not among them.
    for (size_t i = 0; i < samples.size(); i += 5)
        samples[i] = (i / 5) % 3 == 0 ? nan : ((i / 5) % 3 == 1 ? inf : -inf);
    samples[1] = std::numeric_limits<float>::max();
    samples[2] = std::numeric_limits<float>::denorm_min();
    ASSERT_EQ(0, save_wav_float("odd.wav", samples.data(), samples.size(), 48000));
    run_worker([&] { save_load_queue_push(queue(), REQ_LOAD_CLIP, 4, "odd.wav"); });
    EXPECT_EQ("Loaded clip 4 from odd.wav (6000 samples, 48000 Hz); 1200 non-finite samples set to 0\n", out);
    EXPECT_EQ("", err);
    const Clip& clip = engine->clips[4];
    ASSERT_EQ(6000u, clip.buffer_size.load());
    size_t zeros = 0;
    for (size_t i = 0; i < 6000; i++) {
        ASSERT_TRUE(std::isfinite(clip.buffer[i])) << i;
        zeros += clip.buffer[i] == 0.0f;
    }
    // The other samples are 0.25 or one of the two extreme values, none of them zero, so exactly
    // the 1200 replaced ones may be zero.
    EXPECT_EQ(1200u, zeros);
    EXPECT_EQ(std::numeric_limits<float>::max(), clip.buffer[1]);
    EXPECT_EQ(std::numeric_limits<float>::denorm_min(), clip.buffer[2]);

    // A stereo frame of two huge finite values averages to infinity: that too is silenced.
    std::vector<float> stereo = {std::numeric_limits<float>::max(), std::numeric_limits<float>::max(), 0.5f,
                                 0.5f};
    ASSERT_TRUE(write_float_file("loud.wav", stereo, 2, 48000));
    run_worker([&] { save_load_queue_push(queue(), REQ_LOAD_CLIP, 5, "loud.wav"); });
    // Samples are counted after the channels are mixed: four values make two samples, and the
    // overflowing frame counts as one even though both of its inputs were finite.
    EXPECT_EQ("Loaded clip 5 from loud.wav (2 samples, 48000 Hz); 1 non-finite samples set to 0\n", out);
    EXPECT_EQ(0.0f, engine->clips[5].buffer[0]);
    EXPECT_EQ(0.5f, engine->clips[5].buffer[1]);
}

// Control characters in a file name are shown escaped in every line that names the file.
TEST_F(SaveLoadWorkerTest, FileNamesAreEchoedWithControlCharactersEscaped) {
    std::vector<int16_t> pcm(10, 100);
    // The name on disk holds the real escape byte. The load must open the file by that name, so
    // the escaping applies to the message only.
    ASSERT_TRUE(write_pcm16_file("\x1b[5mblink.wav", pcm, 1, 48000));
    run_worker([&] {
        save_load_queue_push(queue(), REQ_LOAD_CLIP, 1, "\x1b[5mblink.wav");
        // No such file exists, which brings the name into the failure message too. The escape byte
        // is shown as \e and the other control character as a hex code, \x07.
        save_load_queue_push(queue(), REQ_LOAD_CLIP, 1, "\x1b]0;TITLE\x07.wav");
    });
    EXPECT_EQ("Loaded clip 1 from \\e[5mblink.wav (10 samples, 48000 Hz)\n", out);
    EXPECT_EQ("Failed to load \\e]0;TITLE\\x07.wav into clip 1\n", err);
}

// A file at another rate is converted to the engine's first and then cut; the message keeps the
// file's own frame count and rate.
TEST_F(SaveLoadWorkerTest, FileAtAnotherRateIsConvertedThenCut) {
    struct Case {
        size_t frames;
        unsigned rate;
        size_t length;
    };
    const Case cases[] = {
        {22050, 44100, 24000},           // half a second, 44.1 kHz
        {441000, 44100, CLIP_CAPACITY},  // ten seconds: 480000 after conversion, then cut
        {300000, 96000, 150000},         // a higher rate: fewer samples
    };
    // The expected length is frames * 48000 / rate, cut to the capacity: 22050 * 48000 / 44100 =
    // 24000. Every case loads into clip 5, so the later ones also replace a longer or shorter
    // clip.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        // If a worker run breaks off early, the text of the previous case must not be compared as
        // if it were this one's.
        out.clear();
        err.clear();
        // 8192 / 32768 = 0.25, the level looked for after the conversion. It is checked in the
        // middle of the clip, away from the ends, where a converter may deviate.
        std::vector<int16_t> pcm(c.frames, 8192);
        ASSERT_TRUE(write_pcm16_file("other.wav", pcm, 1, c.rate));
        run_worker([&] { save_load_queue_push(queue(), REQ_LOAD_CLIP, 5, "other.wav"); });
        EXPECT_EQ("Loaded clip 5 from other.wav (" + std::to_string(c.frames) + " samples, " +
                      std::to_string(c.rate) + " Hz)\n",
                  out);
        EXPECT_EQ("", err);
        Clip& clip = engine->clips[5];
        EXPECT_EQ(CLIP_LOOPING, clip.state.load());
        EXPECT_EQ(c.length, clip.buffer_size.load());
        EXPECT_EQ(c.length, clip.write_position);
        EXPECT_NEAR(0.25f, clip.buffer[c.length / 2], 1e-3);  // the level survives the conversion
    }
}

TEST_F(SaveLoadWorkerTest, LoadReplacesARecordingAndPlaysFromTheStart) {
    std::vector<int16_t> pcm(100, 16384);
    ASSERT_TRUE(write_pcm16_file("short.wav", pcm, 1, 48000));
    // fill_clip leaves a finished length, so it is set back to 0 to look like a recording under
    // way. The read position of 17 is there to show that the load resets it.
    fill_clip(9, 5000, 1.0f, CLIP_RECORDING);
    engine->clips[9].buffer_size.store(0);
    engine->clips[9].read_position = 17;
    run_worker([&] { save_load_queue_push(queue(), REQ_LOAD_CLIP, 9, "short.wav"); });
    EXPECT_EQ("Loaded clip 9 from short.wav (100 samples, 48000 Hz)\n", out);

    Clip& clip = engine->clips[9];
    EXPECT_EQ(CLIP_LOOPING, clip.state.load());
    EXPECT_EQ(100u, clip.buffer_size.load());
    EXPECT_EQ(100u, clip.write_position);
    EXPECT_EQ(0u, clip.read_position);
    EXPECT_EQ(0.5f, clip.buffer[0]);
    EXPECT_EQ(0.5f, clip.buffer[99]);
    // Nothing of the replaced recording survives in the new buffer.
    for (size_t i = 100; i < CLIP_CAPACITY; i += 101) ASSERT_EQ(0.0f, clip.buffer[i]) << i;
}

TEST_F(SaveLoadWorkerTest, FailedLoadLeavesTheClipAsItWas) {
    FILE* f = fopen("text.wav", "w");
    ASSERT_TRUE(f);
    fputs("this is not a wave file, just some words in a file\n", f);
    fclose(f);
    ASSERT_TRUE(write_pcm16_file("silence.wav", {}, 1, 48000));  // no frames

    // Three ways to fail: no file, a file that is not WAV, and a proper header with no frames
    // after it.
    const char* names[] = {"missing.wav", "text.wav", "silence.wav"};
    // The clip is stopped because a load that went through would set it looping, so an unchanged
    // state means something here.
    fill_clip(7, 300, 0.125f, CLIP_STOPPED);
    float* buffer = engine->clips[7].buffer;
    uint32_t take = engine->clips[7].take_count.load();
    std::vector<float> audio(buffer, buffer + 300);
    for (const char* name : names) {
        run_worker([&] { save_load_queue_push(queue(), REQ_LOAD_CLIP, 7, name); });
        EXPECT_EQ(std::string("Failed to load ") + name + " into clip 7\n", err);
        EXPECT_EQ("", out);
        Clip& clip = engine->clips[7];
        EXPECT_EQ(CLIP_STOPPED, clip.state.load()) << name;
        EXPECT_EQ(300u, clip.buffer_size.load()) << name;
        EXPECT_EQ(buffer, clip.buffer) << name;
        EXPECT_EQ(take, clip.take_count.load()) << name;
        EXPECT_EQ(0, memcmp(audio.data(), clip.buffer, 300 * sizeof(float))) << name;
    }
}

TEST_F(SaveLoadWorkerTest, LoadIntoABadIndexFails) {
    std::vector<int16_t> pcm(10, 100);
    ASSERT_TRUE(write_pcm16_file("a.wav", pcm, 1, 48000));
    // Both indices just outside the grid fail although the file is good. The third request has a
    // valid clip and fails on its file, showing that the worker goes on after a failure.
    run_worker([&] {
        save_load_queue_push(queue(), REQ_LOAD_CLIP, -1, "a.wav");
        save_load_queue_push(queue(), REQ_LOAD_CLIP, 64, "a.wav");
        save_load_queue_push(queue(), REQ_LOAD_CLIP, 0, "missing.wav");
    });
    EXPECT_EQ(
        "Failed to load a.wav into clip -1\n"
        "Failed to load a.wav into clip 64\n"
        "Failed to load missing.wav into clip 0\n",
        err);
    EXPECT_EQ("", out);
}

TEST_F(SaveLoadWorkerTest, RequestsRunInOrderSoASaveAfterALoadSavesTheLoadedAudio) {
    std::vector<int16_t> pcm(2205, -8192);
    ASSERT_TRUE(write_pcm16_file("quarter.wav", pcm, 1, 22050));
    fill_clip(2, 500, 0.9f);
    // The load raises the take count, so the save queued last, which carries this number, must
    // fail, while the plain save before it takes whatever the clip holds.
    uint32_t take_before_load = engine->clips[2].take_count.load();
    run_worker([&] {
        save_load_queue_push(queue(), REQ_LOAD_CLIP, 2, "quarter.wav");
        save_load_queue_push(queue(), REQ_SAVE_CLIP, 2, "");
        // An automatic save of the take the load replaced.
        save_load_queue_push_with_take(queue(), REQ_SAVE_CLIP, 2, "", take_before_load);
    });
    EXPECT_EQ(
        "Loaded clip 2 from quarter.wav (2205 samples, 22050 Hz)\n"
        "Saved clip 2 to samples/clip_2.wav (4800 samples)\n",
        out);
    EXPECT_EQ("Failed to save clip 2 to samples/clip_2.wav\n", err);
    WavContents saved = read_wav("samples/clip_2.wav");
    // 2205 frames at 22050 Hz last a tenth of a second, which is 4800 samples at 48000 Hz. The
    // failed save after it leaves this file untouched.
    ASSERT_EQ(4800u, saved.samples.size());  // converted to the engine's rate on load
    EXPECT_NEAR(-0.25f, saved.samples[2400], 1e-3);
    EXPECT_EQ(48000u, saved.rate);  // saved at the engine's rate, not the file's
}

TEST_F(SaveLoadWorkerTest, StartDiscardsRequestsQueuedBeforeIt) {
    fill_clip(1, 10, 0.0f);
    ASSERT_EQ(0, save_load_queue_push(queue(), REQ_SAVE_CLIP, 1, ""));
    // Nothing is pushed while the worker runs, so any output or file could only come from the
    // request queued before the start.
    run_worker([] {});
    EXPECT_EQ("", out);
    EXPECT_FALSE(file_exists("samples/clip_1.wav"));
}

// With periods said to run but none running, a load waits for its install; the stop in the
// meantime lets the worker finish that request (the load gives up, as no period took it) and then
// every request behind it: nothing queued before the stop is lost.
TEST_F(SaveLoadWorkerTest, StopFinishesEveryQueuedRequest) {
    std::vector<int16_t> pcm(10, 100);
    ASSERT_TRUE(write_pcm16_file("a.wav", pcm, 1, 48000));
    fill_clip(1, 10, 0.0f);
    float* buffer = engine->clips[0].buffer;
    // With this flag set, the worker passes a finished load to the mailbox and waits for a period
    // to install it, instead of installing it itself.
    engine->process_active.store(true);

    CaptureStdout();
    CaptureStderr();
    ASSERT_EQ(0, engine_start_save_load_thread(engine.get()));
    save_load_queue_push(queue(), REQ_LOAD_CLIP, 0, "a.wav");
    // Once the queue is empty, the worker holds the load. The saves are pushed only then, so they
    // pile up behind a request that cannot complete.
    ASSERT_TRUE(wait_for([&] { return queue_drained(*queue()); }, 10.0));
    for (int i = 0; i < 5; i++) save_load_queue_push(queue(), REQ_SAVE_CLIP, 1, "");
    // The stop returns only when the worker is done: it withdraws the waiting load, which counts
    // as failed, and then carries out the five saves.
    engine_stop_save_load_thread(engine.get());
    out = GetCapturedStdout();
    err = GetCapturedStderr();

    EXPECT_EQ("Failed to load a.wav into clip 0\n", err);
    std::string saved;
    for (int i = 0; i < 5; i++) saved += "Saved clip 1 to samples/clip_1.wav (10 samples)\n";
    EXPECT_EQ(saved, out);
    EXPECT_TRUE(queue_drained(*queue()));
    EXPECT_TRUE(file_exists("samples/clip_1.wav"));
    EXPECT_EQ(CLIP_EMPTY, engine->clips[0].state.load());
    EXPECT_EQ(buffer, engine->clips[0].buffer);

    // A period that comes later finds nothing to install.
    engine_install_loads(engine.get());
    EXPECT_EQ(buffer, engine->clips[0].buffer);
    EXPECT_EQ(CLIP_EMPTY, engine->clips[0].state.load());
}

TEST_F(SaveLoadWorkerTest, WorkerPrintsQueuedRealTimeMessages) {
    // Marks this thread as the real-time one, so its messages are queued for the worker to print
    // instead of being written at once.
    engine_set_realtime_thread(engine.get());
    for (int i = 0; i < 64; i++) save_load_queue_push(queue(), REQ_SAVE_CLIP, 0, "");
    save_load_queue_push(queue(), REQ_SAVE_CLIP, 0, "");  // full: queued as a message
    engine_set_realtime_thread(nullptr);
    // The start throws away the 64 requests but not the message. Capturing begins only inside
    // run_worker, so a line printed directly by the push would be missing from err, and a
    // surviving save of the empty clip 0 would add one.
    run_worker([] {});
    EXPECT_EQ("Save/Load queue full, dropping request\n", err);
}

// ---------------------------------------------------------------------------------------------
// Installing loads (the period's side)

TEST(SaveLoadInstall, InstallsInOrderRetiresOldBuffersAndWaitsForRoom) {
    // No worker runs here. The test fills the mailbox as the worker would and calls
    // engine_install_loads as a period would.
    EnginePtr engine = make_engine();
    ASSERT_TRUE(engine);
    LoadMailbox* mb = &engine->load_mailbox;
    float* old_buffers[2] = {engine->clips[3].buffer, engine->clips[4].buffer};
    float* new_buffers[2];
    for (int i = 0; i < 2; i++) {
        // A full-size zeroed buffer, as a clip needs. Once installed it belongs to the engine, and
        // the clip's old buffer goes to the retired ring.
        new_buffers[i] = static_cast<float*>(calloc(CLIP_CAPACITY, sizeof(float)));
        LoadInstall& slot = mb->installs.buffer[i];
        slot.clip_index = 3 + i;
        slot.buffer = new_buffers[i];
        slot.length = 10 + i;
        slot.state = CLIP_LOOPING;
        slot.status.store(LOAD_PENDING);
    }
    // The retired ring is full: nothing may be installed, as the old buffer has nowhere to go.
    mb->retired.write_index.store(LOAD_MAILBOX_SIZE);
    mb->installs.write_index.store(2);
    // The installs stay queued and the clips untouched, so a later call can pick them up.
    engine_install_loads(engine.get());
    EXPECT_EQ(0u, mb->installs.read_index.load());
    EXPECT_EQ(old_buffers[0], engine->clips[3].buffer);

    mb->retired.read_index.store(1);  // room for one
    // Moving the read index stands for the worker taking one retired buffer. With a single free
    // place, the first load goes in and the second waits for the next call.
    engine_install_loads(engine.get());
    EXPECT_EQ(1u, mb->installs.read_index.load());
    EXPECT_EQ(new_buffers[0], engine->clips[3].buffer);
    EXPECT_EQ(CLIP_LOOPING, engine->clips[3].state.load());
    EXPECT_EQ(10u, engine->clips[3].buffer_size.load());
    // The write index stood at LOAD_MAILBOX_SIZE, so this entry wraps to slot 0 and the next one
    // to slot 1.
    EXPECT_EQ(old_buffers[0], mb->retired.buffer[0]);
    EXPECT_EQ(old_buffers[1], engine->clips[4].buffer);

    mb->retired.read_index.store(2);
    engine_install_loads(engine.get());
    EXPECT_EQ(2u, mb->installs.read_index.load());
    EXPECT_EQ(new_buffers[1], engine->clips[4].buffer);
    EXPECT_EQ(11u, engine->clips[4].write_position);
    EXPECT_EQ(old_buffers[1], mb->retired.buffer[1]);
    // There is no worker to collect the retired buffers, so the test frees them itself.
    free(old_buffers[0]);
    free(old_buffers[1]);
}

TEST(SaveLoadInstall, CancelledInstallIsSkipped) {
    EnginePtr engine = make_engine();
    ASSERT_TRUE(engine);
    LoadMailbox* mb = &engine->load_mailbox;
    float* buffer = engine->clips[0].buffer;
    LoadInstall& slot = mb->installs.buffer[0];
    slot.clip_index = 0;
    // A cancelled entry no longer has a buffer to give. It is still consumed, so that later
    // installs can move up, but the clip keeps its buffer and nothing is retired.
    slot.buffer = nullptr;
    slot.length = 5;
    slot.status.store(LOAD_CANCELLED);
    mb->installs.write_index.store(1);
    engine_install_loads(engine.get());
    EXPECT_EQ(1u, mb->installs.read_index.load());
    EXPECT_EQ(buffer, engine->clips[0].buffer);
    EXPECT_EQ(CLIP_EMPTY, engine->clips[0].state.load());
    EXPECT_EQ(0u, mb->retired.write_index.load());
}

// Every entry point accepts a null engine. The start reports -1, the thread function returns null
// at once, and the other two simply return.
TEST(SaveLoadInstall, NullEngineIsIgnored) {
    engine_install_loads(nullptr);
    EXPECT_EQ(-1, engine_start_save_load_thread(nullptr));
    engine_stop_save_load_thread(nullptr);
    EXPECT_EQ(nullptr, save_load_thread_func(nullptr));
}
