#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Exceptions.h"
#include "FileHelpers.h"
#include "TestSupport.h"

using namespace Quelmar;

namespace {

class FileHelpersTest : public ::testing::Test {
protected:
    void SetUp() override { FOldMask = ::umask(022); }
    void TearDown() override { ::umask(FOldMask); }

    QString PathOf(const char* name) const { return FDir.filePath(QString::fromUtf8(name)); }
    static void Put(const QString& path, const QByteArray& bytes) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
    }
    static QByteArray Get(const QString& path) {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
    }
    static mode_t ModeOf(const QString& path) {
        struct stat st {};
        EXPECT_EQ(::lstat(QFile::encodeName(path).constData(), &st), 0);
        return st.st_mode;
    }
    QStringList Entries() const {
        return QDir(FDir.path())
            .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    }

    QTemporaryDir FDir;
    mode_t FOldMask = 0;
};

// A scratch file is replaced as any other, only without waiting for the disk.
using TReplace = void (*)(const QString&, const QByteArray&);
const std::pair<const char*, TReplace> kReplacers[] = {
    {"ReplaceFile", &FileHelpers::ReplaceFile},
    {"ReplaceScratchFile", &FileHelpers::ReplaceScratchFile},
};

TEST_F(FileHelpersTest, ReplaceKeepsModeAndCreatesWithTheUmask) {
    for (const auto& [name, replace] : kReplacers) {
        SCOPED_TRACE(name);
        const QString shared = PathOf("shared.ovpn");
        Put(shared, "old");
        ASSERT_EQ(::chmod(QFile::encodeName(shared).constData(), 0664), 0);
        replace(shared, "new");
        EXPECT_EQ(Get(shared), QByteArray("new"));
        EXPECT_EQ(ModeOf(shared) & 07777, mode_t(0664));

        const QString fresh = PathOf("fresh.ovpn");
        QFile::remove(fresh);
        replace(fresh, QByteArray());
        EXPECT_TRUE(S_ISREG(ModeOf(fresh)));
        EXPECT_EQ(ModeOf(fresh) & 07777, mode_t(0644));
        EXPECT_EQ(Get(fresh), QByteArray());
        EXPECT_EQ(Entries(), QStringList({"fresh.ovpn", "shared.ovpn"})); // no temporary file left
    }
}

TEST_F(FileHelpersTest, AnExplicitModeHoldsWhateverTheUmaskAndTheOldFile) {
    for (const mode_t mask : {mode_t(0), mode_t(077)}) {
        SCOPED_TRACE(mask);
        ::umask(mask);
        const QString old = PathOf("old.catalog");
        Put(old, "old");
        ASSERT_EQ(::chmod(QFile::encodeName(old).constData(), 0600), 0);
        FileHelpers::ReplaceFile(old, "new", 0644);
        EXPECT_EQ(ModeOf(old) & 07777, mode_t(0644));
        EXPECT_EQ(Get(old), QByteArray("new"));
        FileHelpers::ReplaceScratchFile(old, "newer", 0600);
        EXPECT_EQ(ModeOf(old) & 07777, mode_t(0600));
        EXPECT_EQ(Get(old), QByteArray("newer"));

        const QString fresh = PathOf("fresh.catalog");
        FileHelpers::WriteNewFile(fresh, "fresh", 0644);
        EXPECT_EQ(ModeOf(fresh) & 07777, mode_t(0644));
        EXPECT_THROW(FileHelpers::WriteNewFile(fresh, "again", 0644), EFCreateError);
        EXPECT_EQ(Get(fresh), QByteArray("fresh"));
        QFile::remove(old);
        QFile::remove(fresh);
    }
}

TEST_F(FileHelpersTest, ReplaceNeverWritesThroughALink) {
    for (const auto& [name, replace] : kReplacers) {
        SCOPED_TRACE(name);
        const QString victim = PathOf("victim");
        Put(victim, "precious");
        ASSERT_EQ(::chmod(QFile::encodeName(victim).constData(), 0600), 0);
        const QString link = PathOf("link.ovpn");
        QFile::remove(link);
        ASSERT_TRUE(QFile::link(victim, link));

        replace(link, "profile");
        EXPECT_EQ(Get(victim), QByteArray("precious"));
        EXPECT_EQ(ModeOf(victim) & 07777, mode_t(0600));
        EXPECT_TRUE(S_ISREG(ModeOf(link))); // the link itself was replaced
        EXPECT_EQ(Get(link), QByteArray("profile"));
        EXPECT_EQ(ModeOf(link) & 07777, mode_t(0644)); // not the mode of the link's target
    }
}

