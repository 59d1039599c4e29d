/*
 * Tests UnpackZipStream and UnpackZipFile on archives built in memory by MakeZip. Each test
 * unpacks into a destination folder inside a temporary parent. Checks read the tree back with
 * Listing, which never follows links, and read file modes with lstat, so a planted or leftover
 * link shows as itself. Refusals are caught as EZipError and compared by message. After each
 * refusal, the listing proves that nothing the call wrote remains.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>
#include <chrono>
#include <future>
#include <sys/stat.h>
#include <unistd.h>

#include "Quelmar.ZipUnpack.h"
#include "ShellTestSupport.h"
#include "TestSupport.h"
#include "ZipTestSupport.h"

using namespace Quelmar;
using namespace Quelmar::Testing;

namespace {

// Every entry below the folder, hidden ones too, as "path" or "path/" for folders, never following a link.
QStringList Listing(const QString& folder) {
    QStringList names;
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        const QString name = QDir(folder).relativeFilePath(it.filePath());
        // isDir follows a link, so the isSymLink test lists a link to a folder as a plain entry
        // without the slash.
        names << (it.fileInfo().isDir() && !it.fileInfo().isSymLink() ? name + u'/' : name);
    }
    names.sort();
    return names;
}

mode_t ModeOf(const QString& path) {
    struct stat st {};
    // lstat reports a link itself, not its target. A missing path gives 0, which matches no
    // expected mode.
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_mode : 0;
}

// Raises unless the call raises EZipError; returns its message.
template <class F> QString Refusal(F&& call) {
    try {
        call();
    } catch (const EZipError& e) {
        return e.Message();
    }
    // A call that finishes returns this marker instead, so a comparison with the expected message
    // fails and shows it. Exceptions of other types pass through.
    return QStringLiteral("(accepted)");
}

// The destination folder inside a parent that the tests watch for strays.
class ZipUnpackTest : public ::testing::Test {
protected:
    // Only the destination is made here; Outside exists only once a test writes into it.
    ZipUnpackTest() { QDir().mkpath(Dest); }
    QString In(const QString& name) const { return QDir(Dest).filePath(name); }

    // Removing the temporary parent at the end takes Dest and Outside with it.
    QTemporaryDir Parent;
    const QString Dest = Parent.filePath(QStringLiteral("dest"));
    const QString Outside = Parent.filePath(QStringLiteral("outside"));
};

TEST_F(ZipUnpackTest, NestedFoldersUnpackWithTheirStructureAndTheGivenModes) {
    const QByteArray archive = MakeZip({{"top.txt", "top"},
                                        {"dir/", {}, 0, false, false, true},
                                        {"dir/sub/deep.txt", "deep"},
                                        {"win\\made\\f.txt", "backslashes"},
                                        {"empty/", {}, 0, false, false, true},
                                        {"exec.sh", "#!/bin/sh\n", S_IFREG | 04777},
                                        {"dir\\sub\\deep.txt", "deep again"}});
    // In place or renamed over from a temporary name, a later entry of the same path replaces the earlier.
    struct Case {
        mode_t file;
        mode_t folder;
        bool inPlace;
    } cases[] = {{0664, 0775, false}, {0600, 0700, false}, {0664, 0775, true}};
    // The umask does not decide the modes.
    const mode_t oldMask = ::umask(0077);
    // Each case starts from an empty destination and sets only FileMode. Folders get a mode that
    // follows from it: 0664 files come with 0775 folders, and 0600 files with 0700 folders.
    for (const Case& c : cases) {
        SCOPED_TRACE(QString::number(c.file, 8).toStdString() + (c.inPlace ? " in place" : ""));
        QDir(Dest).removeRecursively();
        QDir().mkpath(Dest);
        TUnpackOptions options;
        options.FileMode = c.file;
        options.CreateInPlace = c.inPlace;
        UnpackZipStream(archive, Dest, options);
        // Backslashes count as separators, so win\made\f.txt becomes nested folders and
        // dir\sub\deep.txt names the same file as dir/sub/deep.txt. The stored 04777 of exec.sh is
        // not kept: it lands with the file mode like the rest.
        EXPECT_EQ(Listing(Dest), QStringList({"dir/", "dir/sub/", "dir/sub/deep.txt", "empty/", "exec.sh",
                                              "top.txt", "win/", "win/made/", "win/made/f.txt"}));
        EXPECT_EQ(ReadFile(In("dir/sub/deep.txt")), "deep again");
        EXPECT_EQ(ReadFile(In("win/made/f.txt")), "backslashes");
        for (const char* file : {"top.txt", "dir/sub/deep.txt", "win/made/f.txt", "exec.sh"})
            EXPECT_EQ(ModeOf(In(file)), S_IFREG | c.file) << file;
        for (const char* folder : {"dir", "dir/sub", "win/made", "empty"})
            EXPECT_EQ(ModeOf(In(folder)), S_IFDIR | c.folder) << folder;
    }
    ::umask(oldMask);
}

TEST_F(ZipUnpackTest, AnUnsafeEntryRefusesTheWholeArchiveAndNamesIt) {
    struct Case {
        TZipEntry bad;
        QString why;
    } cases[] = {
        {{"/etc/x", "x"}, "absolute name"},
        {{"\\etc\\x", "x"}, "absolute name"},
        {{"C:\\x", "x"}, "absolute name"},
        {{"../x", "x"}, "\"..\" in the name"},
        {{"a/../../x", "x"}, "\"..\" in the name"},
        {{"..\\x", "x"}, "\"..\" in the name"},
        {{"a\x01"
          "b",
          "x"},
         "control character in the name"},
        {{"link", "/etc/shadow", S_IFLNK | 0777}, "a link"},
        {{"fifo", {}, S_IFIFO | 0644}, "a special file"},
        {{"device", {}, S_IFBLK | 0644}, "a special file"},
        {{"secret.conf", "x", 0, true}, "encrypted"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bad.Name.toStdString());
        // The bad entry comes after two good ones, so the refusal must also undo those. Afterwards
        // the parent holds only the empty dest folder.
        const QByteArray archive = MakeZip({{"good.txt", "good"}, {"sub/good.txt", "good"}, c.bad});
        // libzip reads the control byte in the legacy encoding it guesses, where it is a symbol.
        const QString shown = QString::fromUtf8(c.bad.Name).replace(u'\x01', QChar(0x263A));
        EXPECT_EQ(Refusal([&] { UnpackZipStream(archive, Dest); }),
                  QStringLiteral("Archive entry \"%1\" refused: %2").arg(shown, c.why));
        EXPECT_EQ(Listing(Parent.path()), QStringList({"dest/"}));
    }
}

TEST_F(ZipUnpackTest, AFailureHalfWayRemovesWhatTheCallWrote) {
    WriteFile(In("kept.txt"), "not the archive's");
    const QByteArray good =
        MakeZip({{"a.txt", "first"},
                 {"new/b.txt", "second"},
                 {"new/deeper/c.txt", "CORRUPT-ME-" + QByteArray(100, 'c'), 0, false, true}});
    // The marker is found in the raw archive bytes, so the entry's data is stored there as
    // written. Changing one byte keeps every size and breaks only its CRC, so the failure comes
    // when that entry is read.
    QByteArray corrupt = good;
    const qsizetype at = corrupt.indexOf("CORRUPT-ME-");
    ASSERT_GE(at, 0);
    corrupt[at] = 'X';
    struct Case {
        const char* name;
        QByteArray archive;
        QString message;
    } cases[] = {
        {"corrupt entry after good ones", corrupt,
         "Cannot read archive entry \"new/deeper/c.txt\": CRC error"},
        {"truncated", good.left(good.size() - 30), "Cannot read archive: Not a zip archive"},
    };
    for (const Case& c : cases) {
        // A file made under its own name goes as one made under a temporary name does.
        for (const bool inPlace : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (inPlace ? " in place" : ""));
            TUnpackOptions options;
            options.CreateInPlace = inPlace;
            EXPECT_EQ(Refusal([&] { UnpackZipStream(c.archive, Dest, options); }), c.message);
            // kept.txt was there before the call and survives. Everything the call made, including
            // the folders new and new/deeper, is gone.
            EXPECT_EQ(Listing(Dest), QStringList({"kept.txt"}));
        }
    }
    // Without the fault the same archive unpacks.
    UnpackZipStream(good, Dest);
    EXPECT_EQ(ReadFile(In("new/deeper/c.txt")), "CORRUPT-ME-" + QByteArray(100, 'c'));
}

TEST_F(ZipUnpackTest, SizesAreBoundedOnWhatIsInflated) {
    // 100 MiB of zeros deflate to about 100 KiB.
    const QByteArray bomb = MakeZip({{"small.txt", "small"}, {"zeros", QByteArray(100 << 20, '\0')}});
    // The archive stays under 1 MiB, so the refusal shows the limit applies to the inflated size.
    // 33554432 bytes is 32 MiB, and small.txt, written before, is removed too.
    ASSERT_LT(bomb.size(), 1 << 20);
    EXPECT_EQ(Refusal([&] { UnpackZipStream(bomb, Dest); }),
              "Archive entry \"zeros\" refused: larger than 33554432 bytes");
    EXPECT_EQ(Listing(Dest), QStringList());

    // Sizes add up in entry order. With a total limit of 1000, a's 600 bytes pass, and b brings
    // the sum to 1200 and is the one named.
    const QByteArray three = MakeZip({{"a", QByteArray(600, 'a')}, {"b", QByteArray(600, 'b')}, {"c", "c"}});
    struct Case {
        const char* name;
        std::int64_t entries, entryBytes, totalBytes;
        QString message;
    } cases[] = {
        {"entries", 2, 1000, 10000, "The archive holds more than 2 entries"},
        {"entry size", 3, 599, 10000, "Archive entry \"a\" refused: larger than 599 bytes"},
        {"total size", 3, 1000, 1000,
         "Archive entry \"b\" refused: the archive unpacks to more than 1000 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TUnpackOptions options;
        options.MaxEntries = c.entries;
        options.MaxEntryBytes = c.entryBytes;
        options.MaxTotalBytes = c.totalBytes;
        EXPECT_EQ(Refusal([&] { UnpackZipStream(three, Dest, options); }), c.message);
        EXPECT_EQ(Listing(Dest), QStringList());
    }
    // Each limit is inclusive: 3 entries, an entry of exactly 600 bytes and a total of 600 + 600 +
    // 1 = 1201 bytes all pass.
    TUnpackOptions exact;
    exact.MaxEntries = 3;
    exact.MaxEntryBytes = 600;
    exact.MaxTotalBytes = 1201;
    UnpackZipStream(three, Dest, exact);
    EXPECT_EQ(Listing(Dest), QStringList({"a", "b", "c"}));
}

TEST_F(ZipUnpackTest, LinksPlantedInTheDestinationAreNeverWrittenThrough) {
    WriteFile(QDir(Outside).filePath("target"), "outside");
    ASSERT_TRUE(QFile::link(QDir(Outside).filePath("target"), In("stunnel.conf")));
    // The archive's file replaces the planted link itself rather than writing through it, and the
    // target outside keeps its text.
    UnpackZipStream(MakeZip({{"stunnel.conf", "from the archive"}}), Dest);
    EXPECT_EQ(ReadFile(QDir(Outside).filePath("target")), "outside");
    EXPECT_EQ(ModeOf(In("stunnel.conf")) & S_IFMT, mode_t(S_IFREG));
    EXPECT_EQ(ReadFile(In("stunnel.conf")), "from the archive");

    // A link where a folder is needed refuses the entry. first.txt, written before it, is removed
    // again, while the planted link and the earlier stunnel.conf stay.
    ASSERT_TRUE(QFile::link(Outside, In("dir")));
    EXPECT_EQ(Refusal([&] {
                  UnpackZipStream(MakeZip({{"first.txt", "1"}, {"dir/f", "x"}}), Dest);
              }),
              "Archive entry \"dir/f\" refused: \"dir\" is not a folder");
    EXPECT_EQ(Listing(Outside), QStringList({"target"}));
    EXPECT_EQ(Listing(Dest), QStringList({"dir", "stunnel.conf"}));
}

TEST_F(ZipUnpackTest, UnpackingAFileOpensOnlyARegularFileItself) {
    const QString archive = Parent.filePath(QStringLiteral("a.zip"));
    WriteFile(archive, MakeZip({{"f.txt", "file"}}));
    ASSERT_TRUE(QFile::link(archive, Parent.filePath(QStringLiteral("link.zip"))));
    ASSERT_EQ(::mkfifo(QFile::encodeName(Parent.filePath(QStringLiteral("fifo.zip"))).constData(), 0600), 0);
    struct Case {
        const char* file;
        QString message;
    } cases[] = {
        {"missing.zip", "Cannot open archive \"%1\". No such file or directory"},
        {"link.zip", "Cannot open archive \"%1\". Too many levels of symbolic links"},
        {"fifo.zip", "Cannot open archive \"%1\". Not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const QString path = Parent.filePath(QString::fromLatin1(c.file));
        // Nobody writes the FIFO: a call that waited on it would never return.
        auto call =
            std::async(std::launch::async, [&] { return Refusal([&] { UnpackZipFile(path, Dest); }); });
        // The ten-second bound turns a blocked open into a failed assertion.
        ASSERT_EQ(call.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_EQ(call.get(), c.message.arg(path));
    }
    EXPECT_EQ(Listing(Dest), QStringList());

    // An empty path and an archive with no entries both return without an error and write nothing.
    UnpackZipFile(QString(), Dest);
    UnpackZipStream(MakeZip({}), Dest);
    EXPECT_EQ(Listing(Dest), QStringList());
    // The same archive, opened through its own path, unpacks normally.
    UnpackZipFile(archive, Dest);
    EXPECT_EQ(Listing(Dest), QStringList({"f.txt"}));
}

} // namespace
