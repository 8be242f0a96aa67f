// A fresh temporary directory that is the current directory, of the process and of the test
// double (GetCurrentDirectoryA), while the object lives, with the options file in it when one
// is given; the directory and all it holds go at the end.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "platform/double.h"
#include "tests/support/test_data.h"

namespace test_support {

class OptionsDir {
public:
    static constexpr const char* kFileName = "qvcorvidopts.cfg";

    // An empty directory. Its name is in small letters (the process id and a serial number),
    // so that the options search's small-letter place finds it too.
    OptionsDir() {
        static int serial = 0;
        dir_ = "/tmp/corvidu_opts_" + std::to_string(::getpid()) + "_" + std::to_string(++serial);
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
        EXPECT_TRUE(std::filesystem::create_directories(dir_)) << dir_;
        previous_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_);
        plat::testing::set_current_directory(dir_);
    }
    // The directory with qvcorvidopts.cfg holding `content`.
    explicit OptionsDir(const std::string& content) : OptionsDir() { write_options(content); }
    ~OptionsDir() {
        std::error_code failed;
        std::filesystem::current_path(previous_, failed);
        if (failed) ADD_FAILURE() << "cannot return to " << previous_;
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    OptionsDir(const OptionsDir&) = delete;
    OptionsDir& operator=(const OptionsDir&) = delete;

    const std::string& path() const { return dir_; }
    // qvcorvidopts.cfg in the directory, holding `content` (replacing what it held).
    void write_options(const std::string& content) const {
        EXPECT_TRUE(write_file(dir_ + "/" + kFileName, content));
    }

private:
    std::string dir_;
    std::filesystem::path previous_;
};

}  // namespace test_support
