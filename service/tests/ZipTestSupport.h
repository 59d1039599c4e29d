#pragma once
// Archives built by the tests with libzip, unsafe ones included.

#include <QByteArray>
#include <QTemporaryDir>
#include <stdexcept>
#include <sys/stat.h>
#include <vector>
#include <zip.h>

#include "ShellTestSupport.h"

namespace Quelmar::Testing {

struct TZipEntry {
    QByteArray Name;
    QByteArray Data{};
    // The Unix type and bits in the external attributes; 0 leaves libzip's default.
    mode_t Mode = 0;
    bool Encrypted = false;
    bool Stored = false;
    bool Folder = false;
};

// The bytes of an archive with the entries in order. Raises std::runtime_error when libzip refuses.
inline QByteArray MakeZip(const std::vector<TZipEntry>& entries) {
    QTemporaryDir dir;
    const QByteArray path = QFile::encodeName(dir.filePath(QStringLiteral("a.zip")));
    int code = 0;
    zip_t* zip = zip_open(path.constData(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    if (!zip) throw std::runtime_error("zip_open failed");
    const auto fail = [&](const char* what) {
        const std::string why = std::string(what) + ": " + zip_strerror(zip);
        zip_discard(zip);
        throw std::runtime_error(why);
    };
    for (const TZipEntry& e : entries) {
        zip_int64_t index = -1;
        if (e.Folder) {
            index = zip_dir_add(zip, e.Name.constData(), 0);
        } else {
            // libzip reads the data at zip_close; the entries outlive the call.
            zip_source_t* source = zip_source_buffer(zip, e.Data.constData(), zip_uint64_t(e.Data.size()), 0);
            if (!source) fail("zip_source_buffer");
            index = zip_file_add(zip, e.Name.constData(), source, ZIP_FL_OVERWRITE);
            if (index < 0) zip_source_free(source);
        }
        if (index < 0) fail("adding an entry");
        if (e.Mode && zip_file_set_external_attributes(zip, zip_uint64_t(index), 0, ZIP_OPSYS_UNIX,
                                                       zip_uint32_t(e.Mode) << 16) != 0)
            fail("zip_file_set_external_attributes");
        if (e.Stored && zip_set_file_compression(zip, zip_uint64_t(index), ZIP_CM_STORE, 0) != 0)
            fail("zip_set_file_compression");
        if (e.Encrypted && zip_file_set_encryption(zip, zip_uint64_t(index), ZIP_EM_AES_256, "secret") != 0)
            fail("zip_file_set_encryption");
    }
    if (zip_close(zip) != 0) fail("zip_close");
    return ReadFile(dir.filePath(QStringLiteral("a.zip")));
}

} // namespace Quelmar::Testing
