/*
 * Measures a live process through /proc and turns those measurements into fault lines.
 * MeasureProcess reads the descriptor links, looking up each socket's protocol in the process's
 * network tables. It also reads resident memory from the status file, finds children by scanning
 * every process's stat file for a matching parent, and lists the files under the given folders;
 * whether the process is alive is decided last. QuietFaults judges one snapshot, GrowthFaults adds
 * descriptor and memory comparisons on top of it using NewDescriptors, and Describe formats
 * counts. Nothing is kept between calls.
 */
#include "ProcessFigures.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <unistd.h>

namespace Quelmar::Testing {

namespace {

QByteArray ReadProc(const QString& path) {
    QFile f(path);
    // /proc files report size 0: read until the end.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The fields of /proc/<pid>/stat after the name, which is in parentheses and may hold spaces.
struct TStat {
    QString Name;
    char State = 0;
    pid_t Parent = 0;
};

bool ReadStat(const QString& pid, TStat& out) {
    const QByteArray stat = ReadProc(QStringLiteral("/proc/%1/stat").arg(pid));
    // The first '(' and the last ')' bound the name, so a name holding ')' survives: in "9 (a) b)
    // S 1" the name is "a) b".
    const qsizetype open = stat.indexOf('(');
    const qsizetype close = stat.lastIndexOf(')');
    if (open < 0 || close < open) return false;
    // Skipping ") " leaves the state as the first field and the parent pid as the second: "42
    // (bash) S 1 ..." gives ["S", "1", ...].
    const QList<QByteArray> rest = stat.mid(close + 2).split(' ');
    // A stat file that is empty or cut short, for instance from a process that ended after the
    // listing, is not counted.
    if (rest.size() < 2 || rest[0].isEmpty()) return false;
    out.Name = QString::fromUtf8(stat.mid(open + 1, close - open - 1));
    out.State = rest[0].at(0);
    out.Parent = pid_t(rest[1].toInt());
    return true;
}

// The protocol table of the process's network namespace that lists the socket's inode ("unix", "tcp"...).
QString SocketKind(const QString& proc, const QByteArray& target) {
    // For "socket:[123]" (12 bytes), mid(8, 3) gives "123". The leading space keeps a line that
    // ends in "1123" from matching.
    const QByteArray inode = ' ' + target.mid(8, target.size() - 9);
    for (const char* table :
         {"unix", "tcp", "tcp6", "udp", "udp6", "raw", "raw6", "icmp", "icmp6", "netlink", "packet"}) {
        // The inode ends a line where the socket has no name (a unix socket never bound).
        const QByteArray text = ReadProc(proc + QStringLiteral("/net/") + QLatin1String(table));
        // Requiring a space or newline after the inode keeps inode 123 from matching 1234.
        if (text.contains(inode + ' ') || text.contains(inode + '\n')) return QString::fromLatin1(table);
    }
    return QStringLiteral("?");
}

} // namespace

TProcessFigures MeasureProcess(pid_t Pid, const QStringList& Folders) {
    TProcessFigures figures;
    const QString proc = QStringLiteral("/proc/%1").arg(Pid);
    QDir fds(proc + QStringLiteral("/fd"));
    // A pid that is not positive, or an fd folder that cannot be seen, gives default figures with
    // Alive false.
    if (Pid <= 0 || !fds.exists()) return figures;
    const QStringList entries = fds.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot);
    figures.Descriptors = int(entries.size());
    for (const QString& fd : entries) {
        char buffer[512];
        // readlink writes no terminating NUL, so only n bytes are used. A failure (-1, e.g. a
        // descriptor closed since the listing) gives an empty target, and a target is cut at 512
        // bytes.
        const ssize_t n = ::readlink(QFile::encodeName(fds.filePath(fd)).constData(), buffer, sizeof buffer);
        const QByteArray target(buffer, n > 0 ? n : 0);
        QString shown = fd + QStringLiteral(" -> ") + QString::fromUtf8(target);
        if (target.startsWith("socket:[")) shown += QStringLiteral(" (%1)").arg(SocketKind(proc, target));
        figures.DescriptorTargets << shown;
    }
    for (const QByteArray& line : ReadProc(proc + QStringLiteral("/status")).split('\n')) {
        // "VmRSS:    10240 kB" becomes "10240 kB" after the colon and trimming, then 10240. The
        // value is kept only for the three prefixes below.
        const qint64 kib = line.mid(line.indexOf(':') + 1).trimmed().split(' ').value(0).toLongLong();
        if (line.startsWith("VmRSS:"))
            figures.RssKiB = kib;
        else if (line.startsWith("RssAnon:"))
            figures.RssAnonKiB = kib;
        else if (line.startsWith("RssFile:"))
            figures.RssFileKiB = kib;
    }
    // Names that are not numbers (and "." or "..") give 0 from toInt and are skipped. A zombie
    // still has a stat file, so it is listed.
    for (const QString& pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        TStat stat;
        if (pid.toInt() > 0 && ReadStat(pid, stat) && stat.Parent == Pid)
            figures.Children << QStringLiteral("%1 %2 %3").arg(pid, stat.Name, QChar::fromLatin1(stat.State));
    }
    for (const QString& folder : Folders) {
        QDirIterator it(folder, QDir::Files | QDir::System | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext())
            figures.Files << it.next();
    }
    // Read last: a process that ended while it was measured gives no figures.
    figures.Alive = QFileInfo::exists(proc + QStringLiteral("/fd")) && figures.RssKiB > 0;
    return figures;
}

// Whole "fd -> target" strings are compared, so a descriptor number reused for another target
// counts as new.
QString NewDescriptors(const TProcessFigures& Before, const TProcessFigures& After) {
    QStringList added;
    for (const QString& target : After.DescriptorTargets)
        if (!Before.DescriptorTargets.contains(target)) added << target;
    return added.isEmpty() ? QString() : QStringLiteral("; new: ") + added.join(QStringLiteral(", "));
}

QStringList QuietFaults(const TProcessFigures& Now) {
    // A gone process yields this single fault, since its other fields are empty.
    if (!Now.Alive) return {QStringLiteral("the process is gone")};
    QStringList faults;
    if (!Now.Children.isEmpty())
        faults << QStringLiteral("children left: ") + Now.Children.join(QStringLiteral(", "));
    if (!Now.Files.isEmpty()) faults << QStringLiteral("files left: ") + Now.Files.join(QStringLiteral(", "));
    return faults;
}

QStringList GrowthFaults(const TProcessFigures& WarmUp, const TProcessFigures& End, qint64 MaxRssGrowthKiB) {
    QStringList faults = QuietFaults(End);
    // Stops here because a gone End has nothing to compare.
    if (!End.Alive) return faults;
    if (End.Descriptors != WarmUp.Descriptors)
        faults << QStringLiteral("descriptors: %1 after the warm-up, %2 at the end")
                          .arg(WarmUp.Descriptors)
                          .arg(End.Descriptors) +
                      NewDescriptors(WarmUp, End);
    // A negative limit turns the memory check off, and shrinking never faults. With 10000 KiB
    // after the warm-up, 14200 at the end and a limit of 4096, the growth of 4200 is a fault. The
    // fault order is children, files, descriptors, then memory.
    if (MaxRssGrowthKiB >= 0 && End.RssKiB - WarmUp.RssKiB > MaxRssGrowthKiB)
        faults << QStringLiteral(
                      "resident memory grew by %1 KiB (%2 KiB after the warm-up, %3 KiB at the end; "
                      "at most %4 KiB allowed)")
                      .arg(End.RssKiB - WarmUp.RssKiB)
                      .arg(WarmUp.RssKiB)
                      .arg(End.RssKiB)
                      .arg(MaxRssGrowthKiB);
    return faults;
}

QString Describe(const TProcessFigures& Figures) {
    return QStringLiteral("descriptors %1, children %2, RSS %3 KiB, files %4")
        .arg(Figures.Descriptors)
        .arg(Figures.Children.size())
        .arg(Figures.RssKiB)
        .arg(Figures.Files.size());
}

} // namespace Quelmar::Testing
