/*
 * Tests the task dialog builder by driving its dialogs while they are modal. Each test builds a
 * box and starts Execute, Confirm or Show through WhileShown. A timer-polled callback then finds
 * the active modal dialog, checks its buttons, icons and texts by child object name, and ends it
 * with a click or a key. Results are checked after the modal call returns, so every callback must
 * close its dialog or the test hangs. One box is reused across Init calls to show that Init drops
 * what the previous use set.
 */
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QCommandLinkButton>
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <QTest>
#include <QTimer>
#include <functional>

#include "TaskDialogs.h"

using namespace Quelmar;

namespace {

// Runs the call that shows the dialog; once the dialog is up, `act` looks at it and ends it.
void WhileShown(const std::function<void()>& show, const std::function<void(QDialog&)>& act) {
    // Set only when a poll found a dialog; if show returns without a modal dialog ever appearing,
    // the assertion below fails.
    bool acted = false;
    std::function<void()> poll;
    // The lambda captures itself by reference so it can reschedule itself every 10 ms until a
    // modal dialog is active; the dialog's own event loop is what fires these timers.
    poll = [&] {
        auto* dlg = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        if (!dlg) return QTimer::singleShot(10, poll);
        acted = true;
        act(*dlg);
    };
    // Queued before show() so that the first poll runs inside the modal loop that show() starts.
    QTimer::singleShot(0, poll);
    show();
    ASSERT_TRUE(acted);
}

// Object names of the dialog's buttons, sorted so comparisons ignore layout order; check boxes and
// radio buttons are left out and are checked on their own.
QStringList Buttons(QDialog& dlg) {
    QStringList names;
    for (QAbstractButton* b : dlg.findChildren<QAbstractButton*>())
        if (!qobject_cast<QCheckBox*>(b) && !qobject_cast<QRadioButton*>(b)) names << b->objectName();
    names.sort();
    return names;
}

// Object name of the first push button marked default, or an empty string when none is.
QString DefaultButton(QDialog& dlg) {
    for (QPushButton* b : dlg.findChildren<QPushButton*>())
        if (b->isDefault()) return b->objectName();
    return QString();
}

void Click(QDialog& dlg, const char* name) {
    // A missing button fails the test with its name; the ASSERT returns only from this helper, so
    // the caller goes on.
    auto* button = dlg.findChild<QAbstractButton*>(QLatin1String(name));
    ASSERT_NE(button, nullptr) << name;
    button->click();
}

// One box is set up twice: the second Init, with only a close button, must show none of the radio,
// verification, expanded or footer parts of the first.
TEST(TaskDialog, InitForgetsWhatTheLastUseLeft) {
    QWidget mainForm;
    mainForm.setWindowTitle("Quelmar");
    TMsgBox box(&mainForm);
    // Besides the first custom button, which is expected as default below, the radio with id 10,
    // the verification box and the expanded text all start on.
    box.Init(tdiInformation, "First", "one")
        .AddButton(mrYes, "Go", true, true, "goes")
        .AddButton(mrNo, "Stay")
        .AddRadioButton(10, "Red", true)
        .ExpandedText("More", true)
        .VerificationText("Tick", true)
        .FooterText("Foot", tdiWarning);
    WhileShown([&] { EXPECT_EQ(box.Execute(), mrYes); },
               [](QDialog& dlg) {
                   EXPECT_EQ(Buttons(dlg), QStringList({"btnCustom0", "btnCustom1", "btnExpand"}));
                   EXPECT_EQ(DefaultButton(dlg), "btnCustom0");
                   EXPECT_TRUE(dlg.findChild<QRadioButton*>("rbCustom0")->isChecked());
                   EXPECT_TRUE(dlg.findChild<QCheckBox*>("chkVerification")->isChecked());
                   EXPECT_FALSE(dlg.findChild<QLabel*>("lblExpanded")->isHidden());
                   Click(dlg, "btnCustom0");
               });

    // After the second Init the flags are exactly tfNoDefaultRadioButton, whatever the first setup
    // added.
    box.Init(tdiWarning, "Second", "two").CommonButtons({tcbClose});
    EXPECT_EQ(box.Dialog().Flags, TTaskDialogFlags({tfNoDefaultRadioButton}));
    WhileShown([&] { EXPECT_EQ(box.Execute(), mrClose); },
               [](QDialog& dlg) {
                   // The window title comes from the owner form given to the constructor, while
                   // Init's title goes to the main instruction label.
                   EXPECT_EQ(dlg.windowTitle(), "Quelmar");
                   EXPECT_EQ(Buttons(dlg), QStringList({"btnClose"}));
                   EXPECT_EQ(dlg.findChild<QCheckBox*>(), nullptr);
                   EXPECT_EQ(dlg.findChild<QRadioButton*>(), nullptr);
                   for (const char* gone : {"lblExpanded", "lblFooter"})
                       EXPECT_EQ(dlg.findChild<QLabel*>(gone), nullptr) << gone;
                   EXPECT_EQ(dlg.findChild<QLabel*>("lblMainInstruction")->text(), "Second");
                   Click(dlg, "btnClose");
               });
}

// For each icon in the table, Confirm's default button decides what Enter returns, and Show gets a
// single OK or Close button by the same rule.
TEST(TaskDialog, ConfirmAndShowChooseTheirButtonsByTheIcon) {
    const struct {
        TTaskDialogIcon Icon;
        const char* Default;
    } cases[] = {{tdiWarning, "btnCancel"},
                 {tdiInformation, "btnOK"},
                 {tdiNone, "btnOK"},
                 {65531, "btnOK"},
                 {65535, "btnCancel"}};
    // A box with no owner form, reused for every case.
    TMsgBox box;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Icon);
        // Enter takes the default button: only OK confirms.
        WhileShown(
            [&] { EXPECT_EQ(box.Init(c.Icon, "Sure?", "").Confirm(), QLatin1String(c.Default) == "btnOK"); },
            [&](QDialog& dlg) {
                EXPECT_EQ(Buttons(dlg), QStringList({"btnCancel", "btnOK"}));
                EXPECT_EQ(DefaultButton(dlg), c.Default);
                QTest::keyClick(dlg.focusWidget(), Qt::Key_Return);
            });
        // Cases whose Confirm defaults to OK get a single OK in Show; the others get a single
        // Close.
        const bool neutral = QLatin1String(c.Default) == "btnOK";
        WhileShown([&] { box.Init(tdiNone, "Note", "").Show("Text", c.Icon); },
                   [&](QDialog& dlg) {
                       const QString only = neutral ? "btnOK" : "btnClose";
                       EXPECT_EQ(Buttons(dlg), QStringList({only}));
                       EXPECT_EQ(DefaultButton(dlg), only);
                       EXPECT_EQ(dlg.findChild<QLabel*>("lblContent")->text(), "Text");
                       // Show allows cancelling.
                       QTest::keyClick(&dlg, Qt::Key_Escape);
                   });
        // Escape ended the Show dialog, so the result is cancel for both the OK and the Close
        // variant.
        EXPECT_EQ(box.Dialog().ModalResult, mrCancel);
    }
}

