// The desktop entry writer against a reader written here from the freedesktop desktop-entry format: values and
// command lines come back whole, control characters are refused, and the file is replaced atomically
// without following a link.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QTemporaryDir>
#include <cerrno>
#include <optional>

#include "Quelmar.DesktopEntry.h"

using namespace Quelmar;

namespace {

using TGroups = QMap<QString, QMap<QString, QString>>;

// The string escapes of the format: \s \n \t \r \\; any other escape is malformed.
std::optional<QString> Unescape(const QString& raw) {
    // Builds the result one character at a time; any backslash must start one of the five escapes.
    QString out;
    for (qsizetype i = 0; i < raw.size(); ++i) {
        if (raw[i] != QLatin1Char('\\')) {
            out += raw[i];
            continue;
        }
        // A backslash as the last character has nothing to escape, so the value is malformed.
        if (++i == raw.size()) return std::nullopt;
        switch (raw[i].unicode()) {
        case 's':
            out += QLatin1Char(' ');
            break;
        case 'n':
            out += QLatin1Char('\n');
            break;
        case 't':
            out += QLatin1Char('\t');
            break;
        case 'r':
            out += QLatin1Char('\r');
            break;
        case '\\':
            out += QLatin1Char('\\');
            break;
        default:
            return std::nullopt;
        }
    }
    return out;
}

// Groups of keys as a reader of the format sees them; nullopt for a line it would reject.
std::optional<TGroups> Parse(const QByteArray& bytes) {
    // Blank lines and lines starting with "#" are skipped. A header must end with "]", and a key
    // line must contain "=" and sit below a header. A key repeated in a group keeps its last
    // value.
    TGroups groups;
    QString group;
    for (const QString& line : QString::fromUtf8(bytes).split(QLatin1Char('\n'))) {
        if (line.isEmpty() || line.startsWith(QLatin1Char('#'))) continue;
        if (line.startsWith(QLatin1Char('['))) {
            if (!line.endsWith(QLatin1Char(']'))) return std::nullopt;
            group = line.mid(1, line.size() - 2);
            continue;
        }
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        if (eq < 0 || group.isEmpty()) return std::nullopt;
        // Blanks around "=" are not part of key or value.
        qsizetype start = eq + 1;
        while (start < line.size() && line[start] == QLatin1Char(' '))
            ++start;
        const std::optional<QString> value = Unescape(line.mid(start));
        if (!value) return std::nullopt;
        groups[group][line.left(eq).trimmed()] = *value;
    }
    return groups;
}

// The arguments of an Exec value (already unescaped): quoting undone, then "%%" as "%"; nullopt for a
// reserved character outside quotes, a bad escape inside them or a field code.
std::optional<QStringList> ParseExec(const QString& exec) {
    // Outside quotes, any of these characters fails the whole line.
    static const QString reserved = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`");
    QStringList arguments;
    qsizetype i = 0;
    while (i < exec.size()) {
        QString arg;
        // Inside double quotes a backslash may escape only ", `, $ or \, an unescaped ` or $ is
        // refused, and a missing closing quote is refused.
        if (exec[i] == QLatin1Char('"')) {
            for (++i;; ++i) {
                if (i >= exec.size()) return std::nullopt;
                if (exec[i] == QLatin1Char('"')) break;
                if (exec[i] == QLatin1Char('\\')) {
                    if (++i >= exec.size() || !QStringLiteral("\"`$\\").contains(exec[i]))
                        return std::nullopt;
                } else if (QStringLiteral("`$").contains(exec[i])) {
                    return std::nullopt;
                }
                arg += exec[i];
            }
            ++i;
        } else {
            for (; i < exec.size() && exec[i] != QLatin1Char(' '); ++i) {
                if (reserved.contains(exec[i])) return std::nullopt;
                arg += exec[i];
            }
        }
        // An argument must end at the line's end or at one blank; "\"a\"b" is refused.
        if (i < exec.size() && exec[i++] != QLatin1Char(' ')) return std::nullopt;
        QString plain;
        // Undoes "%%" after the quoting. Any other "%" is a field code and is refused, so the row
        // "%f %u %%" passes only if the writer doubles every "%".
        for (qsizetype k = 0; k < arg.size(); ++k) {
            if (arg[k] == QLatin1Char('%')) {
                if (k + 1 >= arg.size() || arg[k + 1] != QLatin1Char('%')) return std::nullopt;
                ++k;
            }
            plain += arg[k];
        }
        arguments << plain;
    }
    return arguments;
}

// An unopenable file yields a marker in place of empty bytes, so it cannot match expected
// contents, not even empty ones.
QByteArray ReadAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

