// tarn: inspects, plays and renders song images through the player, and builds
// them from song source. main() only builds the command line from the commands'
// own definitions and dispatches.
//
// Exit status: 0 success, 1 a file could not be written, 2 a bad command line or a
// song that cannot be read, 3 no sound device or MIDI input (see command.h).
#include <cstdio>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "command.h"

#ifndef TARN_VERSION
#define TARN_VERSION "unknown"
#endif

// The commands, in the order --help lists them: NAME_command is defined in
// tools/NAME.cpp. A new command is a new file and its name added here.
#define TARN_COMMANDS(X) X(info) X(ticks) X(render) X(play) X(keys) X(image) X(new) X(build) X(dump) X(import)

#define TARN_DECLARE(name) CommandAction name##_command(CLI::App& app);
TARN_COMMANDS(TARN_DECLARE)
#define TARN_ENTRY(name) name##_command,
constexpr CommandSetup commands[] = {TARN_COMMANDS(TARN_ENTRY)};

namespace {

int usage_error(const std::string& where, const std::string& message) {
    std::fprintf(stderr, "tarn%s: %s (tarn%s --help lists the %s)\n", where.c_str(), message.c_str(), where.c_str(),
                 where.empty() ? "commands" : "options");
    return exit_usage;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Inspects, plays and renders songs through the player at 44100 Hz, builds song images\n"
                 "from song source (docs/song-format.md) and imports MIDI files.\n"
                 "SONG is a song image or a song source file (told apart by their content), or - for\n"
                 "standard input; without it the song built into the program is used. Channels are\n"
                 "numbered 1 to 16 everywhere; 16 is the speech channel.",
                 "tarn"};
    app.set_version_flag("--version", "tarn " TARN_VERSION);
    app.require_subcommand(1, 1);
    // Repeated options are refused after parsing, by name (a second -o must not
    // silently replace the first).
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);

    std::vector<std::pair<CLI::App*, CommandAction>> actions;
    for (CommandSetup setup : commands) {
        CommandAction action = setup(app);
        actions.emplace_back(app.get_subcommands([](CLI::App*) { return true; }).back(), std::move(action));
    }

    if (argc < 2) {
        std::fputs(app.help().c_str(), stderr);
        return exit_usage;
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        const std::vector<CLI::App*> chosen = app.get_subcommands();
        if (chosen.empty() && argv[1][0] != '-')
            return usage_error("", "unknown command '" + std::string(argv[1]) + "'");
        return usage_error(chosen.empty() ? "" : " " + chosen[0]->get_name(), e.what());
    }
    CLI::App* chosen = app.get_subcommands().at(0);
    for (const CLI::Option* option : chosen->get_options()) {
        if (option->count() > 1 && option->get_items_expected_max() <= 1)
            return usage_error(" " + chosen->get_name(), option->get_name() + " is given more than once");
    }
    for (auto& [command, action] : actions) {
        if (command == chosen) return action();
    }
    return exit_usage;
}
