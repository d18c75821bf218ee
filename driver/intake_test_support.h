// Shared pieces of the intake and cleaning-step tests: a scratch working folder
// with its own temporary folder, a loopback HTTP server and failure capture.
// Tests only.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

#include "driver/spinner.h"
#include "driver/tempfiles.h"
#include "driver/run_context_test_support.h"
#include "frame/errors.h"
#include "frame/log.h"
#include "frame/test_support.h"

namespace vgf::driver::testing_intake {

namespace fs = std::filesystem;

// The code and message a run ends with; code 0 and "" when the call returns.
struct Ending {
    int code = 0;
    std::string message;
};
inline Ending ending(const std::function<void()>& call) {
    try {
        call();
    } catch (const VeltraneError& e) {
        return {e.exit_code, e.message()};
    }
    return {};
}

inline void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// gzip bytes of `bytes`.
inline std::string gzip_bytes(const std::string& bytes) {
    z_stream zs{};
    deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&zs, bytes.size()) + 32, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    zs.avail_in = static_cast<uInt>(bytes.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

inline std::string source_file(const std::string& relative) {
    return testing_support::read_file(fs::path(VGF_SOURCE_DIR) / relative);
}

// Each test runs in a fresh working folder, with TMPDIR pointing at a folder of
// its own (so left-over temporary files can be seen), VGFDEBUG unset, a fresh
// report document and a quiet console.
class WorkFolderTest : public ::testing::Test {
protected:
    testing_support::LogScope log_scope_;  // this test's log state
    DriverContext driver_;  // this test's spinner, probes and temporary files
    void SetUp() override {
        ASSERT_TRUE(dir_.ok());
        old_cwd_ = fs::current_path();
        fs::create_directory(dir_.path() / "work");
        fs::create_directory(dir_.path() / "tmp");
        fs::current_path(dir_.path() / "work");
        save_env("VGFDEBUG", old_debug_);
        save_env("TMPDIR", old_tmpdir_);
        ::unsetenv("VGFDEBUG");
        ::setenv("TMPDIR", (dir_.path() / "tmp").c_str(), 1);
        log_scope_.renew();
        set_console_out(&console_, false);
    }
    void TearDown() override {
        restore_env("VGFDEBUG", old_debug_);
        restore_env("TMPDIR", old_tmpdir_);
        fs::current_path(old_cwd_);
    }
    // Everything the run left in the temporary folder.
    std::vector<std::string> temp_folder_entries() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir_.path() / "tmp"))
            names.push_back(e.path().filename().string());
        return names;
    }
    std::vector<std::string> work_folder_entries() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir_.path() / "work"))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    const fs::path& scratch() const { return dir_.path(); }

    std::ostringstream console_;

private:
    static void save_env(const char* name, std::optional<std::string>& slot) {
        if (const char* v = std::getenv(name)) slot = v;
    }
    static void restore_env(const char* name, const std::optional<std::string>& slot) {
        if (slot)
            ::setenv(name, slot->c_str(), 1);
        else
            ::unsetenv(name);
    }
    testing_support::ScratchDir dir_;
    fs::path old_cwd_;
    std::optional<std::string> old_debug_, old_tmpdir_;
};

// An HTTP server on 127.0.0.1 at a port the system picks, answering from a
// thread of its own until the object dies.
class LoopbackServer {
public:
    LoopbackServer() {
        ::setenv("no_proxy", "127.0.0.1", 1);
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    ~LoopbackServer() {
        server_.stop();
        thread_.join();
    }
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    httplib::Server& server() { return server_; }
    bool ok() const { return port_ > 0; }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    // Serves `body` at `path`, with extra reply headers.
    void file(const std::string& path, std::string body,
              std::map<std::string, std::string> headers = {}) {
        server_.Get(path, [body = std::move(body), headers = std::move(headers)](
                              const httplib::Request&, httplib::Response& res) {
            for (const auto& [k, v] : headers) res.set_header(k, v);
            res.set_content(body, "text/csv");
        });
    }

private:
    httplib::Server server_;
    std::thread thread_;
    int port_ = -1;
};

}  // namespace vgf::driver::testing_intake
