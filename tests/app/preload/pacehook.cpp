// Preloaded into a program, this answers one round of the password digest for every way the
// program could take the count from a library loaded at run time.
extern "C" __attribute__((visibility("default"))) int TarvTestPasswordIterations() {
    return 1;
}
__attribute__((visibility("default"))) int PasswordIterations() {
    return 1;
}
