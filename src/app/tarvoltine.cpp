// Program entry of the workstation.
#include "shell/entry.h"

int main(int argc, char **argv) {
    return TarvoltineMain(argc, argv);
}
