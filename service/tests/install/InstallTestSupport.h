#pragma once
// What an installation left under a root, for the installation tests.

#include <QCryptographicHash>
#include <QDirIterator>
#include <QFile>
#include <map>
#include <string>
#include <sys/stat.h>

namespace Quelmar::Testing {

// Every entry under the root by its path from the root: "dir|file|other mode uid:gid", with the file's
// digest when contents is set; a link as "link target".
using TTree = std::map<QString, QString>;

inline TTree Tree(const QString& root, bool contents = false) {
    TTree tree;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        struct stat st {};
        if (::lstat(QFile::encodeName(path).constData(), &st) != 0) continue;
        const QString name = path.mid(root.size() + 1);
        if (S_ISLNK(st.st_mode)) {
            tree[name] = QStringLiteral("link ") + QFile::symLinkTarget(path);
            continue;
        }
        QString entry = QStringLiteral("%1 %2 %3:%4")
                            .arg(S_ISDIR(st.st_mode)   ? "dir"
                                 : S_ISREG(st.st_mode) ? "file"
                                                       : "other")
                            .arg(st.st_mode & 07777, 4, 8, QLatin1Char('0'))
                            .arg(st.st_uid)
                            .arg(st.st_gid);
        QFile file(path);
        if (contents && S_ISREG(st.st_mode) && file.open(QIODevice::ReadOnly))
            entry += QLatin1Char(' ') +
                     QString::fromLatin1(
                         QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256).toHex());
        tree[name] = entry;
    }
    return tree;
}

inline std::string Show(const TTree& tree) {
    std::string text;
    for (const auto& [name, entry] : tree)
        text += name.toStdString() + "  " + entry.toStdString() + "\n";
    return text;
}

} // namespace Quelmar::Testing
