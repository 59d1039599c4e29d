/*
 * Unit tests for TSizeConstraints and two static helpers of TConstrainedForm, mostly as tables of
 * cases run under SCOPED_TRACE so that a failure names its row. The setter, scaling and clamping
 * tests share one rule: a limit of 0 means no limit, and a setter refuses a value that contradicts
 * the other limit of its pair. ApplyLimit, FixWidth and FixHeight report a sign, -1 below and 1
 * above, and move the value only beyond the margin. ParseRectStr and FitToWorkAreas are tested as
 * plain functions on strings and on lists of rectangles.
 */
#include <gtest/gtest.h>

#include <QRect>

#include "Quelmar.FMX.ConstrainedForm.h"

using namespace Quelmar;

namespace {

// Each row first sets a starting pair through the same setters, min before max, then sets one
// field. Row by row, 0 and a value equal to the other limit are accepted, while a negative value
// or one that crosses a non-zero partner leaves the field as it was.
TEST(SizeConstraintsTest, SettersRefuseALimitThatContradictsTheOther) {
    enum Field { MinW, MaxW, MinH, MaxH };
    const struct Case {
        const char* name;
        int min;
        int max;
        Field field;
        int value;
        int expected;
    } cases[] = {
        {"max below min refused", 200, 0, MaxW, 100, 0},
        {"max equal to min", 200, 0, MaxW, 200, 200},
        {"max 0 always", 200, 300, MaxW, 0, 0},
        {"negative max refused", 0, 300, MaxW, -1, 300},
        {"max without min", 0, 0, MaxW, 50, 50},
        {"min above max refused", 0, 300, MinW, 301, 0},
        {"min without max", 0, 0, MinW, 5000, 5000},
        {"negative min refused", 100, 0, MinW, -5, 100},
        {"min 0 always", 100, 50 + 100, MinW, 0, 0},
        {"height pair likewise: max refused", 200, 0, MaxH, 199, 0},
        {"height pair likewise: min refused", 0, 100, MinH, 101, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TSizeConstraints s;
        // Rows naming a height field set up only the height pair, so one table covers both pairs.
        const bool width = c.field == MinW || c.field == MaxW;
        if (width) {
            s.SetMinWidth(c.min);
            s.SetMaxWidth(c.max);
        } else {
            s.SetMinHeight(c.min);
            s.SetMaxHeight(c.max);
        }
        switch (c.field) {
        case MinW:
            s.SetMinWidth(c.value);
            EXPECT_EQ(s.MinWidth(), c.expected);
            break;
        case MaxW:
            s.SetMaxWidth(c.value);
            EXPECT_EQ(s.MaxWidth(), c.expected);
            break;
        case MinH:
            s.SetMinHeight(c.value);
            EXPECT_EQ(s.MinHeight(), c.expected);
            break;
        case MaxH:
            s.SetMaxHeight(c.value);
            EXPECT_EQ(s.MaxHeight(), c.expected);
            break;
        }
        // The other limit of the pair never moves.
        EXPECT_EQ(width ? (c.field == MinW ? s.MaxWidth() : s.MinWidth())
                        : (c.field == MinH ? s.MaxHeight() : s.MinHeight()),
                  (c.field == MinW || c.field == MinH) ? c.max : c.min);
    }
}

// The scaled minimum rounds up and the scaled maximum rounds down, so the scaled range never grows
// past the exact product.
TEST(SizeConstraintsTest, ScaledLimitsRoundTowardsTheInside) {
    TSizeConstraints s;
    s.SetMinWidth(301);
    s.SetMaxWidth(401);
    s.SetMinHeight(201);
    s.SetMaxHeight(333);
    // Scale 0 reads as 1 and stays 1.
    EXPECT_EQ(s.MinWidthScaled(), 301);
    EXPECT_EQ(s.Scale(), 1.0f);
    // With 1.5, a min of 301 gives 451.5, which rounds up to 452, and a max of 401 gives 601.5,
    // which rounds down to 601.
    s.SetScale(1.5f);
    EXPECT_EQ(s.MinWidthScaled(), 452);  // 451.5 up
    EXPECT_EQ(s.MaxWidthScaled(), 601);  // 601.5 down
    EXPECT_EQ(s.MinHeightScaled(), 302); // 301.5 up
    EXPECT_EQ(s.MaxHeightScaled(), 499); // 499.5 down
}

// Result is -1 below min, 1 above max and 0 inside. Traced with min 200 and margin 3, 190 is 10
// short and moves to 200, while 198 is 2 short, stays put and still returns -1. A limit of 0 is
// ignored, and a min above a non-zero max turns clamping off.
TEST(SizeConstraintsTest, ApplyLimit) {
    const struct Case {
        const char* name;
        int value;
        int min;
        int max;
        float margin;
        int result;
        int after;
    } cases[] = {
        {"both limits 0", 5, 0, 0, 0, 0, 5},
        {"min above max", 5, 300, 200, 0, 0, 5},
        {"inside", 250, 200, 300, 0, 0, 250},
        {"below min, beyond the margin", 190, 200, 300, 3, -1, 200},
        {"below min, inside the margin", 198, 200, 300, 3, -1, 198},
        {"above max, beyond the margin", 310, 200, 300, 3, 1, 300},
        {"above max, inside the margin", 303, 200, 300, 3, 1, 303},
        {"only a min", 10, 200, 0, 2, -1, 200},
        {"only a max", 5000, 0, 300, 2, 1, 300},
        {"far beyond the int range's middle", -2147483647, 200, 0, 3, -1, 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TSizeConstraints s;
        s.SetMargin(c.margin);
        int v = c.value;
        EXPECT_EQ(s.ApplyLimit(v, c.min, c.max), c.result);
        EXPECT_EQ(v, c.after);
    }
}

// Only the min width and max height are set; the two unset limits stay 0 and do nothing.
TEST(SizeConstraintsTest, FixWidthAndHeightUseTheScaledLimits) {
    TSizeConstraints s;
    s.SetMinWidth(301);
    s.SetMaxHeight(333);
    s.SetScale(1.5f);
    int w = 100;
    int h = 1000;
    // 301 × 1.5 rounds up to 452, which is far beyond any small default margin, so w moves; 333 ×
    // 1.5 rounds down to 499 for h.
    EXPECT_EQ(s.FixWidth(w), -1);
    EXPECT_EQ(w, 452);
    EXPECT_EQ(s.FixHeight(h), 1);
    EXPECT_EQ(h, 499);
}

// Text splits at commas, and each trimmed token that reads as an int is kept in order. Empty
// tokens, words, decimals such as "1.5" and values past the int range, such as 9999999999, are
// dropped, and there is no cap on the count.
TEST(RectStrTest, ParsingKeepsTheIntegersInOrder) {
    const struct Case {
        const char* text;
        QList<int> numbers;
    } cases[] = {
        {"10,20", {10, 20}},
        {" 10 , 20 ,30", {10, 20, 30}},
        {"1,2,3,4", {1, 2, 3, 4}},
        {"1,2,3,4,5", {1, 2, 3, 4, 5}},
        {"x,10,,y,-20", {10, -20}},
        {"9999999999,x,-5", {-5}},
        {"1.5,2", {2}},
        {"a,b", {}},
        {"", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(TConstrainedForm::ParseRectStr(QString::fromLatin1(c.text)), c.numbers);
    }
}

// A rectangle larger than its area becomes the area; a smaller one keeps its size and is shifted
// inside. Traced off the right, 900..1200 in 0..1000 shifts to 700..1000.
TEST(FitToWorkAreaTest, TheRectangleEndsInsideTheNearestArea) {
    const QList<QRect> one = {QRect(0, 0, 1000, 800)};
    const QList<QRect> two = {QRect(0, 0, 1000, 800), QRect(1000, 0, 800, 600)};
    const struct Case {
        const char* name;
        QList<QRect> areas;
        TRectPx rect;
        TRectPx expected;
    } cases[] = {
        {"inside", one, {10, 20, 310, 220}, {10, 20, 310, 220}},
        {"larger than the area", one, {-50, -50, 1950, 1950}, {0, 0, 1000, 800}},
        {"off the left", one, {-100, 10, 200, 110}, {0, 10, 300, 110}},
        {"off the top", one, {10, -100, 310, 100}, {10, 0, 310, 200}},
        {"off the right", one, {900, 10, 1200, 110}, {700, 10, 1000, 110}},
        {"off the bottom", one, {10, 700, 310, 900}, {10, 600, 310, 800}},
        {"mostly on the second screen", two, {1500, 100, 1900, 300}, {1400, 100, 1800, 300}},
        {"far off every screen, nearest the second", two, {5000, 5000, 5300, 5200}, {1500, 400, 1800, 600}},
        {"far off to the upper left", two, {-9000, -9000, -8700, -8800}, {0, 0, 300, 200}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TRectPx r = c.rect;
        // The return value is true exactly when the rectangle needed no change.
        EXPECT_EQ(TConstrainedForm::FitToWorkAreas(r, c.areas), c.rect == c.expected);
        EXPECT_EQ(r, c.expected) << r.Left << "," << r.Top << "," << r.Right << "," << r.Bottom;
    }
}

} // namespace
