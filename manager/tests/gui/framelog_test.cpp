// The connection-log frame offscreen: which service messages become lines and how they are stamped, the
// line cap, text from outside shown as it stands, the copy to the clipboard and the caret at start.

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QTest>
#include <QTextBlock>
#include <QTime>
#include <QTimer>
#include <functional>

#include "FrameLog.h"
#include "Quelmar.FMX.Application.h"

using namespace Quelmar;

namespace {

// Only the service message event is backed by a real event object; the test fires FEvent itself,
// as the service connection would.
class TAppEvents : public IApplicationEvents {
public:
    TServiceMessageEvent& OnServiceMessage() override { return FEvent; }
    TServiceMessageEvent FEvent;
};

class FrameLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Assigned before Initialize, so the frame finds the events when it sets itself up.
        Frame.FAppEvents = Events;
        Frame.Initialize();
    }

    // Runs the body inside the application's running state, where the frame takes messages.
    static void WhileRunning(const std::function<void()>& body) {
        // The single shot runs once the loop inside Application::Run is turning, so the messages
        // arrive while the application counts as running; quit then ends Run. Capturing by
        // reference is fine because Run blocks until then.
        QTimer::singleShot(0, [&] {
            body();
            QCoreApplication::quit();
        });
        Application::Run(*qApp);
    }

    void Send(int code, const QString& text) {
        TServiceMessage message;
        // The cases list raw integer codes; they are cast here to the service's result code type.
        message.Code = static_cast<COMResultCode>(code);
        message.Value = text;
        Events->OnServiceMessage().Invoke(nullptr, message);
    }

    QStringList Lines() const {
        const QString text = Frame.mmoLog->toPlainText();
        // An empty document gives no lines, where a split would give one empty string.
        return text.isEmpty() ? QStringList() : text.split(QLatin1Char('\n'));
    }

    std::shared_ptr<TAppEvents> Events = std::make_shared<TAppEvents>();
    TfLog Frame;
};

TEST_F(FrameLogTest, LogCodesAddStampedLinesAndOthersNothing) {
    struct TCase {
        int Code;
        const char* Text;
        bool Shown;
    };
    const TCase cases[] = {
        {23, "Connected", true},  // the service's log lines
        {21, "Event line", true}, // the event log
        {22, "log file", false},  // the log file's name
        {24, "alert", false},     // an alert box
        {10, "state", false},
    };
    QTime before;
    QTime after;
    WhileRunning([&] {
        before = QTime::currentTime();
        for (const TCase& c : cases)
            Send(c.Code, QString::fromLatin1(c.Text));
        after = QTime::currentTime();
    });
    QStringList expected;
    for (const TCase& c : cases)
        if (c.Shown) expected << QString::fromLatin1(c.Text);

    const QStringList lines = Lines();
    ASSERT_EQ(lines.size(), expected.size()) << lines.join('\n').toStdString();
    const QRegularExpression stamp(QStringLiteral("^\\[(\\d\\d:\\d\\d:\\d\\d)\\] (.*)$"));
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QRegularExpressionMatch m = stamp.match(lines[i]);
        ASSERT_TRUE(m.hasMatch()) << lines[i].toStdString();
        EXPECT_EQ(m.captured(2), expected[i]);
        // The time of arrival on the 24-hour clock.
        const QTime at = QTime::fromString(m.captured(1), QStringLiteral("HH:mm:ss"));
        // The stamp has whole seconds only, so before is cut to its second. Otherwise a message
        // sent at 12:00:00.700 and stamped 12:00:00 would fail the check.
        EXPECT_GE(at, QTime(before.hour(), before.minute(), before.second())) << lines[i].toStdString();
        EXPECT_LE(at, after) << lines[i].toStdString();
    }
}

TEST_F(FrameLogTest, MessagesOutsideTheRunningStateAreNotShown) {
    Send(23, "before");
    // Only this message, sent while the application runs, becomes a line; those before and after
    // are dropped.
    WhileRunning([&] { Send(23, "running"); });
    Send(23, "after");
    ASSERT_EQ(Lines().size(), 1);
    EXPECT_TRUE(Lines()[0].endsWith("] running"));
}

