#pragma once
// Profiles that the service hands to OpenVPN, which runs as root: OpenVPN's own reading of a profile line,
// and the allow-list that every prepared profile passes before it is written.
//
// Judging a line by the words OpenVPN will see, not by its text, is the whole point: "up\t/x", "  --up /x",
// "\"up\" /x" and "setenv opt up /x" are all the option "up" to OpenVPN. The same pattern (split as the
// consuming program splits, then allow by name) serves other configuration files handed to root.

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QStringView>
#include <vector>

#include "Exceptions.h"

namespace Quelmar {

// Splits one profile line into its words as OpenVPN's option parser does: words are separated by white
// space (blank, tab, CR, LF, VT, FF); a "#" or ";" where a word would start ends the line; a word may stand
// in double quotes (where a backslash escapes a backslash or a double quote) or in single quotes (no
// escapes); outside single quotes a backslash escapes white space, a backslash or a double quote; a NUL
// ends the line. False when OpenVPN refuses the line: an unclosed quote or any other use of a backslash.
bool SplitOvpnLine(QStringView line, QStringList& words);

// Options that only OpenVPN for Windows knows. Profiles may keep them; OpenVPN here must be started with
// them named in --ignore-unknown-option (before --config), so that they are never fatal.
extern const QStringList OvpnWindowsOnlyOptions;

// A profile that cannot be handed to OpenVPN at all; the message says why.
QUELMAR_DECLARE_EXCEPTION(EProfileRefused, Exception)

// The end tag ("</ca>") of the inline block that the line opens as OpenVPN reads it, else an empty text.
QString OvpnBlockEndTag(QStringView line);
// Whether the line ends the block of that end tag: OpenVPN ends a block at the first line that begins,
// after white space, with the tag, whatever follows it.
bool OvpnLineEndsBlock(QStringView line, QStringView endTag);

// A line the filter left out, or changed.
struct TDroppedOvpnLine {
    int Line = 0;   // 1-based, counting the lines of the flattened input
    QString Option; // the option as OpenVPN names it, "<name>" for an inline block; empty when unreadable
    QString Reason;
};

// The allow-list for profiles run by root. Only client options that shape the tunnel itself are kept:
// remote, proto, dev, ciphers, certificates and keys, timers, routes, compression, verbosity and the like,
// plus the Windows-only options above. Everything else is dropped: programs, scripts, plugins, pkcs11
// providers, engines, logs, status and pid files, management options, other configuration files.
//
// File arguments (ca, cert, key, tls-auth, ...) must name a file directly inside the profile folder, by its
// plain name (OpenVPN runs in that folder) or by its full path. Such a file is read at once (never through
// a link, a regular file of at most Limits::MaxProfileBytes) and its content takes the place of the line as
// an inline block ("key-direction" kept for tls-auth and secret, a pkcs12 file in Base64), so the result
// names no file that could be swapped before OpenVPN reads it; a file that cannot be read so refuses the
// whole profile, except one with a second name (perhaps a user's hard link to a file of root's), whose line
// is dropped. "auth-user-pass" keeps no argument (the credentials come through the management
// interface); "crl-verify <folder> dir" is dropped. Inline blocks of certificates and keys are kept whole,
// "<connection>" blocks are filtered like the profile, any other block is dropped whole. Comments and blank
// lines stay. Safe from any thread.
class TOvpnProfileFilter {
public:
    // The folder the profiles lie in (the setting OpenVPNConfigPath).
    explicit TOvpnProfileFilter(const QString& profileFolder);

    // The lines to write. An entry holding line breaks counts as the lines it becomes in the file. Each
    // line left out or changed is reported in dropped, in order. Raises EProfileRefused when a file
    // argument cannot be inlined.
    QStringList Filter(const QStringList& lines, std::vector<TDroppedOvpnLine>* dropped = nullptr) const;
    // Whether a file argument names a file directly inside the profile folder.
    bool IsProfileFile(const QString& argument) const;

    // Raises EProfileRefused when text read for a profile holds a NUL or a CR without an LF after it:
    // OpenVPN and this model would not agree on where its lines end.
    static void CheckText(QStringView text);
    // Raises EProfileRefused when a profile as it is written would not be read by OpenVPN line for line: a
    // line longer than MaxLineBytes (a leading byte-order mark counted), a NUL byte, a CR without an LF.
    static void CheckWritten(QByteArrayView bytes);

    // OpenVPN reads a line, inside an inline block too, in pieces of at most 255 bytes; the tail of a
    // longer line would be read as a line of its own. A line of 255 bytes leaves only its end to the next
    // piece, which reads as a blank line.
    static constexpr int MaxLineBytes = 255;

private:
    QString FFolder; // cleaned, without a trailing "/"
};

} // namespace Quelmar