// Each icon value gives either no icon label, the style's information picture or its warning
// picture; among these cases only 0 gives none.
TEST(TaskDialog, IconsAreNoneInformationOrWarning) {
    const QImage information =
        qApp->style()->standardIcon(QStyle::SP_MessageBoxInformation).pixmap(32, 32).toImage();
    const QImage warning = qApp->style()->standardIcon(QStyle::SP_MessageBoxWarning).pixmap(32, 32).toImage();
    // The two pictures must differ, or the comparisons below could not tell them apart.
    ASSERT_NE(information, warning);
    const struct {
        TTaskDialogIcon Icon;
        const QImage* Picture;
    } cases[] = {{0, nullptr},          {3, &information},     {99, &information},
                 {106, &information},   {65527, &information}, {65528, &information},
                 {65533, &information}, {1, &warning},         {65530, &warning}};
    TMsgBox box;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Icon);
        // The Close button ends each dialog; Execute's result is not checked here.
        WhileShown([&] { box.Init(c.Icon, "T", "x").CommonButtons({tcbClose}).Execute(); },
                   [&](QDialog& dlg) {
                       auto* icon = dlg.findChild<QLabel*>("imgMainIcon");
                       if (!c.Picture) {
                           EXPECT_EQ(icon, nullptr);
                       } else {
                           EXPECT_NE(icon, nullptr);
                           if (icon) {
                               EXPECT_EQ(icon->pixmap().toImage(), *c.Picture);
                           }
                       }
                       Click(dlg, "btnClose");
                   });
    }
}

