/* A crypto plug-in for the registry's tests: every entry point a stub, those named by
   OMIT_<entry point> left out. */

/* Answers 1 (an error) to every call; the callers under test only look the names up. */
static int stub(void) {
    return 1;
}

#define ENTRY(name) __attribute__((visibility("default"), alias("stub"))) int name(void);

#ifndef OMIT__CryptInit
ENTRY(_CryptInit)
#endif
#ifndef OMIT__CryptMacroNames
ENTRY(_CryptMacroNames)
#endif
#ifndef OMIT__CryptInfo
ENTRY(_CryptInfo)
#endif
#ifndef OMIT__CryptUp
ENTRY(_CryptUp)
#endif
#ifndef OMIT__CryptDown
ENTRY(_CryptDown)
#endif
#ifndef OMIT__CryptSign
ENTRY(_CryptSign)
#endif
#ifndef OMIT__CryptCheck
ENTRY(_CryptCheck)
#endif
#ifndef OMIT__CryptCrypt
ENTRY(_CryptCrypt)
#endif
#ifndef OMIT__CryptUnCrypt
ENTRY(_CryptUnCrypt)
#endif
#ifndef OMIT__CryptError
ENTRY(_CryptError)
#endif
