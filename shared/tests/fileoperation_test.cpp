/*
 * Tests TFileOperation's queued batches and single operations inside a fresh temporary folder.
 * Each test writes files, queues or performs moves, copies, renames, creates and deletes, and then
 * compares the result with Tree's flattened, name-sorted listing. That listing holds
 * "name=content", "name->target" and "name/" entries, so one comparison checks structure, contents
 * and links together. Batch tests call PerformBatch twice to check that a failed batch raises the
 * same error again. The cross-file-system test runs only when /dev/shm is on a different device
 * than the temporary folder.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include "ShellTestSupport.h"
#include "ShellUtils.h"
#include "TestSupport.h"

using namespace Quelmar;
using namespace Quelmar::Testing;

namespace {

// Each test gets its own QTemporaryDir in FDir, which is removed with the fixture, so tests never
// see each other's files.
class FileOperationTest : public ::testing::Test {
protected:
    // P("") yields the folder path with a trailing slash, which the move tests use as a folder
    // target.
    QString P(const QString& relative) const { return FDir.path() + QLatin1Char('/') + relative; }
    // lstat does not follow a final symbolic link, so a link counts as present even when its
    // target is gone; a path inside a missing folder gives false.
    bool Exists(const QString& path) const {
        struct stat st {};
        return ::lstat(QFile::encodeName(path).constData(), &st) == 0;
    }
    // Every entry below a folder: "name=content" for files, "name->target" for links, "name/" for empty
    // folders.
    static QStringList Tree(const QString& folder) {
        QStringList out;
        // System is included so that dangling links are listed too; QDir::Name sorts
        // case-sensitively at each level, which is why expected lists put "Custom..." and
        // "OpenVPN..." before "ca.crt".
        for (const QFileInfo& e : QDir(folder).entryInfoList(
                 QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name)) {
            // Links are tested before isDir because isDir follows the link, and a link to a folder
            // would otherwise be descended.
            if (e.isSymLink()) {
                // readlink adds no terminator, so the zero-filled buffer and the size-1 limit keep
                // the target null-terminated.
                char target[4096] = {};
                ::readlink(QFile::encodeName(e.filePath()).constData(), target, sizeof target - 1);
                out << e.fileName() + "->" + QString::fromUtf8(target);
            } else if (e.isDir()) {
                const QStringList inner = Tree(e.filePath());
                // An empty folder still shows as "name/"; a non-empty one contributes only its
                // prefixed entries, e.g. folder holding old with "old" gives "folder/old=old".
                if (inner.isEmpty()) out << e.fileName() + "/";
                for (const QString& entry : inner)
                    out << e.fileName() + "/" + entry;
            } else {
                out << e.fileName() + "=" + QString::fromUtf8(ReadFile(e.filePath()));
            }
        }
        return out;
    }

    QTemporaryDir FDir;
};

// A problem found while queueing fails the batch before anything runs, on every attempt.
TEST_F(FileOperationTest, FailureRecordedWhileQueueingPerformsNothingTwice) {
    // Each case's invalid operation is queued between a valid move and a valid delete, so any step
    // that ran early would change src or make dst.
    struct Case {
        TFileOperationType type;
        QString param1, param2;
        QString message;
    } cases[] = {
        {foDelete, "/", "", R"(Refused to delete "/": Invalid argument)"},
        {foDelete, "relative/path", "", R"(Invalid path "relative/path": Invalid argument)"},
        {foMove, "", "/x", R"(Invalid path "": Invalid argument)"},
        {foCopy, "/x", "dest", R"(Invalid path "dest": Invalid argument)"},
        {foRename, "/x/a", "b/c", R"(Invalid name "b/c": Invalid argument)"},
        {foCreate, "/x", "..", R"(Invalid name "..": Invalid argument)"},
    };
    for (const Case& c : cases) {
        WriteFile(P("src/a"), "a");
        TFileOperation batch;
        // This valid move comes before the bad operation, yet it must not run: src/a stays and dst
        // is never created.
        batch.AddOperation(foMove, P("src/a"), P("dst/"));
        batch.AddOperation(c.type, c.param1, c.param2);
        batch.AddOperation(foDelete, QStringLiteral("relative")); // never performed either way
        // If this ran, it would remove src entirely, which the Tree check below would catch.
        batch.AddOperation(foDelete, P("src"));
        // The second attempt shows that the queueing failure stays recorded and is raised again
        // instead of being cleared by the first throw.
        for (int attempt = 0; attempt < 2; ++attempt) {
            try {
                batch.PerformBatch();
                ADD_FAILURE() << qPrintable(c.message) << " was not raised";
            } catch (const EOSError& e) {
                EXPECT_EQ(e.Message(), c.message);
                EXPECT_EQ(e.ErrorCode(), EINVAL);
            }
            EXPECT_EQ(Tree(P("src")), QStringList{"a=a"}) << qPrintable(c.message);
            EXPECT_FALSE(Exists(P("dst")));
        }
    }
}

// While performing, the first failure stops the batch; what ran before stays done, and the batch keeps
// raising that failure.
TEST_F(FileOperationTest, FailureWhilePerformingStopsAtTheFirst) {
    WriteFile(P("src/a"), "a");
    WriteFile(P("src/b"), "b");
    TFileOperation batch;
    // A missing path counts as already deleted, so this first step succeeds and the batch goes on.
    batch.AddOperation(foDelete, P("never/was"));
    batch.AddOperation(foCopy, P("src/a"), P("one"));
    // The target ends in "/", so the source's last name is appended, which is why the message
    // names two/missing; ENOENT stops the batch here.
    batch.AddOperation(foMove, P("src/missing"), P("two/"));
    // This copy follows the failure, so "three" must never appear.
    batch.AddOperation(foCopy, P("src/b"), P("three"));
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            batch.PerformBatch();
            ADD_FAILURE() << "the missing source was not reported";
        } catch (const EOSError& e) {
            EXPECT_EQ(e.ErrorCode(), ENOENT);
            EXPECT_EQ(e.Message(), QStringLiteral(R"(Cannot move "%1" to "%2": No such file or directory)")
                                       .arg(P("src/missing"), P("two/missing")));
        }
    }
    EXPECT_EQ(ReadFile(P("one")), "a");
    EXPECT_FALSE(Exists(P("three")));

    TFileOperation::PerformSimple(foDelete, P("never/was")); // a missing path is already deleted
    // Unlike delete, renaming a missing source is an error.
    EXPECT_THROW(TFileOperation::PerformSimple(foRename, P("src/missing"), "other"), EOSError);
}

TEST_F(FileOperationTest, TargetsAreFoldersFilesOrNewNames) {
    struct Case {
        TFileOperationType type;
        const char* param2;
        QStringList after;
    } cases[] = {
        {foMove, "folder", {"folder/f=f", "folder/old=old", "other=o"}},           // into an existing folder
        {foMove, "other", {"folder/old=old", "other=f"}},                          // over an existing file
        {foMove, "new/sub/name", {"folder/old=old", "new/sub/name=f", "other=o"}}, // parent + last name
        {foMove, "made/", {"folder/old=old", "made/f=f", "other=o"}},              // a folder to make
        {foCopy, "folder", {"f=f", "folder/f=f", "folder/old=old", "other=o"}},
        {foRename, "renamed", {"folder/old=old", "other=o", "renamed=f"}},
        {foRename, "other", {"folder/old=old", "other=f"}},
        {foCreate, "created", {"created/", "f=f", "folder/old=old", "other=o"}},
    };
    for (const Case& c : cases) {
        // Every case gets a scratch folder of its own, so earlier cases cannot leave files behind
        // for later ones.
        QTemporaryDir scratch;
        const QString root = scratch.path() + "/";
        WriteFile(root + "f", "f");
        WriteFile(root + "other", "o");
        WriteFile(root + "folder/old", "old");
        // Rename and create take a bare name as the second parameter; move and copy take a full
        // path below root.
        const QString param2 = c.type == foRename || c.type == foCreate ? QString(c.param2) : root + c.param2;
        // Create acts on the folder itself, making param2 inside it; every other type acts on
        // root/f.
        TFileOperation::PerformSimple(c.type, c.type == foCreate ? scratch.path() : root + "f", param2);
        EXPECT_EQ(Tree(scratch.path()), c.after) << c.param2;
    }
}

TEST_F(FileOperationTest, MovesAcrossFileSystems) {
    QTemporaryDir shm(QStringLiteral("/dev/shm/quelmar-test-XXXXXX"));
    struct stat a {
    }, b{};
    // Equal st_dev values mean a move would stay on one device and prove nothing about copying
    // across file systems.
    if (!shm.isValid() || ::stat("/dev/shm", &a) != 0 ||
        ::stat(QFile::encodeName(FDir.path()).constData(), &b) != 0 || a.st_dev == b.st_dev)
        GTEST_SKIP() << "/dev/shm is not a file system of its own here";

    const QString from = shm.path();
    WriteFile(from + "/tree/profile.ovpn", "remote 198.18.0.1");
    WriteFile(from + "/tree/sub/ca.crt", "cert");
    // The relative link target "ca.crt" must come through as a link with the same target, not as a
    // copied file.
    QFile::link(QStringLiteral("ca.crt"), from + "/tree/sub/link.crt");
    WriteFile(from + "/single", "new");
    WriteFile(P("single"), "old");

    TFileOperation batch;
    // The trailing slash of P("") makes the folder the target, so the tree lands at FDir/tree.
    batch.AddOperation(foMove, from + "/tree", P(""));
    batch.AddOperation(foMove, from + "/single", P("single"));
    batch.PerformBatch();
    EXPECT_EQ(Tree(FDir.path()), (QStringList{"single=new", "tree/profile.ovpn=remote 198.18.0.1",
                                              "tree/sub/ca.crt=cert", "tree/sub/link.crt->ca.crt"}));
    // An empty listing shows that moved entries are removed from the source after being copied.
    EXPECT_EQ(Tree(from), QStringList());

    // And back, merging into a folder that already exists there.
    WriteFile(from + "/tree/kept", "kept");
    // Moving back into a folder where tree already exists merges the contents: "kept" survives
    // beside the returning files.
    TFileOperation::PerformSimple(foMove, P("tree"), from + "/");
    EXPECT_EQ(Tree(from + "/tree"), (QStringList{"kept=kept", "profile.ovpn=remote 198.18.0.1",
                                                 "sub/ca.crt=cert", "sub/link.crt->ca.crt"}));
    EXPECT_FALSE(Exists(P("tree")));
}

// The swap of the profile folder with freshly downloaded profiles, as the service performs it.
TEST_F(FileOperationTest, ProfileRefreshSequence) {
    const QString configs = P("Quelmar/Configs/");
    const QString temp = P("Quelmar/Temp/OpenVPN-Configs.230115093012/");
    const QString backup = configs + "Backup.230115093012/";
    WriteFile(configs + "Old-One.ovpn", "old1");
    WriteFile(configs + "OLD-TWO.OVPN", "old2");
    WriteFile(configs + "ca.crt", "oldca");
    WriteFile(configs + "OpenVPN-Configs.zip", "oldzip");
    WriteFile(configs + "Custom.Servers/Private.ovpn", "private");
    WriteFile(temp + "New-One.ovpn", "new1");
    WriteFile(temp + "ca.crt", "newca");
    WriteFile(temp + "OpenVPN-Configs.zip", "newzip");
    WriteFile(temp + "stunnel-folder/stunnel.conf", "not moved");
    QDir().mkpath(backup);

    TFileOperation batch;
    // The mask matches regardless of case: OLD-TWO.OVPN also leaves Configs. It does not reach
    // into Custom.Servers, whose Private.ovpn stays.
    batch.AddByMask(configs + "*.ovpn", {}, foMove, "*", backup);
    batch.AddByMask(configs + "*.crt", {}, foMove, "*", backup);
    batch.AddOperation(foMove, configs + "OpenVPN-Configs.zip", backup);
    // Only the files of temp move: stunnel-folder is absent from Configs afterwards and is removed
    // with temp below.
    batch.AddByMask(temp + "*", {}, foMove, "*", configs);
    batch.AddOperation(foDelete, backup);
    batch.PerformBatch();
    // The batch has already removed backup, so this delete finds nothing, and that counts as
    // success.
    TFileOperation::PerformSimple(foDelete, backup);
    TFileOperation::PerformSimple(foDelete, temp);

    // Temp stays as an empty folder because only the stamped subfolder below it is deleted.
    EXPECT_EQ(Tree(P("Quelmar")),
              (QStringList{"Configs/Custom.Servers/Private.ovpn=private", "Configs/New-One.ovpn=new1",
                           "Configs/OpenVPN-Configs.zip=newzip", "Configs/ca.crt=newca", "Temp/"}));
}

} // namespace
