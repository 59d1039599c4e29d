// The main window's page switching on the offscreen platform, with pages of the test's own registered in the
// container: one current page at a time, each page created once, late and failing pages.

#include <gtest/gtest.h>

#include <QApplication>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

#include "Container.h"
#include "FormMain.h"
#include "Quelmar.ServiceLocator.h"
#include "TestSupport.h"

using namespace Quelmar;
using namespace Quelmar::Testing;
using C = TfmMain::TFormContext;

namespace {

// A page that counts how often it was made.
template <int N> class TTestFrame : public TfBase {
public:
    static inline int Created = 0;
    explicit TTestFrame(QWidget* parent) : TfBase(parent) { ++Created; }
};
using TFrameA = TTestFrame<1>;
using TFrameB = TTestFrame<2>;
using TFrameC = TTestFrame<3>;
class TBrokenFrame : public TfBase {};

class FrameSwitchTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(FRuntime.isValid());
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(FRuntime.path()));
        qputenv("XDG_STATE_HOME", QFile::encodeName(FRuntime.path()));
        TFrameA::Created = TFrameB::Created = TFrameC::Created = 0;
        FContainer = std::make_unique<TContainer>();
        InitConfiguration(*FContainer);
        FForm = std::make_shared<TfmMain>();
        FForm->FLog = FContainer->Resolve<ILogger>();
        Register<TFrameA>();
        Register<TFrameB>();
        Register<TFrameC>();
        FContainer->RegisterType<TBrokenFrame>().AsSingleton().DelegateTo(
            [](TContainer&) -> std::shared_ptr<TBrokenFrame> { throw Exception(QStringLiteral("no page")); });
        FContainer->Build();
        // The window stays unshown: showing it would connect to the service. A page counts as shown when
        // it is not hidden.
    }
    void TearDown() override {
        // The container's pages go first: those the window has shown are its children.
        UnregisterServices();
        FContainer.reset();
        FForm.reset();
    }

    template <class T> void Register() {
        TfmMain* owner = FForm.get();
        FContainer->RegisterType<T>().AsSingleton().DelegateTo([owner](TContainer&) {
            auto frame = std::make_shared<T>(owner);
            frame->hide();
            return frame;
        });
    }
    template <class T> std::shared_ptr<T> Frame() { return FContainer->Resolve<T>(); }
    bool Settled() { return !FForm->Busy(); }
    static bool Running(TfBase* frame) { return frame->Started() && !frame->isHidden(); }
    static bool Idle(TfBase* frame) { return !frame->Started() && frame->isHidden(); }

    ScopedRoot FRoot;
    QTemporaryDir FRuntime;
    std::unique_ptr<TContainer> FContainer;
    std::shared_ptr<TfmMain> FForm;
};

TEST_F(FrameSwitchTest, OnePageIsCurrentAndRunningAndAContextOfTheSamePageKeepsIt) {
    FForm->ActivateFrameForegroundAsync<TFrameA>(C::ServersAll);
    ASSERT_TRUE(ProcessEventsUntil([&] { return FForm->CurrentFrame() && Settled(); }));
    const std::shared_ptr<TFrameA> a = Frame<TFrameA>();
    EXPECT_EQ(FForm->CurrentFrame(), a.get());
    EXPECT_TRUE(Running(a.get()));

    FForm->ActivateFrameForegroundAsync<TFrameB>(C::Settings);
    ASSERT_TRUE(ProcessEventsUntil(
        [&] { return FForm->CurrentFrame() != a.get() && FForm->CurrentFrame() && Settled(); }));
    const std::shared_ptr<TFrameB> b = Frame<TFrameB>();
    EXPECT_EQ(FForm->CurrentFrame(), b.get());
    EXPECT_TRUE(Running(b.get()));
    EXPECT_TRUE(Idle(a.get()));

    // Back to A in one server context, then another: the same page, started once more, no new one.
    FForm->ActivateFrameForegroundAsync<TFrameA>(C::ServersRecommended);
    ASSERT_TRUE(ProcessEventsUntil([&] { return FForm->CurrentFrame() == a.get() && Settled(); }));
    FForm->ActivateFrameForegroundAsync<TFrameA>(C::ServersFavorites);
    EXPECT_EQ(FForm->CurrentFrame(), a.get());
    EXPECT_EQ(FForm->Context(), C::ServersFavorites);
    EXPECT_TRUE(Running(a.get()));
    EXPECT_TRUE(Idle(b.get()));
    EXPECT_EQ(TFrameA::Created, 1);
    EXPECT_EQ(TFrameB::Created, 1);
}

