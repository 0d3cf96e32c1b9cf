/* A posting engine for the loader's tests: an object whose operations all answer 1, with the
   position EMPTY_POSITION left empty and ReleaseILedgmorn left out under OMIT_RELEASE. */
#include "ledgmorn_abi.h"

static int32_t refuse(void) {
    return 1;
}

static void (*table[LEDGMORN_OPERATION_COUNT])(void);
static ILedgmorn object;

__attribute__((visibility("default"))) ILedgmorn *GetILedgmorn(void) {
    for (int i = 0; i < LEDGMORN_OPERATION_COUNT; ++i)
        table[i] = (void (*)(void))refuse;
#ifdef EMPTY_POSITION
    table[EMPTY_POSITION] = 0;
#endif
    object.ops = (const ILedgmornOps *)table;
    object.operationCount = LEDGMORN_OPERATION_COUNT;
    return &object;
}

#ifndef OMIT_RELEASE
__attribute__((visibility("default"))) void ReleaseILedgmorn(ILedgmorn *released) {
    (void)released;
}
#endif
