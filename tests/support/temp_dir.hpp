#pragma once
// A temporary directory for one test, removed with everything in it when the object goes.
// Everyone may read and search it (mode 0755), so a service run as another user, or a
// web server, can use it.
//
//   qvn_test::TempDir www("qvn-www");
//   www.write("assets/app.js", "...");   // parent folders are created
//   run_with(www.str(), www / "assets/app.js");
#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace qvn_test {

class TempDir {
public:
    explicit TempDir(const std::string& prefix = "qvn-test") {
        std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
        if (::mkdtemp(tmpl.data()) == nullptr)
            throw std::filesystem::filesystem_error("mkdtemp", tmpl, std::error_code(errno, std::generic_category()));
        path_ = tmpl;
        using std::filesystem::perms;
        std::filesystem::permissions(path_, perms::owner_all | perms::group_read | perms::group_exec |
                                                perms::others_read | perms::others_exec);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::string str() const { return path_.string(); }
    std::filesystem::path operator/(const std::string& rel) const { return path_ / rel; }

    // Writes `data` to the file `rel` below the directory.
    void write(const std::string& rel, const std::string& data) const {
        std::filesystem::path p = path_ / rel;
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << data;
    }

private:
    std::filesystem::path path_;
};

}  // namespace qvn_test