TEST_F(FrameLogTest, KeepsTheNewestLinesOnly) {
    // MaxLines + 50 messages: the oldest 50 are dropped, so the first line kept is number 51 and
    // the last is total.
    const int total = TfLog::MaxLines + 50;
    WhileRunning([&] {
        for (int i = 1; i <= total; ++i)
            Send(23, QString::number(i));
    });
    const QStringList lines = Lines();
    ASSERT_EQ(lines.size(), TfLog::MaxLines);
    EXPECT_TRUE(lines.first().endsWith("] 51")) << lines.first().toStdString();
    EXPECT_TRUE(lines.last().endsWith(QStringLiteral("] %1").arg(total))) << lines.last().toStdString();
}

TEST_F(FrameLogTest, TextFromOutsideIsShownAsItStands) {
    const QString markup =
        QStringLiteral("<b>bold</b> &amp; <a href=\"x\">link</a> <img src=\"/etc/passwd\">");
    // An embedded NUL must not cut the line short.
    const QString withNul = QStringLiteral("before") + QChar(0) + QStringLiteral("after");
    // 1,048,576 x's, then a newline and markup. The frame is expected to cut this to one line of
    // MaxLineChars characters plus an ellipsis, so the newline and the "<i>end</i>" after it are
    // lost, and the line count stays at four.
    const QString big = QString(1 << 20, QLatin1Char('x')) + QStringLiteral("\n<i>end</i>");
    WhileRunning([&] {
        Send(23, markup);
        Send(23, withNul);
        Send(23, big);
        Send(23, "still here");
    });
    const QStringList lines = Lines();
    ASSERT_EQ(lines.size(), 4);
    // The tags and the entity are shown literally, so the log holds plain text, not rich text.
    EXPECT_TRUE(lines[0].endsWith("] " + markup)) << lines[0].toStdString();
    EXPECT_TRUE(lines[1].contains("before") && lines[1].contains("after")) << lines[1].toStdString();
    // Cut, since a line that long takes the text area seconds to lay out.
    EXPECT_TRUE(lines[2].endsWith("] " + big.left(TfLog::MaxLineChars) + QChar(0x2026))) << lines[2].size();
    EXPECT_TRUE(lines[3].endsWith("] still here"));
    // Laid out and painted without trouble.
    Frame.resize(640, 480);
    Frame.show();
    // grab forces the huge line and the NUL through layout and painting.
    EXPECT_FALSE(Frame.grab().isNull());
}

TEST_F(FrameLogTest, TheLinkCopiesTheWholeTextAndStartShowsTheNewestLine) {
    EXPECT_EQ(Frame.lblCustomSettings->text(), "Connection Log");
    EXPECT_EQ(Frame.lblCustomDNSApply->text(), "Copy to clipboard");
    EXPECT_TRUE(Frame.mmoLog->isReadOnly());
    WhileRunning([&] {
        for (const char* text : {"first", "second", "third line"})
            Send(23, QString::fromLatin1(text));
    });
    Frame.resize(640, 480);
    Frame.show();
    QApplication::clipboard()->setText("old");
    // A click on the label replaces the clipboard's "old" with the whole log, all three lines.
    QTest::mouseClick(Frame.lblCustomDNSApply, Qt::LeftButton);
    EXPECT_EQ(QApplication::clipboard()->text(), Frame.mmoLog->toPlainText());
    EXPECT_EQ(Lines().size(), 3);

    // The caret is moved to the start first, so Start itself has to place it at the beginning of
    // the last line.
    Frame.mmoLog->moveCursor(QTextCursor::Start);
    Frame.Start();
    const QTextCursor caret = Frame.mmoLog->textCursor();
    EXPECT_EQ(caret.block(), Frame.mmoLog->document()->lastBlock());
    EXPECT_EQ(caret.positionInBlock(), 0);
}

} // namespace

int main(int argc, char** argv) {
    // Offscreen unless the environment names a platform, set before QApplication chooses one.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
