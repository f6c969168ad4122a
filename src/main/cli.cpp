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

std::optional<int> Cli::parse(int argc, const char* const* argv) {
    std::string program_path = argc > 0 && argv[0] ? argv[0] : COMMAND_NAME;
    auto app = command();
    // CLI11 wants the arguments in reverse order, without the program path.
    std::vector<std::string> args;
    for (int i = argc - 1; i >= 1; --i) args.emplace_back(argv[i]);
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
        write_all(2, "error: " + std::string(e.what()) + "\n\n" + usage_line(program_path) +
                         "\n\nFor more information, try '--help'.\n");
        return 2;
    }
}

}  // namespace quelvaron::main
