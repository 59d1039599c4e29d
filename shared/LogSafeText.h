#pragma once
// Text from outside (the network, a client's request, another program's command line) as it may reach a
// log line, which also reaches every pipe client: control characters are shown as "?", so that no line
// break or terminal sequence in it forges or hides a line.

#include <QString>

namespace Quelmar {

// The first maxChars characters of the text, control characters shown as "?".
inline QString LogSafeText(const QString& text, qsizetype maxChars) {
    QString shown = text.left(maxChars);
    for (QChar& c : shown)
        if (c.category() == QChar::Other_Control) c = u'?';
    return shown;
}

inline QString LogSafeText(const QString& text) {
    return LogSafeText(text, text.size());
}

// Whether the text holds a control character: names that become file names, desktop entries or messages
// refuse them.
inline bool HasControlCharacters(const QString& text) {
    for (const QChar c : text)
        if (c.category() == QChar::Other_Control) return true;
    return false;
}

} // namespace Quelmar
