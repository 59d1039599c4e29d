// A bare Qt program showing server rows: a QTableView over the server grid's model, nothing else. Reads the
// rows (five tab-separated cells a line) from the file named by its argument, prints "shown" once the rows
// are on the screen, and runs until it is ended.

#include <QApplication>
#include <QFile>
#include <QHeaderView>
#include <QTableView>
#include <QTimer>
#include <QWindow>
#include <cstdio>

#include "Quelmar.ServerGrid.h"

using namespace Quelmar;

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    if (argc < 2) return 2;
    QFile file(QString::fromLocal8Bit(argv[1]));
    if (!file.open(QIODevice::ReadOnly)) return 1;
    std::vector<TServerGridModel::TRow> rows;
    while (!file.atEnd()) {
        const QStringList cells = QString::fromUtf8(file.readLine()).chopped(1).split(QLatin1Char('\t'));
        TServerGridModel::TRow row;
        for (int c = 0; c < TServerGridModel::ColumnCount && c < cells.size(); ++c)
            row[std::size_t(c)] = cells[c];
        rows.push_back(std::move(row));
    }
    file.close();

    TServerGridModel model;
    model.SetRows(std::move(rows));
    QTableView view;
    view.setModel(&model);
    view.horizontalHeader()->hide();
    view.verticalHeader()->hide();
    view.verticalHeader()->setDefaultSectionSize(56);
    QFont font(QStringLiteral("Source Sans Pro Light"));
    font.setPixelSize(16);
    view.setFont(font);
    view.resize(536, 480);
    view.show();
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (!view.windowHandle() || !view.windowHandle()->isExposed()) return;
        poll.stop();
        view.viewport()->repaint();
        std::printf("shown\n");
        std::fflush(stdout);
    });
    poll.start(20);
    return app.exec();
}
