#pragma once
// Profiles that the service hands to OpenVPN, which runs as root: OpenVPN's own reading of a profile line,
// and the allow-list that every prepared profile passes before it is written.
//
// Judging a line by the words OpenVPN will see, not by its text, is the whole point: "up\t/x", "  --up /x",
// "\"up\" /x" and "setenv opt up /x" are all the option "up" to OpenVPN. The same pattern (split as the
// consuming program splits, then allow by name) serves other configuration files handed to root.

#include <QString>
#include <QStringList>
#include <QStringView>
#include <vector>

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

// A line the filter left out, or changed.
struct TDroppedOvpnLine {
    int Line = 0;   // 1-based, counting the lines of the flattened input
    QString Option; // the option as OpenVPN names it, "<name>" for an inline block; empty when unreadable
    QString Reason;
};

// The allow-list for profiles run by root. Only client options that shape the tunnel itself are kept:
// remote, proto, dev, ciphers, certificates and keys, timers, routes, compression, verbosity and the like,
// plus the Windows-only options above. Everything else is dropped: programs, scripts, plugins, pkcs11
// providers, engines, logs, status and pid files, management options, other configuration files. File
// arguments (ca, cert, key, tls-auth, ...) must name a file directly inside the profile folder, by its
// plain name (OpenVPN runs in that folder) or by its full path; "auth-user-pass" keeps no argument (the
// credentials come through the management interface). Inline blocks of certificates and keys are kept
// whole, "<connection>" blocks are filtered like the profile, any other block is dropped whole. Lines too
// long for OpenVPN to read in one piece are dropped, since it would read their tail as a line of its own.
// Comments and blank lines stay. Safe from any thread.
class TOvpnProfileFilter {
public:
    // The folder the profiles lie in (the setting OpenVPNConfigPath).
    explicit TOvpnProfileFilter(const QString& profileFolder);

    // The lines to write. An entry holding line breaks counts as the lines it becomes in the file. Each
    // line left out or changed is reported in dropped, in order.
    QStringList Filter(const QStringList& lines, std::vector<TDroppedOvpnLine>* dropped = nullptr) const;
    // Whether a file argument names a file directly inside the profile folder.
    bool IsProfileFile(const QString& argument) const;

    // The longest line (UTF-8 bytes, without its end) kept: OpenVPN reads 255 bytes at a time, and room is
    // left for the line end and a byte-order mark.
    static constexpr int MaxLineBytes = 250;

private:
    QString FFolder; // cleaned, without a trailing "/"
};

} // namespace Quelmar
