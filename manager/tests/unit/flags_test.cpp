// The flags of the server list: the index of a country code, and a picture for every index.

#include <gtest/gtest.h>

#include <QFileInfo>
#include <QImageReader>

#include "dmFlags.h"

using namespace Quelmar;

namespace {

TEST(FlagsTest, CountryCodesFindTheirIndexExactly) {
    TDMFlags flags;
    const struct {
        const char* Code;
        int Index;
    } cases[] = {
        {"de", 11},
        {"no", 0},
        {"aa", 260},
        {"__", 248},
        {"_earth_dravenholt", 76},
        {"brl", 205},
        // No image, or not the exact spelling: the unknown country's picture.
        {"zz", 248},
        {"", 248},
        {"DE", 248},
        {"de ", 248},
        {"d", 248},
    };
    for (const auto& c : cases)
        EXPECT_EQ(flags.GetCountryFlagIndex(QString::fromLatin1(c.Code)), c.Index) << c.Code;
}

TEST(FlagsTest, EveryIndexHasAReadablePicture) {
    for (int i = 0; i < TDMFlags::FlagCount; ++i) {
        const QString file = TDMFlags::FlagFile(i);
        SCOPED_TRACE(QString("%1 %2").arg(TDMFlags::FlagNames[static_cast<size_t>(i)], file).toStdString());
        QImageReader reader(file);
        EXPECT_TRUE(reader.canRead()) << reader.errorString().toStdString();
        EXPECT_FALSE(reader.size().isEmpty());
    }
    EXPECT_TRUE(TDMFlags::FlagFile(-1).isEmpty());
    EXPECT_TRUE(TDMFlags::FlagFile(TDMFlags::FlagCount).isEmpty());
}

} // namespace
