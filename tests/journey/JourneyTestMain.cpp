// The main of the journeys: a Qt application that can draw (the tray's pictures of each step) without a
// screen of its own, and the listener that keeps the pictures and widget trees of every failed test.

#include <QGuiApplication>
#include <gtest/gtest.h>

#include "DesktopSession.h"
#include "ProbeClient.h"

int main(int argc, char** argv) {
    // Before any thread: it enters a mount namespace of its own.
    Quelmar::Testing::EnterTestUser();
    // The programs under test get the session's display; the test itself only draws into images.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    Quelmar::Testing::InstallArtifactsListener();
    return RUN_ALL_TESTS();
}
