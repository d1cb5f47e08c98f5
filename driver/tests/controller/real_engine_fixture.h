// Controller tests over the real engine program: the engine bakes its format once
// per suite, into a cache of the suite's own; editor messages go to a scratch file;
// the working folder a test moves to is left again after it.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>

#include "context.h"
#include "editor_messages.h"
#include "qvtest/support.h"

namespace inctest {

// Base is ::testing::Test or a TestWithParam.
template <class Base = ::testing::Test>
class RealEngineFixture : public Base {
protected:
    static void SetUpTestSuite() { cache_ = new qvtest::TempDir("real-engine-cache"); }
    static void TearDownTestSuite() {
        delete cache_;
        cache_ = nullptr;
    }
    void SetUp() override {
        env_ = std::make_unique<qvtest::ScopedEnv>("XDG_CACHE_HOME", (*cache_ / "xdg").string());
        qvl_process_init(0, nullptr);
        old_cwd_ = std::filesystem::current_path();
        messages_ = std::tmpfile();
        editor_set_output(messages_);
    }
    void TearDown() override {
        editor_set_output(stdout);
        std::fclose(messages_);
        std::filesystem::current_path(old_cwd_);
        qvl_drop_ctx(ctx);
    }

    inline static qvtest::TempDir* cache_ = nullptr;
    std::unique_ptr<qvtest::ScopedEnv> env_;
    std::filesystem::path old_cwd_;
    qvl_ctx* ctx = qvl_new_ctx();
    FILE* messages_ = nullptr;
};

}  // namespace inctest
