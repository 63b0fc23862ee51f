// Writes the manual page ostinel.1 from its template and the program's own tables (options, line
// commands, OSC methods), so that a new row shows in the page with no second edit.
//
// Usage: ostinel_manpage TEMPLATE OUTPUT VERSION

#include <cstdio>
#include <cstring>
#include <string>

#include "commands.h"
#include "options.h"
#include "osc.h"

namespace {

// Text for roff: a backslash printed as such, and no line that starts as a request.
std::string roff(const char* text, bool names = false) {
    std::string out;
    for (const char* p = text; *p; p++) {
        if (*p == '\\')
            out += "\\e";
        else if (names && *p == '-')
            out += "\\-";
        else
            out += *p;
    }
    if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out = "\\&" + out;
    return out;
}

// "<name>" and "[<wait 0|1>]" in italics, the rest as it is.
std::string arguments(const char* text) {
    std::string out;
    std::string escaped = roff(text, true);
    for (char c : escaped) {
        if (c == '<') {
            out += "\\fI";
        } else if (c == '>') {
            out += "\\fR";
        } else {
            out += c;
        }
    }
    return out;
}

std::string options_section() {
    std::string out;
    size_t count = 0;
    const OptionRow* rows = options_rows(&count);
    for (size_t k = 0; k < count; k++) {
        const OptionRow& row = rows[k];
        out += ".TP\n";
        std::string name;
        if (row.letter) name += std::string("\\fB\\-") + row.letter + "\\fR";
        if (row.letter && row.long_name) name += ", ";
        if (row.long_name) name += "\\fB\\-\\-" + roff(row.long_name, true) + "\\fR";
        if (row.argument) name += " \\fI" + roff(row.argument, true) + "\\fR";
        out += name + "\n" + roff(row.help) + "\n";
    }
    return out;
}

// A command with its help lines; the rows without any (learn, map, exit) are listed after them
// by their usage, and so are the `:` line's words.
std::string commands_section() {
    std::string out;
    size_t count = 0;
    const CommandRow* rows = command_rows(&count);
    std::string unexplained;
    for (size_t k = 0; k < count; k++) {
        const CommandRow& row = rows[k];
        bool explained = false;
        for (const CommandHelp& help : row.help) {
            if (!help.synopsis) continue;
            out += ".TP\n\\fB" + arguments(help.synopsis) + "\\fR\n" + roff(help.text) + "\n";
            explained = true;
        }
        if (!explained && row.word) {
            unexplained += ".br\n\\fB" + roff(row.word, true) + "\\fR";
            if (row.arguments) unexplained += " " + arguments(row.arguments);
            unexplained += "\n";
        }
    }
    if (!unexplained.empty()) out += ".PP\nAlso (see the README):\n" + unexplained;
    out += ".PP\nOn the grid's command line (\\fB:\\fR, words as written):\n";
    for (size_t k = 0; k < count; k++) {
        const CommandRow& row = rows[k];
        if (!row.colon_word) continue;
        out += ".br\n\\fB:" + roff(row.colon_word, true) + "\\fR";
        if (row.arguments) out += " " + arguments(row.arguments);
        out += "\n";
    }
    return out;
}

std::string osc_section() {
    std::string out;
    size_t count = 0;
    const OscMethodRow* rows = osc_method_rows(&count);
    for (size_t k = 0; k < count; k++) {
        const OscMethodRow& row = rows[k];
        out += ".TP\n\\fB" + roff(row.path, true) + "\\fR";
        if (*row.arguments) out += " " + arguments(row.arguments);
        out += "\n" + roff(row.help) + "\n";
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "Usage: %s TEMPLATE OUTPUT VERSION\n", argv[0]);
        return 1;
    }
    FILE* in = fopen(argv[1], "r");
    if (!in) {
        perror(argv[1]);
        return 1;
    }
    std::string page;
    char line[4096];
    while (fgets(line, sizeof line, in)) {
        std::string text = line;
        if (text == "@OPTIONS@\n")
            page += options_section();
        else if (text == "@COMMANDS@\n")
            page += commands_section();
        else if (text == "@OSC@\n")
            page += osc_section();
        else
            page += text;
    }
    fclose(in);
    for (size_t at; (at = page.find("@VERSION@")) != std::string::npos;) page.replace(at, 9, roff(argv[3]));
    // Written whole under a temporary name and renamed: a failed build leaves no half page.
    std::string temporary = std::string(argv[2]) + ".tmp";
    FILE* out = fopen(temporary.c_str(), "w");
    if (!out || fwrite(page.data(), 1, page.size(), out) != page.size() || fclose(out) != 0 ||
        rename(temporary.c_str(), argv[2]) != 0) {
        perror(argv[2]);
        return 1;
    }
    return 0;
}
