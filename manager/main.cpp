// The manager program.

#include "ManagerProgram.h"

int main(int argc, char** argv) {
    return Quelmar::RunManager(argc, argv);
}
