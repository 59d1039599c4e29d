// A program without an application object: nothing serves a main thread, so handing a call to it must fail
// at once instead of waiting forever.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <thread>

#include "ThreadingEx.h"

using namespace Quelmar;

namespace {

TEST(NoApplicationTest, MainThreadCallsFailClearly) {
    ASSERT_EQ(QCoreApplication::instance(), nullptr);
    bool ran = false;
    std::thread worker([&] {
        EXPECT_FALSE(IsMainThread());
        EXPECT_THROW(Synchronize([&] { ran = true; }), EInvalidOperation);
        EXPECT_THROW(Queue([&] { ran = true; }), EInvalidOperation);
    });
    worker.join();
    EXPECT_FALSE(ran);

    auto followUp =
        TTaskEx<int>::RunEx([] { return 1; })->ContinueWith([&](auto) { ran = true; }, tcoAlways, true);
    ASSERT_TRUE(followUp->Wait(30000));
    EXPECT_EQ(followUp->GetStatus(), TTaskStatus::Exception);
    EXPECT_THROW(std::rethrow_exception(followUp->GetExceptObj()), EInvalidOperation);
    EXPECT_FALSE(ran);
}

} // namespace
