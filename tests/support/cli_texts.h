/*
 * Holds the expected output as two plain string constants with no code to run. The second const on
 * each pointer gives it internal linkage, so several test sources can include the header without
 * clashing at link time. The help is one string joined from adjacent literals, so each row needs
 * its own \n or it runs into the next. Comparing the pointers with == would compare addresses, not
 * text.
 */
#pragma once
// What the line front end prints on its own: its help and the banner it opens with. The unit
// tests of the interpreter and the session through a pipe both expect these texts.

const char* const CLI_HELP_TEXT =
    "Commands:\n"
    "  trigger clip <index>       - Trigger a clip\n"
    "  trigger scene <index>      - Trigger a scene\n"
    "  reset clip <index>         - Reset a clip\n"
    "  reset transport            - Reset transport\n"
    "  overdub clip <index>       - Start or end overdubbing a looping clip\n"
    "  quantize off|beat|bar      - Set quantize mode\n"
    "  threshold <samples>        - Set quantize threshold\n"
    "  length <bars>|<beats>b|off - Set the length of takes begun on a boundary\n"
    "  play                       - Start transport\n"
    "  pause                      - Pause transport\n"
    "  stop                       - Stop transport\n"
    "  toggle                     - Toggle play/pause\n"
    "  clock internal|midi|jack   - Set clock source\n"
    "  bpm <value>                - Set BPM (1.0-999.0)\n"
    "  load <clip> <file>         - Load WAV file into clip\n"
    "  import <clip> <file>       - Import any audio file (WAV, AIFF, FLAC, Ogg) into clip\n"
    "  save <clip>                - Save clip to samples/clip_<N>.wav\n"
    "  gain <col> <dB>|-inf       - Set column gain (-60.0 to 6.0 dB)\n"
    "  mute <col> on|off|toggle   - Mute or unmute a column\n"
    "  solo <col> on|off|toggle   - Solo a column\n"
    "  pan <col> <value>          - Pan a column (-1.0 to 1.0)\n"
    "  monitor <col> on|off|auto  - Pass a column's input to its output\n"
    "  master <dB>|-inf           - Set master gain\n"
    "  mixer                      - Show every column's mixer settings\n"
    "  help                       - Show this help\n"
    "  quit                       - Exit CLI\n";

// Ends in two newlines, unlike the help's one: the first closes the hint line, the second leaves
// an empty line before whatever is printed next.
const char* const CLI_BANNER = "Ostinel CLI\nType 'help' for commands, 'quit' to exit.\n\n";
