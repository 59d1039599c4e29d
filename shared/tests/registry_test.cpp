/*
 * Tests TRegistryEx and RegistryStore against the file-backed store under Paths::RegistryFolder().
 * Each RegistryTest opens Software\Quelmar under HKEY_LOCAL_MACHINE for writing in SetUp and
 * writes through FReg. It then checks results through a second object from Fresh(), as another
 * program would see them. The tests cover raw and typed byte layouts, the string-list rules,
 * case-blind names, error messages, key paths, file modes and owners, and corrupt files. A writer
 * process started by StartWriter runs alongside a reader or is killed partway through.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <atomic>
#include <csignal>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "Paths.h"
#include "Quelmar.Security.h"
#include "RegistryEx.h"
#include "RegistryStore.h"
#include "TestSupport.h"

using namespace Quelmar;
using Quelmar::Testing::Bytes;

namespace {

const QString kKey = QStringLiteral("Software\\Quelmar");

class RegistryTest : public ::testing::Test {
protected:
    // SetRootKey must precede OpenKey. Passing true lets OpenKey create the key, as KeysAndRoots
    // shows when it opens Sub, so every test starts with the key present.
    void SetUp() override {
        FReg.SetRootKey(HKEY_LOCAL_MACHINE);
        ASSERT_TRUE(FReg.OpenKey(kKey, true));
    }
    // A second object, as another program would read the store.
    std::unique_ptr<TRegistryEx> Fresh(std::uint32_t access = KEY_READ) {
        // EXPECT rather than ASSERT, because gtest's fatal assertions cannot be used in a function
        // that returns a value.
        auto r = std::make_unique<TRegistryEx>(access);
        r->SetRootKey(HKEY_LOCAL_MACHINE);
        EXPECT_TRUE(r->OpenKeyReadOnly(kKey));
        return r;
    }
    // The key's folders are spelled in lower case on disk, as kStoreEntries also shows.
    QString ValuesFile() const {
        return Paths::RegistryFolder() + QStringLiteral("/software/quelmar/.values");
    }

    // Declared before FReg, so it is constructed before FReg and destroyed after it.
    Testing::ScopedRoot FRoot;
    TRegistryEx FReg;
};

TEST_F(RegistryTest, EveryTypeRoundTripsByteForByte) {
    const QByteArray odd = Bytes({0x00, 0xFF, 0x10, 0x80, 0x7F});
    for (std::uint32_t type = REG_NONE; type <= REG_QWORD; ++type) {
        const QString name = QStringLiteral("Value%1").arg(type);
        // Appending the type byte gives each value distinct contents, so reading one name's data
        // under another would be caught.
        FReg.WriteRaw(name, type, odd + QByteArray(1, char(type)));
    }
    FReg.WriteRaw(QStringLiteral("Empty"), REG_BINARY, QByteArray());
    auto other = Fresh();
    for (std::uint32_t type = REG_NONE; type <= REG_QWORD; ++type) {
        // A sentinel that ReadRaw must overwrite for the type check to pass.
        std::uint32_t readType = 99;
        QByteArray data;
        ASSERT_TRUE(other->ReadRaw(QStringLiteral("Value%1").arg(type), readType, data));
        EXPECT_EQ(readType, type);
        EXPECT_EQ(data, odd + QByteArray(1, char(type)));
    }
    TRegDataInfoEx info;
    ASSERT_TRUE(other->GetDataInfoEx(QStringLiteral("Empty"), info));
    EXPECT_EQ(info.RegData, rdBinary);
    // A zero-length write still creates the value, reported as rdBinary with size zero.
    EXPECT_EQ(info.DataSize, 0);
}

// Each case pins the stored bytes. "aé" is UTF-16LE 61 00 E9 00 plus a two-byte terminator. -2 is
// the 32-bit two's complement FE FF FF FF, least significant byte first. 1.0 is the IEEE double
// 0x3FF0000000000000 stored low byte first as REG_BINARY.
TEST_F(RegistryTest, TypedWritersStoreTheWindowsLayout) {
    struct Case {
        const char* name;
        std::function<void(TRegistryEx&)> write;
        std::uint32_t type;
        QByteArray bytes;
    } cases[] = {
        {"Str", [](TRegistryEx& r) { r.WriteString("Str", QStringLiteral("aé")); }, REG_SZ,
         Bytes({'a', 0, 0xE9, 0, 0, 0})},
        {"Exp", [](TRegistryEx& r) { r.WriteExpandString("Exp", "%X%"); }, REG_EXPAND_SZ,
         Bytes({'%', 0, 'X', 0, '%', 0, 0, 0})},
        {"Dw", [](TRegistryEx& r) { r.WriteInteger("Dw", -2); }, REG_DWORD, Bytes({0xFE, 0xFF, 0xFF, 0xFF})},
        {"Flag", [](TRegistryEx& r) { r.WriteBool("Flag", true); }, REG_DWORD, Bytes({1, 0, 0, 0})},
        {"Qw", [](TRegistryEx& r) { r.WriteInt64("Qw", 0x0102030405060708LL); }, REG_QWORD,
         Bytes({8, 7, 6, 5, 4, 3, 2, 1})},
        {"Dbl", [](TRegistryEx& r) { r.WriteFloat("Dbl", 1.0); }, REG_BINARY,
         Bytes({0, 0, 0, 0, 0, 0, 0xF0, 0x3F})},
        {"Multi",
         [](TRegistryEx& r) {
             // The empty middle string is dropped: only "a" and "bc" appear, each ended by 00 00,
             // and the list ends with one more 00 00.
             r.WriteStringList("Multi", {"a", "", "bc"});
         },
         REG_MULTI_SZ, Bytes({'a', 0, 0, 0, 'b', 0, 'c', 0, 0, 0, 0, 0})},
        {"NoLines", [](TRegistryEx& r) { r.WriteStringList("NoLines", {}); }, REG_MULTI_SZ, Bytes({0, 0})},
        {"None", [](TRegistryEx& r) { r.PutDataEx("None", "xy", 2, rdUnknown); }, REG_NONE, QByteArray("xy")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.write(FReg);
        std::uint32_t type = 99;
        QByteArray data;
        // Read through a new read-only object, so the bytes come from the store and not from
        // FReg's state.
        ASSERT_TRUE(Fresh()->ReadRaw(c.name, type, data));
        EXPECT_EQ(type, c.type);
        // Comparing hex text makes a failure print readable bytes.
        EXPECT_EQ(data.toHex(' '), c.bytes.toHex(' '));
    }
    auto r = Fresh();
    EXPECT_EQ(r->ReadString("Str"), QStringLiteral("aé"));
    EXPECT_EQ(r->ReadInteger("Dw"), -2);
    EXPECT_TRUE(r->ReadBool("Flag"));
    EXPECT_EQ(r->ReadInt64("Qw"), 0x0102030405060708LL);
    EXPECT_EQ(r->ReadFloat("Dbl"), 1.0);
    // REG_QWORD maps back to rdInt64 and REG_NONE to rdUnknown.
    EXPECT_EQ(r->GetDataTypeEx("Qw"), rdInt64);
    EXPECT_EQ(r->GetDataTypeEx("None"), rdUnknown);
}

// The cases pin the rule. Text holding CRLF followed by more text becomes REG_MULTI_SZ. It is
// split on CRLF with empty lines dropped, and read back with CRLF after every line, so
// "a\r\n\r\nb" returns as "a\r\nb\r\n". A trailing CRLF alone, or a lone CR or LF, stays REG_SZ.
// Empty text stores just the terminator.
TEST_F(RegistryTest, SmartStringRule) {
    struct Case {
        QString text;
        std::uint32_t type;
        QByteArray bytes;
        QString readBack;
    } cases[] = {
        {"plain", REG_SZ, ToUtf16LE("plain", true), "plain"},
        {"a\r\n", REG_SZ, Bytes({'a', 0, '\r', 0, '\n', 0, 0, 0}), "a\r\n"},
        {"a\r\nb", REG_MULTI_SZ, Bytes({'a', 0, 0, 0, 'b', 0, 0, 0, 0, 0}), "a\r\nb\r\n"},
        {"a\r\n\r\nb", REG_MULTI_SZ, Bytes({'a', 0, 0, 0, 'b', 0, 0, 0, 0, 0}), "a\r\nb\r\n"},
        {"a\r\nb\r\n", REG_MULTI_SZ, Bytes({'a', 0, 0, 0, 'b', 0, 0, 0, 0, 0}), "a\r\nb\r\n"},
        {"a\nb\rc", REG_SZ, ToUtf16LE("a\nb\rc", true), "a\nb\rc"},
        {"", REG_SZ, Bytes({0, 0}), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        // The same name is reused, so each write must replace both the type and the data of the
        // one before.
        FReg.WriteStringSmart("Text", c.text);
        std::uint32_t type = 99;
        QByteArray data;
        ASSERT_TRUE(FReg.ReadRaw("Text", type, data));
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(data.toHex(' '), c.bytes.toHex(' '));
        EXPECT_EQ(Fresh()->ReadStringSmart("Text"), c.readBack);
    }
    FReg.WriteInteger("Number", 5);
    // ReadStringSmart refuses a DWORD rather than converting it.
    EXPECT_THROW(FReg.ReadStringSmart("Number"), ERegistryException);
}

TEST_F(RegistryTest, ReadStringListFollowsTheStoredCharacters) {
    QStringList list{"untouched"};
    // A missing value, and one too short to hold a character, both leave the caller's list
    // unchanged.
    FReg.ReadStringList("Missing", &list);
    EXPECT_EQ(list, QStringList{"untouched"});
    FReg.WriteRaw("OneByte", REG_MULTI_SZ, Bytes({'a'}));
    FReg.ReadStringList("OneByte", &list);
    EXPECT_EQ(list, QStringList{"untouched"});
    FReg.ReadStringList("Missing", nullptr); // no list: nothing happens

    // The last character is the terminator and is not walked; a string must end with a zero to count.
    struct Case {
        QByteArray bytes;
        QStringList lines;
    } cases[] = {
        {Bytes({'a', 0, 0, 0, 'b', 0, 0, 0, 0, 0}), {"a", "b"}},
        {Bytes({0, 0, 'a', 0, 0, 0, 0, 0}), {"a"}},
        {Bytes({'a', 0, 0, 0, 'b', 0, 0, 0}), {"a"}},
        {Bytes({0, 0}), {}},
    };
    // Second case: the leading empty string is skipped. Third case: the final character is taken
    // as the terminator, so "b" has no zero of its own and is dropped.
    for (const auto& c : cases) {
        FReg.WriteRaw("Lines", REG_MULTI_SZ, c.bytes);
        FReg.ReadStringList("Lines", &list);
        // Streams the input bytes in hex, so a failure shows which case broke.
        EXPECT_EQ(list, c.lines) << c.bytes.toHex(' ').constData();
    }
    FReg.WriteStringList("Two", {"a", "b"});
    // The two lines come back joined, each followed by CRLF.
    EXPECT_EQ(FReg.ReadMultiString("Two"), "a\r\nb\r\n");
    FReg.WriteString("Text", "a");
    try {
        FReg.ReadStringList("Text", &list);
        FAIL() << "no error";
    } catch (const ERegistryException& e) {
        // A REG_SZ value is refused rather than read as a one-line list.
        EXPECT_EQ(e.Message(), "Invalid data type for 'Text'");
    }
}

// The second write hits the same value: it replaces the data but keeps the first spelling, so one
// name is listed. Deleting under any case works once, and a second delete returns false.
TEST_F(RegistryTest, ValueNamesIgnoreCaseAndKeepTheirSpelling) {
    FReg.WriteInteger("ConnectTimeout", 1);
    FReg.WriteInteger("CONNECTTIMEOUT", 2);
    auto r = Fresh();
    EXPECT_EQ(r->ReadInteger("connecttimeout"), 2);
    EXPECT_EQ(r->GetValueNames(), QStringList{"ConnectTimeout"});
    EXPECT_TRUE(FReg.DeleteValue("connectTIMEOUT"));
    EXPECT_FALSE(FReg.DeleteValue("ConnectTimeout"));
    EXPECT_FALSE(Fresh()->ValueExists("ConnectTimeout"));
    // Key names ignore case too.
    TRegistryEx other;
    other.SetRootKey(HKEY_LOCAL_MACHINE);
    // The leading backslash and a different case still reach the same key.
    EXPECT_TRUE(other.OpenKeyReadOnly("\\SOFTWARE\\quelmar"));
}

// Names are looked up in bulk by their folded form; it must make one name of exactly what the comparison
// does, for every code point against its upper- and lower-case forms and for the spellings a client might
// play with.
TEST(RegistryStoreTest, FoldedNamesAreEqualExactlyWhenTheStoreTakesTheNamesForOne) {
    using RegistryStore::FoldedName;
    using RegistryStore::SameName;
    // SameName and equality of folded forms must give the same answer; a mismatch would make bulk
    // lookups disagree with single comparisons.
    const auto agree = [](const QString& a, const QString& b) {
        return SameName(a, b) == (FoldedName(a) == FoldedName(b));
    };
    int disagreements = 0;
    for (char32_t c = 1; c < 0x110000; ++c) {
        // Surrogate code points are skipped, since alone they are not valid characters for
        // fromUcs4.
        if (c >= 0xD800 && c < 0xE000) continue;
        const QString s = QString::fromUcs4(&c, 1);
        // Only the first four disagreements are reported, to keep output short; the total is still
        // checked below.
        for (const QString& other : {s.toUpper(), s.toLower(), FoldedName(s)})
            if (!agree(s, other) && ++disagreements < 5) ADD_FAILURE() << "U+" << std::hex << unsigned(c);
    }
    EXPECT_EQ(disagreements, 0);
    const auto u = [](const char* text) { return QString::fromUtf8(text); };
    struct Case {
        QString a, b;
        bool same;
    } cases[] = {
        {u("Coord.z\u0130"), u("Coord.zi\u0307"), false},
        {u("Coord.z\u0130"), u("Coord.zi"), false},
        {u("Coord.z\u00df"), u("Coord.zSS"), false},
        {u("Coord.z\u00df"), u("Coord.z\u1e9e"), true},
        {u("Coord.z\u03c2"), u("Coord.z\u03a3"), true},
        {u("Coord.z\u212a"), u("COORD.ZK"), true},
        {u("Coord.z\U00010400"), u("coord.z\U00010428"), true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SameName(c.a, c.b), c.same) << c.a.toStdString() << " " << c.b.toStdString();
        EXPECT_TRUE(agree(c.a, c.b)) << c.a.toStdString() << " " << c.b.toStdString();
    }
}

TEST_F(RegistryTest, ErrorsNameTheValue) {
    FReg.WriteInteger("Dw", 1);
    FReg.WriteString("Str", "x");
    struct Case {
        std::function<void()> call;
        QString message;
    } cases[] = {
        {[&] { FReg.ReadInteger("Missing"); }, "Failed to get data for 'Missing'"},
        {[&] { FReg.ReadInt64("Dw"); }, "Invalid data type for 'Dw'"},
        {[&] { FReg.ReadInteger("Str"); }, "Invalid data type for 'Str'"},
        {[&] { FReg.ReadFloat("Dw"); }, "Invalid data type for 'Dw'"},
        {[&] {
             char small[2];
             TRegDataTypeEx t;
             // A two-byte buffer is too small for the four-byte DWORD, so the read fails rather
             // than truncating.
             FReg.GetDataEx("Dw", small, 2, t);
         },
         "Failed to get data for 'Dw'"},
        {[&] { Fresh()->WriteInteger("Dw", 2); }, "Failed to set data for 'Dw'"},
    };
    for (const auto& c : cases) {
        try {
            c.call();
            // ADD_FAILURE rather than FAIL, because FAIL would return from the lambda's caller
            // loop and skip the remaining cases.
            ADD_FAILURE() << "no error for " << c.message.toStdString();
        } catch (const ERegistryException& e) {
            EXPECT_EQ(e.Message(), c.message);
            EXPECT_STREQ(e.ClassName(), "ERegistryException");
        }
    }
    // Preset to non-default values, so the checks prove GetDataInfoEx clears them on failure.
    TRegDataInfoEx info{rdString, 42};
    EXPECT_FALSE(FReg.GetDataInfoEx("Missing", info));
    EXPECT_EQ(info.RegData, rdUnknown);
    EXPECT_EQ(info.DataSize, 0);
    EXPECT_EQ(FReg.GetDataTypeEx("Missing"), rdUnknown);
    // Unlike ReadInteger, ReadString on a missing value returns an empty string instead of
    // throwing.
    EXPECT_EQ(FReg.ReadString("Missing"), QString());
    EXPECT_EQ(Fresh()->ReadInteger("Dw"), 1); // the refused write changed nothing
}

TEST_F(RegistryTest, KeysAndRoots) {
    TRegistryEx user;
    // A new object defaults to HKEY_CURRENT_USER.
    EXPECT_EQ(user.RootKey(), HKEY_CURRENT_USER);
    EXPECT_FALSE(user.OpenKey("Software\\Quelmar", true)); // no per-user store on this platform

    TRegistryEx reg;
    reg.SetRootKey(HKEY_LOCAL_MACHINE);
    EXPECT_FALSE(reg.OpenKeyReadOnly("Software\\Missing"));
    // Paths that climb with ".." or contain a slash are refused, so a key cannot reach outside the
    // store.
    EXPECT_FALSE(reg.OpenKey("Software\\..\\..\\etc", true));
    EXPECT_FALSE(reg.OpenKey("Software\\a/b", true));
    ASSERT_TRUE(reg.OpenKey("Software", false));
    ASSERT_TRUE(reg.OpenKey("Sub", true)); // relative to the open key
    // CurrentPath has no leading backslash, while KeyExists with one starts from the root;
    // otherwise it would look for Software\Sub\Software\Sub.
    EXPECT_EQ(reg.CurrentPath(), "Software\\Sub");
    EXPECT_TRUE(reg.KeyExists("\\Software\\Sub"));
    reg.CloseKey();
    ASSERT_TRUE(reg.OpenKey("Software", false));
    EXPECT_TRUE(reg.HasSubKeys());
    // DeleteKey takes a name relative to the reopened Software key.
    EXPECT_TRUE(reg.DeleteKey("Sub"));
    EXPECT_FALSE(reg.KeyExists("\\Software\\Sub"));
}

// The folders of the store down to the key and the files in it, below the store's folder.
const QStringList kStoreEntries = {"", "/software", "/software/quelmar", "/software/quelmar/.values",
                                   "/software/quelmar/.lock"};

// Each entry of the store with its mode, owner and group.
QStringList StoreModes() {
    // lstat does not follow symbolic links, so a link is reported as itself. A missing entry is
    // recorded by name, so a comparison shows which one is absent.
    QStringList modes;
    const QString root = Paths::RegistryFolder();
    for (const QString& name : kStoreEntries) {
        struct stat st {};
        if (::lstat(QFile::encodeName(root + name).constData(), &st) != 0) {
            modes << name + " missing";
            continue;
        }
        // Formats the permission bits as four octal digits, e.g. 2750, followed by uid:gid.
        modes << QStringLiteral("%1 %2 %3:%4")
                     .arg(name)
                     .arg(st.st_mode & 07777, 4, 8, QChar('0'))
                     .arg(st.st_uid)
                     .arg(st.st_gid);
    }
    return modes;
}

// Root writes the store; root and the clients' group read it, since it holds the sealed credentials.
QStringList ClosedModes() {
    // Only root can give the store to the group; anyone else keeps its own group, which the folders pass on.
    const gid_t group = ::geteuid() == 0 ? Security::ClientsGroup() : ::getegid();
    // 2750 sets setgid so new entries inherit the folder's group, gives the owner rwx and the
    // group r-x, and gives others nothing; files get 0640. The empty first entry yields the
    // leading space.
    const QString folder = QStringLiteral("2750 %1:%2").arg(::geteuid()).arg(group);
    const QString file = QStringLiteral("0640 %1:%2").arg(::geteuid()).arg(group);
    return {" " + folder, "/software " + folder, "/software/quelmar " + folder,
            "/software/quelmar/.values " + file, "/software/quelmar/.lock " + file};
}

TEST_F(RegistryTest, TheStoreIsReadByItsGroupAndClosedToOthersWhateverTheUmask) {
    // A umask that would leave the group out.
    const mode_t oldMask = ::umask(077);
    TRegistryEx fresh;
    fresh.SetRootKey(HKEY_LOCAL_MACHINE);
    // Creates three new folder levels under the restrictive mask, so the created modes are tested
    // too.
    ASSERT_TRUE(fresh.OpenKey("Software\\Fresh\\Key", true));
    fresh.WriteString("Credentials", "sealed");
    FReg.WriteString("Credentials", "sealed");
    ::umask(oldMask);
    EXPECT_EQ(StoreModes(), ClosedModes());
    struct stat st {};
    ASSERT_EQ(
        ::stat(QFile::encodeName(Paths::RegistryFolder() + "/software/fresh/key/.values").constData(), &st),
        0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // Above the store, the data folder stays open: other users reach their own folders through it.
    ASSERT_EQ(::stat(QFile::encodeName(Paths::DataFolder()).constData(), &st), 0);
    // The data folder above keeps 0755 even though the store's folders are closed.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST_F(RegistryTest, AWriterClosesTheStoreOfAnOlderInstallationBeforeItWrites) {
    FReg.WriteString("Credentials", "sealed");
    // As an older installation left it: everyone may read, and (where root can) another group owns it.
    const QString root = Paths::RegistryFolder();
    for (const QString& name : kStoreEntries) {
        const QByteArray path = QFile::encodeName(root + name);
        // Only the files have a dot in their names, so files get 0644 and folders 0755.
        ASSERT_EQ(::chmod(path.constData(), name.contains(".") ? 0644 : 0755), 0);
        if (::geteuid() == 0) {
            ASSERT_EQ(::chown(path.constData(), 65534, 65534), 0);
        }
    }
    // Confirms the setup really differs, so the check after OpenKey is meaningful.
    ASSERT_NE(StoreModes(), ClosedModes());
    TRegistryEx writer;
    writer.SetRootKey(HKEY_LOCAL_MACHINE);
    // Opening for write alone, with no value written, must restore the closed modes and owners.
    ASSERT_TRUE(writer.OpenKey(kKey, true));
    EXPECT_EQ(StoreModes(), ClosedModes());
    EXPECT_EQ(Fresh()->ReadString("Credentials"), "sealed");
}

TEST_F(RegistryTest, CorruptFileReadsAsEmptyIsReportedAndIsReplacedByTheNextWrite) {
    FReg.WriteString("A", "b");
    QStringList reports;
    RegistryStore::SetReportHook([&](const QString& m) { reports << m; });
    QFile f(ValuesFile());
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    QByteArray bytes = f.readAll();
    // XOR with 0x55 always changes the middle byte.
    bytes[bytes.size() / 2] = char(bytes[bytes.size() / 2] ^ 0x55);
    f.seek(0);
    f.write(bytes);
    f.close();

    // The damaged file reads as empty and is reported exactly once.
    EXPECT_FALSE(Fresh()->ValueExists("A"));
    EXPECT_EQ(reports.size(), 1);
    FReg.WriteString("C", "d");
    auto r = Fresh();
    EXPECT_EQ(r->ReadString("C"), "d");
    // The next write replaces the whole file, so A is gone rather than recovered.
    EXPECT_FALSE(r->ValueExists("A"));

    // Truncated at every length: never a value, never a crash.
    const QByteArray good = RegistryStore::Encode({{"Name", REG_SZ, ToUtf16LE("value", true)}});
    RegistryStore::Values values;
    for (qsizetype n = 0; n < good.size(); ++n)
        EXPECT_FALSE(RegistryStore::Decode(good.left(n), values)) << n;
    EXPECT_TRUE(RegistryStore::Decode(good, values));
    // Clears the hook, whose lambda refers to this test's local reports.
    RegistryStore::SetReportHook(nullptr);
}

// Starts the writer helper; returns its pid once it has opened the key.
pid_t StartWriter(const QString& size, const QString& rounds, int* out) {
    // Runs the registry_writer helper with the value name, size and rounds as arguments.
    Testing::TArgv argv(Testing::TestBinFolder() + "/registry_writer", {"Big", size, rounds});
    int fds[2];
    if (::pipe(fds) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's stdout becomes the pipe's write end, and its copy of the read end is closed.
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv.Get()[0], &actions, nullptr, argv.Get(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    char ready[6] = {};
    // Waits for six bytes from the child. A short read marks the start as failed; the caller still
    // owns and must close *out.
    if (pid > 0 && ::read(fds[0], ready, 6) != 6) pid = -1;
    *out = fds[0];
    return pid;
}

bool IsWholeValue(const QString& v, int size) {
    // The length check comes first, so at(0) is never called on an empty string. Every character
    // must equal the first, so a mix of old and new content fails.
    return v.size() == size && v.count(v.at(0)) == size;
}

TEST_F(RegistryTest, ReaderNeverSeesATornValue) {
    const int size = 200000;
    FReg.WriteString("Big", QString(size, QChar('Z')));
    int pipeFd = -1;
    const pid_t writer = StartWriter(QString::number(size), "0", &pipeFd);
    ASSERT_GT(writer, 0);
    auto r = Fresh();
    int distinct = 0;
    // Starts as a null QChar, so the first read always counts as one change.
    QChar last;
    for (int i = 0; i < 400; ++i) {
        const QString v = r->ReadString("Big");
        ASSERT_TRUE(IsWholeValue(v, size)) << "read " << i;
        if (v.at(0) != last) ++distinct;
        last = v.at(0);
    }
    ::kill(writer, SIGKILL);
    ::waitpid(writer, nullptr, 0);
    ::close(pipeFd);
    // With at least two runs of different characters, some reads must have fallen between
    // rewrites.
    EXPECT_GT(distinct, 1); // the writer really rewrote the value meanwhile
}

TEST_F(RegistryTest, WriterKilledMidWriteLeavesTheOldContent) {
    const int size = 4 * 1024 * 1024;
    FReg.WriteString("Big", QString(size, QChar('Z')));
    for (int round = 0; round < 8; ++round) {
        int pipeFd = -1;
        const pid_t writer = StartWriter(QString::number(size), "0", &pipeFd);
        ASSERT_GT(writer, 0);
        ::usleep(20000 + round * 7000);
        ::kill(writer, SIGKILL);
        ::waitpid(writer, nullptr, 0);
        ::close(pipeFd);
        const QString v = Fresh()->ReadString("Big");
        // Each kill must leave either the old or a complete new value, never a partial one.
        ASSERT_TRUE(IsWholeValue(v, size)) << "round " << round;
    }
    // A leftover temporary file does not block the next writer.
    FReg.WriteString("Big", "small");
    EXPECT_EQ(Fresh()->ReadString("Big"), "small");
}

} // namespace
