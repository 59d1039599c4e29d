/*
 * Rewrites an OpenVPN profile so that only listed options and inline blocks reach the output.
 * SplitOvpnLine splits a line into words with double-quote, single-quote, backslash and comment
 * rules. Filter walks the flattened lines, keeps track of open inline blocks and keeps the allowed
 * options; each dropped line is reported with its input line number and a reason. Each file
 * argument is replaced by an inline block read from the profile folder, and that block runs
 * through the same loop. OvpnBlockEndTag and OvpnLineEndsBlock find block ends by the same rules,
 * and CheckText and CheckWritten refuse NUL characters, lone CRs and over-long written lines.
 */
#include "Quelmar.ProfileFilter.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <cstring>

#include "AnsiCodePage.h"
#include "FileHelpers.h"
#include "LogSafeText.h"
#include "Quelmar.Limits.h"
#include "RTLHelpers.h"

namespace Quelmar {

namespace {

// Plain lines are kept as written; for File, the first argument is replaced by the file's content;
// NoArguments keeps only the option name.
enum class TKind { Plain, File, NoArguments };
// Data blocks are copied unchanged up to their end tag; an Options block ("connection") is kept,
// but its lines are filtered like top-level lines.
enum class TBlockKind { None, Data, Options };

// These are allowed as well (inserted as Plain below) and are also exported as
// OvpnWindowsOnlyOptions.
const QStringList kWindowsOnly = {
    QStringLiteral("block-outside-dns"), QStringLiteral("ip-win32"),    QStringLiteral("tap-sleep"),
    QStringLiteral("register-dns"),      QStringLiteral("dhcp-renew"),  QStringLiteral("dhcp-release"),
    QStringLiteral("dhcp-pre-release"),  QStringLiteral("win-sys"),     QStringLiteral("allow-nonadmin"),
    QStringLiteral("windows-driver"),    QStringLiteral("show-net-up"),
};

// Option names are compared exactly, as OpenVPN compares them.
const QHash<QString, TKind>& AllowedOptions() {
    // Built once, on the first call; initialising a function-local static is thread-safe since
    // C++11.
    static const QHash<QString, TKind> options = [] {
        QHash<QString, TKind> o;
        for (const char* name :
             {// role and device
              "client", "pull", "tls-client", "dev", "dev-type", "topology", "tun-ipv6", "ifconfig",
              "ifconfig-ipv6", "ifconfig-nowarn",
              // remote end and transport
              "remote", "remote-random", "remote-random-hostname", "proto", "proto-force", "port", "rport",
              "lport", "nobind", "bind", "local", "float", "resolv-retry", "connect-retry",
              "connect-retry-max", "connect-timeout", "server-poll-timeout", "explicit-exit-notify",
              // sizes and sockets
              "tun-mtu", "tun-mtu-extra", "link-mtu", "mssfix", "fragment", "mtu-disc", "txqueuelen",
              "sndbuf", "rcvbuf", "socket-flags", "fast-io", "persist-key", "persist-tun", "persist-local-ip",
              "persist-remote-ip",
              // routes
              "route", "route-ipv6", "route-gateway", "route-metric", "route-delay", "redirect-gateway",
              "redirect-private", "route-nopull", "block-ipv6", "pull-filter", "allow-pull-fqdn",
              "dhcp-option",
              // timers
              "ping", "ping-exit", "ping-restart", "ping-timer-rem", "keepalive", "inactive", "hand-window",
              "tran-window", "tls-timeout", "reneg-sec", "reneg-bytes", "reneg-pkts",
              // ciphers and peer checks
              "cipher", "data-ciphers", "data-ciphers-fallback", "ncp-ciphers", "auth", "tls-cipher",
              "tls-ciphersuites", "tls-groups", "tls-version-min", "tls-version-max", "tls-cert-profile",
              "ecdh-curve", "key-direction", "remote-cert-tls", "remote-cert-ku", "remote-cert-eku",
              "ns-cert-type", "verify-x509-name", "verify-hash", "peer-fingerprint", "tls-exit",
              "auth-nocache", "auth-retry", "replay-window", "mute-replay-warnings", "push-peer-info",
              // compression and messages
              "comp-lzo", "compress", "allow-compression", "verb", "mute"})
            o.insert(QString::fromLatin1(name), TKind::Plain);
        for (const char* name : {"ca", "cert", "key", "tls-auth", "tls-crypt", "tls-crypt-v2", "extra-certs",
                                 "pkcs12", "crl-verify", "secret"})
            o.insert(QString::fromLatin1(name), TKind::File);
        // auth-user-pass keeps only its name: a file argument is removed, not inlined.
        o.insert(QStringLiteral("auth-user-pass"), TKind::NoArguments);
        for (const QString& name : kWindowsOnly)
            o.insert(name, TKind::Plain);
        return o;
    }();
    return options;
}

TBlockKind BlockKind(const QString& name) {
    // "peer-fingerprint" is allowed as a block but is a Plain option, so its argument is not read
    // as a file.
    static const QStringList data = {
        QStringLiteral("ca"),
        QStringLiteral("cert"),
        QStringLiteral("key"),
        QStringLiteral("tls-auth"),
        QStringLiteral("tls-crypt"),
        QStringLiteral("tls-crypt-v2"),
        QStringLiteral("extra-certs"),
        QStringLiteral("pkcs12"),
        QStringLiteral("crl-verify"),
        QStringLiteral("secret"),
        QStringLiteral("peer-fingerprint"),
    };
    if (data.contains(name)) return TBlockKind::Data;
    return name == QLatin1String("connection") ? TBlockKind::Options : TBlockKind::None;
}

bool IsOvpnSpace(char16_t c) {
    // NUL counts as space; the range '\t'..'\r' covers tab, LF, VT, FF and CR.
    return c == 0 || c == u' ' || (c >= u'\t' && c <= u'\r');
}

QStringView TrimLeadingSpace(QStringView line) {
    qsizetype i = 0;
    // Trimming stops at a NUL, so a NUL-led line never starts with an end tag.
    while (i < line.size() && line.at(i).unicode() != 0 && IsOvpnSpace(line.at(i).unicode()))
        ++i;
    return line.sliced(i);
}

bool IsPlainFileName(const QString& name) {
    // Refuses anything that could leave the folder or name it: empty, ".", "..", any slash or
    // control character; "../key" fails on its slash.
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..")) return false;
    for (const QChar c : name)
        if (c == QLatin1Char('/') || c.unicode() < 0x20 || c.unicode() == 0x7F) return false;
    return true;
}

// The lines as they will stand in the file: an entry with line breaks is several lines.
QStringList Flatten(const QStringList& entries) {
    QStringList lines;
    lines.reserve(entries.size());
    for (const QString& entry : entries) {
        // An entry "a\nb" becomes the two lines "a" and "b".
        if (entry.contains(QLatin1Char('\r')) || entry.contains(QLatin1Char('\n')))
            lines << MultiLineToArray(entry);
        else
            lines << entry;
    }
    return lines;
}

struct TOpenBlock {
    // The end tag to look for, e.g. "</ca>" for "<ca>".
    QString CloseTag;
    // Whether the block's lines go to the output; an unknown block is tracked with this false so
    // its content is skipped.
    bool Kept;
    // Whether the lines inside are filtered as options rather than copied as data.
    bool Options;
};

// The block name of a line's words, as OpenVPN tells a block apart: one word, "--" allowed, in angle
// brackets.
QStringView BlockNameView(QStringView word) {
    // "--<ca>" becomes "<ca>" and then "ca"; "<>" gives an empty name and so counts as no block.
    if (word.size() >= 3 && word.startsWith(QLatin1String("--"))) word = word.sliced(2);
    if (word.size() < 2 || !word.startsWith(QLatin1Char('<')) || !word.endsWith(QLatin1Char('>'))) return {};
    return word.sliced(1, word.size() - 2);
}

QString BlockNameOf(QStringView word) {
    return BlockNameView(word).toString();
}

QString BlockName(const QStringList& words) {
    // A block line with more words, such as "<ca> x", is not a block.
    return words.size() == 1 ? BlockNameOf(words[0]) : QString();
}

// The line as the one word it is when it holds nothing the tokenizer would read differently (quotes,
// escapes, comment marks, NUL, inner blanks); empty otherwise.
QStringView PlainOneWord(QStringView line) {
    // Trimming stops at a NUL so that the NUL stays inside the word and the check below turns the
    // line away.
    qsizetype b = 0, e = line.size();
    while (b < e && line.at(b).unicode() != 0 && IsOvpnSpace(line.at(b).unicode()))
        ++b;
    while (e > b && line.at(e - 1).unicode() != 0 && IsOvpnSpace(line.at(e - 1).unicode()))
        --e;
    const QStringView word = line.sliced(b, e - b);
    for (const QChar c : word)
        if (IsOvpnSpace(c.unicode()) || c == u'"' || c == u'\'' || c == u'\\' || c == u'#' || c == u';')
            return {};
    return word;
}

QString EndTag(QStringView name) {
    QString tag;
    // The three extra characters are "</" and ">".
    tag.reserve(name.size() + 3);
    tag.append(QLatin1String("</")).append(name).append(QLatin1Char('>'));
    return tag;
}

// A marker left from the days when a file argument said "the block below"; the block itself does the work.
const QString kInlineMarker = QStringLiteral("[inline]");

// The lines that take the place of a file argument: the file's content as an inline block.
QStringList InlineBlock(const QString& option, const QByteArray& content, const QString& direction) {
    QStringList lines;
    // Carries the direction over, e.g. "tls-auth ta.key 1" becomes "key-direction 1" followed by
    // the block.
    if (!direction.isEmpty()) lines << QStringLiteral("key-direction ") + direction;
    lines << QLatin1Char('<') + option + QLatin1Char('>');
    if (option == QLatin1String("pkcs12")) {
        // OpenVPN reads an inline pkcs12 as Base64.
        const QString text = QString::fromLatin1(content.toBase64());
        // Lines of 64 characters: 100 Base64 characters give one line of 64 and one of 36.
        for (qsizetype at = 0; at < text.size(); at += 64)
            lines << text.mid(at, 64);
    } else {
        // Any other file is decoded from the ANSI code page and split into lines.
        lines << MultiLineToArray(FromAnsi(content));
    }
    lines << EndTag(option);
    return lines;
}

bool TakesDirection(const QString& option) {
    // Only these two options read their second argument as a direction here.
    return option == QLatin1String("tls-auth") || option == QLatin1String("secret");
}

} // namespace

QString OvpnBlockEndTag(QStringView line) {
    // The usual block line ("<ca>") needs no tokenizer, which a profile lookup would run on every pass.
    if (const QStringView word = PlainOneWord(line); !word.isEmpty()) {
        const QStringView name = BlockNameView(word);
        return name.isEmpty() ? QString() : EndTag(name);
    }
    QStringList words;
    // A line with unreadable quoting gives no end tag.
    if (!SplitOvpnLine(line, words)) return QString();
    const QString name = BlockName(words);
    return name.isEmpty() ? QString() : EndTag(name);
}

bool OvpnLineEndsBlock(QStringView line, QStringView endTag) {
    // A prefix match after leading space, so "</ca>junk" also ends a "ca" block.
    return TrimLeadingSpace(line).startsWith(endTag);
}

const QStringList OvpnWindowsOnlyOptions = kWindowsOnly;

bool SplitOvpnLine(QStringView line, QStringList& words) {
    enum class TState { Initial, Quoted, SingleQuoted, Unquoted };
    // Cleared first, so a failed split can leave only the words read before the failure.
    words.clear();
    TState state = TState::Initial;
    bool backslash = false;
    QString word;
    for (qsizetype i = 0;; ++i) {
        // Past the end reads as NUL, which counts as space: it closes a last unquoted word, and
        // the loop stops.
        const char16_t in = i < line.size() ? line.at(i).unicode() : 0;
        char16_t out = 0;
        // A backslash is consumed and escapes the next character, except inside single quotes.
        if (!backslash && in == u'\\' && state != TState::SingleQuoted) {
            backslash = true;
        } else {
            bool done = false;
            switch (state) {
            case TState::Initial:
                if (IsOvpnSpace(in)) break;
                // Comment marks count only where a word would start; "a#b" keeps its '#'.
                if (in == u'#' || in == u';') return true; // the rest is a comment
                if (!backslash && in == u'"')
                    state = TState::Quoted;
                else if (!backslash && in == u'\'')
                    state = TState::SingleQuoted;
                else {
                    out = in;
                    state = TState::Unquoted;
                }
                break;
            case TState::Unquoted:
                done = !backslash && IsOvpnSpace(in);
                if (!done) out = in;
                break;
            case TState::Quoted:
                done = !backslash && in == u'"';
                if (!done) out = in;
                break;
            case TState::SingleQuoted:
                // Inside single quotes a backslash is literal, and only a quote ends the word.
                done = in == u'\'';
                if (!done) out = in;
                break;
            }
            if (done) {
                words << word;
                word.clear();
                state = TState::Initial;
            }
            // Only a backslash, a double quote or a space may be escaped; "a\x" fails the whole
            // line.
            if (backslash && out && !(out == u'\\' || out == u'"' || IsOvpnSpace(out))) return false;
            backslash = false;
        }
        // A zero out appends nothing, so a word never holds a NUL.
        if (out) word += QChar(out);
        if (in == 0) break;
    }
    // False for an unclosed quote or a backslash at the end of a word, both of which leave a state
    // other than Initial.
    return state == TState::Initial;
}

TOvpnProfileFilter::TOvpnProfileFilter(const QString& profileFolder)
    : FFolder(QDir::cleanPath(profileFolder)) {}

bool TOvpnProfileFilter::IsProfileFile(const QString& argument) const {
    const qsizetype slash = argument.lastIndexOf(QLatin1Char('/'));
    // A bare name is taken as a file in the profile folder.
    if (slash < 0) return IsPlainFileName(argument);
    // A full path only in the very spelling of the folder: no "..", no links followed on the way.
    return !FFolder.isEmpty() && QStringView(argument).first(slash) == FFolder &&
           IsPlainFileName(argument.mid(slash + 1));
}

QStringList TOvpnProfileFilter::Filter(const QStringList& entries,
                                       std::vector<TDroppedOvpnLine>* dropped) const {
    QStringList lines = Flatten(entries);
    // The input line each line came from: inlined files take the number of the line they replace.
    std::vector<int> origin(std::size_t(lines.size()));
    // Input line numbers are 1-based; inserted lines take the number of the line they replace.
    for (std::size_t i = 0; i < origin.size(); ++i)
        origin[i] = int(i) + 1;
    QStringList kept;
    kept.reserve(lines.size());
    std::vector<TOpenBlock> blocks; // outermost first
    // Opened lazily, so a profile without file arguments never opens the folder.
    FileHelpers::TFd folder;        // opened at the first file argument
    auto report = [&](int index, const QString& option, const QString& reason) {
        if (dropped) dropped->push_back({origin[std::size_t(index)], option, reason});
    };

    for (int i = 0; i < lines.size(); ++i) {
        const QString line = lines.at(i);
        if (!blocks.empty()) {
            // OpenVPN reads an inline block up to the first line that begins with its end tag, so the
            // outermost block that ends here ends every block inside it too.
            std::size_t ending = 0;
            // Searched outermost first, because an outer end tag closes every block inside it.
            while (ending < blocks.size() && !OvpnLineEndsBlock(line, blocks[ending].CloseTag))
                ++ending;
            if (ending < blocks.size()) {
                const bool keep = blocks[ending].Kept;
                // Dropping from the ending block on also closes every block nested inside it.
                blocks.resize(ending);
                if (keep) kept << line;
                continue;
            }
            // Lines inside a refused block are skipped without a report of their own.
            if (!blocks.back().Kept) continue; // reported with its first line
            // Lines of a data block are copied without being split into words.
            if (!blocks.back().Options) {
                kept << line;
                continue;
            }
        }

        QStringList words;
        if (!SplitOvpnLine(line, words)) {
            // E.g. a line with an unclosed quote, which OpenVPN's reading could take differently.
            report(i, QString(), "unreadable quotes or backslashes");
            continue;
        }
        // Blank lines and comment lines are kept as written.
        if (words.isEmpty()) {
            kept << line;
            continue;
        }
        if (const QString name = BlockName(words); !name.isEmpty()) {
            const TBlockKind kind = BlockKind(name);
            const bool keep = kind != TBlockKind::None;
            // A refused block is pushed as well, so that the lines up to its end tag are skipped.
            blocks.push_back({EndTag(name), keep, kind == TBlockKind::Options});
            if (keep)
                kept << line;
            else
                report(i, QLatin1Char('<') + name + QLatin1Char('>'), "inline block not allowed");
            continue;
        }
        // "--remote" becomes "remote"; a bare "--" is left as is and then refused.
        if (words[0].size() >= 3 && words[0].startsWith(QLatin1String("--"))) words[0].remove(0, 2);

        // "setenv opt X ..." is the option X, made non-fatal when OpenVPN does not know it.
        qsizetype at = 0;
        // "setenv opt setenv opt cipher X" gives at = 4 and option "cipher"; a bare "setenv opt"
        // gives at = 2, past the words, and is refused as "setenv".
        while (words.size() > at + 1 && words[at] == QLatin1String("setenv") &&
               words[at + 1] == QLatin1String("opt"))
            at += 2;
        const QString option = at < words.size() ? words[at] : words[0];
        const auto allowed = AllowedOptions().constFind(option);
        if (at >= words.size() || allowed == AllowedOptions().constEnd()) {
            report(i, option, "option not allowed");
            continue;
        }
        const bool hasArguments = words.size() > at + 1;
        switch (*allowed) {
        case TKind::Plain:
            // Kept as written, with any "setenv opt" prefix and "--".
            kept << line;
            break;
        case TKind::File: {
            const QString argument = hasArguments ? words[at + 1] : QString();
            const QString direction =
                TakesDirection(option) && words.size() > at + 2 ? words[at + 2] : QString();
            QStringList replacement;
            // Matched without regard to case; only the direction survives, as a key-direction
            // line, and a following block is handled by the block logic.
            if (argument.compare(kInlineMarker, Qt::CaseInsensitive) == 0) {
                if (!direction.isEmpty()) replacement << QStringLiteral("key-direction ") + direction;
                report(i, option, "inline marker removed");
            } else if (option == QLatin1String("crl-verify") && words.size() > at + 2) {
                report(i, option, "folder of revocation lists not allowed");
                continue;
            } else if (!hasArguments || !IsProfileFile(argument)) {
                report(i, option, "file outside the profile folder");
                continue;
            } else {
                if (!folder.Ok()) {
                    folder.Reset(FileHelpers::OpenFolder(FFolder));
                    if (!folder.Ok())
                        throw EProfileRefused(QStringLiteral("the profile folder cannot be opened: %1")
                                                  .arg(QString::fromLocal8Bit(std::strerror(errno))));
                }
                QByteArray content;
                // Only the last path part is used, read relative to the folder descriptor opened
                // above.
                const QString name = QFileInfo(argument).fileName();
                try {
                    // The read is bounded in size; a hard-linked file drops only this line, while
                    // any other read error refuses the whole profile.
                    content = FileHelpers::ReadFileAt(folder.Get(), name, Limits::MaxProfileBytes);
                } catch (const EFHardLinkError&) {
                    report(i, option,
                           QStringLiteral("file \"%1\" has more than one link").arg(LogSafeText(name)));
                    continue;
                } catch (const std::exception& e) {
                    throw EProfileRefused(QStringLiteral("%1: %2").arg(option, ExceptionMessage(e)));
                }
                replacement = InlineBlock(option, content, direction);
            }
            // The replacement goes through this same loop: a file holding an end tag cannot smuggle options.
            const int from = origin[std::size_t(i)];
            // The option line gives way to its replacement, and every inserted line takes the same
            // input line number.
            lines.removeAt(i);
            origin.erase(origin.begin() + i);
            for (qsizetype k = 0; k < replacement.size(); ++k) {
                lines.insert(i + k, replacement[k]);
                origin.insert(origin.begin() + i + k, from);
            }
            // Steps back so the first replacement line is handled next; an empty replacement
            // simply removes the line.
            --i;
            break;
        }
        case TKind::NoArguments:
            if (hasArguments) {
                // Only the option name is kept, so a "setenv opt" prefix and "--" are dropped as
                // well.
                kept << option;
                report(i, option, "argument removed");
            } else
                kept << line;
            break;
        }
    }
    return kept;
}

void TOvpnProfileFilter::CheckText(QStringView text) {
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text.at(i).unicode();
        if (c == 0) throw EProfileRefused(QStringLiteral("the text holds a NUL character"));
        // A CR must have an LF right after it: "a\r\nb" passes, while "a\rb" and a trailing CR are
        // refused.
        if (c == u'\r' && (i + 1 == text.size() || text.at(i + 1) != QLatin1Char('\n')))
            throw EProfileRefused(QStringLiteral("the text holds a CR without a line feed after it"));
    }
}

void TOvpnProfileFilter::CheckWritten(QByteArrayView bytes) {
    qsizetype lineStart = 0;
    int lineNumber = 1;
    // Runs one place past the end with a virtual '\n', so a last line without a line break is
    // measured too.
    for (qsizetype i = 0; i <= bytes.size(); ++i) {
        const char c = i < bytes.size() ? bytes.at(i) : '\n';
        if (c == 0) throw EProfileRefused(QStringLiteral("line %1 holds a NUL byte").arg(lineNumber));
        if (c == '\r' && (i + 1 == bytes.size() || bytes.at(i + 1) != '\n'))
            throw EProfileRefused(
                QStringLiteral("line %1 holds a CR without a line feed after it").arg(lineNumber));
        if (c != '\n') continue;
        qsizetype length = i - lineStart;
        // The CR of a CR LF pair does not count toward the line length.
        if (length > 0 && bytes.at(i - 1) == '\r') --length;
        if (length > MaxLineBytes)
            throw EProfileRefused(
                QStringLiteral("line %1 is longer than %2 bytes").arg(lineNumber).arg(MaxLineBytes));
        lineStart = i + 1;
        ++lineNumber;
    }
}

} // namespace Quelmar