TEST_F(FileHelpersTest, FailedReplaceLeavesNoTrace) {
    const QString folder = PathOf("a.ovpn");
    ASSERT_TRUE(QDir().mkdir(folder));
    try {
        FileHelpers::ReplaceFile(folder, "x");
        ADD_FAILURE() << "no exception";
    } catch (const EFCreateError& e) {
        EXPECT_TRUE(e.Message().startsWith(QStringLiteral("Cannot create file \"%1\". ").arg(folder)));
    }
    EXPECT_EQ(Entries(), QStringList({"a.ovpn"}));
    EXPECT_TRUE(QFileInfo(folder).isDir());

    EXPECT_THROW(FileHelpers::ReplaceFile(PathOf("missing/b.ovpn"), "x"), EFCreateError);
    EXPECT_THROW(FileHelpers::ReplaceFile(QString(), "x"), EFCreateError);
}

TEST_F(FileHelpersTest, ReadRefusesWhatIsNoRegularFile) {
    const QString path = PathOf("a.ovpn");
    Put(path, QByteArray("bytes\0more", 10));
    EXPECT_EQ(FileHelpers::ReadFile(path), QByteArray("bytes\0more", 10));

    const QString link = PathOf("link.ovpn");
    ASSERT_TRUE(QFile::link(path, link));
    EXPECT_EQ(FileHelpers::ReadFile(link), QByteArray("bytes\0more", 10));

    const QString fifo = PathOf("fifo");
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    for (const QString& bad : {fifo, FDir.path(), PathOf("missing"), QString()}) {
        SCOPED_TRACE(bad.toStdString());
        EXPECT_THROW(FileHelpers::ReadFile(bad), EFOpenError);
    }
}

// Where the kernel lets anyone link to any file, a second name in a folder that others write may be a hard
// link to a file of root's: a read from such a folder refuses the file by either name, and reads it once
// it has only one.
TEST_F(FileHelpersTest, ReadAtRefusesAFileWithASecondName) {
    Put(PathOf("secret"), "root only");
    ASSERT_EQ(::link(QFile::encodeName(PathOf("secret")).constData(),
                     QFile::encodeName(PathOf("leak.ovpn")).constData()),
              0);
    const FileHelpers::TFd folder(FileHelpers::OpenFolder(FDir.path()));
    ASSERT_TRUE(folder.Ok());
    for (const char* name : {"secret", "leak.ovpn"}) {
        SCOPED_TRACE(name);
        EXPECT_THROW(FileHelpers::ReadFileAt(folder.Get(), QString::fromLatin1(name), -1), EFHardLinkError);
        try {
            FileHelpers::ReadFileAt(PathOf(name), -1);
            ADD_FAILURE() << "read";
        } catch (const EFHardLinkError& e) {
            EXPECT_EQ(e.Message(),
                      QStringLiteral("Cannot open file \"%1\". It has more than one link").arg(PathOf(name)));
        }
    }

    ASSERT_TRUE(QFile::remove(PathOf("secret")));
    EXPECT_EQ(FileHelpers::ReadFileAt(folder.Get(), u"leak.ovpn", -1), "root only");
    EXPECT_EQ(FileHelpers::ReadFileAt(PathOf("leak.ovpn"), -1), "root only");
    // By its path too, never through a link, neither the file's nor the folder's.
    ASSERT_TRUE(QFile::link(PathOf("leak.ovpn"), PathOf("link.ovpn")));
    ASSERT_TRUE(QFile::link(FDir.path(), PathOf("folder")));
    for (const char* path : {"link.ovpn", "folder/leak.ovpn"}) {
        SCOPED_TRACE(path);
        EXPECT_THROW(FileHelpers::ReadFileAt(PathOf(path), -1), EFOpenError);
    }
}

TEST_F(FileHelpersTest, ReadsAreBoundedBeforeAnythingIsRead) {
    const QString sparse = PathOf("sparse.ovpn");
    Put(sparse, "");
    ASSERT_EQ(::truncate(QFile::encodeName(sparse).constData(), off_t(2) << 30), 0);
    EXPECT_THROW(FileHelpers::ReadFile(sparse, false, 1 << 20), EFOpenError);

    const QString exact = PathOf("exact.ovpn");
    Put(exact, QByteArray(1 << 20, 'x'));
    EXPECT_EQ(FileHelpers::ReadFile(exact, false, 1 << 20).size(), 1 << 20);
    EXPECT_THROW(FileHelpers::ReadFile(exact, false, (1 << 20) - 1), EFOpenError);
}

