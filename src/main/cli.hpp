#pragma once
// The command line: help and version only.
#include <memory>
#include <optional>
#include <string>

namespace CLI {
class App;
}

namespace quelvaron::main {

inline constexpr const char* COMMAND_NAME = "quelvaron";
inline constexpr const char* VERSION = "0.1.7";
inline constexpr const char* ABOUT = "Quelvaron";

struct Cli {
    // The definition: name, version, about text, -h/--help and -V/--version.
    static std::unique_ptr<CLI::App> command();

    // Parses the process arguments. nullopt: go on. Otherwise the process
    // must exit with the returned status, the parser having written the help
    // or the version (standard output, 0) or its error and the usage line
    // (standard error, 2).
    static std::optional<int> parse(int argc, const char* const* argv);

    // The help text for a program invoked as `program_path`.
    static std::string help(const std::string& program_path);
};

}  // namespace quelvaron::main
