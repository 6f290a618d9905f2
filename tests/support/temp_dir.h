// A folder of its own for a test, under the temporary directory (TEST_TMPDIR or TMPDIR, else the
// system's), removed with all it holds at the end; only its owner may use it. Every test program
// takes its temporary folders from here.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

namespace k5test {

class TempDir {
public:
    TempDir() {
        namespace fs = std::filesystem;
        std::random_device random;
        for (int tries = 0; tries < 100 && path_.empty(); ++tries) {
            const std::string candidate =
                ::testing::TempDir() + "k5-test-" + std::to_string(random());
            std::error_code error;
            if (fs::create_directory(candidate, error))
                path_ = candidate;
        }
        if (path_.empty()) {
            ADD_FAILURE() << "no temporary folder under " << ::testing::TempDir();
            return;
        }
        std::error_code ignored;
        fs::permissions(path_, fs::perms::owner_all, fs::perm_options::replace, ignored);
    }
    // A test may have taken the rights to a folder inside away: they are given back first.
    ~TempDir() {
        namespace fs = std::filesystem;
        if (path_.empty())
            return;
        std::error_code error;
        fs::remove_all(path_, error);
        if (!error)
            return;
        fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, error);
        for (fs::recursive_directory_iterator it(path_, error), end; !error && it != end;
             it.increment(error)) {
            std::error_code ignored;
            if (it->is_directory(ignored))
                fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
        }
        fs::remove_all(path_, error);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const { return path_; }
    // The path of `name` in the folder, with the system's separator; `dir / name` is the same.
    std::string file(const std::string &name) const {
        return (std::filesystem::path(path_) / name).string();
    }
    std::string operator/(const std::string &name) const { return file(name); }
    bool empty() const { return std::filesystem::is_empty(path_); }

    // Writes `text` to `name` in the folder; its path.
    std::string write(const std::string &name, const std::string &text) const {
        std::ofstream(file(name), std::ios::binary) << text;
        return file(name);
    }

private:
    std::string path_;
};

// The file's bytes ("" when it cannot be read).
inline std::string read_text(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

}  // namespace k5test
