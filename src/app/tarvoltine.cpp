// Program entry of the workstation.
#include "nocoredump.h"
#include "shell/entry.h"

int main(int argc, char **argv) {
    KeepSecretsOutOfCoreFiles();
    return TarvoltineMain(argc, argv);
}