TEST_F(FrameSwitchTest, ABackgroundAndAForegroundActivationAtOnceMakeThePageOnce) {
    FForm->ActivateFrameBackgroundAsync<TFrameC>();
    FForm->ActivateFrameForegroundAsync<TFrameC>(C::LogContent);
    ASSERT_TRUE(ProcessEventsUntil([&] { return FForm->CurrentFrame() && Settled(); }));
    EXPECT_EQ(FForm->CurrentFrame(), Frame<TFrameC>().get());
    EXPECT_EQ(TFrameC::Created, 1);
}

// A page made ahead of its use belongs to the window but sits in none: it asks for a busy token and gets
// none until the window shows it.
TEST_F(FrameSwitchTest, APagePreparedInTheBackgroundGetsABusyTokenOnlyOnceShown) {
    FForm->ActivateFrameBackgroundAsync<TFrameA>();
    ASSERT_TRUE(ProcessEventsUntil([&] { return TFrameA::Created == 1; }));
    const std::shared_ptr<TFrameA> a = Frame<TFrameA>();
    EXPECT_EQ(a->OwnerForm(), FForm.get());
    EXPECT_EQ(a->StartBusyOperation(), nullptr);
    EXPECT_FALSE(FForm->Busy());

    FForm->ActivateFrameForegroundAsync<TFrameA>(C::ServersAll);
    ASSERT_TRUE(ProcessEventsUntil([&] { return FForm->CurrentFrame() == a.get() && Settled(); }));
    EXPECT_EQ(TFrameA::Created, 1);
    const IScopeExitNotifier token = a->StartBusyOperation();
    EXPECT_NE(token, nullptr);
    EXPECT_TRUE(FForm->Busy());
}

TEST_F(FrameSwitchTest, APageArrivingAfterANewerSwitchIsNotShown) {
    // The second switch starts before the first page has arrived.
    FForm->ActivateFrameForegroundAsync<TFrameA>(C::ServersAll);
    FForm->ActivateFrameForegroundAsync<TFrameB>(C::Settings);
    ASSERT_TRUE(ProcessEventsUntil([&] { return FForm->CurrentFrame() && Settled(); }));
    ASSERT_TRUE(ProcessEventsUntil([&] { return TFrameA::Created == 1; }));
    QTest::qWait(200);
    EXPECT_EQ(FForm->CurrentFrame(), Frame<TFrameB>().get());
    EXPECT_TRUE(Running(Frame<TFrameB>().get()));
    EXPECT_TRUE(Idle(Frame<TFrameA>().get()));
    EXPECT_EQ(FForm->Context(), C::Settings);
}

TEST_F(FrameSwitchTest, APageThatCannotBeMadeLeavesTheContentEmptyAndTheWindowFree) {
    FForm->ActivateFrameForegroundAsync<TFrameA>(C::ServersAll);
    ASSERT_TRUE(ProcessEventsUntil([&] { return FForm->CurrentFrame() && Settled(); }));
    FForm->ActivateFrameForegroundAsync<TBrokenFrame>(C::Settings);
    EXPECT_TRUE(FForm->Busy());
    ASSERT_TRUE(ProcessEventsUntil([&] { return Settled(); }));
    EXPECT_EQ(FForm->CurrentFrame(), nullptr);
    EXPECT_TRUE(Idle(Frame<TFrameA>().get()));
    for (const QWidget* w : FForm->lFrameContainer->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
        EXPECT_TRUE(w->isHidden()) << w->objectName().toStdString();
    EXPECT_TRUE(ProcessEventsUntil([&] { return FForm->pnlTopHover()->isHidden(); }));
}

} // namespace

int main(int argc, char** argv) {
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
