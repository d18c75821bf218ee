// A test fixture with the facade bound to the local backend: the system
// temporary folder and the current folder moved into a scratch folder, debug
// logging off, the facade and the service fresh for the test. Tests only.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "backend/local.h"
#include "backend/meter.h"
#include "backend/rpcserver.h"
#include "frame/virtualos.h"
#include "frame/log.h"
#include "frame/test_support.h"

namespace vgf::testing_support {

class LocalBackendTest : public ::testing::Test {
protected:
    testing_support::LogScope log_scope_;  // this test's log state
    void SetUp() override {
        ASSERT_TRUE(dir_.ok());
        const std::filesystem::path tmp = dir_.path() / "tmp";
        user_ = dir_.path() / "user";
        std::filesystem::create_directories(tmp);
        std::filesystem::create_directories(user_);
        tmpdir_.emplace("TMPDIR", tmp.string());
        debug_.emplace("VGFDEBUG", "");
        start_cwd_ = std::filesystem::current_path();
        std::filesystem::current_path(user_);
        log_scope_.renew();
        meter_.emplace();
        service_.emplace();
        Meter::dontconnect();
    }

    void TearDown() override {
        Meter::cleanup();
        meter_.reset();
        service_.reset();
        virtualos::join_all();
        std::filesystem::current_path(start_cwd_);
    }

    // The local backend's private working folder.
    std::string wd() const {
        return std::dynamic_pointer_cast<LocalMeter>(Meter::backend())->workingdir();
    }

    // The facade's state of this test.
    MeterSession& meter() { return *meter_; }

    ScratchDir dir_;
    std::filesystem::path user_;  // the current folder during the test

private:
    std::filesystem::path start_cwd_;
    std::optional<ScopedEnv> tmpdir_, debug_;
    std::optional<MeterSession> meter_;
    std::optional<rpcserver::ScopedService> service_;
};

}  // namespace vgf::testing_support
