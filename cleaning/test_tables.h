// Test fixture of the cleaning tests: a scratch folder for tables, that folder
// as the system temporary folder (so side files can be seen), and a fresh
// report document. Tests only.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "frame/log.h"
#include "frame/test_support.h"

namespace vgf::testing_support {

class TableTest : public ::testing::Test {
protected:
    testing_support::LogScope log_scope_;  // this test's log state
    void SetUp() override {
        ASSERT_TRUE(dir_.ok());
        std::filesystem::create_directory(tmp());
        if (const char* old = std::getenv("TMPDIR")) old_tmpdir_ = old;
        ::setenv("TMPDIR", tmp().c_str(), 1);
        log_scope_.renew();
    }
    void TearDown() override {
        if (old_tmpdir_) ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
        else ::unsetenv("TMPDIR");
    }

    std::string path(const std::string& name) const { return (dir_.path() / name).string(); }
    // Writes the bytes to a file of the scratch folder and returns its path.
    std::string table(const std::string& name, const std::string& bytes) const {
        std::ofstream(path(name), std::ios::binary) << bytes;
        return path(name);
    }
    std::string contents(const std::string& name) const { return read_file(path(name)); }
    bool exists(const std::string& name) const { return std::filesystem::exists(path(name)); }
    // Files left in the temporary folder.
    std::size_t temp_files() const {
        std::size_t n = 0;
        for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(tmp())) ++n;
        return n;
    }
    // Message texts the run recorded so far.
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (const auto& m : log::get_session()["messages"]) out.push_back(m.get<std::string>());
        return out;
    }

private:
    std::string tmp() const { return (dir_.path() / "tmp").string(); }
    ScratchDir dir_;
    std::optional<std::string> old_tmpdir_;
};

}  // namespace vgf::testing_support
