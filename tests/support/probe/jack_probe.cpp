// A JACK client in a process of its own, so that a test's process opens none (closing one under
// ThreadSanitizer can deadlock in its runtime, when JACK cancels the client's thread while that
// holds one of the runtime's locks).
//
// Usage: jack_probe <client name>
//   Lists the server's ports, each followed by the ports connected to it (indented by three
//   spaces, as jack_lsp -c shows them). Exit status 0 with the list, 1 when no server answers.
//   The tests run it with a deadline (support/jack_server.h).
// Usage: jack_probe <client name> <property key>
//   Prints "uuid <client's UUID>", then takes commands from its input, one a line:
//   "set <value>" sets the key on the client and prints "set <value>"; "port <name>" prints
//   "port <name> <UUID>" ("port <name> -" for no such port). Errors print "failed". At the end of
//   its input it removes the key and exits.

#include <jack/jack.h>
#include <jack/metadata.h>
#include <jack/uuid.h>

#include <cstdio>
#include <cstring>

namespace {

int list_ports(jack_client_t* client) {
    const char** ports = jack_get_ports(client, nullptr, nullptr, 0);
    for (int i = 0; ports && ports[i]; i++) {
        printf("%s\n", ports[i]);
        const char** others = jack_port_get_all_connections(client, jack_port_by_name(client, ports[i]));
        for (int k = 0; others && others[k]; k++) printf("   %s\n", others[k]);
        jack_free(others);
    }
    jack_free(ports);
    return 0;
}

int serve_property(jack_client_t* client, const char* key) {
    char* text = jack_get_uuid_for_client_name(client, jack_get_client_name(client));
    jack_uuid_t uuid = 0;
    bool parsed = text && jack_uuid_parse(text, &uuid) == 0;
    printf(parsed ? "uuid %s\n" : "failed\n", text);
    jack_free(text);
    fflush(stdout);
    if (!parsed) return 1;
    char line[1024];
    while (fgets(line, sizeof line, stdin)) {
        line[strcspn(line, "\n")] = '\0';
        if (strncmp(line, "set ", 4) == 0) {
            if (jack_set_property(client, uuid, key, line + 4, "text/plain") == 0)
                printf("set %s\n", line + 4);
            else
                printf("failed\n");
        } else if (strncmp(line, "port ", 5) == 0) {
            jack_port_t* port = jack_port_by_name(client, line + 5);
            char id[JACK_UUID_STRING_SIZE] = "-";
            if (port) jack_uuid_unparse(jack_port_uuid(port), id);
            printf("port %s %s\n", line + 5, id);
        } else {
            printf("failed\n");
        }
        fflush(stdout);
    }
    jack_remove_property(client, uuid, key);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) {
        fprintf(stderr, "Usage: %s <client name> [<property key>]\n", argv[0]);
        return 2;
    }
    jack_status_t status;
    jack_client_t* client = jack_client_open(argv[1], JackNoStartServer, &status);
    if (!client) return 1;
    int result = argc == 2 ? list_ports(client) : serve_property(client, argv[2]);
    jack_client_close(client);
    return result;
}
