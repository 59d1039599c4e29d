// A manager form on a real X server without a window manager: the taskbar state, the size hints, restoring
// with and without activation, and a saved rectangle off every screen.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <cstdlib>
#include <xcb/xcb.h>

#include "DesktopSession.h"
#include "ProbeClient.h"
#include "Quelmar.FMX.ConstrainedForm.h"
#include "WindowChannel.h"

using namespace Quelmar;
using namespace Quelmar::Testing;

namespace {

// Drives the form_window helper program on a private X server and checks what the X server and a
// listener on its root window see. Each test starts a session, launches the helper, takes its
// window id from the "ready" line and connects a probe client to it. Requests go to the helper
// over the window channel of its form class, and results are read back through xprop, xwininfo,
// the probe and a root-window listener. A session can be started first with options, such as two
// screens; StartForm starts a default one itself when none is running.
const QString FormClass = QStringLiteral("FMTfmFormWindow");
// Message numbers the helper maps to SetShowOnTaskbar and RestoreForm; wParam carries the flag,
// where 0 is false and any other value is true.
constexpr std::uint32_t MsgShowOnTaskbar = 1001;
constexpr std::uint32_t MsgRestoreForm = 1002;

// Holds one session, the helper process started in it, the helper's X window id and its probe.
// Every member is filled by StartSession and StartForm, so the helpers below need StartForm to
// have run.
class FormWindowTest : public ::testing::Test {
protected:
    // Replaces any earlier session. The ASSERT inside returns only from this helper, so callers
    // wrap it in ASSERT_NO_FATAL_FAILURE to stop the test.
    void StartSession(const TDesktopSession::TOptions& options = {}) {
        FSession = std::make_unique<TDesktopSession>(options);
        ASSERT_TRUE(FSession->IsRunning());
        // The test speaks on the session user's window channel.
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(FSession->RuntimeFolder()));
    }
    // The helper's first output line must be "ready <id>". For "ready 4194305", section(' ', 1)
    // gives "4194305", so FWindow becomes 4194305. On failure the helper's error log is shown.
    void StartForm(const QStringList& environment = {}) {
        if (!FSession) {
            ASSERT_NO_FATAL_FAILURE(StartSession());
        }
        // FProgram keeps the address of the process object returned by the session; the
        // environment entries, for example a scale factor, go only to this process.
        FProgram = &FSession->Start(TestBinFolder() + "/form_window", {}, true, environment);
        const QString ready = FProgram->ReadLine();
        ASSERT_TRUE(ready.startsWith("ready ")) << FSession->ErrorLog("form_window").toStdString();
        FWindow = ready.section(' ', 1).toUInt();
        FProbe = std::make_unique<TProbeClient>(*FSession, *FProgram, "form_window");
        ASSERT_TRUE(FProbe->IsConnected());
    }

    // The message is sent as the session's test user for the lifetime of the TAsTestUser object.
    // The helper answers 1 before it carries a request out, so a reply of 1 only shows that the
    // request was received; the effect must be waited for.
    std::int32_t Send(std::uint32_t message, std::uint32_t wParam) {
        TAsTestUser user;
        return TConstrainedForm::SendMessageToWindowClass(FormClass, message, wParam);
    }
    QString Xprop(const QString& property) {
        return FSession->Run("xprop", {"-id", QString::number(FWindow), property});
    }
    // Checks for a substring in the whole xprop output, so the result is false both when the
    // property is missing and when it lacks the atom.
    bool HasSkipTaskbar() { return Xprop("_NET_WM_STATE").contains("_NET_WM_STATE_SKIP_TASKBAR"); }
    TProbeClient::json Focus() { return FProbe->Act("focus", "fmFormWindow"); }
    // A reply without a "visible" field counts as hidden.
    bool Visible() { return FProbe->Find("fmFormWindow").value("visible", false); }

    std::unique_ptr<TDesktopSession> FSession;
    TSessionProcess* FProgram = nullptr;
    std::uint32_t FWindow = 0;
    std::unique_ptr<TProbeClient> FProbe;
};