// Escape and close() end the dialog only when tfAllowDialogCancellation is added; without it the
// dialog stays open, and the Close button ends it with mrClose.
TEST(TaskDialog, EscapeAndClosingGiveCancelOnlyWhenCancellingIsAllowed) {
    TMsgBox box;
    for (bool allowed : {false, true}) {
        SCOPED_TRACE(allowed);
        box.Init(tdiNone, "T", "x").CommonButtons({tcbClose});
        if (allowed) box.AddFlags({tfAllowDialogCancellation});
        WhileShown([&] { EXPECT_EQ(box.Execute(), allowed ? mrCancel : mrClose); },
                   [&](QDialog& dlg) {
                       QTest::keyClick(&dlg, Qt::Key_Escape);
                       dlg.close();
                       // Reached only when neither Escape nor close() ended the dialog.
                       if (dlg.isVisible()) Click(dlg, "btnClose");
                   });
    }
}

// Execute with out parameters reports both the modal result and whether the verification box was
// ticked.
TEST(TaskDialog, ExecuteReportsTheTickedBox) {
    TMsgBox box;
    for (bool tick : {false, true}) {
        SCOPED_TRACE(tick);
        int result = mrNone;
        // Starts opposite to the expected value, so the check below shows that Execute wrote it.
        bool flag = !tick;
        box.Init(tdiWarning, "KillSwitch", "text")
            .CommonButtons({tcbClose})
            .VerificationText("Do not", false);
        WhileShown([&] { box.Execute(result, flag); },
                   [&](QDialog& dlg) {
                       auto* check = dlg.findChild<QCheckBox*>("chkVerification");
                       ASSERT_NE(check, nullptr);
                       EXPECT_FALSE(check->isChecked());
                       if (tick) check->click();
                       Click(dlg, "btnClose");
                   });
        EXPECT_EQ(result, mrClose);
        EXPECT_EQ(flag, tick);
    }
}

// Markup must show literally: both labels use plain text format, and a command link shows its
// caption as given, with the hint as its description.
TEST(TaskDialog, TextsArePlainAndCommandLinksCarryTheirHint) {
    TMsgBox box;
    box.Init(tdiNone, "<b>title</b>", "<i>text</i>")
        .UseCommandLinks()
        .AddButton(mrOk, "<u>Go</u>", false, true, "hint");
    WhileShown([&] { box.Execute(); },
               [](QDialog& dlg) {
                   for (const char* name : {"lblMainInstruction", "lblContent"})
                       EXPECT_EQ(dlg.findChild<QLabel*>(name)->textFormat(), Qt::PlainText) << name;
                   auto* link = dlg.findChild<QCommandLinkButton*>("btnCustom0");
                   ASSERT_NE(link, nullptr);
                   EXPECT_EQ(link->text(), "<u>Go</u>");
                   EXPECT_EQ(link->description(), "hint");
                   link->click();
               });
}

} // namespace

int main(int argc, char** argv) {
    // The dialogs never need a screen, also when the test list is read at build time.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // QApplication is created before any test builds widgets; InitGoogleTest then takes its own
    // flags from the arguments.
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
