// Program entry of the workstation.
#include "core/entry.h"

int main(int argc, char **argv) {
    return TarvoltineMain(argc, argv);
}