// Records the _NET_WM_STATE client messages sent to the root window, as a window manager would see them.
class TRootListener {
public:
    // Selects substructure-notify on the root window, the mask under which client messages
    // addressed to a window manager are delivered. If the connection fails, the constructor
    // returns early and the atoms stay 0.
    explicit TRootListener(const QString& display) {
        FConnection = xcb_connect(display.toUtf8().constData(), nullptr);
        if (xcb_connection_has_error(FConnection)) return;
        FRoot = xcb_setup_roots_iterator(xcb_get_setup(FConnection)).data->root;
        const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        xcb_change_window_attributes(FConnection, FRoot, XCB_CW_EVENT_MASK, &mask);
        // The lengths 13 and 26 passed to xcb_intern_atom must match the atom names exactly.
        xcb_intern_atom_reply_t* state =
            xcb_intern_atom_reply(FConnection, xcb_intern_atom(FConnection, 0, 13, "_NET_WM_STATE"), nullptr);
        xcb_intern_atom_reply_t* skip = xcb_intern_atom_reply(
            FConnection, xcb_intern_atom(FConnection, 0, 26, "_NET_WM_STATE_SKIP_TASKBAR"), nullptr);
        // A missing reply leaves the atom 0. Each reply is allocated by xcb and released here with
        // free.
        FState = state ? state->atom : 0;
        FSkip = skip ? skip->atom : 0;
        std::free(state);
        std::free(skip);
        // Flushes so that the event-mask change reaches the server before the next request is
        // sent; messages sent earlier would not be delivered to this connection.
        xcb_flush(FConnection);
    }
    ~TRootListener() { xcb_disconnect(FConnection); }

    // "add" or "remove" per message about the skip-taskbar state of the window, in order.
    QStringList Messages(std::uint32_t window) {
        // Drains every queued event without blocking. FSeen keeps growing across calls, so each
        // call returns the earlier entries as well as the new ones.
        while (xcb_generic_event_t* event = xcb_poll_for_event(FConnection)) {
            // Events delivered through SendEvent, which is how _NET_WM_STATE requests reach the
            // root, carry the high bit; masking with 0x7f keeps them.
            if ((event->response_type & 0x7f) == XCB_CLIENT_MESSAGE) {
                const auto* m = reinterpret_cast<xcb_client_message_event_t*>(event);
                // By EWMH, data32[0] is the action (0 remove, 1 add, 2 toggle) and data32[1] is
                // the first property changed; a toggle is recorded as "other".
                if (m->type == FState && m->window == window && m->data.data32[1] == FSkip)
                    FSeen << (m->data.data32[0] == 1 ? "add" : m->data.data32[0] == 0 ? "remove" : "other");
            }
            // Every event returned by xcb_poll_for_event is heap memory that the caller must free.
            std::free(event);
        }
        return FSeen;
    }

private:
    xcb_connection_t* FConnection = nullptr;
    xcb_window_t FRoot = 0;
    xcb_atom_t FState = 0;
    xcb_atom_t FSkip = 0;
    // Every matching request seen so far, in arrival order.
    QStringList FSeen;
};

// While the window is unmapped, the form writes _NET_WM_STATE on the window itself and sends no
// request. Once mapped, it must ask through client messages to the root, which the listener
// records.
TEST_F(FormWindowTest, TheTaskbarStateIsWrittenWhileUnmappedAndAskedForWhileMapped) {
    ASSERT_NO_FATAL_FAILURE(StartForm());
    ASSERT_FALSE(Visible());
    // wParam 0 hides the form from the taskbar, so the skip-taskbar atom must appear.
    ASSERT_EQ(Send(MsgShowOnTaskbar, 0), 1);
    EXPECT_TRUE(WaitFor([&] { return HasSkipTaskbar(); })) << Xprop("_NET_WM_STATE").toStdString();
    ASSERT_EQ(Send(MsgShowOnTaskbar, 1), 1);
    EXPECT_TRUE(WaitFor([&] { return !HasSkipTaskbar(); })) << Xprop("_NET_WM_STATE").toStdString();

    // Created only after the unmapped phase, so it can hold only the requests sent while the
    // window is mapped.
    TRootListener listener(FSession->Display());
    ASSERT_EQ(Send(MsgRestoreForm, 0), 1);
    ASSERT_TRUE(WaitFor([&] { return Visible(); }));
    ASSERT_EQ(Send(MsgShowOnTaskbar, 0), 1);
    ASSERT_EQ(Send(MsgShowOnTaskbar, 1), 1);
    // Waits for both requests, then requires them in the order they were sent: add for wParam 0,
    // then remove for wParam 1.
    EXPECT_TRUE(WaitFor([&] { return listener.Messages(FWindow).size() == 2; }));
    EXPECT_EQ(listener.Messages(FWindow), QStringList({"add", "remove"}));
}

// RestoreForm(0) must map the window without activating it. RestoreForm(1) must then activate it,
// and the focus must land on the button the helper focused.
TEST_F(FormWindowTest, RestoringActivatesOnlyWhenAsked) {
    ASSERT_NO_FATAL_FAILURE(StartForm());
    ASSERT_FALSE(Visible());
    ASSERT_EQ(Send(MsgRestoreForm, 0), 1);
    ASSERT_TRUE(WaitFor([&] { return Visible(); }));
    EXPECT_TRUE(WaitFor([&] {
        return FSession->Run("xwininfo", {"-id", QString::number(FWindow)}).contains("IsViewable");
    }));
    // The default of true makes a reply without an "active" field fail.
    EXPECT_FALSE(Focus().value("active", true)) << Focus().dump();
    // The size hints carry the minimum in device pixels.
    EXPECT_TRUE(Xprop("WM_NORMAL_HINTS").contains("minimum size: 301 by 201"))
        << Xprop("WM_NORMAL_HINTS").toStdString();

    ASSERT_EQ(Send(MsgRestoreForm, 1), 1);
    // The same "active" field must turn true once activation is asked for.
    EXPECT_TRUE(WaitFor([&] { return Focus().value("active", false); })) << Focus().dump();
    EXPECT_EQ(Focus().value("focus", ""), "btnGo");
}

