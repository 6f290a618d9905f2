// A folder of its own for each test, removed with what it holds.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

namespace station {

// Makes a folder with a random name under gtest's temporary directory and deletes it, contents
// included, when the object goes. Copying is barred, as two owners would delete the same folder.
// Tests fill it through write and read files back with read_text, both in binary, so line endings
// stay as given.
class TempDir {
public:
    TempDir() {
        std::random_device random;
        for (int tries = 0; tries < 100 && path_.empty(); ++tries) {
            const std::string candidate =
                ::testing::TempDir() + "k5_station_" + std::to_string(random());
            std::error_code error;
            // False also when the name is already taken, so the loop draws another instead of
            // sharing a folder.
            if (std::filesystem::create_directory(candidate, error))
                path_ = candidate;
        }
        if (path_.empty())
            ADD_FAILURE() << "no temporary folder";
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const { return path_; }
    // The path of `name` in the folder, with the system's separator.
    std::string file(const std::string &name) const {
        return (std::filesystem::path(path_) / name).string();
    }

    std::string write(const std::string &name, const std::string &text) const {
        // The unnamed stream closes the file at the end of this statement, before the path is
        // returned.
        std::ofstream(file(name), std::ios::binary) << text;
        return file(name);
    }

private:
    std::string path_;
};

inline std::string read_text(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

}  // namespace station
