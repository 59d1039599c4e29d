#pragma once
// OpenVPN profiles and, later, the servers and the catalogue built from them.

#include <QString>

#include "Quelmar.ServerCollection.ConfigFile.h"

namespace Quelmar {

// An OpenVPN profile: lines of a name, a blank, a value and an optional "#" comment. A changed line keeps
// the name's letter case and its tail (trailing blanks and comment). A name matches a line that holds only
// the name or that begins with it and one blank ("remote" does not match "remote-random"); a line with
// leading white space and a value, or a tab after the name, matches nothing. "#load 50" is the parameter
// "#load" with the value "50".
class TOvpnFile : public TTextConfigFile {
public:
    // False, with lineIndex untouched, for a name with an inner blank.
    bool FindParam(const QString& name, QString& value, int& lineIndex) const override;
    // Raises Exception "Wrong parameter ('<name>'). Parameter cannot contain spaces." for a name with an
    // inner blank.
    int GetParamLineIndex(const QString& name) const override;
    int FindParamLineIndex(const QString& name) const override;
    bool ParamMatches(int lineIndex, const QString& name) const override;
    // The value of the line at the index (the name is not used); empty outside the lines.
    QString GetParamValue(int lineIndex, const QString& name) const override;
    // Outside the lines appends "name value". Otherwise replaces the line's value only when it differs
    // (case-sensitive); an equal value changes nothing, not even Changed.
    void SetParamValue(int lineIndex, const QString& name, const QString& value) override;

protected:
    // Name, value and tail of a line; a line that does not match (blank) gives three empty texts.
    static void SplitLine(const QString& line, QString& name, QString& value, QString& tail);
};

} // namespace Quelmar
