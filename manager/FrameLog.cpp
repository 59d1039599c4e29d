/*
 * Shows the log lines the service broadcasts in a read-only text area, under a title row with a
 * copy link. ServiceMessageReceived keeps only the two log codes, shortens overlong lines and
 * appends each one with its arrival time. The text area drops its oldest lines beyond MaxLines. A
 * click on the link reaches lblCustomDNSApplyClick through the event filter, which puts the whole
 * text on the clipboard.
 */
#include "FrameLog.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QTime>
#include <QVBoxLayout>

#include "Quelmar.FMX.FontInstaller.h"

namespace Quelmar {

TfLog::TfLog(QWidget* owner) : TfBase(owner) {
    setObjectName(QStringLiteral("fLog"));
    lblCustomSettings = new QLabel(QStringLiteral("Connection Log"), this);
    lblCustomSettings->setObjectName(QStringLiteral("lblCustomSettings"));
    lblCustomDNSApply = new QLabel(QStringLiteral("Copy to clipboard"), this);
    lblCustomDNSApply->setObjectName(QStringLiteral("lblCustomDNSApply"));
    lblCustomDNSApply->setCursor(Qt::PointingHandCursor);
    lblCustomDNSApply->installEventFilter(this);
    mmoLog = new QPlainTextEdit(this);
    mmoLog->setObjectName(QStringLiteral("mmoLog"));
    mmoLog->setReadOnly(true);
    mmoLog->setMaximumBlockCount(MaxLines);
    mmoLog->setFont(FontInstaller::MonospaceFont(QStringLiteral("Consolas"), 14));

    auto* layout = new QVBoxLayout(this);
    auto* title = new QHBoxLayout();
    title->addWidget(lblCustomSettings);
    title->addStretch();
    title->addWidget(lblCustomDNSApply);
    layout->addLayout(title);
    layout->addWidget(mmoLog, 1);
}

void TfLog::Start() {
    TfBase::Start();
    mmoLog->moveCursor(QTextCursor::End);
    mmoLog->moveCursor(QTextCursor::StartOfBlock);
    mmoLog->ensureCursorVisible();
}

void TfLog::ServiceMessageReceived(const TServiceMessage& message) {
    if (message.Code != rcEventLog && message.Code != rcEventLogConsole) return;
    QString text = message.Value;
    if (text.size() > MaxLineChars) {
        // Cuts the text to MaxLineChars units, or to one fewer when the last kept unit would be
        // the first half of a surrogate pair. It then marks the cut with an ellipsis, so a
        // 5000-unit message becomes 4096 units plus one.
        text.truncate(text.at(MaxLineChars - 1).isHighSurrogate() ? MaxLineChars - 1 : MaxLineChars);
        text += QChar(0x2026);
    }
    // Plain text: markup from the service is shown as it stands.
    mmoLog->appendPlainText(QTime::currentTime().toString(QStringLiteral("[HH:mm:ss] ")) + text);
}

bool TfLog::eventFilter(QObject* watched, QEvent* event) {
    if (watched == lblCustomDNSApply && event->type() == QEvent::MouseButtonRelease) {
        const auto* mouse = static_cast<QMouseEvent*>(event);
        // Only a left release that is still inside the label counts as a click, so a press dragged
        // off the label copies nothing.
        if (mouse->button() == Qt::LeftButton &&
            lblCustomDNSApply->rect().contains(mouse->position().toPoint()))
            lblCustomDNSApplyClick();
    }
    return TfBase::eventFilter(watched, event);
}

void TfLog::lblCustomDNSApplyClick() {
    if (!FClipboardService) FClipboardService = QGuiApplication::clipboard();
    if (FClipboardService) FClipboardService->setText(mmoLog->toPlainText());
}

} // namespace Quelmar
