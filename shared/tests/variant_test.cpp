/*
 * Tests the Variant equality rule, SameValue and operator==, its strict form that raises
 * conversion errors, and the conversions to string, integer, double and bool, including their
 * overflow and type-cast errors. Each case table pairs inputs with the expected result.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "TestSupport.h"
#include "Variant.h"

using namespace Quelmar;

namespace {

// Values compare across types: 3 equals 3.0, "60" equals 60, and true equals "yes". An unassigned
// value differs from Null, and 9007199254740993 differs from 9007199254740992 although both round
// to the same double.
TEST(VariantTest, SameValueRule) {
    const QByteArray bytes("\x01\x02", 2);
    struct Case {
        Variant a, b;
        bool same;
    } cases[] = {
        {Variant(), Variant(), true},
        {Variant::Null(), Variant::Null(), true},
        {Variant(), Variant::Null(), false},
        {Variant(), Variant(0), false},
        {Variant(), Variant(""), false},
        {Variant::Null(), Variant(0), false},
        {Variant(3), Variant(3.0), true},
        {Variant(3), Variant(3L), true},
        {Variant("60"), Variant(60), true},
        {Variant(60), Variant("60"), true},
        {Variant("60.5"), Variant(60.5), true},
        {Variant("60"), Variant(61), false},
        {Variant("abc"), Variant(1), false}, // conversion error counts as different
        {Variant("abc"), Variant("ABC"), false},
        {Variant("abc"), Variant("abc"), true},
        {Variant(true), Variant("yes"), true},
        {Variant(true), Variant(1), true},
        {Variant(false), Variant(0), true},
        {Variant(true), Variant("maybe"), false},
        {Variant(2147483648LL), Variant(2147483648.0), true},
        {Variant(9007199254740993LL), Variant(9007199254740992LL), false},
        {Variant(bytes), Variant(bytes), true},
        {Variant(bytes), Variant("\x01\x02"), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SameValue(c.a, c.b), c.same)
            << c.a.TypeName().toStdString() << " " << c.b.TypeName().toStdString();
        // operator== is expected to give the same answer as SameValue in every case.
        EXPECT_EQ(c.a == c.b, c.same);
    }
}

TEST(VariantTest, StrictModeRaisesConversionErrors) {
    // Where SameValue returns false on a failed conversion, the strict form throws
    // EVariantTypeCastError.
    EXPECT_THROW(SameValueStrict(Variant("abc"), Variant(1)), EVariantTypeCastError);
    EXPECT_THROW(SameValueStrict(Variant(true), Variant("maybe")), EVariantTypeCastError);
    EXPECT_THROW(SameValueStrict(Variant(QByteArray("x")), Variant(1)), EVariantTypeCastError);
    EXPECT_TRUE(SameValueStrict(Variant(12), Variant("12")));
    // Unassigned against Null gives false, not an error.
    EXPECT_FALSE(SameValueStrict(Variant(), Variant::Null()));
}

TEST(VariantTest, Conversions) {
    EXPECT_EQ(Variant().ToString(), "");
    EXPECT_EQ(Variant(42).ToString(), "42");
    EXPECT_EQ(Variant(-5000000000LL).ToString(), "-5000000000");
    EXPECT_EQ(Variant(1.5).ToString(), "1.5");
    EXPECT_EQ(Variant(3.0).ToString(), "3");
    EXPECT_EQ(Variant(1e20).ToString(), "1E20");
    EXPECT_EQ(Variant(1e-5).ToString(), "1E-5");
    EXPECT_EQ(Variant(" 12 ").ToInt(), 12);
    // Halves round to even: "2.5" becomes 2 and 3.5 becomes 4.
    EXPECT_EQ(Variant("2.5").ToInt(), 2); // half to even
    EXPECT_EQ(Variant(3.5).ToInt64(), 4);
    EXPECT_EQ(Variant(true).ToInt(), 1);
    EXPECT_DOUBLE_EQ(Variant("0.25").ToDouble(), 0.25);
    EXPECT_FALSE(Variant().ToBool());
    EXPECT_TRUE(Variant(2).ToBool());
    EXPECT_THROW(Variant::Null().ToString(), EVariantTypeCastError);
    EXPECT_THROW(Variant::Null().ToBool(), EVariantTypeCastError);
    EXPECT_THROW(Variant("x").ToInt(), EVariantTypeCastError);
    // 3000000000 is above 2147483647, the largest int, so this is an overflow error rather than a
    // type-cast error.
    EXPECT_THROW(Variant(3000000000LL).ToInt(), EVariantOverflowError);
    EXPECT_THROW(Variant(std::numeric_limits<double>::infinity()).ToInt64(), EVariantOverflowError);
    try {
        Variant::Null().ToInt();
    } catch (const EVariantTypeCastError& e) {
        // The message names Int64 as the target type even though ToInt was called.
        EXPECT_EQ(e.Message(), "Could not convert variant of type (Null) into type (Int64)");
    }
    // Identical also requires the same type, so 5 is not identical to 5L or to 5.0.
    EXPECT_TRUE(Variant(5).Identical(Variant(5)));
    EXPECT_FALSE(Variant(5).Identical(Variant(5L)));
    EXPECT_FALSE(Variant(5).Identical(Variant(5.0)));
}

} // namespace
