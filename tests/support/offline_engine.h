#pragma once
// A test fixture holding an engine without a JACK client: everything engine_init does but the
// client, at 48 kHz. Engines are large, so it lives on the heap.

#include <gtest/gtest.h>

#include "engine_internal.h"

class OfflineEngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        e = new Engine;
        ASSERT_EQ(engine_init_state(e, 48000), 0);
    }
    void TearDown() override {
        engine_cleanup(e);
        delete e;
    }
    Engine* e = nullptr;
};
