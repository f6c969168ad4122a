#include "src/main/cli.hpp"

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <string_view>

namespace quelvaron::main {

namespace {

std::string program_name(const std::string& path) {
    auto slash = path.find_last_of('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    return name.empty() ? COMMAND_NAME : name;
}

std::string usage_line(const std::string& program_path) { return "Usage: " + program_name(program_path); }

void write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

// The refusal of the arguments: the error, the usage line and a pointer to the help.
void write_error(const std::string& message, const std::string& program_path) {
    write_all(2, "error: " + message + "\n\n" + usage_line(program_path) + "\n\nFor more information, try '--help'.\n");
}

}  // namespace

std::unique_ptr<CLI::App> Cli::command() {
    auto app = std::make_unique<CLI::App>(ABOUT, COMMAND_NAME);
    app->set_help_flag("-h,--help", "Print help");
    app->set_version_flag("-V,--version", std::string(COMMAND_NAME) + " " + VERSION, "Print version");
    return app;
}

std::string Cli::help(const std::string& program_path) {
    return std::string(ABOUT) + "\n\n" + usage_line(program_path) +
           "\n\n"
           "Options:\n"
           "  -h, --help     Print help\n"
           "  -V, --version  Print version\n";
}

namespace {

enum class Flag { None, Help, Version };

// What an argument asks for when it is a help or version flag, alone or as a
// group of short ones ("-hV": the first decides).
Flag flag_of(std::string_view arg) {
    if (arg == "--help") return Flag::Help;
    if (arg == "--version") return Flag::Version;
    if (arg.size() < 2 || arg[0] != '-' || arg[1] == '-') return Flag::None;
    for (char c : arg.substr(1)) {
        if (c != 'h' && c != 'V') return Flag::None;
    }
    return arg[1] == 'h' ? Flag::Help : Flag::Version;
}

}  // namespace

std::optional<int> Cli::parse(int argc, const char* const* argv) {
    std::string program_path = argc > 0 && argv[0] ? argv[0] : COMMAND_NAME;
    auto app = command();
    // The arguments are taken in order and the first that decides wins: a help
    // or version flag answers at once, anything else is refused even when a
    // help or version flag follows it. CLI11 alone would look at every
    // argument first and let help and version win over an earlier error.
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        // Help and version take no value: "--version=1" is refused, where
        // CLI11 alone would take it for "--version".
        for (std::string_view flag : {"--help", "--version"}) {
            if (arg.size() > flag.size() && arg.starts_with(flag) && arg[flag.size()] == '=') {
                write_error("The flag " + std::string(flag) + " takes no value: " + std::string(arg), program_path);
                return 2;
            }
        }
        Flag f = flag_of(arg);
        if (f == Flag::Help) {
            write_all(1, help(program_path));
            return 0;
        }
        if (f == Flag::Version) {
            write_all(1, std::string(COMMAND_NAME) + " " + VERSION + "\n");
            return 0;
        }
        // What follows "--" is all operands; otherwise this one argument
        // decides. CLI11 wants the arguments in reverse order.
        int last = arg == "--" ? argc - 1 : i;
        for (int j = last; j >= i; --j) args.emplace_back(argv[j]);
        break;
    }
    try {
        app->parse(args);
        return std::nullopt;
    } catch (const CLI::CallForHelp&) {
        write_all(1, help(program_path));
        return 0;
    } catch (const CLI::CallForAllHelp&) {
        write_all(1, help(program_path));
        return 0;
    } catch (const CLI::CallForVersion& v) {
        write_all(1, std::string(v.what()) + "\n");
        return 0;
    } catch (const CLI::ParseError& e) {
        write_error(e.what(), program_path);
        return 2;
    }
}

}  // namespace quelvaron::main
