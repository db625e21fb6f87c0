// The tool's commands. Each lives in its own file (tools/NAME.cpp) and defines
// NAME_command, which adds its subcommand and options to the parser and returns
// what runs once the command line has been parsed; main() lists them.
#pragma once

#include <functional>
#include <string>

namespace CLI {
class App;
}

// Exit statuses shared by the commands.
constexpr int exit_ok = 0;
constexpr int exit_write = 1;     // a file could not be written
constexpr int exit_usage = 2;     // a bad command line, or a song that cannot be read
constexpr int exit_no_sound = 3;  // no sound device (or, for tarn keys --midi, no MIDI input) could be opened
constexpr int exit_interrupted = 130;  // Ctrl-C or a termination request (128 + SIGINT)

// A command's refusal: "tarn: MESSAGE" on standard error; returns status.
int fail(int status, const std::string& message);

using CommandAction = std::function<int()>;
using CommandSetup = CommandAction (*)(CLI::App& app);
