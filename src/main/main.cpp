#include "src/main/main.hpp"

#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>

#include "lib/log/log.hpp"
#include "lib/os/os.hpp"
#include "lib/runtime/runtime.hpp"
#include "src/config/config.hpp"
#include "src/config/env.hpp"
#include "src/db/db.hpp"
#include "src/http/http.hpp"
#include "src/main/cli.hpp"
#include "src/sse/sse.hpp"

namespace quelvaron::main {

namespace {

void write_stderr(std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(2, text.data(), text.size());
        if (n <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

[[noreturn]] void fatal(const std::string& text) {
    write_stderr(text + "\n");
    std::_Exit(101);
}

// QVN_WORKER_THREADS (a decimal 1 to 1024) sets the number of the shared
// runtime's threads; anything else leaves one per core.
void configure_runtime() {
    const char* v = std::getenv("QVN_WORKER_THREADS");
    if (!v) return;
    char* end = nullptr;
    const unsigned long n = std::strtoul(v, &end, 10);
    if (end != v && *end == '\0' && n > 0 && n <= 1024) lib::runtime::set_worker_threads(static_cast<unsigned>(n));
}

}  // namespace

void init_logging() {
    auto installed = lib::log::install_from_env("QVN_LOG");
    if (!installed) {
        const auto& e = installed.error();
        std::string text = e.message();
        for (const auto& cause : e.causes()) text += ": " + cause;
        fatal(text);
    }
}

boost::asio::awaitable<lib::Result<void>> async_main() {
    init_logging();

    auto env = config::ENV.get();
    if (!env) co_return std::move(env).failure();
    lib::log::write_stdout((*env)->debug_string() + "\n");

    config::Config loaded = co_await config::load_config();
    lib::log::write_stdout(loaded.debug_string() + "\n");
    auto stored = config::CONFIG.set(std::move(loaded));
    if (!stored) co_return stored;

    // Database: wait until its host accepts connections, fix DB_NAME and build
    // the pool (which opens no connection yet).
    auto db = co_await db::init();
    if (!db) co_return db;

    sse::init();

    // HTTP: the HTTP start runs the whole service; its result is the start-up's.
    co_return co_await http::start();
}

lib::Result<void> main() {
    configure_runtime();
    // Every connection takes a descriptor: the soft limit (often 1024) goes up
    // to the hard one. The HTTP server keeps its connections below it.
    lib::os::raise_open_file_limit();
    std::optional<lib::Result<void>> result;
    try {
        lib::runtime::run_main([&result]() -> lib::runtime::Task<int> {
            try {
                result.emplace(co_await async_main());
            } catch (const std::exception& e) {
                result.emplace(lib::fail(e.what()));
            }
            co_return 0;
        });
    } catch (const std::exception& e) {
        if (!result) fatal(std::string("Failed building the Runtime: ") + e.what());
    }
    if (!result) return lib::fail("the start-up task did not complete");
    return std::move(*result);
}

}  // namespace quelvaron::main

int main(int argc, char** argv) {
    // A standard descriptor left closed by whoever started us would be reused
    // by the first socket or event descriptor opened, which would then receive
    // the printed settings and log lines: it is held by /dev/null instead.
    lib::os::ensure_standard_descriptors();
    // Writes to a closed pipe or socket report EPIPE instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);

    if (auto status = quelvaron::main::Cli::parse(argc, argv)) return *status;

    auto result = quelvaron::main::main();
    if (!result) {
        quelvaron::main::write_stderr("Error: " + result.error().report() + "\n");
        return 1;
    }
    return 0;
}
