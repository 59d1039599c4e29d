// Command line, folders, the named lock and system information.

#include "ShellUtils.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QThread>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "Paths.h"

namespace Quelmar {

namespace {

QByteArray Local(const QString& path) {
    return QFile::encodeName(path);
}

QString WithSlash(const QString& folder) {
    return folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/');
}

// Folds only A to Z to lower case, so "Name" equals "nAME" but an accented capital and its small
// letter differ; different lengths never match.
bool SameAsciiCaseless(const QString& a, const QString& b) {
    if (a.size() != b.size()) return false;
    for (qsizetype i = 0; i < a.size(); ++i) {
        char16_t x = a.at(i).unicode(), y = b.at(i).unicode();
        if (x >= u'A' && x <= u'Z') x += 32;
        if (y >= u'A' && y <= u'Z') y += 32;
        if (x != y) return false;
    }
    return true;
}

// A word that GetParams would not read back unchanged when written bare.
bool NeedsQuotes(const QString& word) {
    // An empty word would vanish when written bare, and one starting with "/" or "-" would be read
    // back as a switch.
    return word.isEmpty() || word.contains(QLatin1Char(' ')) || word.contains(QLatin1Char('"')) ||
           word.contains(QLatin1Char('\'')) || word.startsWith(QLatin1Char('/')) ||
           word.startsWith(QLatin1Char('-'));
}

// Double quotes, or single ones for a word holding a double quote (one holding both kinds is cut at its
// first single quote when read back: the switch syntax has no escapes).
QString Quoted(const QString& word) {
    const QChar q = word.contains(QLatin1Char('"')) ? QLatin1Char('\'') : QLatin1Char('"');
    return q + word + q;
}

// The host name as the kernel holds it.
QString NodeName() {
    struct utsname u {};
    return ::uname(&u) == 0 ? QString::fromLocal8Bit(u.nodename) : QString();
}

// The variable counts only when it holds an absolute path: XDG_DATA_HOME="data" is ignored and
// gives "$HOME/.local/share"; empty when HOME is not absolute either.
QString XdgFolder(const char* variable, const char* homeRelative) {
    const QString set = qEnvironmentVariable(variable);
    if (set.startsWith(QLatin1Char('/'))) return set;
    const QString home = qEnvironmentVariable("HOME");
    return home.startsWith(QLatin1Char('/')) ? home + QLatin1Char('/') + QLatin1String(homeRelative)
                                             : QString();
}

} // namespace

// ---- Command line --------------------------------------------------------------------------------------

TCommandLinePairs TShell::GetParams(const QString& CommandLine) {
    // Built once. Group 1 is the switch name, and the branch reset (?|...) puts each of the three
    // value forms into group 2. Both halves are optional, so the pattern can also match nothing.
    static const QRegularExpression pattern(QStringLiteral(
        R"re((?:(?:\-\-?|\/) *(\w+) *(?:[:= ]|$))?(?: *(?|"([^"]*)"|'([^']*)'|([^ \-\/][^ ]*)))?)re"));
    const QString text = CommandLine.isEmpty() ? OwnCommandLine() : CommandLine;
    TCommandLinePairs pairs;
    auto it = pattern.globalMatch(text);
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        // Empty matches stand for characters where no switch or value starts.
        if (m.capturedLength(0) == 0) continue;
        TCommandLinePair pair{m.captured(1), m.captured(2)};
        // A match with neither a name nor a value adds no pair. A quoted empty text "" with no
        // switch is one such match.
        if (!pair.Key.isEmpty() || !pair.Value.isEmpty()) pairs << pair;
    }
    return pairs;
}

// Value is cleared first, so it is empty on False. The loop runs to the end, so "-a 1 -A 2" gives
// "2" for Name "a".
bool TShell::GetParam(const QString& Name, QString& Value, const QString& CommandLine) {
    Value.clear();
    bool found = false;
    for (const TCommandLinePair& pair : GetParams(CommandLine))
        if (SameAsciiCaseless(pair.Key, Name)) {
            Value = pair.Value;
            found = true;
        }
    return found;
}

bool TShell::ParamExists(const QString& Name, const QString& CommandLine) {
    QString ignored;
    return GetParam(Name, ignored, CommandLine);
}

// /proc/self/cmdline holds the arguments separated by NUL bytes. Each word is rewritten so that
// GetParams splits it back into the same switch or value.
QString TShell::OwnCommandLine() {
    static const QRegularExpression switchWithValue(QStringLiteral(R"(^((?:--?|/)\w+[:=])(.*)$)"));
    static const QRegularExpression bareSwitch(QStringLiteral(R"(^(?:--?|/)\w+$)"));
    QFile file(QStringLiteral("/proc/self/cmdline"));
    if (!file.open(QIODevice::ReadOnly)) return QString();
    QByteArray raw = file.readAll();
    // The last argument ends with a NUL too. Without the chop, split would add an empty final
    // word.
    if (raw.endsWith('\0')) raw.chop(1);
    QStringList words;
    for (const QByteArray& arg : raw.split('\0')) {
        const QString word = QString::fromLocal8Bit(arg);
        if (words.isEmpty()) {
            // Always quoted: an absolute path starts with "/" and would otherwise be read as a
            // switch.
            words << Quoted(word); // the program path
            continue;
        }
        if (bareSwitch.match(word).hasMatch()) {
            words << word;
        } else if (const auto m = switchWithValue.match(word); m.hasMatch()) {
            const QString value = m.captured(2);
            // Only the part after ":" or "=" may need quotes: "--out=/a b" becomes --out="/a b",
            // while an empty value stays as "--out=".
            words << m.captured(1) + (!value.isEmpty() && NeedsQuotes(value) ? Quoted(value) : value);
        } else {
            words << (NeedsQuotes(word) ? Quoted(word) : word);
        }
    }
    return words.join(QLatin1Char(' '));
}

// ---- Folders ---------------------------------------------------------------------------------------------

QString TShell::GetAppPath() {
    // /proc/self/exe links to the running executable; its folder is taken with a slash added.
    return WithSlash(QFileInfo(QFile::symLinkTarget(QStringLiteral("/proc/self/exe"))).absolutePath());
}

QString TShell::ChangeAppExt(const QString& Extension) {
    const QString exe = QFile::symLinkTarget(QStringLiteral("/proc/self/exe"));
    const qsizetype slash = exe.lastIndexOf(QLatin1Char('/'));
    const qsizetype dot = exe.lastIndexOf(QLatin1Char('.'));
    // Only a dot after the last slash starts an extension: "/opt/q.d/prog" with "ini" gives
    // "/opt/q.d/prog.ini", and "/opt/app/prog.bin" gives "/opt/app/prog.ini".
    return (dot > slash ? exe.left(dot) : exe) + QLatin1Char('.') + Extension;
}

QString TShell::GetKnownPath(const QUuid& FolderID) {
    QString folder;
    if (FolderID == FOLDERID_ProgramData)
        folder = Paths::ProgramData();
    else if (FolderID == FOLDERID_LocalAppData)
        folder = XdgFolder("XDG_DATA_HOME", ".local/share");
    else if (FolderID == FOLDERID_RoamingAppData)
        folder = XdgFolder("XDG_CONFIG_HOME", ".config");
    else if (FolderID == FOLDERID_Startup)
        // Without a configuration folder there is no autostart folder either, never "/autostart".
        if (const QString config = XdgFolder("XDG_CONFIG_HOME", ".config"); !config.isEmpty())
            folder = config + QStringLiteral("/autostart");
    // Unknown ids leave the folder empty, and any result that is not absolute is dropped the same
    // way.
    return folder.startsWith(QLatin1Char('/')) ? WithSlash(folder) : QString();
}

QString TShell::GetTempPath() {
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    // The uid suffix keeps users apart in the shared system temporary folder.
    const QString folder = runtime.startsWith(QLatin1Char('/'))
                               ? runtime + QStringLiteral("/quelmar")
                               : QDir::tempPath() + QStringLiteral("/quelmar-%1").arg(::geteuid());
    ::mkdir(Local(folder).constData(), 0700);
    // Somebody else's folder, or one others may enter, is no place for our files.
    struct stat st {};
    // The result of mkdir is not checked because the folder may already exist; these checks
    // decide. lstat rather than stat makes a link placed at the name fail S_ISDIR, and any group
    // or other permission bit (mask 077) rejects the folder.
    if (::lstat(Local(folder).constData(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
        (st.st_mode & 077) != 0)
        return QString();
    return folder + QLatin1Char('/');
}

// ---- Named lock ------------------------------------------------------------------------------------------

bool TShell::TrySetMutex(const QString& AName, int AWaitMs) {
    // The name must be one path component: a "/" would leave the folder, and a NUL would cut the
    // encoded path short.
    if (AName.isEmpty() || AName.contains(QLatin1Char('/')) || AName.contains(QChar(0))) return false;
    const QString folder = GetTempPath();
    if (folder.isEmpty()) return false;
    // O_NOFOLLOW refuses a link at the lock's name, O_CLOEXEC keeps the descriptor out of
    // children, and a new file gets mode 0600.
    const int fd = ::open(Local(folder + AName + QStringLiteral(".lock")).constData(),
                          O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    // The descriptor stays open for the life of the process, whatever the outcome, as the lock's holder.
    QDeadlineTimer deadline(std::max(AWaitMs, 0));
    // A negative or zero wait means a single try. With 200 ms, tries come about every 50 ms until
    // the deadline. Any errno other than EWOULDBLOCK ends the wait at once.
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
        if (errno != EWOULDBLOCK || deadline.hasExpired()) return false;
        QThread::msleep(50);
    }
}

// ---- System information ----------------------------------------------------------------------------------

QString TShell::GetComputerName() {
    return GetComputerNameEx(ComputerNameNetBIOS);
}

// The first dot splits the node name. For "box.lan.example", NetBIOS is "BOX", the host name is
// "box", the domain is "lan.example" and the fully qualified form is all of it. The Physical forms
// give the same.
QString TShell::GetComputerNameEx(TComputerNameFormat NameType) {
    const QString node = NodeName();
    const qsizetype dot = node.indexOf(QLatin1Char('.'));
    const QString host = dot < 0 ? node : node.left(dot);
    switch (NameType) {
    case ComputerNameNetBIOS:
    case ComputerNamePhysicalNetBIOS:
        return host.left(15).toUpper();
    case ComputerNameDnsHostname:
    case ComputerNamePhysicalDnsHostname:
        return host;
    case ComputerNameDnsDomain:
    case ComputerNamePhysicalDnsDomain:
        return dot < 0 ? QString() : node.mid(dot + 1);
    case ComputerNameDnsFullyQualified:
    case ComputerNamePhysicalDnsFullyQualified:
        return node;
    }
    return QString();
}

QString TShell::GetUserName() {
    struct passwd pw {};
    struct passwd* found = nullptr;
    char buffer[4096];
    // A nonzero result is a lookup failure; a null found with a zero result means the uid has no
    // entry.
    if (::getpwuid_r(::geteuid(), &pw, buffer, sizeof buffer, &found) != 0 || !found) return QString();
    return QString::fromLocal8Bit(found->pw_name);
}

int TShell::GetLastErrorCode() {
    return errno;
}

QString TShell::GetLastErrorMessage() {
    return GetSystemMessage(errno);
}

QString TShell::GetSystemMessage(int ACode, const QString& AModulePath) {
    Use(AModulePath);
    // strerrordesc_np gives null for a number that has no text, rather than composing one.
    const char* text = ::strerrordesc_np(ACode);
    return text ? QString::fromLocal8Bit(text) : QString();
}

bool TShell::GetIsUnderDebugger() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) return false;
    // Files under /proc report no size: read them whole.
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("TracerPid:")) return line.mid(10).trimmed().toLongLong() != 0;
    return false;
}

bool TShell::GetIsUnderIDE() {
    return false;
}

bool TShell::GetIsWOW64() {
    struct utsname u {};
    // A pointer of 4 bytes means a 32-bit build. A kernel machine name containing "64", such as
    // "x86_64" or "aarch64", means a 64-bit kernel.
    return sizeof(void*) == 4 && ::uname(&u) == 0 && std::strstr(u.machine, "64") != nullptr;
}

} // namespace Quelmar
