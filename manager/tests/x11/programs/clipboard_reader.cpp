// Prints the text of the X CLIPBOARD selection as another client of the display sees it, and a line end.

#include <QApplication>
#include <QClipboard>
#include <cstdio>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    const QByteArray text = QGuiApplication::clipboard()->text(QClipboard::Clipboard).toUtf8();
    std::fwrite(text.constData(), 1, static_cast<std::size_t>(text.size()), stdout);
    std::fputc('\n', stdout);
    return 0;
}
