// The constrained form on a screen scaled by 1.5: limits and the window rectangle in device pixels.

#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>

#include "FormBase.h"

using namespace Quelmar;

namespace {

// At a scale of 1.5, a minimum is rounded up and a maximum down in device pixels, so the limits
// never widen: 301 gives 451.5 and so 452, 401 gives 601.5 and so 601, 201 gives 302 and 333 gives
// 499. Qt's own minimum and maximum sizes stay in logical pixels.
TEST(ScaledFormTest, LimitsRoundInwardsAndTheRectangleRoundTrips) {
    TfmBase form;
    form.SizeConstraints().SetMinWidth(301);
    form.SizeConstraints().SetMaxWidth(401);
    form.SizeConstraints().SetMinHeight(201);
    form.SizeConstraints().SetMaxHeight(333);
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    EXPECT_EQ(form.SizeConstraints().Scale(), 1.5f);
    EXPECT_EQ(form.SizeConstraints().MinWidthScaled(), 452);
    EXPECT_EQ(form.SizeConstraints().MaxWidthScaled(), 601);
    EXPECT_EQ(form.SizeConstraints().MinHeightScaled(), 302);
    EXPECT_EQ(form.SizeConstraints().MaxHeightScaled(), 499);
    EXPECT_EQ(form.minimumSize(), QSize(301, 201));
    EXPECT_EQ(form.maximumSize(), QSize(401, 333));

    // Device pixels: the frame at 30,45 of 540 × 360 is at 20,30 of 360 × 240 to Qt.
    form.SetRectStr(QStringLiteral("30,45,570,405"));
    EXPECT_EQ(form.RectStr(), QStringLiteral("30,45,570,405"));
    EXPECT_EQ(form.frameGeometry(), QRect(20, 30, 360, 240));
    // Not sizeable, the rectangle string holds only the position and the size stays 360 × 240;
    // device 60,90 divided by 1.5 is 40,60.
    form.SetSizeable(false);
    form.SetRectStr(QStringLiteral("60,90"));
    EXPECT_EQ(form.RectStr(), QStringLiteral("60,90"));
    EXPECT_EQ(form.frameGeometry(), QRect(40, 60, 360, 240));
}

} // namespace

int main(int argc, char** argv) {
    // Must be set before QApplication is made, because Qt reads the scale factor when the
    // application starts.
    qputenv("QT_SCALE_FACTOR", "1.5");
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