// The size a file had when it was looked at is only a guess: a file that grew or shrank since, or one
// that tells no size at all, is read whole as it is now, and a bound holds whatever the guess.
TEST_F(FileHelpersTest, ReadsTheWholeFileWhateverSizeWasExpected) {
    const QByteArray big = QByteArray(200000, 'x') + "end"; // past any one read of a buffer
    struct Case {
        const char* name;
        QByteArray bytes;
        std::int64_t expected;
    } cases[] = {
        {"empty", "", 0},           {"empty, thought longer", "", 10},
        {"as expected", "abc", 3},  {"grew since", "abcdef", 3},
        {"shrank since", "ab", 3},  {"no size told", "abc", 0},
        {"large", big, big.size()}, {"large, no size told", big, 0},
        {"large, grew", big, 1000}, {"large, shrank", big, 2 * big.size()},
    };
    const QString path = PathOf("f.ovpn");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Put(path, c.bytes);
        const FileHelpers::TFd fd(::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(fd.Ok());
        QByteArray out = "old";
        ASSERT_TRUE(FileHelpers::ReadAll(fd.Get(), out, -1, c.expected));
        EXPECT_EQ(out, c.bytes);
        // Past the bound by one byte, however little was expected.
        ASSERT_EQ(::lseek(fd.Get(), 0, SEEK_SET), 0);
        if (!c.bytes.isEmpty()) {
            errno = 0;
            EXPECT_FALSE(FileHelpers::ReadAll(fd.Get(), out, c.bytes.size() - 1, c.expected));
            EXPECT_EQ(errno, EFBIG);
        }
    }
    // A file of /proc says it is empty and is not.
    EXPECT_TRUE(FileHelpers::ReadFile(QStringLiteral("/proc/self/status")).contains("Pid:"));

    // The expected bytes, and not one more, end the reading at once: no second read looks for the end.
    // A pipe whose writer stays open would answer a second read with EAGAIN.
    int pipe[2];
    ASSERT_EQ(::pipe2(pipe, O_NONBLOCK | O_CLOEXEC), 0);
    const FileHelpers::TFd in(pipe[0]), out(pipe[1]);
    ASSERT_TRUE(FileHelpers::WriteAll(out.Get(), QByteArray("abc")));
    QByteArray got;
    EXPECT_TRUE(FileHelpers::ReadAll(in.Get(), got, -1, 3));
    EXPECT_EQ(got, "abc");
}

TEST_F(FileHelpersTest, WritesNeverGoThroughALinkedFolder) {
    ASSERT_TRUE(QDir(FDir.path()).mkdir("real"));
    ASSERT_TRUE(QFile::link(PathOf("real"), PathOf("linked")));
    EXPECT_THROW(FileHelpers::ReplaceFile(PathOf("linked/a.ovpn"), "x"), EFCreateError);
    EXPECT_THROW(FileHelpers::WriteNewFile(PathOf("linked/a.ovpn"), "x"), EFCreateError);
    EXPECT_FALSE(FileHelpers::MakeSharedFolder(PathOf("linked")));
    EXPECT_TRUE(QDir(PathOf("real")).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot));
}

// Shared folders are sticky, so that a member renames or removes only his own entries there; one that an
// earlier version made gets the bit from its owner, and one of another owner is left as it is.
TEST_F(FileHelpersTest, ASharedFolderIsStickyAndAnEarlierOneOfItsOwnerBecomesSo) {
    const struct {
        const char* Name;
        bool Exists;
        uid_t Owner; // of an existing folder
        mode_t Expected;
    } cases[] = {
        {"missing", false, 0, S_IFDIR | 03775},
        {"earlier", true, ::geteuid(), S_IFDIR | 03775},
        {"another owner's", true, 65534, S_IFDIR | 02775},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const QString folder = PathOf(c.Name) + "/Configs";
        if (c.Exists) {
            if (c.Owner != ::geteuid() && ::geteuid() != 0) continue; // only root can give it away
            ASSERT_TRUE(QDir().mkpath(folder));
            ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 02775), 0);
            ASSERT_EQ(::chown(QFile::encodeName(folder).constData(), c.Owner, gid_t(-1)), 0);
        }
        EXPECT_TRUE(FileHelpers::MakeSharedFolder(folder));
        EXPECT_EQ(ModeOf(folder), c.Expected);
    }
}

} // namespace
