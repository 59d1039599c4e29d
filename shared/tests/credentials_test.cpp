/*
 * Tests how a name and password are sealed into Base64 text with a 32-byte machine key, and how
 * Security::CreateMachineKey makes that key. CredentialsTest writes a known key in SetUp and
 * gathers every report through a hook, and TearDown checks that no report holds the test name or
 * password. The blob tests decrypt directly with libsodium to check the layout: version byte,
 * nonce, ciphertext and tag, with the program folder as associated data. MachineKeyTest needs root
 * and checks the key's mode, owner and group, and what happens when several threads create it at
 * once. The last tests spawn copies of credentials_tool to show that a text opens only in the
 * program folder, and for the users, that sealed it.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <grp.h>
#include <mutex>
#include <pwd.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "Paths.h"
#include "Quelmar.Security.h"
#include "RegistryEx.h"
#include "TestSupport.h"

using namespace Quelmar;

namespace {

const QString kName = QStringLiteral("alice");
const QString kPassword = QStringLiteral("s3cret-pw");

// Turns a path into local file-name bytes for the POSIX calls (lstat, stat, chmod) below.
QByteArray Local(const QString& path) {
    return QFile::encodeName(path);
}

// The ASSERTs here return only from this helper, so a failed write does not stop the calling test
// by itself. Truncate means that a shorter key fully replaces a longer one.
void WriteKey(const QByteArray& bytes) {
    ASSERT_TRUE(QDir().mkpath(Paths::DataFolder()));
    QFile file(Paths::MachineKeyFile());
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(file.write(bytes), bytes.size());
}

// Returns an empty array when the file cannot be opened, so a missing key simply compares unequal.
QByteArray ReadFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Drops the CRLF pairs that MIME line breaking adds, because fromBase64 would not skip them.
QByteArray Unbase64(const QString& text) {
    return QByteArray::fromBase64(text.toLatin1().replace("\r\n", ""));
}

// Breaks the text after every 76 characters. The step is 78 because each break adds two
// characters, so 200 characters get breaks at 76 and 154, giving lines of 76, 76 and 48.
QString Base64Mime(const QByteArray& bytes) {
    QString text = QString::fromLatin1(bytes.toBase64());
    for (qsizetype i = 76; i < text.size(); i += 78)
        text.insert(i, QStringLiteral("\r\n"));
    return text;
}

// The key is expected in the "quelmar" group when that group exists, and otherwise in root's
// primary group.
gid_t ExpectedKeyGroup() {
    if (const group* g = ::getgrnam("quelmar")) return g->gr_gid;
    return ::getpwuid(0)->pw_gid;
}

class CredentialsTest : public ::testing::Test {
protected:
    // Reports may arrive from other threads, so the hook appends under FReportLock. Each test
    // starts with a key of 32 'k' bytes.
    void SetUp() override {
        Security::SetReportHook([this](const QString& line) {
            std::lock_guard lock(FReportLock);
            FReports << line;
        });
        WriteKey(QByteArray(32, 'k'));
    }
    // The hook is removed first so that nothing is appended while the lines are scanned.
    void TearDown() override {
        Security::SetReportHook(nullptr);
        // No report ever carries a secret.
        for (const QString& line : FReports) {
            EXPECT_FALSE(line.contains(kName)) << line.toStdString();
            EXPECT_FALSE(line.contains(kPassword)) << line.toStdString();
        }
    }
    // If encryption fails, the EXPECT records the failure and the text is returned as it was left.
    QString Protected(const QString& name = kName, const QString& password = kPassword) {
        QString text;
        EXPECT_TRUE(TCryptoHelper::EncryptCredentials(name, password, text));
        return text;
    }
    // Empties the list, so each loop case sees only the reports that its own calls produced.
    QStringList TakeReports() {
        std::lock_guard lock(FReportLock);
        return std::exchange(FReports, {});
    }

    Testing::ScopedRoot FRoot;
    std::mutex FReportLock;
    QStringList FReports;
};

TEST_F(CredentialsTest, RoundTrips) {
    struct Case {
        QString name, password, expectedName;
    } cases[] = {
        {kName, kPassword, kName},
        {QStringLiteral("  alice\t "), QStringLiteral("  pass word  "), kName},
        {kName, QStringLiteral("line one\r\nline two\r\n"), kName},
        {kName, QString(), kName},
        {QStringLiteral("J\u00fcrgen \u540d"), QStringLiteral("p\u00e4ss \U0001F600"),
         QStringLiteral("J\u00fcrgen \u540d")},
    };
    // The cases show that the name is trimmed while the password is kept byte for byte, that a
    // password may contain CRLF and may be empty, and that characters outside Latin-1, including a
    // surrogate pair, survive.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.toStdString() + " / " + c.password.toStdString());
        const QString text = Protected(c.name, c.password);
        ASSERT_FALSE(text.isEmpty());
        QString name, password;
        ASSERT_TRUE(TCryptoHelper::DecryptCredentials(text, name, password));
        EXPECT_EQ(name, c.expectedName);
        EXPECT_EQ(password, c.password);
    }
}

// An empty user name seals to empty text and overwrites "old". Empty text, a default Variant and a
// null Variant all decrypt successfully to empty outputs.
TEST_F(CredentialsTest, EmptyUserNameAndEmptyTextMeanNoCredentials) {
    QString text = QStringLiteral("old");
    EXPECT_TRUE(TCryptoHelper::EncryptCredentials(QString(), kPassword, text));
    EXPECT_TRUE(text.isEmpty());

    for (const Variant& empty : {Variant(QString()), Variant(), Variant::Null()}) {
        QString name = QStringLiteral("old name"), password = QStringLiteral("old password");
        EXPECT_TRUE(TCryptoHelper::DecryptCredentials(empty, name, password));
        EXPECT_TRUE(name.isEmpty());
        EXPECT_TRUE(password.isEmpty());
    }
}

TEST_F(CredentialsTest, UnusableTextFailsAndLeavesTheOutputs) {
    const QByteArray blob = Unbase64(Protected());
    // Flips the lowest bit of one byte and encodes again with MIME lines, so only that byte
    // differs. Index 0 is the version, 1 is the first nonce byte, 30 lies past the 25-byte header
    // in the ciphertext, and the last byte is in the tag.
    auto flipped = [&](qsizetype at) {
        QByteArray b = blob;
        b[at] = static_cast<char>(b.at(at) ^ 0x01);
        return Variant(Base64Mime(b));
    };
    // A valid blob whose plaintext has no line break decrypts, but cannot be split into a name and
    // a password.
    QString noLineBreak = QStringLiteral("alice");
    ASSERT_TRUE(TCryptoHelper::ProtectString(noLineBreak));

    struct Case {
        const char* what;
        Variant credentials;
    } cases[] = {
        {"blank user name", Variant(Protected(QStringLiteral(" \t "), kPassword))},
        {"no line break", Variant(noLineBreak)},
        {"version byte changed", flipped(0)},
        {"nonce byte changed", flipped(1)},
        {"ciphertext byte changed", flipped(30)},
        {"tag byte changed", flipped(blob.size() - 1)},
        {"one byte short", Variant(Base64Mime(blob.left(blob.size() - 1)))},
        {"shorter than a header", Variant(QStringLiteral("AAAA"))},
        {"not Base64", Variant(QStringLiteral("not base64!"))},
        {"not text", Variant(QByteArray("bytes"))},
    };
    // Every case must fail, keep the previous outputs and report at least once.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QString name = QStringLiteral("kept name"), password = QStringLiteral("kept password");
        EXPECT_FALSE(TCryptoHelper::DecryptCredentials(c.credentials, name, password));
        EXPECT_EQ(name, QStringLiteral("kept name"));
        EXPECT_EQ(password, QStringLiteral("kept password"));
        EXPECT_FALSE(TakeReports().isEmpty());
    }
}

// Sixty name characters make the text long enough to span more than two MIME lines.
TEST_F(CredentialsTest, LongTextKeepsMimeLinesAndReadsBackFromAMultiStringSetting) {
    const QString name = QString(60, QLatin1Char('n'));
    const QString text = Protected(name, kPassword);
    const QStringList lines = text.split(QStringLiteral("\r\n"));
    ASSERT_GT(lines.size(), 2);
    for (qsizetype i = 0; i < lines.size(); ++i) {
        // Every line but the last is exactly 76 characters.
        EXPECT_EQ(lines.at(i).size() == 76, i + 1 < lines.size()) << i;
        EXPECT_FALSE(lines.at(i).contains(QLatin1Char('\n')) || lines.at(i).contains(QLatin1Char('\r')));
    }

    TRegistryEx reg;
    reg.SetRootKey(HKEY_LOCAL_MACHINE);
    ASSERT_TRUE(reg.OpenKey(QStringLiteral("Software\\Quelmar"), true));
    // After the round trip through the setting, the text comes back with a trailing CRLF, and
    // DecryptCredentials must accept that.
    reg.WriteStringSmart(QStringLiteral("Credentials"), text);
    const QString stored = reg.ReadStringSmart(QStringLiteral("Credentials"));
    EXPECT_EQ(stored, text + QStringLiteral("\r\n"));

    QString readName, readPassword;
    ASSERT_TRUE(TCryptoHelper::DecryptCredentials(stored, readName, readPassword));
    EXPECT_EQ(readName, name);
    EXPECT_EQ(readPassword, kPassword);
}

TEST_F(CredentialsTest, BlobFollowsTheRecordedLayout) {
    QString text = QStringLiteral("hello");
    ASSERT_TRUE(TCryptoHelper::ProtectString(text));
    const QByteArray blob = Unbase64(text);
    const QByteArray plain = ToUtf16LE(QStringLiteral("hello"), false);
    // The blob is 1 version byte, a 24-byte nonce, the UTF-16LE plaintext and a 16-byte tag. For
    // "hello" that is 1 + 24 + 10 + 16 = 51.
    ASSERT_EQ(blob.size(), 1 + 24 + plain.size() + 16);
    EXPECT_EQ(blob.at(0), 1);

    // Opened here with the key file and the test program's folder only.
    const QByteArray key = ReadFile(Paths::MachineKeyFile());
    // The associated data is the version byte followed by the UTF-16LE path of the test program's
    // folder. That binds the blob to this folder.
    const QByteArray ad = QByteArray(1, 1) + ToUtf16LE(Testing::TestBinFolder(), false);
    QByteArray opened(plain.size(), '\0');
    unsigned long long size = 0;
    // The nonce starts at offset 1 and the ciphertext with its tag at offset 25. A return value of
    // 0 means the tag verified.
    ASSERT_EQ(crypto_aead_xchacha20poly1305_ietf_decrypt(
                  reinterpret_cast<unsigned char*>(opened.data()), &size, nullptr,
                  reinterpret_cast<const unsigned char*>(blob.constData()) + 25, blob.size() - 25,
                  reinterpret_cast<const unsigned char*>(ad.constData()), ad.size(),
                  reinterpret_cast<const unsigned char*>(blob.constData()) + 1,
                  reinterpret_cast<const unsigned char*>(key.constData())),
              0);
    EXPECT_EQ(opened, plain);

    // A fresh nonce every time: the same text never gives the same blob.
    QString again = QStringLiteral("hello");
    ASSERT_TRUE(TCryptoHelper::ProtectString(again));
    // Only the nonce bytes, offsets 1 to 24, are compared.
    EXPECT_NE(Unbase64(again).mid(1, 24), blob.mid(1, 24));
}

// The text was sealed with the 'k' key. It fails under the 'x' key and opens again once 'k' is
// back, which shows that the key file is read at each call.
TEST_F(CredentialsTest, AnotherKeyDoesNotOpen) {
    const QString text = Protected();
    QString name, password;
    WriteKey(QByteArray(32, 'x'));
    EXPECT_FALSE(TCryptoHelper::DecryptCredentials(text, name, password));
    EXPECT_TRUE(TakeReports().join('\n').contains(QStringLiteral("another machine key")));
    WriteKey(QByteArray(32, 'k'));
    EXPECT_TRUE(TCryptoHelper::DecryptCredentials(text, name, password));
    EXPECT_EQ(password, kPassword);
}

// The good key is moved aside and a bad entry is built at its path for each case. Protecting and
// decrypting each fail with one report that names the key file and the reason, two in all, and
// neither call may create the file.
TEST_F(CredentialsTest, UnusableKeyFailsWithTheReasonAndIsNeverCreated) {
    const QString text = Protected();
    const QString keyFile = Paths::MachineKeyFile();
    const QString goodKey = Paths::DataFolder() + QStringLiteral("/good.key");
    ASSERT_TRUE(QFile::rename(keyFile, goodKey));

    struct Case {
        const char* what;
        std::function<void()> make;
        const char* reason;
    } cases[] = {
        {"missing", [] {}, "No such file"},
        {"too short", [] { WriteKey(QByteArray(31, 'k')); }, "not 32 bytes"},
        {"too long", [] { WriteKey(QByteArray(33, 'k')); }, "not 32 bytes"},
        {"a link to a good key", [&] { QFile::link(goodKey, keyFile); }, "symbolic links"},
        {"a folder", [&] { QDir().mkdir(keyFile); }, "not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.make();
        QString fresh = QStringLiteral("plain");
        EXPECT_FALSE(TCryptoHelper::ProtectString(fresh));
        // A failed ProtectString empties the string instead of leaving the plaintext in it.
        EXPECT_TRUE(fresh.isEmpty());
        QString name = QStringLiteral("kept"), password;
        EXPECT_FALSE(TCryptoHelper::DecryptCredentials(text, name, password));
        EXPECT_EQ(name, QStringLiteral("kept"));
        const QStringList reports = TakeReports();
        ASSERT_EQ(reports.size(), 2);
        for (const QString& line : reports) {
            EXPECT_TRUE(line.contains(keyFile)) << line.toStdString();
            EXPECT_TRUE(line.contains(QLatin1String(c.reason))) << line.toStdString();
        }
        // remove deletes a file or link, and rmdir deletes the folder case, so every case leaves
        // the path free.
        QFile::remove(keyFile);
        QDir().rmdir(keyFile);
        EXPECT_FALSE(QFileInfo::exists(keyFile)) << "a reader created the key";
    }
}

// ---- Creating the machine key ----------------------------------------------------------------------

class MachineKeyTest : public ::testing::Test {
protected:
    // Without root, the key cannot be given root's group, so the whole fixture is skipped.
    void SetUp() override {
        // Giving the key root's group takes root; the service and the set-up step run as root.
        if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    }
    // Hidden entries are listed too, so a leftover temporary file would show up.
    QStringList FolderEntries() const {
        return QDir(Paths::DataFolder()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    }
    Testing::ScopedRoot FRoot;
};

TEST_F(MachineKeyTest, CreatesAGroupReadableKeyOnce) {
    QString error;
    ASSERT_TRUE(Security::CreateMachineKey(&error)) << error.toStdString();
    const QString keyFile = Paths::MachineKeyFile();
    struct stat st {};
    ASSERT_EQ(::lstat(Local(keyFile).constData(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // Owner read and write plus group read, with no set-id or sticky bits.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, ExpectedKeyGroup());
    EXPECT_EQ(st.st_size, 32);
    for (const QString& folder : {Paths::DataFolder(), Paths::ProgramData()}) {
        ASSERT_EQ(::stat(Local(folder).constData(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0755u) << folder.toStdString();
    }

    const QByteArray key = ReadFile(keyFile);
    EXPECT_NE(key, QByteArray(32, '\0'));
    // A second call keeps the existing key, and the folder holds only machine.key.
    ASSERT_TRUE(Security::CreateMachineKey(&error)) << error.toStdString();
    EXPECT_EQ(ReadFile(keyFile), key);
    EXPECT_EQ(FolderEntries(), QStringList{QStringLiteral("machine.key")});
}

// Plain TEST without the root check. A short file, a link or a folder already at the key path
// makes creation fail with an error that names the path and leaves the entry alone. The link
// target must never appear.
TEST(MachineKeyFile, CreationLeavesWhatIsAlreadyThere) {
    Testing::ScopedRoot root;
    const QString keyFile = Paths::MachineKeyFile();
    const QString target = root.Path() + QStringLiteral("/target");
    struct Case {
        const char* what;
        std::function<void()> make;
    } cases[] = {
        {"a short file", [] { WriteKey(QByteArray(10, 'k')); }},
        {"a link", [&] { ASSERT_TRUE(QFile::link(target, keyFile)); }},
        {"a folder", [&] { ASSERT_TRUE(QDir().mkpath(keyFile)); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QDir().mkpath(Paths::DataFolder());
        c.make();
        QString error;
        EXPECT_FALSE(Security::CreateMachineKey(&error));
        EXPECT_TRUE(error.contains(keyFile)) << error.toStdString();
        EXPECT_FALSE(QFileInfo::exists(target)) << "the link was followed";
        const QFileInfo info(keyFile);
        // A size of 10 identifies the short-file case still being in place.
        EXPECT_TRUE(info.isSymLink() || info.isDir() || info.size() == 10);
        QFile::remove(keyFile);
        QDir().rmdir(keyFile);
    }
}

// Eight threads race to create the key and each seals its own text. All must report success, and
// every text must open afterwards, so all of them used the one key that remains.
TEST_F(MachineKeyTest, ConcurrentCreatorsAgreeOnOneKey) {
    constexpr int kCreators = 8;
    std::vector<std::thread> threads;
    std::vector<QString> texts(kCreators);
    std::vector<int> created(kCreators, 0);
    for (int i = 0; i < kCreators; ++i)
        threads.emplace_back([&, i] {
            created[i] = Security::CreateMachineKey();
            texts[i] = QStringLiteral("text %1").arg(i);
            TCryptoHelper::ProtectString(texts[i]);
        });
    for (std::thread& t : threads)
        t.join();
    for (int i = 0; i < kCreators; ++i) {
        EXPECT_TRUE(created[i]) << i;
        QString text = texts[i];
        EXPECT_TRUE(TCryptoHelper::UnprotectString(text)) << i;
        EXPECT_EQ(text, QStringLiteral("text %1").arg(i));
    }
    EXPECT_EQ(FolderEntries(), QStringList{QStringLiteral("machine.key")});
}

// ---- Real programs ---------------------------------------------------------------------------------

struct ToolRun {
    // -1 unless the child ran and exited normally.
    int Code = -1;
    QString Out, Err;
};

// Reads until end of file or an error, then closes the descriptor.
QByteArray ReadAll(int fd) {
    QByteArray all;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
        all.append(buffer, n);
    ::close(fd);
    return all;
}

// Spawns the program with its stdout and stderr going into pipes. A pipe failure returns Code -1
// without spawning anything.
ToolRun RunTool(const QString& exe, const QStringList& args) {
    Testing::TArgv argv(exe, args);
    int out[2], err[2];
    if (::pipe(out) != 0 || ::pipe(err) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    // The child closes the read ends it inherits.
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, err[0]);
    pid_t pid = -1;
    // The parent closes its write ends after spawning. Without that, the reads below would never
    // see end of file.
    const int rc = posix_spawn(&pid, argv.Get()[0], &actions, nullptr, argv.Get(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    ToolRun run;
    run.Out = QString::fromUtf8(ReadAll(out[0]));
    run.Err = QString::fromUtf8(ReadAll(err[0]));
    int status = 0;
    // If spawning failed, the pipes read empty at once and Code stays -1.
    if (rc == 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) run.Code = WEXITSTATUS(status);
    return run;
}

// Copying the tool into a temporary folder gives each copy its own program folder, and with it its
// own associated data.
QString ToolIn(const QTemporaryDir& folder) {
    const QString copy = folder.path() + QStringLiteral("/credentials_tool");
    EXPECT_TRUE(QFile::copy(Testing::TestBinFolder() + QStringLiteral("/credentials_tool"), copy));
    return copy;
}

// Text sealed by one copy opens in that copy. The copy in another folder exits with 1 and names
// "another program folder" on stderr, and the test program itself cannot open it either.
TEST_F(CredentialsTest, TextOpensOnlyInTheProgramFolderThatProtectedIt) {
    QTemporaryDir first, second;
    const QString one = ToolIn(first), other = ToolIn(second);
    const QString plain = kName + QStringLiteral("\r\n") + kPassword;

    const ToolRun made = RunTool(one, {QStringLiteral("protect"), plain});
    ASSERT_EQ(made.Code, 0) << made.Err.toStdString();
    const ToolRun same = RunTool(one, {QStringLiteral("open"), made.Out});
    EXPECT_EQ(same.Code, 0) << same.Err.toStdString();
    EXPECT_EQ(same.Out, plain);

    const ToolRun moved = RunTool(other, {QStringLiteral("open"), made.Out});
    EXPECT_EQ(moved.Code, 1);
    EXPECT_TRUE(moved.Out.isEmpty());
    EXPECT_TRUE(moved.Err.contains(QStringLiteral("another program folder"))) << moved.Err.toStdString();

    // Nor does this very program open it.
    QString text = made.Out;
    EXPECT_FALSE(TCryptoHelper::UnprotectString(text));
}

// Root makes the key, then runs the tool as user 65534 with two different groups. Only the key's
// group can read the key. The denied run must name the key file and the reason, and must not print
// the password.
TEST_F(MachineKeyTest, OnlyRootAndTheKeyGroupReadTheKey) {
    ASSERT_TRUE(Security::CreateMachineKey());
    // Let other users reach the key, so that only its own mode decides.
    ASSERT_EQ(::chmod(Local(FRoot.Path()).constData(), 0755), 0);
    const QString plain = kName + QStringLiteral("\r\n") + kPassword;
    QString text = plain;
    ASSERT_TRUE(TCryptoHelper::ProtectString(text));
    const QString tool = Testing::TestBinFolder() + QStringLiteral("/credentials_tool");

    struct Case {
        const char* who;
        gid_t group;
        bool opens;
    } cases[] = {
        {"another user", 65534, false},
        {"a member of the key's group", ExpectedKeyGroup(), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.who);
        const ToolRun run = RunTool(tool, {QStringLiteral("--as"), QStringLiteral("65534:%1").arg(c.group),
                                           QStringLiteral("open"), text});
        EXPECT_EQ(run.Code, c.opens ? 0 : 1) << run.Err.toStdString();
        EXPECT_EQ(run.Out, c.opens ? plain : QString());
        if (!c.opens) {
            EXPECT_TRUE(run.Err.contains(Paths::MachineKeyFile())) << run.Err.toStdString();
            EXPECT_TRUE(run.Err.contains(QStringLiteral("Permission denied"))) << run.Err.toStdString();
            EXPECT_FALSE(run.Err.contains(kPassword));
        }
    }
}

} // namespace
