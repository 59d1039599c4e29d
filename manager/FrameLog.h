#pragma once
// The connection log: the log lines the service broadcasts, stamped with their time of arrival, and a link
// that copies the whole text.

#include "FrameBase.h"

class QClipboard;
class QLabel;
class QPlainTextEdit;

namespace Quelmar {

class TfLog : public TfBase {
    Q_OBJECT
public:
    // The lines the log keeps; the oldest go first, so a manager running for weeks stays bounded.
    static constexpr int MaxLines = 10000;
    // The characters of a message shown; the text area lays a longer line out for seconds.
    static constexpr int MaxLineChars = 4096;

    explicit TfLog(QWidget* owner = nullptr);

    // Puts the caret at the start of the last line, so the newest line is in view.
    void Start() override;

    QPlainTextEdit* mmoLog = nullptr;
    QLabel* lblCustomSettings = nullptr;
    QLabel* lblCustomDNSApply = nullptr;

protected:
    void ServiceMessageReceived(const TServiceMessage& message) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void lblCustomDNSApplyClick();

    QClipboard* FClipboardService = nullptr;
};

} // namespace Quelmar
