// With --controller, the lights' port and every connection survive what drops a client's ports:
// the engine stopped and started again (the panel's Stop and Play), and a server that dies and
// comes back under the same name. Each time `controller_out` is there again, connected as before
// to the device's port, and the device gets its whole surface again.

#include <gtest/gtest.h>
#include <jack/jack.h>
#include <jack/midiport.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "jack_peer.h"
#include "line_session.h"
#include "process.h"
#include "wait.h"

namespace {

// A pad controller's bridge: its pads go into the program, its lights come back; counts the
// light messages that arrive.
struct Device {
    jack_client_t* client = nullptr;
    jack_port_t* lights = nullptr;
    jack_port_t* pads = nullptr;
    std::atomic<uint32_t> received{0};

    void process(jack_nframes_t nframes) {
        jack_midi_clear_buffer(jack_port_get_buffer(pads, nframes));
        received.fetch_add(jack_midi_get_event_count(jack_port_get_buffer(lights, nframes)));
    }

    bool open(const std::string& name) {
        client = jack_client_open(name.c_str(), JackNoStartServer, nullptr);
        if (!client) return false;
        lights = jack_port_register(client, "lights", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
        pads = jack_port_register(client, "pads", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
        return lights && pads && jack_peer_activate(client, jack_peer_process<Device, &Device::process>, this, nullptr);
    }

    // The server died under it: its handle is dropped without talking to it.
    void abandon() {
        client = nullptr;
        lights = pads = nullptr;
    }

    void close() {
        jack_peer_close(client);
        abandon();
    }
};

// Waits until the device has been sent more light messages than `before`.
bool lit_again(const Device& device, uint32_t before) {
    return wait_for([&] { return device.received.load() > before; }, 5.0 * WAIT_SCALE);
}

class ControllerRestartEngine : public JackEngineTest {
protected:
    void TearDown() override {
        device.close();
        JackEngineTest::TearDown();
    }
    Device device;
};

TEST_F(ControllerRestartEngine, StopAndStartKeepTheLightsPortAndItsConnections) {
    ASSERT_TRUE(jack_server_start(&server));
    const std::string name = jack_client_name("ostinel-lights");
    ASSERT_EQ(engine_init(engine.get(), name.c_str()), 0);
    engine_ready = true;
    ASSERT_EQ(engine_set_controller(engine.get(), controller_profile_find("launchpad")), 0);
    ASSERT_EQ(engine_start(engine.get()), 0);
    ASSERT_TRUE(device.open(jack_client_name("device")));
    const std::string lights_out = name + ":controller_out";
    const std::string device_lights = jack_peer_port(device.client, "lights");
    const std::string device_pads = jack_peer_port(device.client, "pads");
    ASSERT_EQ(jack_connect(device.client, lights_out.c_str(), device_lights.c_str()), 0);
    ASSERT_EQ(jack_connect(device.client, device_pads.c_str(), (name + ":midi_control_in").c_str()), 0);
    ASSERT_TRUE(lit_again(device, 0)) << "a new connection gets the surface";

    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        // The connection record is brought up to date by the watcher, woken by the connection.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        engine_stop(engine.get());
        uint32_t before = device.received.load();
        ASSERT_EQ(engine_start(engine.get()), 0);
        EXPECT_TRUE(wait_for([&] {
            return jack_port_connected_to(engine->controller_out_port, device_lights.c_str()) &&
                   jack_port_connected_to(engine->midi_in_port, device_pads.c_str());
        }))
            << "connections not restored";
        EXPECT_TRUE(lit_again(device, before)) << "the surface is sent again";
    }
}

// The program as a user runs it: the server is killed and started again, the device's bridge
// comes back a little later.
TEST(ControllerRestart, ServerRestartKeepsTheLightsPortAndItsConnections) {
    JackServer server;
    ASSERT_TRUE(jack_server_start(&server));
    char dir[] = "/tmp/ostinel-controller-restart-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string work_dir = dir;
    const std::string name = jack_client_name("ostinel-restart");
    ChildProcess child;
    ASSERT_TRUE(process_start_ostinel(&child, {"-i", "-n", name, "--controller", "launchpad"}, {work_dir, {}}));
    ASSERT_TRUE(process_wait_for_output(&child, LINE_SESSION_FIRST_PROMPT, 20000)) << child.out << child.err;

    Device device;
    const std::string device_name = jack_client_name("device");
    ASSERT_TRUE(device.open(device_name));
    const std::string device_lights = device_name + ":lights", device_pads = device_name + ":pads";
    ASSERT_EQ(jack_connect(device.client, (name + ":controller_out").c_str(), device_lights.c_str()), 0);
    ASSERT_EQ(jack_connect(device.client, device_pads.c_str(), (name + ":midi_control_in").c_str()), 0);
    ASSERT_TRUE(lit_again(device, 0));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    ASSERT_EQ(kill(server.pid, SIGKILL), 0);
    ASSERT_EQ(waitpid(server.pid, nullptr, 0), server.pid);
    server.pid = -1;
    ASSERT_TRUE(process_wait_for_error(&child, "JACK shutdown\n", 10000)) << child.err;
    device.abandon();

    size_t from = child.out.size();
    ASSERT_TRUE(jack_server_start(&server));
    ASSERT_TRUE(process_wait_for_output(&child, "JACK server back; reconnected\n", 10000, from)) << child.out << child.err;
    EXPECT_TRUE(jack_server_has_port(name + ":controller_out"));
    ASSERT_TRUE(device.open(device_name));
    EXPECT_TRUE(wait_for(
        [&] {
            return jack_server_ports_connected(name + ":controller_out", device_lights) &&
                   jack_server_ports_connected(device_pads, name + ":midi_control_in");
        },
        5.0 * WAIT_SCALE))
        << "connections not restored";
    EXPECT_TRUE(lit_again(device, 0)) << "the device is dark";

    device.close();
    ASSERT_TRUE(process_send_line(&child, "quit"));
    EXPECT_TRUE(process_wait_exit(&child, 20000));
    EXPECT_EQ(child.exit_code, 0) << child.err;
    process_cleanup(&child);
    jack_server_stop(&server);
    std::filesystem::remove_all(work_dir);
}

}  // namespace
