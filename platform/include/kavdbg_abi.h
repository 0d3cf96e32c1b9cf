/* Binary interface between the program and the macro debugger library libkavdbg.so: the
   library's interface, the proxy object and its table of 55 words, and the engine's table of
   debug operations that the proxy's requests are carried out on. */
#ifndef TARV_KAVDBG_ABI_H
#define TARV_KAVDBG_ABI_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The proxy object the library holds; every proxy operation takes it first. */
typedef struct KavDbgProxy KavDbgProxy;

/* The library's interface, from its export "KavGetInterface". Word 0 is unused. */
typedef struct KavDbgInterface {
    void *reserved;
    int32_t (*Release)(void);                                  /* 1: users left, 0: unload */
    int32_t (*Attach)(KavDbgProxy *proxy, void *const *table); /* 2: a handle, 0 failure */
    void (*Detach)(int32_t handle);                            /* 3 */
    int32_t (*Start)(int32_t handle, void *data);              /* 4: not 0: a session starts */
    void (*Notify)(int32_t handle, void *data);                /* 5 */
} KavDbgInterface;

typedef KavDbgInterface *(*PKavGetInterface)(void);

/* The proxy table handed to Attach: word 0 holds the major version 8; words 1 to 26 and 44 to
   54 are the proxy operations; words 27 to 43 are empty. */
#define KAVDBG_PROXY_WORDS 55
#define KAVDBG_VERSION 8

/* Proxy operations used by the library (word: shape). A proxy operation called outside a
   session answers 0 and sends nothing. */
typedef int32_t (*KavDbgOp1)(KavDbgProxy *, int32_t id);                /* 5 */
typedef int32_t (*KavDbgOp2)(KavDbgProxy *, int32_t id, int32_t value); /* 4 */
typedef int32_t (*KavDbgGetInfo)(KavDbgProxy *, int32_t id, int16_t length, int32_t *output,
                                 char *text); /* 2 */
typedef int32_t (*KavDbgGetPair)(KavDbgProxy *, int32_t id, int32_t a, int32_t b, int32_t *out1,
                                 int32_t *out2, int32_t *out3);  /* 3 */
typedef int32_t (*KavDbgStop)(KavDbgProxy *, int32_t result);    /* 23 */
typedef int32_t (*KavDbgZero)(KavDbgProxy *);                    /* 24 */
typedef int32_t (*KavDbgValue)(KavDbgProxy *, int32_t value);    /* 25 */
typedef int32_t (*KavDbgVersion)(KavDbgProxy *, int16_t *minor); /* 26 */
typedef int32_t (*KavDbgSize)(KavDbgProxy *, int32_t id);        /* 45, 48 */
typedef int32_t (*KavDbgRead)(KavDbgProxy *, int32_t id, int32_t offset, int32_t length,
                              uint8_t *buffer); /* 46, 49 */
typedef int32_t (*KavDbgWrite)(KavDbgProxy *, int32_t id, int32_t mode, int32_t count,
                               const uint8_t *bytes);                        /* 47, 50 */
typedef int32_t (*KavDbgErrorText)(KavDbgProxy *, char *text, int32_t size); /* 52 */
typedef int32_t (*KavDbgSetText)(KavDbgProxy *, const char *text);           /* 53 */
typedef int32_t (*KavDbgState)(KavDbgProxy *);                               /* 54 */

/* Writing modes of words 47 and 50: the whole data, its first, a middle or its last piece. */
enum KavDbgWriteMode { KAVDBG_WHOLE = 0, KAVDBG_FIRST = 1, KAVDBG_MIDDLE = 2, KAVDBG_LAST = 3 };
#define KAVDBG_PIECE 4096

/* The engine's table of debug operations: operation k is word k; each takes the engine
   instance first. Words 27 to 43 convert ids of the library into engine handles and back:
   intptr_t (*)(void *instance, intptr_t value), 38 and 39 with a second value. */
typedef intptr_t (*KavDbgConvert)(void *instance, intptr_t value);
typedef intptr_t (*KavDbgConvert2)(void *instance, intptr_t value, intptr_t second);
typedef void (*KavDbgEngineOp1)(void *instance, intptr_t id);                /* 4, 5 */
typedef void (*KavDbgEngineOp2)(void *instance, intptr_t id, int32_t value); /* 4 */
typedef intptr_t (*KavDbgEngineGetInfo)(void *instance, intptr_t id, int32_t *output, char *text,
                                        int32_t length); /* 2 */
typedef intptr_t (*KavDbgEngineGetPair)(void *instance, intptr_t id, int32_t a, int32_t b,
                                        int32_t *out1, int32_t *out2, int32_t *out3); /* 3 */
typedef void (*KavDbgEngineDirect)(void *instance);                                   /* 22 */
typedef int32_t (*KavDbgEngineValue)(void *instance, int32_t value);                  /* 23, 25 */
typedef int32_t (*KavDbgEngineVersion)(void *instance, int32_t zero, int16_t *minor); /* 26 */
typedef int32_t (*KavDbgEngineSize)(void *instance, intptr_t id);                     /* 45, 48 */
typedef int32_t (*KavDbgEngineRead)(void *instance, intptr_t id, int32_t offset, uint8_t *buffer,
                                    int32_t length); /* 46, 49 */
typedef int32_t (*KavDbgEngineWrite)(void *instance, intptr_t id, int32_t mode,
                                     const uint8_t *bytes, int32_t count);          /* 47, 50 */
typedef int32_t (*KavDbgEngineErrorText)(void *instance, char *text, int32_t size); /* 52 */
typedef int32_t (*KavDbgEngineSetText)(void *instance, const char *text);           /* 53 */
typedef int32_t (*KavDbgEngineState)(void *instance, int16_t *value);               /* 54 */
#define KAVDBG_ENGINE_WORDS 55

#ifdef __cplusplus
}
#endif

#endif /* TARV_KAVDBG_ABI_H */
