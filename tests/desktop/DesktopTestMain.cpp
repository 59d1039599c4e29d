// The main of the desktop tests: a Qt application for the bus calls, and the listener that keeps the
// pictures and widget trees of every failed test.

#include <QCoreApplication>
#include <gtest/gtest.h>

#include "DesktopSession.h"
#include "ProbeClient.h"

int main(int argc, char** argv) {
    // Before any thread: it enters a mount namespace of its own.
    Quelmar::Testing::EnterTestUser();
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    Quelmar::Testing::InstallArtifactsListener();
    return RUN_ALL_TESTS();
}
