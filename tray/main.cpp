/*
 * Starts the tray program and returns RunTray's exit code.
 */
#include "TrayProgram.h"

int main(int argc, char** argv) {
    return Quelmar::RunTray(argc, argv);
}
