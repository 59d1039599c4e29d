/*
 * Exercises the command-line, folder, file and system-information helpers of TShell. GetParams
 * turns a line into key and value pairs, which GetParam and ParamExists search, and the program's
 * own arguments are read back through a child. Known folders are derived from the XDG variables
 * and HOME, and the temporary folder must be a private directory. The FilesTest fixture gives each
 * test its own temporary folder, with helpers to build paths, list names and test existence
 * without following links. With it the tests check mask matching, listing order, unique names,
 * copying, moving and deleting, including that links are never followed and that relative or root
 * targets are refused.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Paths.h"
#include "ShellTestSupport.h"
#include "ShellUtils.h"
#include "TestSupport.h"

using namespace Quelmar;
using namespace Quelmar::Testing;

namespace {

// Builds the expected pairs in the given order; an empty key stands for a value that follows no
// switch.
TCommandLinePairs Pairs(std::initializer_list<std::pair<const char*, const char*>> list) {
    TCommandLinePairs pairs;
    for (const auto& [key, value] : list)
        pairs << TCommandLinePair{QString::fromUtf8(key), QString::fromUtf8(value)};
    return pairs;
}

// Permission bits of the entry itself, since lstat does not follow a link; 0 means nothing is
// there.
mode_t Mode(const QString& path) {
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Renders pairs for failure messages; a bare World after a Message switch shows as "(Message,
// Hello) (, World)".
QString Show(const TCommandLinePairs& pairs) {
    QStringList parts;
    for (const TCommandLinePair& p : pairs)
        parts << QStringLiteral("(%1, %2)").arg(p.Key, p.Value);
    return parts.join(QLatin1Char(' '));
}

TEST(CommandLine, SwitchesAndValues) {
    // Switches start with /, - or --, and a value follows after ":", "=" or a blank. Only the
    // first ":" splits, so "/a:b:c" gives a=b:c. "/Message Hello World" gives Message=Hello and a
    // bare World, and "/port -1" gives two switches because the second word begins with "-".
    struct Case {
        const char* text;
        TCommandLinePairs pairs;
    } cases[] = {
        {R"(/Connect "Germany Frankfurt")", Pairs({{"Connect", "Germany Frankfurt"}})},
        {"-Message:Hello", Pairs({{"Message", "Hello"}})},
        {"--mode=fast -v", Pairs({{"mode", "fast"}, {"v", ""}})},
        {"/Message Hello World", Pairs({{"Message", "Hello"}, {"", "World"}})},
        {"/Disconnect", Pairs({{"Disconnect", ""}})},
        {"/port -1", Pairs({{"port", ""}, {"1", ""}})}, // a bare value may not start with "-"
        {"/a:b:c", Pairs({{"a", "b:c"}})},
        {R"(/Connect "")", Pairs({{"Connect", ""}})},
        {R"("")", Pairs({})},
        {R"(-name 'say "hi"')", Pairs({{"name", R"(say "hi")"}})},
        {R"("/opt/My Apps/Quelmar" /Connect 'Name')",
         Pairs({{"", "/opt/My Apps/Quelmar"}, {"Connect", "Name"}})},
        {"/opt/quelmar/Quelmar", Pairs({{"", "opt/quelmar/Quelmar"}})}, // why the program path is quoted
        {"  /  x   =  y  ", Pairs({{"x", "y"}})},
    };
    for (const Case& c : cases) {
        const TCommandLinePairs got = TShell::GetParams(QString::fromUtf8(c.text));
        EXPECT_EQ(got, c.pairs) << c.text << " gave " << qPrintable(Show(got));
    }
}

TEST(CommandLine, LastMatchingSwitchWinsWithoutRegardToCase) {
    const QString line = QStringLiteral(R"(/Connect "A" /disconnect /CONNECT "B")");
    QString value = QStringLiteral("old");
    // Every pair is scanned and the last match kept, so /CONNECT "B" wins over /Connect "A".
    EXPECT_TRUE(TShell::GetParam(QStringLiteral("connect"), value, line));
    EXPECT_EQ(value, "B");
    EXPECT_TRUE(TShell::ParamExists(QStringLiteral("Disconnect"), line));
    // A prefix of a key does not match, and a failed GetParam also clears value to empty.
    EXPECT_FALSE(TShell::GetParam(QStringLiteral("Conn"), value, line));
    EXPECT_EQ(value, "");
}

// The process's own arguments come back as the child held them: the program path, switches with their
// values, and arguments with blanks, quotes or a leading "/" or "-".
TEST(CommandLine, OwnArgumentsReadBackAsTheyAre) {
    const QString exe = TestBinFolder() + QStringLiteral("/shell_child");
    // The child prints each pair as key, tab, value; the arguments mix switches, quotes, a leading
    // slash, a leading "--" with blanks and an empty last argument.
    ChildProcess child(exe, {"params", "/Connect", "Server Name", "-Message:Hello World", "--path=/tmp/x",
                             "it's", R"(say "hi")", "plain", "/etc/passwd", "--not a switch", ""});
    QStringList lines;
    for (QString line = child.ReadLine(); !line.isNull(); line = child.ReadLine())
        lines << line;
    // Each value that follows no switch has an empty key. "/etc/passwd" and "--not a switch" stay
    // values instead of becoming switches, and the empty final argument gives no line.
    EXPECT_EQ(lines, (QStringList{"\t" + exe, "\tparams", "Connect\tServer Name", "Message\tHello World",
                                  "path\t/tmp/x", "\tit's", "\tsay \"hi\"", "\tplain", "\t/etc/passwd",
                                  "\t--not a switch"}));
    EXPECT_EQ(child.Wait(), 0);
}

TEST(Folders, ProgramAndKnownFolders) {
    ScopedRoot root;
    ScopedEnv config("XDG_CONFIG_HOME", root.Path() + QStringLiteral("/config"));
    // A relative XDG_DATA_HOME is ignored, so local data falls back to HOME/.local/share.
    ScopedEnv data("XDG_DATA_HOME", QStringLiteral("relative/ignored"));
    ScopedEnv home("HOME", root.Path() + QStringLiteral("/home"));
    // The program folder ends with a slash, and ChangeAppExt puts the new extension on the test
    // binary's own name.
    EXPECT_EQ(TShell::GetAppPath(), TestBinFolder() + QLatin1Char('/'));
    EXPECT_EQ(TShell::ChangeAppExt(QStringLiteral("log")),
              TestBinFolder() + QStringLiteral("/shellutils_test.log"));

    // Each known folder comes back with a trailing slash; the last id has no mapping and gives an
    // empty string.
    struct Case {
        QUuid id;
        QString path;
    } cases[] = {
        {FOLDERID_ProgramData, Paths::ProgramData() + QLatin1Char('/')},
        {FOLDERID_RoamingAppData, root.Path() + QStringLiteral("/config/")},
        {FOLDERID_Startup, root.Path() + QStringLiteral("/config/autostart/")},
        {FOLDERID_LocalAppData, root.Path() + QStringLiteral("/home/.local/share/")},
        {QUuid(QStringLiteral("{1AC14E77-02E7-4E5D-B744-2EB1AE5198B7}")), QString()}, // none here
    };
    for (const Case& c : cases)
        EXPECT_EQ(TShell::GetKnownPath(c.id), c.path) << qPrintable(c.id.toString());

    // Without a home there is no such folder, never one at the file system's root.
    ScopedEnv noConfig("XDG_CONFIG_HOME", QString());
    // Empty values count as unset for both variables.
    ScopedEnv noHome("HOME", QString());
    for (const QUuid& id : {FOLDERID_RoamingAppData, FOLDERID_Startup, FOLDERID_LocalAppData})
        EXPECT_EQ(TShell::GetKnownPath(id), QString()) << qPrintable(id.toString());
}

TEST(Folders, TemporaryFolderIsPrivate) {
    QTemporaryDir runtime;
    ScopedEnv env("XDG_RUNTIME_DIR", runtime.path());
    const QString folder = runtime.path() + QStringLiteral("/quelmar");
    // GetTempPath makes a subfolder of XDG_RUNTIME_DIR with mode 0700 and returns it with a
    // trailing slash.
    EXPECT_EQ(TShell::GetTempPath(), folder + QLatin1Char('/'));
    EXPECT_EQ(Mode(folder), 0700);

    // A folder others may enter, or a link in its place, is refused.
    ::chmod(QFile::encodeName(folder).constData(), 0755);
    // Once others may enter the folder it is not used, and the path comes back empty instead of
    // the mode being reset.
    EXPECT_EQ(TShell::GetTempPath(), QString());
    QDir(folder).removeRecursively();
    QDir().mkdir(runtime.path() + QStringLiteral("/elsewhere"),
                 QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // A link in the folder's place is refused even though its target has mode 0700.
    QFile::link(runtime.path() + QStringLiteral("/elsewhere"), folder);
    EXPECT_EQ(TShell::GetTempPath(), QString());
}

class FilesTest : public ::testing::Test {
protected:
    // Path of an entry inside the fixture's own temporary folder.
    QString P(const QString& relative) const { return FDir.path() + QLatin1Char('/') + relative; }
    bool Exists(const QString& relative) const {
        struct stat st {};
        // lstat, so a dangling link still counts as present.
        return ::lstat(QFile::encodeName(P(relative)).constData(), &st) == 0;
    }
    QStringList Names(const QString& folder) const {
        // Lists hidden and special entries too, sorted by name, so results compare as fixed lists.
        return QDir(P(folder)).entryList(
            QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    }
    // A folder with the kinds of entries the wildcard helpers must tell apart.
    void MakeMixedFolder(const QString& folder) {
        WriteFile(P(folder + "/A.ovpn"), "a");
        WriteFile(P(folder + "/b.OVPN"), "b");
        WriteFile(P(folder + "/c.ovpn.bak"), "c");
        WriteFile(P(folder + "/readme"), "r");
        WriteFile(P(folder + "/.hidden.ovpn"), "h");
        // WriteFile creates the missing parents here, so dir.ovpn is a folder whose name matches
        // the mask.
        WriteFile(P(folder + "/dir.ovpn/inner.ovpn"), "i");
        // A link and a named pipe match the mask by name but are not regular files.
        QFile::link(P(folder + "/A.ovpn"), P(folder + "/link.ovpn"));
        ::mkfifo(QFile::encodeName(P(folder + "/pipe.ovpn")).constData(), 0600);
    }

    QTemporaryDir FDir;
};

TEST_F(FilesTest, MasksFollowTheWindowsRules) {
    // Matching ignores case, also beyond ASCII. "*.ovpn" needs the extension at the end but allows
    // an empty stem, and "*.*" and "file.*" also match names without a dot. An empty mask matches
    // nothing, while "*" matches even an empty name.
    struct Case {
        const char* name;
        const char* mask;
        bool matches;
    } cases[] = {
        {"A.OVPN", "*.ovpn", true},
        {"x.ovpnx", "*.ovpn", false},
        {".ovpn", "*.ovpn", true},
        {"ovpn", "*.ovpn", false},
        {"", "*.ovpn", false},
        {"x.ÄBC", "*.äbc", true},
        {"a.ovpn.ovpn", "*.ovpn", true},
        {"readme", "*.*", true},
        {"a.b.c", "*.c", true},
        {"file", "file.*", true},
        {"file.txt", "file.*", true},
        {"abc", "a?c", true},
        {"ac", "a?c", false},
        {"ÄBC", "äbc", true},
        {"name", "", false},
        {"", "*", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(TShell::MatchesMask(QString::fromUtf8(c.name), QString::fromUtf8(c.mask)), c.matches)
            << c.name << " ~ " << c.mask;
}

TEST_F(FilesTest, FindFilesListsRegularVisibleFilesInListingOrder) {
    MakeMixedFolder("p");
    // Only regular visible files are listed: the link, pipe, folder and hidden file are left out,
    // and ".bak" does not match.
    EXPECT_EQ(TShell::FindFiles(P("p"), "*.ovpn"), (QStringList{P("p/A.ovpn"), P("p/b.OVPN")}));
    // A folder given with a trailing slash yields the same paths, with no doubled slash.
    EXPECT_EQ(TShell::FindFiles(P("p/"), "*.*"),
              (QStringList{P("p/A.ovpn"), P("p/b.OVPN"), P("p/c.ovpn.bak"), P("p/readme")}));
    EXPECT_EQ(TShell::FindFiles(P("missing"), "*.*"), QStringList());

    // Letters compare in upper case, so "_" (after the capitals) sorts behind them; names equal so compare
    // as they are; a letter beyond ASCII compares by its capital too.
    for (const char* name :
         {"a_b.txt", "aB.txt", "AA.txt", "b.txt", "Ab.txt", "\xc3\xa4.txt", "\xc3\x84" "a.txt"})
        WriteFile(P(QStringLiteral("order/") + QString::fromUtf8(name)), "x");
    EXPECT_EQ(TShell::FindFiles(P("order"), "*.txt"),
              (QStringList{P("order/AA.txt"), P("order/Ab.txt"), P("order/aB.txt"), P("order/a_b.txt"),
                           P("order/b.txt"), P(QStringLiteral("order/\u00e4.txt")),
                           P(QStringLiteral("order/\u00c4a.txt"))}));

    // A name may begin with U+FEFF: listed as it is, it names the file.
    const QString marked = QChar(0xFEFF) + QStringLiteral("x.txt");
    WriteFile(P("marked/" + marked), "x");
    // The returned path keeps the mark, so it opens the file as listed.
    EXPECT_EQ(TShell::FindFiles(P("marked"), "*.txt"), QStringList{P("marked/" + marked)});

    // saAnyFile lists every entry whose name matches, while saDirectory adds folders to the
    // regular visible files.
    EXPECT_EQ(TShell::ListFolder(P("p"), "*.ovpn", saAnyFile),
              (QStringList{P("p/.hidden.ovpn"), P("p/A.ovpn"), P("p/b.OVPN"), P("p/dir.ovpn"),
                           P("p/link.ovpn"), P("p/pipe.ovpn")}));
    EXPECT_EQ(TShell::ListFolder(P("p"), "*.ovpn", {saDirectory}),
              (QStringList{P("p/A.ovpn"), P("p/b.OVPN"), P("p/dir.ovpn")}));
}

TEST_F(FilesTest, RetrieveUniquePathNumbersTakenNames) {
    WriteFile(P("t/tmp.tmp"), "0");
    WriteFile(P("t/tmp_1.tmp"), "1");
    // tmp.tmp and tmp_1.tmp are taken, so the next number is 2; the name is only returned, not
    // created.
    EXPECT_EQ(TShell::RetrieveUniquePath(P("t")), P("t/tmp_2.tmp"));
    EXPECT_FALSE(Exists("t/tmp_2.tmp"));
    // The fourth argument deletes a taken first name so it can be used again, giving tmp.tmp back.
    EXPECT_EQ(TShell::RetrieveUniquePath(P("t/"), "", "", true), P("t/tmp.tmp"));
    EXPECT_FALSE(Exists("t/tmp.tmp"));

    // The connect copies of a profile: name, name_1, ... each created empty and private.
    for (const char* expected :
         {"new/Germany-Frankfurt.ovpn", "new/Germany-Frankfurt_1.ovpn", "new/Germany-Frankfurt_2.ovpn"}) {
        // The fifth argument creates the file empty with mode 0600, so each call sees the previous
        // call's file and counts up.
        EXPECT_EQ(TShell::RetrieveUniquePath(P("new"), "Germany-Frankfurt", ".ovpn", false, true),
                  P(expected));
        const QFileInfo made(P(expected));
        EXPECT_TRUE(made.isFile() && made.size() == 0) << expected;
        EXPECT_EQ(Mode(P(expected)), 0600) << expected;
    }
    // A server name may hold what looks like a placeholder; it stays as it is.
    WriteFile(P("odd/Odd%2%1.ovpn"), "");
    // The number goes after the name as "_1", before the extension.
    EXPECT_EQ(TShell::RetrieveUniquePath(P("odd"), "Odd%2%1", ".ovpn"), P("odd/Odd%2%1_1.ovpn"));

    // A link in the way is a taken name and is never followed; with deletion requested the link goes.
    QDir().mkpath(P("l"));
    QFile::link(P("victim"), P("l/tmp.tmp"));
    // Without deletion the link counts as taken. With deletion the link itself is removed and a
    // regular file made, and its target "victim" is never created.
    EXPECT_EQ(TShell::RetrieveUniquePath(P("l"), "", "", false, true), P("l/tmp_1.tmp"));
    EXPECT_EQ(TShell::RetrieveUniquePath(P("l"), "", "", true, true), P("l/tmp.tmp"));
    EXPECT_TRUE(QFileInfo(P("l/tmp.tmp")).isFile() && !QFileInfo(P("l/tmp.tmp")).isSymLink());
    EXPECT_FALSE(Exists("victim"));

    // A folder of that name is taken, and not deleted.
    QDir().mkpath(P("d/tmp.tmp"));
    // Deletion takes files and links only, so a folder of that name moves the result on to _1.
    EXPECT_EQ(TShell::RetrieveUniquePath(P("d"), "", "", true), P("d/tmp_1.tmp"));

    QTemporaryDir runtime;
    ScopedEnv env("XDG_RUNTIME_DIR", runtime.path());
    // Without arguments the result is tmp.tmp in the private temporary folder.
    EXPECT_EQ(TShell::RetrieveUniquePath(), runtime.path() + QStringLiteral("/quelmar/tmp.tmp"));
}

TEST_F(FilesTest, CopyAndMoveTakeMatchingFilesOnly) {
    MakeMixedFolder("src");
    WriteFile(P("dst/A.ovpn"), "old");
    // Only regular visible files are copied, and an existing A.ovpn in the target is overwritten.
    TShell::CopyFiles(P("src/*.ovpn"), P("dst"));
    EXPECT_EQ(Names("dst"), (QStringList{"A.ovpn", "b.OVPN"}));
    EXPECT_EQ(ReadFile(P("dst/A.ovpn")), "a"); // replaced
    EXPECT_TRUE(Exists("src/A.ovpn"));

    // The move creates the missing target folders and leaves the hidden and non-regular entries
    // behind.
    TShell::MoveFiles(P("src/*.*"), P("moved/new"));
    EXPECT_EQ(Names("moved/new"), (QStringList{"A.ovpn", "b.OVPN", "c.ovpn.bak", "readme"}));
    EXPECT_EQ(Names("src"), (QStringList{".hidden.ovpn", "dir.ovpn", "link.ovpn", "pipe.ovpn"}));

    TShell::MoveFiles(P("src/.hidden.ovpn"), P("moved")); // a plain path is taken as it is
    EXPECT_EQ(ReadFile(P("moved/.hidden.ovpn")), "h");
    EXPECT_EQ(TShell::GetFileSize(P("moved/.hidden.ovpn")), 1);
    // A missing file gives -1.
    EXPECT_EQ(TShell::GetFileSize(P("src/.hidden.ovpn")), -1);
}

TEST_F(FilesTest, DeleteWithAMaskTakesFoldersAndAllTheirContents) {
    MakeMixedFolder("p");
    WriteFile(P("p/stunnel/Server/stunnel.conf"), "x");
    // Unlike FindFiles, deletion with a mask also takes folders, links, pipes and hidden files.
    TShell::DeleteFiles(P("p/*.ovpn"));
    EXPECT_EQ(Names("p"), (QStringList{"c.ovpn.bak", "readme", "stunnel"}));
    // "*.*" matches every name, so the stunnel folder goes with all its contents.
    TShell::DeleteFiles(P("p/*.*"));
    EXPECT_EQ(Names("p"), QStringList());
    TShell::DeleteDirectory(P("p/"));
    EXPECT_FALSE(Exists("p"));
    TShell::DeleteDirectory(P("p")); // nothing there: nothing happens
}

TEST_F(FilesTest, WritesAndDeletesNeverFollowLinks) {
    WriteFile(P("outside/victim.ovpn"), "precious");
    WriteFile(P("outside/dir/keep"), "precious");
    WriteFile(P("src/victim.ovpn"), "new");
    QDir().mkpath(P("dst"));
    QFile::link(P("outside/victim.ovpn"), P("dst/victim.ovpn"));
    // The copy replaces the link in dst with a regular file instead of writing through it to its
    // target.
    TShell::CopyFiles(P("src/*.ovpn"), P("dst"));
    EXPECT_EQ(ReadFile(P("outside/victim.ovpn")), "precious");
    EXPECT_FALSE(QFileInfo(P("dst/victim.ovpn")).isSymLink());
    EXPECT_EQ(ReadFile(P("dst/victim.ovpn")), "new");

    QFile::link(P("outside/dir"), P("dst/dirlink"));
    QFile::link(P("outside/victim.ovpn"), P("dst/filelink"));
    // Deleting links removes only the links, not their targets or a linked folder's contents.
    TShell::DeleteFiles(P("dst/*.*"));
    EXPECT_EQ(Names("dst"), QStringList());
    EXPECT_EQ(ReadFile(P("outside/victim.ovpn")), "precious");
    EXPECT_EQ(ReadFile(P("outside/dir/keep")), "precious");
}

// Empty, relative and root targets are refused. The root cases run in a child confined to a scratch
// folder, so that a mistake there could only empty that folder.
TEST_F(FilesTest, DeleteRefusesEmptyRelativeAndRootTargets) {
    WriteFile(P("cwd/victim"), "x");
    const QString saved = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(P("cwd")));
    // Relative targets are refused even though the current folder holds a matching file.
    TShell::DeleteFiles(QStringLiteral("victim"));
    TShell::DeleteFiles(QStringLiteral("*.*"));
    TShell::DeleteFiles(QString());
    QDir::setCurrent(saved);
    EXPECT_TRUE(Exists("cwd/victim"));

    // chroot is allowed only for root.
    if (::geteuid() != 0) GTEST_SKIP() << "confining a child to a folder needs root";
    WriteFile(P("jail/file"), "x");
    WriteFile(P("jail/dir/file"), "x");
    const QByteArray jail = QFile::encodeName(P("jail"));
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Exit code 2 reports a failed confinement, which the assertion on the status below turns
        // into a failure.
        if (::chroot(jail.constData()) != 0 || ::chdir("/") != 0) ::_exit(2);
        TShell::DeleteFiles(QStringLiteral("/*"));
        TShell::DeleteFiles(QStringLiteral("/*.*"));
        TShell::DeleteFiles(QStringLiteral("/"));
        // A path that leads back to the root through ".." is refused as well.
        TShell::DeleteDirectory(QStringLiteral("/dir/.."));
        ::_exit(0);
    }
    int status = -1;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // The scratch folder still holds everything it had.
    EXPECT_EQ(Names("jail"), (QStringList{"dir", "file"}));
    EXPECT_EQ(Names("jail/dir"), QStringList{"file"});
}

TEST_F(FilesTest, ExtractFileNameFindsTheProgramAtTheStart) {
    WriteFile(P("My Program"), "x");
    WriteFile(P("prog"), "x");
    // An unquoted path with a blank is still found when that file exists. A quoted path ends at
    // its closing quote, and an unquoted missing path comes back as the whole line with exists
    // false.
    struct Case {
        QString line;
        QString name;
        bool exists;
    } cases[] = {
        {'"' + P("My Program") + "\" /x", P("My Program"), true},
        {P("My Program") + " /x y", P("My Program"), true},
        {P("prog") + "  arg \"quoted\"", P("prog"), true},
        {P("missing") + " arg", P("missing") + " arg", false},
        {'"' + P("missing") + "\" arg", P("missing"), false},
    };
    for (const Case& c : cases) {
        // exists starts at the opposite of the expected value, so the check proves that
        // ExtractFileName sets it.
        bool exists = !c.exists;
        EXPECT_EQ(TShell::ExtractFileName(c.line, exists), c.name) << qPrintable(c.line);
        EXPECT_EQ(exists, c.exists) << qPrintable(c.line);
    }
}

TEST(SystemInformation, DebuggerAndErrorTexts) {
    EXPECT_EQ(TShell::GetSystemMessage(ENOENT), "No such file or directory");
    // An unknown error number gives an empty text.
    EXPECT_EQ(TShell::GetSystemMessage(99999), "");
    EXPECT_FALSE(TShell::GetIsUnderIDE());

    EXPECT_FALSE(TShell::GetIsUnderDebugger());
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The child asks to be traced by its parent and exits with 2 where that is not allowed, 1
        // if it sees the tracer, or 0 if it does not.
        if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(2);
        ::_exit(TShell::GetIsUnderDebugger() ? 1 : 0);
    }
    int status = -1;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "tracing is not allowed here";
    EXPECT_EQ(WEXITSTATUS(status), 1) << "a traced child sees its tracer";
}

} // namespace