TEST_F(FormWindowTest, TheSizeHintsHoldTheScaledMinimum) {
    // The scale factor reaches only the helper's environment, so xprop reads the hints in device
    // pixels.
    ASSERT_NO_FATAL_FAILURE(StartForm({"QT_SCALE_FACTOR=1.5"}));
    ASSERT_EQ(Send(MsgRestoreForm, 0), 1);
    ASSERT_TRUE(WaitFor([&] { return Visible(); }));
    // 301 × 201 at 1.5, rounded up.
    EXPECT_TRUE(WaitFor([&] { return Xprop("WM_NORMAL_HINTS").contains("minimum size: 452 by 302"); }))
        << Xprop("WM_NORMAL_HINTS").toStdString();
}

// A saved rectangle that lies off every screen must be moved into the work area without being
// resized. Two screens are used, and the root's _NET_WORKAREA is set by hand because no window
// manager runs to set it.
TEST_F(FormWindowTest, ASavedRectangleOffEveryScreenLandsInTheNearestWorkArea) {
    TDesktopSession::TOptions options;
    options.Screens = 2;
    ASSERT_NO_FATAL_FAILURE(StartSession(options));
    // Two screens of 1280 × 800 side by side; a panel takes the bottom 40 pixels.
    FSession->Run("xprop", {"-root", "-f", "_NET_WORKAREA", "32c", "-set", "_NET_WORKAREA", "0,0,2560,760"});
    ASSERT_NO_FATAL_FAILURE(StartForm());
    ASSERT_EQ(Send(MsgRestoreForm, 0), 1);
    ASSERT_TRUE(WaitFor([&] { return Visible(); }));
    // Reads the form's RectStr property through the probe; the result is empty when the property
    // is absent.
    const auto rectStr = [&] {
        return FProbe->Act("find", "fmFormWindow", {{"properties", {"RectStr"}}})["properties"].value(
            "RectStr", "");
    };
    // WM_COPYDATA sets RectStr to the text. A position on screen comes first, so that every later
    // change can be seen.
    ASSERT_EQ(UserWindowChannel::SendCopyData(FormClass, 0, "100,100,500,400"), 1);
    ASSERT_TRUE(WaitFor([&] { return rectStr() == "100,100,500,400"; })) << rectStr();

    // Inside the work area and on one screen, at its own size. (Qt 6.4 learns the screens from RandR, which
    // Xvfb reports for its first screen only; the choice among several is shown by the unit tests.)
    const auto inside = [](const QString& text) {
        // Needs exactly four numbers that fit inside the 2560 × 760 work area, lie entirely left
        // or right of x = 1280 where the two screens meet, and keep the 400 × 300 size of the
        // first rectangle. For example, "1200,700,1600,1000" fails on both bottom and the screen
        // boundary.
        const QStringList n = text.split(',');
        if (n.size() != 4) return false;
        const int left = n[0].toInt(), top = n[1].toInt(), right = n[2].toInt(), bottom = n[3].toInt();
        return left >= 0 && top >= 0 && bottom <= 760 && right <= 2560 && (right <= 1280 || left >= 1280) &&
               right - left == 400 && bottom - top == 300;
    };
    // One number only: nothing moves. Requests are carried out in order, before the probe's next question.
    ASSERT_EQ(UserWindowChannel::SendCopyData(FormClass, 0, "9999999999,x,-5"), 1);
    EXPECT_EQ(rectStr(), "100,100,500,400");
    // The three cases are far to the right and below, far to the left, and straddling the screen
    // boundary while reaching under the panel.
    for (const char* text : {"90000,90000,90400,90300", "-90000,300,-89600,600", "1200,700,1600,1000"}) {
        SCOPED_TRACE(text);
        // Resets to the known rectangle before each case, so that the wait below can tell when the
        // new text has been applied.
        ASSERT_EQ(UserWindowChannel::SendCopyData(FormClass, 0, "100,100,500,400"), 1);
        ASSERT_TRUE(WaitFor([&] { return rectStr() == "100,100,500,400"; })) << rectStr();
        ASSERT_EQ(UserWindowChannel::SendCopyData(FormClass, 0, text), 1);
        EXPECT_TRUE(WaitFor([&] { return rectStr() != "100,100,500,400"; }));
        EXPECT_TRUE(inside(rectStr().c_str())) << rectStr();
    }
}

} // namespace
