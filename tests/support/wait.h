#pragma once
// Waiting for another thread or process without a fixed sleep.

#include <chrono>
#include <thread>

// Polls `condition` every millisecond for up to `seconds`; returns its last value.
template <class Condition>
bool wait_for(Condition condition, double seconds = 5.0) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return condition();
}