// Each test gets a fresh temporary folder. The default entry path lies in "autostart", which does
// not exist at first, so Write has to create it.
class DesktopEntryTest : public ::testing::Test {
protected:
    QTemporaryDir Dir;
    QString Path(const QString& name = QStringLiteral("autostart/Quelmar.desktop")) const {
        return Dir.path() + QLatin1Char('/') + name;
    }
};

// Each row goes into the Name key, into the middle argument of an Exec line and into a localized
// key of a second group. It is then read back with the local reader, and every row replaces the
// same file.
TEST_F(DesktopEntryTest, ValuesAndCommandLinesComeBackWhole) {
    const struct Case {
        const char* name;
        QString text;
    } cases[] = {
        {"plain", QStringLiteral("Quelmar")},
        {"inner blank", QStringLiteral("/opt/my programs/QuelmarTray")},
        {"blanks at both ends", QStringLiteral("  padded  ")},
        {"double quote", QStringLiteral("say \"hi\"")},
        {"backslash", QStringLiteral("C:\\dir\\")},
        {"two backslashes", QStringLiteral("a\\\\b")},
        {"dollar", QStringLiteral("$HOME")},
        {"backtick", QStringLiteral("`id`")},
        {"percent codes", QStringLiteral("%f %u %%")},
        {"single quote and shell signs", QStringLiteral("it's <a>|b&c;d*e?f#g(h)~")},
        {"non-Latin letters", QStringLiteral("Пример 例子 مثال")},
        {"escape lookalikes", QStringLiteral("\\s\\n")},
        {"equals sign", QStringLiteral("a=b")},
        {"empty", QString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Fixed arguments on both sides show whether the middle text splits, merges or loses
        // characters.
        const QStringList argv = {QStringLiteral("/opt/quelmar/QuelmarTray"), c.text, QStringLiteral("--x")};
        ASSERT_NO_THROW(TDesktopEntry::Write(
            Path(), {{QStringLiteral("Desktop Entry"),
                      {{QStringLiteral("Type"), QStringLiteral("Application")},
                       {QStringLiteral("Name"), c.text},
                       {QStringLiteral("Exec"), TDesktopEntry::ExecValue(argv)}}},
                     {QStringLiteral("Extra Group"), {{QStringLiteral("Comment[de]"), c.text}}}}));
        const QByteArray bytes = ReadAll(Path());
        const std::optional<TGroups> groups = Parse(bytes);
        ASSERT_TRUE(groups.has_value()) << bytes.toStdString();
        const auto entry = groups->value(QStringLiteral("Desktop Entry"));
        EXPECT_EQ(entry.value(QStringLiteral("Name")), c.text) << bytes.toStdString();
        EXPECT_EQ(groups->value(QStringLiteral("Extra Group")).value(QStringLiteral("Comment[de]")), c.text);
        const std::optional<QStringList> exec = ParseExec(entry.value(QStringLiteral("Exec")));
        ASSERT_TRUE(exec.has_value()) << bytes.toStdString();
        EXPECT_EQ(*exec, argv) << bytes.toStdString();
    }
}

TEST_F(DesktopEntryTest, ControlCharactersAndMalformedNamesAreRefusedAndNothingIsWritten) {
    // Builds an entry of one group holding one key and value.
    const auto group = [](const QString& name, const QString& key, const QString& value) {
        return QList<TDesktopEntryGroup>{{name, {{key, value}}}};
    };
    const QString G = QStringLiteral("Desktop Entry");
    const struct Case {
        const char* name;
        QList<TDesktopEntryGroup> groups;
    } cases[] = {
        {"line feed smuggling a key", group(G, QStringLiteral("Name"), QStringLiteral("x\nExec=/bin/sh"))},
        {"carriage return", group(G, QStringLiteral("Name"), QStringLiteral("x\ry"))},
        {"tab", group(G, QStringLiteral("Name"), QStringLiteral("x\ty"))},
        {"NUL", group(G, QStringLiteral("Name"), QString(QChar(0)))},
        {"escape", group(G, QStringLiteral("Name"), QStringLiteral("\x1b[31m"))},
        {"DEL", group(G, QStringLiteral("Name"), QStringLiteral("\x7f"))},
        {"C1 next line", group(G, QStringLiteral("Name"), QStringLiteral("a\u0085b"))},
        {"control in an Exec argument",
         group(G, QStringLiteral("Exec"),
               TDesktopEntry::ExecValue({QStringLiteral("/bin/x"), QStringLiteral("a\nb")}))},
        {"key with a blank", group(G, QStringLiteral("Na me"), QStringLiteral("x"))},
        {"key with an equals sign", group(G, QStringLiteral("Name=x"), QStringLiteral("x"))},
        {"empty key", group(G, QString(), QStringLiteral("x"))},
        {"group name with a bracket",
         group(QStringLiteral("A]B"), QStringLiteral("Name"), QStringLiteral("x"))},
        {"group name with a line feed",
         group(QStringLiteral("A\nB"), QStringLiteral("Name"), QStringLiteral("x"))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every row must throw EINVAL; returning normally is a failure in itself.
        try {
            TDesktopEntry::Write(Path(), c.groups);
            ADD_FAILURE() << "written";
        } catch (const EDesktopEntryError& e) {
            EXPECT_EQ(e.Error(), EINVAL);
        }
        // No earlier row succeeds, so any file here would be partial output left by a refused
        // write.
        EXPECT_FALSE(QFile::exists(Path()));
    }
}

TEST_F(DesktopEntryTest, ReplacesAnEntryWholeButRefusesALinkAndAFileInPlaceOfTheFolder) {
    const QList<TDesktopEntryGroup> entry = {{QStringLiteral("Desktop Entry"), {{"Name", "new"}}}};
    // Gives 0 for a successful write, otherwise the error carried by the exception.
    const auto errorOf = [&](const QString& path) {
        try {
            TDesktopEntry::Write(path, entry);
        } catch (const EDesktopEntryError& e) {
            return e.Error();
        }
        return 0;
    };

    // An older entry is replaced, and no temporary file stays beside it.
    ASSERT_TRUE(QDir().mkpath(Dir.path() + "/autostart"));
    QFile old(Path());
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    // The old content is longer than the new, so writing over it in place without truncating would
    // leave a tail; the exact comparison below catches that.
    old.write("[Desktop Entry]\nName=old and longer than the new one\n");
    old.close();
    EXPECT_EQ(errorOf(Path()), 0);
    EXPECT_EQ(ReadAll(Path()), "[Desktop Entry]\nName=new\n");
    // Hidden is included so that a leftover dot-named temporary file would also be listed.
    EXPECT_EQ(QDir(Dir.path() + "/autostart").entryList(QDir::Files | QDir::Hidden),
              QStringList{"Quelmar.desktop"});

    // A link at the entry's name: refused, the link and what it points at stay as they were.
    const QString victim = Path("victim");
    QFile target(victim);
    ASSERT_TRUE(target.open(QIODevice::WriteOnly));
    target.write("precious");
    target.close();
    ASSERT_TRUE(QFile::remove(Path()));
    // The entry's name now points at a regular file elsewhere in the folder.
    ASSERT_TRUE(QFile::link(victim, Path()));
    EXPECT_EQ(errorOf(Path()), ELOOP);
    EXPECT_EQ(QFile::symLinkTarget(Path()), victim);
    EXPECT_EQ(ReadAll(victim), "precious");

    // A regular file where the folder should be: the folder's error, however privileged the writer.
    EXPECT_EQ(errorOf(Path("victim/Quelmar.desktop")), ENOTDIR);
    ASSERT_TRUE(QFile::copy(victim, Path("blocker")));
    // Even with missing folders below it, the writer reports ENOTDIR and does not try to make them
    // under a regular file.
    EXPECT_EQ(errorOf(Path("blocker/deeper/Quelmar.desktop")), ENOTDIR);
    EXPECT_EQ(ReadAll(victim), "precious");

    // Missing folders are made for the writer's user alone.
    EXPECT_EQ(errorOf(Path("new/folders/Quelmar.desktop")), 0);
    // Neither group nor others may read a folder created by the writer.
    EXPECT_EQ(QFile::permissions(Path("new/folders")) & (QFile::ReadGroup | QFile::ReadOther), 0);
}

TEST_F(DesktopEntryTest, RemovalTakesALinkItselfAndCountsAMissingEntryAsRemoved) {
    // Neither the entry nor its folder exists yet, and this already counts as removed.
    EXPECT_TRUE(TDesktopEntry::Remove(Path()));
    const QString victim = Path("victim");
    QFile target(victim);
    ASSERT_TRUE(target.open(QIODevice::WriteOnly));
    target.close();
    ASSERT_TRUE(QDir().mkpath(Dir.path() + "/autostart"));
    ASSERT_TRUE(QFile::link(victim, Path()));
    // The link is removed while the file it points to remains.
    EXPECT_TRUE(TDesktopEntry::Remove(Path()));
    EXPECT_FALSE(QFileInfo(Path()).isSymLink());
    EXPECT_TRUE(QFile::exists(victim));
    // A folder at the name is no entry to remove.
    ASSERT_TRUE(QDir().mkpath(Path()));
    // errno is cleared first so that a leftover value cannot satisfy the EISDIR check.
    errno = 0;
    EXPECT_FALSE(TDesktopEntry::Remove(Path()));
    EXPECT_EQ(errno, EISDIR);
}

} // namespace
