// The manager's window classes on the offscreen platform: the busy overlay, the hooks of the frames,
// the message boxes, the embedded fonts and the window rectangle as text.

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFontInfo>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QStyleFactory>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <future>

#include "WindowChannel.h"

#include "FrameBase.h"
#include "Quelmar.Dialogs.h"
#include "Quelmar.FMX.Application.h"
#include "Quelmar.FMX.FontInstaller.h"
#include "Quelmar.LocalConfig.h"
#include "ShellUtils.h"
#include "ThreadingEx.h"

using namespace Quelmar;

namespace {

// Runs the event loop until the condition holds; the deadline only ends a test gone wrong.
bool WaitUntil(const std::function<bool()>& condition, int deadlineMs = 30000) {
    QElapsedTimer timer;
    timer.start();
    // The condition is checked before each pass, so one that already holds returns at once without
    // running any events.
    while (!condition()) {
        if (timer.elapsed() > deadlineMs) return false;
        // Each pass runs pending events for at most 10 ms, so timers and queued calls from the
        // code under test can run between checks.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

// Turns the event loop for a fixed time with no condition, for checks that something does not
// happen within that time.
void Settle(int ms) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

// ---- Busy overlay ----------------------------------------------------------------------------------------

class OverlayTest : public ::testing::Test {
protected:
    void SetUp() override {
        FForm = new TfmBase();
        FButton = new QPushButton(QStringLiteral("Go"), FForm);
        FButton->setObjectName(QStringLiteral("btnGo"));
        FButton->setGeometry(10, 10, 100, 30);
        // The counter shows whether a click got through. While an operation is held, the tests
        // expect clicks not to reach the button.
        QObject::connect(FButton, &QPushButton::clicked, [this] { ++FClicks; });
        FForm->show();
        // Clicks go to the form's window handle, so the window must be exposed before any test
        // clicks it.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(FForm));
    }
    // FForm is a QPointer and is already null when a test has deleted the form, so this delete
    // then does nothing.
    void TearDown() override { delete FForm; }

    // FForm is tested first because one test deletes the form before TearDown runs.
    bool OverlayUp() const { return FForm && FForm->pnlTopHover()->isVisible(); }
    void ClickButton() {
        // The button's geometry is in form coordinates, and the form is the top-level window, so
        // its center is also a point in the window. Events are then processed so the clicked
        // handler has run before the count is read.
        QTest::mouseClick(FForm->windowHandle(), Qt::LeftButton, {}, FButton->geometry().center());
        QCoreApplication::processEvents();
    }

    // A QPointer turns null when the form is deleted, which lets OverlayUp and TearDown cope with
    // a test that deletes the form itself.
    QPointer<TfmBase> FForm;
    QPushButton* FButton = nullptr;
    int FClicks = 0;
};

TEST_F(OverlayTest, OverlappingOperationsShareOneOverlay) {
    IScopeExitNotifier first = FForm->StartTimeConsumingOperation();
    IScopeExitNotifier second = FForm->StartTimeConsumingOperation();
    EXPECT_TRUE(OverlayUp());
    EXPECT_TRUE(FForm->Busy());
    // However many operations overlap, the form holds exactly one overlay child.
    EXPECT_EQ(FForm->findChildren<QWidget*>(QStringLiteral("pnlTopHover")).size(), 1);
    first.reset();
    // Gives any queued hide time to run, so the next check shows that the overlay stays up while
    // the second token is still held.
    Settle(50);
    EXPECT_TRUE(OverlayUp());
    second.reset();
    // Hiding may go through the event loop, so the test waits for it rather than checking at once.
    EXPECT_TRUE(WaitUntil([&] { return !OverlayUp(); }));
    EXPECT_FALSE(FForm->Busy());
    ClickButton();
    EXPECT_EQ(FClicks, 1);
}

TEST_F(OverlayTest, AShortOperationShowsNothingYetTakesTheClicks) {
    IScopeExitNotifier token = FForm->StartTimeConsumingOperation();
    ClickButton();
    QElapsedTimer timer;
    timer.start();
    // For 500 ms the opacity is checked on every pass: a short operation never makes the overlay
    // visible.
    while (timer.elapsed() < 500) {
        EXPECT_EQ(FForm->TopHoverOpacity()->opacity(), 0.0);
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    ClickButton();
    // Both clicks made while the token was held are lost, although nothing was shown.
    EXPECT_EQ(FClicks, 0);
    token.reset();
    EXPECT_TRUE(WaitUntil([&] { return !OverlayUp(); }));
    // Released before any fade began, the overlay ends hidden and still at opacity 0.
    EXPECT_EQ(FForm->TopHoverOpacity()->opacity(), 0.0);
    ClickButton();
    EXPECT_EQ(FClicks, 1);
}

TEST_F(OverlayTest, ALongOperationFadesInWithTheBusyCursor) {
    IScopeExitNotifier token = FForm->StartTimeConsumingOperation();
    EXPECT_TRUE(WaitUntil([&] { return FForm->TopHoverOpacity()->opacity() > 0; }));
    EXPECT_EQ(FForm->pnlTopHover()->cursor().shape(), Qt::WaitCursor);
    EXPECT_TRUE(FForm->aiBusy()->isEnabled());
    // The fade is expected to stop at exactly 0.5, so the exact comparison can succeed.
    EXPECT_TRUE(WaitUntil([&] { return FForm->TopHoverOpacity()->opacity() == 0.5; }));
    token.reset();
    EXPECT_TRUE(WaitUntil([&] { return !OverlayUp() && FForm->TopHoverOpacity()->opacity() == 0.0; }));
    // The activity indicator is turned off through the event loop as well, so the test waits for
    // it.
    EXPECT_TRUE(WaitUntil([&] { return !FForm->aiBusy()->isEnabled(); }));
    EXPECT_EQ(FForm->pnlTopHover()->cursor().shape(), Qt::ArrowCursor);
}

TEST_F(OverlayTest, ATokenReleasedOnAPoolThreadHidesIt) {
    IScopeExitNotifier token = FForm->StartTimeConsumingOperation();
    ASSERT_TRUE(OverlayUp());
    // The token is moved into the task, so the test thread holds no reference and the release
    // happens on the pool thread.
    auto task = TTaskEx<>::RunEx([held = std::move(token)]() mutable { held.reset(); });
    ASSERT_TRUE(task->Wait(5000));
    // The hide reaches the form on the GUI thread only through its event loop, hence the wait.
    EXPECT_TRUE(WaitUntil([&] { return !OverlayUp(); }));
    EXPECT_FALSE(FForm->Busy());
}

TEST_F(OverlayTest, ATokenReleasedAfterItsFormIsGoneDoesNothing) {
    IScopeExitNotifier token = FForm->StartTimeConsumingOperation();
    // The form goes while the token is still held, and releasing the token afterwards must not
    // touch the deleted form.
    delete FForm;
    token.reset();
    Settle(50);
    // The guarded pointer is null, so TearDown deletes nothing a second time.
    EXPECT_TRUE(FForm.isNull());
}

TEST_F(OverlayTest, OnlyAFrameWithAParentAndAnOwnerFormGetsAToken) {
    TfBase loose;
    loose.Initialize();
    // A frame with neither an owner nor a parent gets no token and leaves the form idle.
    EXPECT_EQ(loose.StartBusyOperation(), nullptr);
    EXPECT_FALSE(OverlayUp());

    // Owned by the form, not yet placed in it.
    auto* frame = new TfBase(FForm);
    frame->Initialize();
    // Passing the form to the constructor sets OwnerForm but leaves the frame without a parent
    // widget.
    EXPECT_EQ(frame->OwnerForm(), FForm.data());
    EXPECT_EQ(frame->parentWidget(), nullptr);
    EXPECT_EQ(frame->StartBusyOperation(), nullptr);
    EXPECT_FALSE(FForm->Busy());

    // Only once the frame sits inside the form does it get a token, and that token makes the owner
    // form busy.
    frame->setParent(FForm);
    IScopeExitNotifier token = frame->StartBusyOperation();
    ASSERT_NE(token, nullptr);
    EXPECT_TRUE(FForm->Busy());
    EXPECT_TRUE(OverlayUp());
}

// ---- Hooks
// -------------------------------------------------------------------------------------------------

class TAppEvents : public IApplicationEvents {
public:
    // Returns its own event member, so the test can raise service messages on it directly.
    TServiceMessageEvent& OnServiceMessage() override { return FEvent; }
    TServiceMessageEvent FEvent;
};

// Records each hook call as a line of text, so the test can compare both which calls came and in
// what order.
class TRecordingFrame : public TfBase {
public:
    QStringList Seen;

protected:
    void ServiceMessageReceived(const TServiceMessage& message) override {
        Seen << QStringLiteral("message %1 %2").arg(message.Code).arg(message.Value);
    }
    void LocalConfigChanged(const QString& key, const Variant& value) override {
        Seen << QStringLiteral("value %1=%2").arg(key, value.ToString());
    }
};

TEST(FrameHooksTest, EventsReachAFrameOnlyWhileTheApplicationRuns) {
    auto store = std::make_shared<TLocalConfig>();
    auto events = std::make_shared<TAppEvents>();
    TRecordingFrame frame;
    frame.FLocalCfg = store;
    frame.FAppEvents = events;
    frame.Initialize();
    frame.Start();
    // Each call changes a local value and then sends a service message with the same key and code,
    // so one call can show up as a value line followed by a message line.
    const auto raise = [&](const char* key, int code) {
        store->SetValue(QString::fromLatin1(key), Variant(code));
        TServiceMessage message;
        message.Code = static_cast<COMResultCode>(code);
        message.Value = QString::fromLatin1(key);
        events->OnServiceMessage().Invoke(nullptr, message);
    };

    // Raised before Application::Run, this must leave no trace.
    raise("before", 1);
    // A zero timer fires only inside the loop that Run starts, so this raise happens while the
    // application runs. The aboutToQuit handler then raises once more during shutdown.
    QTimer::singleShot(0, [&] {
        raise("running", 2);
        QObject::connect(qApp, &QCoreApplication::aboutToQuit, [&] { raise("quitting", 3); });
        QCoreApplication::quit();
    });
    Application::Run(*qApp);
    // Run has returned by now, so this raise comes after the application has ended.
    raise("after", 4);

    // Only the raise made while running is recorded, value line first. Nothing is recorded from
    // before Run, from aboutToQuit or from after Run returns.
    EXPECT_EQ(frame.Seen, QStringList({"value running=2", "message 2 running"}));
}

// ---- Message boxes
// -----------------------------------------------------------------------------------------

class MessageBoxTest : public ::testing::Test {
protected:
    // The dialogs are registered once for the whole suite, before any test resolves a box by name,
    // and the container is deleted after the last test.
    static void SetUpTestSuite() {
        FContainer = new TContainer();
        TAppDialogs::RegisterDialogs(*FContainer);
    }
    static void TearDownTestSuite() { delete FContainer; }

    // Answers the box as soon as it is up.
    static int ShowAndAnswer(const IMessageBoxPtr& box, const std::function<void(TMessageBox&)>& answer) {
        // ShowModal blocks in its own loop. The zero timer runs inside that loop, waits until the
        // box is visible and then answers it. Because the form is the timer's context, the call is
        // dropped if the form is gone.
        auto* form = dynamic_cast<TMessageBox*>(box.get());
        QTimer::singleShot(0, form, [form, answer] {
            if (WaitUntil([form] { return form->isVisible(); })) answer(*form);
        });
        // Returns whatever result the answer left, once the modal loop ends.
        return box->ShowModal();
    }

    static TContainer* FContainer;
};
TContainer* MessageBoxTest::FContainer = nullptr;

TEST_F(MessageBoxTest, EachNameGivesItsTextAndButtons) {
    const struct Case {
        const char* name;
        const char* text;
        bool cancel;
    } cases[] = {
        {"", "", false},
        {"dlgMessage", "", false},
        {"dlgServiceAlert", "Service Message", false},
        {"dlgServiceError", "Service Error", false},
        {"dlgNoCredentials", "Please specify valid credentials", false},
        {"dlgUpdateAvailable", "Application update available.\r\nPress OK to open download page.", true},
        {"dlgTempCustomDNS", "Service Message", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const IMessageBoxPtr box = TAppDialogs::Get(QString::fromLatin1(c.name));
        auto* form = dynamic_cast<TMessageBox*>(box.get());
        ASSERT_NE(form, nullptr);
        EXPECT_EQ(box->Text(), QString::fromLatin1(c.text));
        // An empty name gives the plain box, whose object name is dlgMessage.
        EXPECT_EQ(form->objectName(), *c.name ? QString::fromLatin1(c.name) : QStringLiteral("dlgMessage"));
        // The memo shows each CRLF in the text as a single newline.
        EXPECT_EQ(form->mmoText->toPlainText(), QString::fromLatin1(c.text).replace("\r\n", "\n"));
        EXPECT_FALSE(form->btnOk->isHidden());
        // Cancel is shown only for the update box.
        EXPECT_EQ(!form->btnCancel->isHidden(), c.cancel);
        EXPECT_TRUE(form->lTitle->isHidden());
        EXPECT_TRUE(form->lCheck->isHidden());
        // Without a check box, every box has the same 430 by 189 size.
        EXPECT_EQ(form->size(), QSize(430, 189));
    }
}

TEST_F(MessageBoxTest, TheUpdateBoxTellsHowItClosed) {
    const struct Case {
        const char* name;
        std::function<void(TMessageBox&)> answer;
        int result;
    } cases[] = {
        {"OK", [](TMessageBox& b) { b.btnOk->click(); }, 1},
        {"Cancel", [](TMessageBox& b) { b.btnCancel->click(); }, 2},
        {"the window's close button", [](TMessageBox& b) { b.close(); }, 2},
        {"Escape", [](TMessageBox& b) { QTest::keyClick(&b, Qt::Key_Escape); }, 2},
    };
    // OK gives 1. Cancel, the close button and Escape all give 2, and ShowModal's return must
    // match ModalResult afterwards.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const IMessageBoxPtr box = TAppDialogs::Get(QStringLiteral("dlgUpdateAvailable"));
        EXPECT_EQ(ShowAndAnswer(box, c.answer), c.result);
        EXPECT_EQ(box->ModalResult(), c.result);
    }
}

TEST_F(MessageBoxTest, TheCheckBoxGrowsTheBoxAndKeepsItsState) {
    const IMessageBoxPtr box = TAppDialogs::Get(QStringLiteral("dlgTempCustomDNS"));
    auto* form = dynamic_cast<TMessageBox*>(box.get());
    const int height = form->height();
    // WithCheckBox returns the box itself, so calls can be chained on it.
    EXPECT_EQ(box->WithCheckBox(QStringLiteral("Don't show this message again"), false), box);
    // The second call changes the state to checked without adding height again: the box ends
    // exactly 100 pixels taller than before the first call.
    box->WithCheckBox(QStringLiteral("Don't show this message again"), true);
    EXPECT_EQ(form->height(), height + 100);
    EXPECT_FALSE(form->lCheck->isHidden());
    EXPECT_EQ(form->chkBox->text(), QStringLiteral("Don't show this message again"));
    EXPECT_EQ(ShowAndAnswer(box,
                            [](TMessageBox& b) {
                                b.chkBox->click();
                                b.btnOk->click();
                            }),
              1);
    // The box started checked from the second call. The one click inside the open box unchecks it,
    // and the state can still be read after the box has closed.
    EXPECT_FALSE(box->Checked());
}

TEST_F(MessageBoxTest, TheBodyIsPlainText) {
    // Get with no name gives the plain box. Neither the body nor the title interprets markup or
    // entities.
    const IMessageBoxPtr box = TAppDialogs::Get()->WithText(QStringLiteral("<b>x</b>&amp;"));
    box->WithTitle(QStringLiteral("<i>t</i>"));
    auto* form = dynamic_cast<TMessageBox*>(box.get());
    EXPECT_EQ(form->mmoText->toPlainText(), QStringLiteral("<b>x</b>&amp;"));
    EXPECT_EQ(form->lblTitle->text(), QStringLiteral("<i>t</i>"));
    EXPECT_EQ(form->lblTitle->textFormat(), Qt::PlainText);
}

TEST_F(MessageBoxTest, AnUnregisteredNameRaisesTheResolutionError) {
    EXPECT_THROW(TAppDialogs::Get(QStringLiteral("dlgNowhere")), EResolveException);
}

TEST_F(MessageBoxTest, ABoxGoesWithItsLastReferenceOrWithTheMainForm) {
    auto* mainForm = new TfmBase();
    Application::SetMainForm(mainForm);
    IMessageBoxPtr box = TAppDialogs::Get(QStringLiteral("dlgServiceError"));
    QPointer<TMessageBox> released = dynamic_cast<TMessageBox*>(box.get());
    // The box's parent is the main form that is set at the time it is made.
    EXPECT_EQ(released->parent(), mainForm);
    box.reset();
    // Dropping the only reference deletes the box at once, even though it has a parent.
    EXPECT_TRUE(released.isNull());

    // The main form going first takes the box with it; the last reference then frees nothing twice.
    box = TAppDialogs::Get(QStringLiteral("dlgServiceError"));
    QPointer<TMessageBox> owned = dynamic_cast<TMessageBox*>(box.get());
    delete mainForm;
    // The main form is cleared so that later tests do not see the deleted form.
    Application::SetMainForm(nullptr);
    EXPECT_TRUE(owned.isNull());
    box.reset();
}

// ---- Fonts
// -------------------------------------------------------------------------------------------------

TEST(FontInstallerTest, TheThreeFamiliesResolveAndNothingIsWritten) {
    const QString temp = TShell::GetTempPath();
    ASSERT_FALSE(temp.isEmpty());
    // Hidden entries are listed too, so any file written during installation would show up in the
    // comparison.
    const QStringList before = QDir(temp).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);

    const QStringList families = FontInstaller::InstallFonts();
    for (const char* family : {"Source Sans Pro", "Source Sans Pro Light", "Source Sans Pro Semibold"}) {
        SCOPED_TRACE(family);
        // QFontInfo reports the family that was actually matched, so equality shows the embedded
        // family was found and not substituted. On failure the installed family names are printed.
        EXPECT_EQ(QFontInfo(QFont(QString::fromLatin1(family))).family(), QString::fromLatin1(family))
            << families.join(", ").toStdString();
    }
    EXPECT_EQ(QDir(temp).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), before);
}

TEST(FontInstallerTest, BytesThatAreNoFontLeaveAFallback) {
    // Data that is not a valid font installs no family.
    EXPECT_TRUE(FontInstaller::InstallFontData(QByteArray("OTTO not really a font")).isEmpty());
    // An unknown family still resolves to some fallback rather than to nothing.
    EXPECT_FALSE(QFontInfo(QFont(QStringLiteral("Source Sans Pro Nowhere"))).family().isEmpty());
    // The requested name stays on the font, while QFontInfo checks that whatever the platform
    // matched is fixed pitch.
    const QFont mono = FontInstaller::MonospaceFont(QStringLiteral("Consolas"));
    EXPECT_EQ(mono.family(), QStringLiteral("Consolas"));
    EXPECT_TRUE(QFontInfo(mono).fixedPitch());
}

// ---- Window classes ---------------------------------------------------------------------------------------

TEST(WindowClassTest, AFormClassIsFoundOnItsWindowChannel) {
    // The class name is the type name with an FM prefix: TfmBase gives FMTfmBase.
    EXPECT_EQ(TConstrainedForm::GetWindowClassName<TfmBase>(), QStringLiteral("FMTfmBase"));
    EXPECT_EQ(TConstrainedForm::GetWindowClassName<TMessageBox>(), QStringLiteral("FMTMessageBox"));
    // With no listener on the channel, no previous instance is found and a send returns 0.
    EXPECT_FALSE(TConstrainedForm::FindPreviousInstanceWindow<TfmBase>());
    EXPECT_EQ(TConstrainedForm::SendMessageToWindowClass(QStringLiteral("FMTfmBase"), 1024, 7), 0);

    // The other side runs on a thread of its own: sending is synchronous.
    std::promise<void> listening;
    QThread peer;
    TWindowChannelServer* server = nullptr;
    // The server is created in the started handler, so it lives on the peer thread. The promise
    // tells the test thread that Listen has run.
    QObject::connect(&peer, &QThread::started, [&] {
        server = new TWindowChannelServer(QStringLiteral("FMTfmBase"),
                                          [](const TWindowRequest& r) { return std::int32_t(r.WParam + 1); });
        server->Listen();
        listening.set_value();
    });
    peer.start();
    // Blocks until the server listens, so the checks below cannot run before it exists.
    listening.get_future().wait();
    EXPECT_TRUE(TConstrainedForm::FindPreviousInstanceWindow<TfmBase>());
    // The handler returns WParam plus 1, so 7 comes back as 8.
    EXPECT_EQ(TConstrainedForm::SendMessageToWindowClass(QStringLiteral("FMTfmBase"), 1024, 7), 8);
    // The server is deleted on its own thread, and the blocking connection holds the test until
    // that is done, before the thread is told to quit.
    QMetaObject::invokeMethod(
        server, [&] { delete server; }, Qt::BlockingQueuedConnection);
    peer.quit();
    peer.wait();
}

// ---- Platform override ------------------------------------------------------------------------------------

TEST(PlatformOverrideTest, ThumbCaretAndSubMenuDelay) {
    QStyle* base = QStyleFactory::create(QStringLiteral("Fusion"));
    const int baseDelay = base->styleHint(QStyle::SH_Menu_SubMenuPopupDelay);
    const int baseThumb = base->pixelMetric(QStyle::PM_ScrollBarSliderMin);
    const TPlatformOverride style(base);
    // The slider minimum is raised to 30, and a larger base value is kept.
    EXPECT_EQ(style.pixelMetric(QStyle::PM_ScrollBarSliderMin), std::max(30, baseThumb));
    EXPECT_GE(style.pixelMetric(QStyle::PM_ScrollBarSliderMin), 30);
    EXPECT_EQ(style.pixelMetric(QStyle::PM_TextCursorWidth), 1);
    // The submenu delay is half the base delay, using integer division, so a base of 225 would
    // give 112.
    EXPECT_EQ(style.styleHint(QStyle::SH_Menu_SubMenuPopupDelay), baseDelay / 2);
    // Hints that are not overridden pass through from the base style unchanged.
    EXPECT_EQ(style.styleHint(QStyle::SH_ScrollBar_MiddleClickAbsolutePosition),
              base->styleHint(QStyle::SH_ScrollBar_MiddleClickAbsolutePosition));
}

// ---- Window rectangle
// --------------------------------------------------------------------------------------

TEST(RectStrFormTest, TheTextMovesAndSizesTheWindowInsideTheWorkArea) {
    TfmBase form;
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    // The work area must be wide enough for the 400-pixel-wide window used below.
    ASSERT_GE(area.width(), 640);
    // The text is left, top, right and bottom, so this window is 400 by 300.
    form.SetRectStr(QStringLiteral("100,120,500,420"));
    EXPECT_EQ(form.RectStr(), QStringLiteral("100,120,500,420"));

    const struct Case {
        const char* text;
        const char* after;
    } cases[] = {
        {"30,40", "30,40,430,340"},           // two numbers only move it
        {"50,60,70", "50,60,450,360"},        // three as well
        {"10,20,210,120,5", "10,20,410,320"}, // and five
        {"x,y", "10,20,410,320"},             // no numbers: nothing
        {"9999999999,x,-5", "10,20,410,320"}, // one number: nothing
        {"-5000,-5000,-4600,-4700", "0,0,400,300"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        form.SetRectStr(QString::fromLatin1(c.text));
        EXPECT_EQ(form.RectStr(), QString::fromLatin1(c.after));
    }
    // This rectangle keeps 400 by 300 but overhangs the right and bottom edges of the work area.
    form.SetRectStr(QStringLiteral("%1,%2,%3,%4")
                        .arg(area.right() - 100)
                        .arg(area.bottom() - 50)
                        .arg(area.right() + 300)
                        .arg(area.bottom() + 250));
    form.SetRectStr(QString());
    // Right and bottom in the text are x plus width and y plus height, one past QRect's right()
    // and bottom(). For a work area at 0,0 of 1024 by 768, the expected text is 624,468,1024,768.
    EXPECT_EQ(form.RectStr(), QStringLiteral("%1,%2,%3,%4")
                                  .arg(area.x() + area.width() - 400)
                                  .arg(area.y() + area.height() - 300)
                                  .arg(area.x() + area.width())
                                  .arg(area.y() + area.height()));

    // A window that cannot be resized gives only its position in the text.
    form.SetSizeable(false);
    EXPECT_EQ(form.RectStr(),
              QStringLiteral("%1,%2").arg(area.x() + area.width() - 400).arg(area.y() + area.height() - 300));
}

} // namespace

int main(int argc, char** argv) {
    // A private temporary folder, which the font test watches.
    QTemporaryDir runtime;
    // Set before QApplication is created, so the platform sees the private folder.
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
    // Offscreen also when the tests are only listed.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // The application must exist before any test runs, because the fixtures create widgets and use
    // qApp.
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
