/* Binary interface of the macro engine library libqvtscrpt.so: engine values, call frames,
   engine messages, class descriptors, the object table and the table of entry points. */
#ifndef TARV_KAV_ABI_H
#define TARV_KAV_ABI_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---------------------------------------------------------------------------------------
   Engine values
   --------------------------------------------------------------------------------------- */

/* Type codes of an engine value. */
enum KavTypeCode {
    KAV_UNDEFINED = 0,
    KAV_INTEGER = 1,    /* i */
    KAV_MONEY = 2,      /* d */
    KAV_DOUBLE = 3,     /* d */
    KAV_EXTENDED = 4,   /* ext: 80-bit x87 extended in its 10-byte memory form */
    KAV_RATE = 5,       /* raw: 10 bytes filled by the posting engine, passed through unread */
    KAV_STRING = 6,     /* s: zero-terminated 8-bit text in the engine's code page */
    KAV_BOOL = 7,       /* b: 0 false, anything else true */
    KAV_DATE = 9,       /* date: KavPackedDate */
    KAV_TIME = 10,      /* time: KavPackedTime */
    KAV_STRUCTURE = 11, /* st: named members */
    KAV_RECORD = 13,    /* rec: a record buffer of the program (never owned by the value) */
    KAV_ARRAY = 15,     /* arr: the language's own array */
    KAV_OBJECT = 19,    /* obj: a macro object; the value holds one reference */
    KAV_TIMESTAMP = 23, /* ts */
    KAV_POINTER = 24,   /* ptr: a plain address (never owned by the value) */
    KAV_NULL = 26,
    KAV_DECIMAL = 28 /* raw: 10 bytes passed through unread */
};

/* Closes the (type code, payload) pairs of RunMacroName. */
#define KAV_ARGS_END 100

/* year << 16 | month << 8 | day; 0 means no date. Dates compare as these numbers. */
typedef uint32_t KavPackedDate;
/* hour << 24 | minute << 16 | second << 8 | hundredths. */
typedef uint32_t KavPackedTime;

typedef struct KavTimestamp {
    KavPackedDate date;
    KavPackedTime time;
} KavTimestamp;

struct KavValue;
struct KavObject;

/* A record buffer: the address and size of the record's bytes, both the program's. */
typedef struct KavRecordDesc {
    void *data;
    int32_t size;
} KavRecordDesc;

/* The language's own array: count consecutive values, owned by the value that holds it. */
typedef struct KavArrayDesc {
    struct KavValue *items;
    int32_t count;
} KavArrayDesc;

/* A structure: count members, each a name and a value, owned by the value that holds it. */
typedef struct KavStructDesc {
    char **names;
    struct KavValue *values;
    int32_t count;
} KavStructDesc;

/* One engine value. Made, set, copied, moved and cleared only through the engine's entry
   points: a value may own engine memory (texts, arrays, structures, an object reference).
   Every value is made (ValueMake) before its first use; ValueSet and ValueCopy release what
   the value held before. */
typedef struct KavValue {
    uint8_t type;
    /* The engine's own mark (0 in every value the program makes, but for the text a
       KAV_MEMBER_VALUE_BY_TEXT entry writes at its room's text): a text the engine lends to a
       built-in for the call's duration, or one kept with a value object; the value never frees
       it. */
    uint8_t lent;
    union {
        int32_t i;
        double d;
        uint8_t ext[10];
        uint8_t raw[16];
        char *s;
        uint8_t b;
        KavPackedDate date;
        KavPackedTime time;
        KavTimestamp ts;
        KavRecordDesc *rec;
        KavArrayDesc *arr;
        KavStructDesc *st;
        struct KavObject *obj;
        void *ptr;
    } u;
} KavValue;

/* How a payload is handed to ValueSet, SetParm, ReturnVal, SymGlobalSet and RunMacroName:
   - KAV_STRING: the text itself (const char *); the engine copies it (SymGlobalSet keeps the
     address and reads the text at every use);
   - KAV_RECORD: the KavRecordDesc *, KAV_POINTER: the address, KAV_OBJECT: the KavObject *
     (the value takes over one reference of the caller);
   - KAV_ARRAY: a KavArrayDesc *, KAV_STRUCTURE: a KavStructDesc * (both copied deeply);
   - every other type: the address of the payload (int32_t, double, 10 bytes, uint8_t,
     KavPackedDate, KavPackedTime, KavTimestamp); null for KAV_UNDEFINED and KAV_NULL. */

/* ---------------------------------------------------------------------------------------
   Macro call arguments: argument i (from 0 in call order) lies at index count - 1 - i.
   --------------------------------------------------------------------------------------- */

typedef struct KavUserParm {
    const char *text; /* a free text; the runners do not read it */
    KavValue *values; /* count values, the last argument first; null when count is 0 */
    uint8_t *status;  /* set by a program-side auxiliary procedure to its run's success */
    int32_t count;
} KavUserParm;

/* ---------------------------------------------------------------------------------------
   Engine messages
   --------------------------------------------------------------------------------------- */

/* The program's handler, given to ModuleOpen. data is the instance's user data (SetUserData)
   where the message says so. */
typedef int32_t (*KavMessageHandler)(int32_t message, void *request, void *data);

enum KavMessage {
    KAV_MSG_ERROR = 4,         /* KavErrorRequest; compile errors */
    KAV_MSG_PRINT_ROUTINE = 8, /* KavPrintRoutineRequest */
    KAV_MSG_REDIRECT_END = 9,  /* no request */
    KAV_MSG_NOTICE = 10,
    KAV_MSG_REGISTER = 11,  /* register built-ins, classes, providers and globals */
    KAV_MSG_RUN_ERROR = 14, /* KavErrorRequest; run-time errors */
    KAV_MSG_DEBUGGER_GONE = 18,
    KAV_MSG_STATUS = 26,        /* request: const char * */
    KAV_MSG_PROGRESS_OPEN = 29, /* KavProgressRequest */
    KAV_MSG_PROGRESS_STEP = 30, /* KavProgressStepRequest */
    KAV_MSG_PROGRESS_CLOSE = 31,
    KAV_MSG_VIEW_FILE = 35,   /* KavViewRequest */
    KAV_MSG_REDIRECT = 36,    /* KavRedirectRequest */
    KAV_MSG_MESSAGE_BOX = 44, /* request: const char * */
    KAV_MSG_PAUSE = 46,       /* KavPauseRequest */
    KAV_MSG_QUERY = 48,
    KAV_MSG_ACTIVEX_ERROR = 52, /* KavActiveXErrorRequest */
    KAV_MSG_NOTICE_57 = 57,
    KAV_MSG_NOTICE_58 = 58,
    KAV_MSG_DEBUGGER_WANTED = 60,
    KAV_MSG_DEBUG_STATE = 76,
    KAV_MSG_DEBUGGER_NOTIFY = 77,
    KAV_MSG_TRACE_WANTED = 79,
    KAV_MSG_TRACE_SET = 80, /* KavTraceRequest */
    KAV_MSG_PRINT = 82,     /* request: const char * */
    KAV_MSG_OPTIONS = 116,  /* KavOptionsRequest */
    KAV_MSG_POLL = 120,     /* no request; asked every KAV_POLL_PERIOD_MS milliseconds of a
                               run's Lua code: not 0 stops the run (KAV_ERR_STOPPED) */
    KAV_MSG_RUN_BEGIN = 601,
    KAV_MSG_RUN_END = 602,
    KAV_MSG_RUN_END_DEBUG = 603,
    KAV_MSG_DEBUGGER_ATTACHED = 604,
    KAV_MSG_RUN_ERROR_TEXT = 605 /* request: const char * */
};

/* Milliseconds between two KAV_MSG_POLL messages of a macro whose Lua code runs on. */
#define KAV_POLL_PERIOD_MS 10

/* Messages 4 and 14. line -1: no position; column -1: no column. */
typedef struct KavErrorRequest {
    int32_t code; /* GetErrMes gives its text */
    int32_t line;
    int32_t column;
    const char *module;
    /* The additional text, in the engine's code page like every text that crosses between the
       engine and the program (KavOptionsRequest.codePage). */
    const char *text;
} KavErrorRequest;

/* Message 52. */
typedef struct KavActiveXErrorRequest {
    const char *text;
    int32_t code1;
    int32_t code2;
} KavActiveXErrorRequest;

/* The print routine: writes the text as it is; 0, or -1 when nothing was written. */
typedef int32_t (*KavPrintRoutine)(const char *text);

/* Message 8: the program puts its print routine here. */
typedef struct KavPrintRoutineRequest {
    KavPrintRoutine print;
} KavPrintRoutineRequest;

/* Message 29. The status text is handed on but not shown by the progress window. */
typedef struct KavProgressRequest {
    int32_t maximum;
    const char *statusText;
    const char *caption;
} KavProgressRequest;

/* Message 30. */
typedef struct KavProgressStepRequest {
    int32_t position;
} KavProgressStepRequest;

/* Message 35: show the file when show is not 0. */
typedef struct KavViewRequest {
    const char *fileName;
    int32_t show;
} KavViewRequest;

/* Message 36. fileName null returns to the run's own output. When nameBuffer is given the
   program copies the current output name into it, never more than nameBufferSize bytes with
   the closing zero. stream receives the stream the output now goes to. */
typedef struct KavRedirectRequest {
    const char *fileName;
    char *nameBuffer;
    size_t nameBufferSize;
    FILE *stream;
    uint8_t append;
} KavRedirectRequest;

/* Message 46: -1 means 1000. */
typedef struct KavPauseRequest {
    int32_t milliseconds;
} KavPauseRequest;

/* Message 80. */
typedef struct KavTraceRequest {
    int16_t flag;
} KavTraceRequest;

/* Message 116: the program fills the four option bytes and names the engine's code page:
   1251 (also when left 0) or 866. Every text that crosses between the engine and the program
   is in that code page: macro strings, built-in arguments and results, error texts and
   GetErrMes; the engine recodes its own messages into it. */
typedef struct KavOptionsRequest {
    uint8_t options[4];
    int32_t codePage;
    /* The most memory, in megabytes, that the Lua state of one compiled module may hold; a run
       that needs more fails with KAV_ERR_MEMORY. 0 keeps the engine's default of 512. */
    int32_t memoryLimitMb;
} KavOptionsRequest;

/* ---------------------------------------------------------------------------------------
   Engine records the program reads and writes
   --------------------------------------------------------------------------------------- */

/* The public head of an engine instance (one compiled module). */
typedef struct KavInstance {
    uint8_t moduleOpen;   /* a module is open */
    uint8_t execPrepared; /* its top level has run; procedures may be called */
    uint8_t debugFlag;    /* the debug mode the module was compiled in; the program writes it */
    KavMessageHandler handler; /* the handler ModuleOpen received */
} KavInstance;

/* A built-in procedure: reads its arguments with GetNumParm/GetParm, answers with ReturnVal
   or ReturnVal2, writes by-reference arguments with SetParm or SetParm2. A C++ exception
   thrown by it fails the macro's run with the exception's text (the program goes on). */
typedef void (*KavStdProc)(void);

/* The public head of a built-in procedure's symbol: ReplaceBuiltin writes handler. */
typedef struct KavSymbolProc {
    const char *name;
    int32_t resultType;
    KavStdProc handler;
} KavSymbolProc;

/* A registered global symbol. */
typedef struct KavSymbol KavSymbol;
/* A registered static class. */
typedef struct KavClass KavClass;

/* ---------------------------------------------------------------------------------------
   Static classes: a class descriptor lists the members and their entry points; the engine
   allocates every instance itself (instanceSize bytes) and calls the entry points.
   --------------------------------------------------------------------------------------- */

typedef void (*KavEntry)(void);

enum KavMemberKind {
    KAV_MEMBER_END = 0x00,
    KAV_MEMBER_ORDINARY = 0xFF,
    KAV_MEMBER_INIT = 0xFD,
    KAV_MEMBER_CONSTRUCTOR2 = 0xF7,
    KAV_MEMBER_CONSTRUCTOR = 0xF8,
    KAV_MEMBER_DESTRUCTOR = 0xF9
};
#define KAV_MEMBER_PROPERTY 2 /* flags of a property; 0 for methods and the special entries */
/* Further flags of a value class's property (KAV_CLASS_VALUE) that answers the instance's leading
   value itself when it holds a text (KAV_MEMBER_LEADING_TEXT) or a whole number
   (KAV_MEMBER_LEADING_WHOLE): the engine then reads that value from the macro's copy without
   calling the getter, which answers every other case and every read through the program. */
#define KAV_MEMBER_LEADING_TEXT 4
#define KAV_MEMBER_LEADING_WHOLE 8
/* Flag of a method that answers a new object of a value class for one text argument (a field of
   a row by its name): its setter slot holds a KavValueByTextEntry. When a macro calls the method
   on an object of the class with one text, the engine calls that entry in place of the method,
   without a call frame: the entry makes the new object through room (KavValueRoom), writes its
   whole instance there and answers its value class, or null for no answer (nil). The object is
   the macro's as the entry leaves it; its leading value holds no memory of its own: a whole
   number or another scalar, or a text written at the room's text and lent (lent 1). Calls
   through the program (the object table) reach the method itself. */
#define KAV_MEMBER_VALUE_BY_TEXT 16
/* Flag of a property without a setter that answers a truth value (a query past its last row):
   its setter slot holds a KavTruthEntry, which the engine calls for a macro's read in place of
   the getter, without a call frame or a value. Reads through the program (the object table)
   reach the getter; the property cannot be written. On a method that answers a truth value (a
   query's step to its next row) the flag means the same for a macro's call without arguments:
   the engine calls the truth entry in place of the method, without a call frame; calls with
   arguments and calls through the program reach the method itself. */
#define KAV_MEMBER_TRUTH 32
#define KAV_VALUE_ROOM 128

/* Shapes of the entry points (every one answers a 32-bit integer unless said). Methods read
   their arguments from index 1 (index 0 is the object). */
typedef int32_t (*KavMethodEntry)(void *instance, int32_t unused);   /* 0 */
typedef int32_t (*KavGetterEntry)(void *instance, KavValue *result); /* 0, else refused */
typedef int32_t (*KavSetterEntry)(void *instance, KavValue *value);  /* 0, else refused */
typedef int32_t (*KavInitEntry)(void *instance, int32_t *firstArgument);
typedef int32_t (*KavConstructorEntry)(void *memory);
typedef void *(*KavConstructor2Entry)(void *memory, int32_t unused);
typedef int32_t (*KavDestructorEntry)(void *instance);
/* Where a KAV_MEMBER_VALUE_BY_TEXT entry makes its answer. make makes the new object of the value
   class cls, once a call, with room for a text of up to textCapacity bytes and its closing zero:
   it answers the object's instance (instanceSize bytes, an empty value at their start and nothing
   defined behind it) and points text at the text's room; null, with nothing made, for a class
   that is no value class or larger than KAV_VALUE_ROOM, a second object, or no memory left (the
   entry then answers null and the engine fails the call). When the leading value is the text
   written at text, the entry sets textLength to its length. nameToken is the entry's text as a
   token: the address of the same text, one address for each text in the process's life, so that
   two tokens are equal exactly when their texts are; null when the engine gives none. */
typedef struct KavValueRoom {
    void *(*make)(struct KavValueRoom *room, const struct KavClassDesc *cls, size_t textCapacity);
    char *text;
    size_t textLength;
    const char *nameToken;
} KavValueRoom;
typedef const struct KavClassDesc *(*KavValueByTextEntry)(void *instance, const char *text,
                                                          KavValueRoom *room);
typedef int32_t (*KavTruthEntry)(void *instance); /* 1 for true, 0 for false */

/* One member; the list ends with a member whose kind is KAV_MEMBER_END. Order: methods,
   properties, then Init (when the class has one), Constructor2, Constructor, Destructor. */
typedef struct KavClassMember {
    const char *name;
    uint8_t kind;
    uint8_t flags;
    KavEntry entry;  /* the method, the property getter or the special entry */
    KavEntry setter; /* property setter, a KAV_MEMBER_VALUE_BY_TEXT method's entry; else null */
} KavClassMember;

typedef struct KavClassDesc {
    const char *name;
    uint32_t instanceSize;
    const KavClassMember *members;
    uint8_t header[4]; /* 1, 1, 1, then 0 or KAV_CLASS_VALUE */
} KavClassDesc;

/* header[3] of a value class: its instance is plain bytes that begin with a KavValue holding
   nothing or a scalar or a text, and has no Init and no destructor. The engine copies such an
   object freely: a macro holds its own copy without a finalizer (the text kept with it), and
   the program gets a copy of its own wherever the object is handed to it; every copy answers
   as the one object to the macro's == and tostring. The engine gives back the leading value's
   text with each copy; the members only read the instance, and its methods get no object at
   index 0. */
#define KAV_CLASS_VALUE 1

/* ---------------------------------------------------------------------------------------
   Macro objects: every object starts with a pointer to its table of operations. Program
   objects come from providers; the engine's static-class objects and its TArray use the same
   table shape.
   --------------------------------------------------------------------------------------- */

typedef struct KavObjectTable KavObjectTable;

typedef struct KavObject {
    const KavObjectTable *table;
} KavObject;

/* Describe answers (slot 17). */
enum KavDescribeMessage {
    KAV_DESCRIBE_SUMMARY = 100,     /* KavDescSummary */
    KAV_DESCRIBE_PROPERTY = 102,    /* KavDescMember, by property number */
    KAV_DESCRIBE_MEMBER = 104,      /* KavDescMember, by member number */
    KAV_DESCRIBE_MEMBER_BY_ID = 105 /* KavDescMember, by id */
};
enum KavDescKind {
    KAV_DESC_METHOD = 1,
    KAV_DESC_GETTER = 2,
    KAV_DESC_SETTER = 4,
    KAV_DESC_PROPERTY_RW = 6,
    KAV_DESC_PROPERTY_READONLY = 10,
    KAV_DESC_PROPERTY_READWRITE = 14
};

typedef struct KavDescSummary {
    int32_t propertyCount;
    int32_t methodCount;
    int32_t entryCount; /* methods + 1 per read-only property + 2 per read-write property */
} KavDescSummary;

typedef struct KavDescMember {
    int32_t number; /* in: messages 102 and 104 */
    int32_t id;     /* in: message 105; out: the member's id */
    const char *name;
    uint8_t type;
    int32_t extra1; /* the entry's extra1, widened */
    int32_t extra2;
    uint8_t kind; /* KavDescKind */
    uint8_t flags;
} KavDescMember;

/* A class description as an object builds it. */
typedef struct KavDescEntry {
    const char *name;
    int32_t id;
    uint8_t type;
    uint8_t flags; /* bit 0: read-only property */
    uint8_t extra1;
    int32_t extra2;
} KavDescEntry;

typedef struct KavDescGroup {
    int32_t count;
    KavDescEntry *entries;
} KavDescGroup;

typedef struct KavDescription {
    int32_t propertyGroupCount;
    KavDescGroup *propertyGroups;
    int32_t methodGroupCount;
    KavDescGroup *methodGroups;
} KavDescription;

/* The object table: 19 slots. Methods called through slots 7 and 8 read their arguments with
   GetParm from index 1. */
struct KavObjectTable {
    intptr_t size;                       /* 0 */
    int32_t (*AddRef)(KavObject *self);  /* 1 */
    int32_t (*Release)(KavObject *self); /* 2 */
    int32_t (*SetPropByName)(KavObject *self, const char *name, KavValue *value,
                             int32_t *id);                                      /* 3 */
    int32_t (*SetPropByIndex)(KavObject *self, int32_t index, KavValue *value); /* 4 */
    int32_t (*GetPropByName)(KavObject *self, const char *name, KavValue *value,
                             int32_t *id); /* 5: 0 done, 1 a method, -1 unknown */
    int32_t (*GetPropByIndex)(KavObject *self, int32_t index, KavValue *value);  /* 6 */
    int32_t (*CallMethodByName)(KavObject *self, const char *name, int32_t *id); /* 7 */
    int32_t (*CallMethodByIndex)(KavObject *self, int32_t id);                   /* 8 */
    void *reserved9;
    void *reserved10;
    const char *(*TypeName)(KavObject *self);          /* 11 */
    const char *(*ClassName)(KavObject *self);         /* 12 */
    const KavObjectTable *(*TableOf)(KavObject *self); /* 13 */
    int32_t (*Fixed14)(KavObject *self);               /* 14 */
    void *reserved15;
    void *reserved16;
    int32_t (*Describe)(KavObject *self, int32_t message, void *answer); /* 17 */
    void *reserved18;
};

/* Object providers. */
typedef int32_t (*KavProviderInit)(int32_t *result);
typedef void (*KavProviderDone)(void);
typedef KavObject *(*KavProviderCreate)(int32_t unused, const char *className);

/* ---------------------------------------------------------------------------------------
   Engine error codes (GetErrMes gives their texts, UTF-8)
   --------------------------------------------------------------------------------------- */

enum KavErrorCode {
    KAV_ERR_SYNTAX = 1,
    KAV_ERR_RUNTIME = 2,
    KAV_ERR_NO_PROCEDURE = 3,
    KAV_ERR_NO_FILE = 4,
    KAV_ERR_MEMORY = 5,
    KAV_ERR_BUILTIN = 6,
    KAV_ERR_NO_MODULE = 7,
    KAV_ERR_STOPPED = 8 /* the program stopped the run (KAV_MSG_POLL) */
};

/* Status of the record-file functions: this engine keeps no record files. */
#define KAV_BT_NOT_SUPPORTED 20

/* ---------------------------------------------------------------------------------------
   Entry points, in the slot order of the table
   --------------------------------------------------------------------------------------- */

typedef int32_t (*PKavSetTraceFlag)(int32_t flag);                                         /* 1 */
typedef KavInstance *(*PKavGetInstance)(void);                                             /* 2 */
typedef void (*PKavFreeInstance)(KavInstance *instance);                                   /* 3 */
typedef void *(*PKavGetDbgInterface)(void);                                                /* 4 */
typedef void *(*PKavGetDbg)(void);                                                         /* 5 */
typedef void *(*PKavSetDbg)(void *bridge);                                                 /* 6 */
typedef const char *(*PGetErrMes)(int32_t code);                                           /* 7 */
typedef int32_t (*PKavGetVersion)(void);                                                   /* 8 */
typedef void (*PModuleClose)(void);                                                        /* 9 */
typedef void (*PExecShut)(void);                                                           /* 10 */
typedef void (*PKavSetInstance)(KavInstance *instance);                                    /* 11 */
typedef int32_t (*PKavEnblDbg)(int32_t enable);                                            /* 12 */
typedef int32_t (*PExecPrepear)(int32_t unused);                                           /* 13 */
typedef int32_t (*PParseUnit)(const char *fileName, int32_t unused);                       /* 14 */
typedef int32_t (*PModuleOpen)(KavMessageHandler handler);                                 /* 15 */
typedef void (*PKavSetCurrentPrintLine)(int32_t line);                                     /* 16 */
typedef void (*PInitErrors)(void);                                                         /* 17 */
typedef void (*PSetUserData)(void *data);                                                  /* 18 */
typedef int32_t (*PCheckInstance)(void);                                                   /* 19 */
typedef int32_t (*PKavSendMes)(int32_t message, void *request);                            /* 20 */
typedef KavValue *(*PRunResult)(void);                                                     /* 21 */
typedef int32_t (*PRunMacroName2)(const char *procedure, int32_t count, KavValue *values); /* 22 */
typedef void (*PReturnVal)(int32_t type, const void *payload);                             /* 23 */
typedef int32_t (*PGetParm)(int32_t index, KavValue **value);                              /* 24 */
typedef int32_t (*PGetBuffSize)(const KavValue *record);                                   /* 25 */
typedef int32_t (*PConnectStructure)(const char *name, const KavValue *structure);         /* 26 */
typedef int32_t (*PConnectBuff)(KavValue *value, KavRecordDesc *buffer);                   /* 27 */
typedef void (*PSymGlobalSet)(KavSymbol *symbol, int32_t type, const void *payload);       /* 28 */
typedef KavSymbol *(*PAddSymGlobal)(int32_t type, const char *name);                       /* 29 */
typedef void (*PAddStdProc)(int32_t resultType, const char *name, KavStdProc handler,
                            int32_t unused);                                           /* 30 */
typedef void (*PValueClear)(KavValue *value);                                          /* 31 */
typedef void (*PValueSet)(KavValue *value, int32_t type, const void *payload);         /* 32 */
typedef KavObject *(*PKavTArrayCreate)(int32_t count, int32_t kind);                   /* 33 */
typedef void (*PKavTArrayPut)(KavObject *array, int32_t index, const KavValue *value); /* 34 */
typedef KavValue *(*PKavTArrayGet)(KavObject *array, int32_t index);                   /* 35 */
typedef int32_t (*PKavTArraySize)(KavObject *array);                                   /* 36 */
typedef void (*PAllocSymArray)(KavValue *value, int32_t count);                        /* 37 */
typedef KavValue *(*PArrayGet)(const KavValue *array, int32_t index);                  /* 38 */
typedef void (*PArraySet)(KavValue *array, int32_t index, const KavValue *value);      /* 39 */
typedef int32_t (*PArraySize)(const KavValue *array);                                  /* 40 */
typedef void (*PArrayWriteValue)(KavValue *array, int32_t index, int32_t type,
                                 const void *payload);                       /* 41 */
typedef const KavClassDesc *(*PKavGetUniClass)(int32_t index);               /* 42 */
typedef void (*PSetIncDir)(const char *directory);                           /* 43 */
typedef void (*PSetTextDir)(const char *directory);                          /* 44 */
typedef void (*PValueMake)(KavValue *value);                                 /* 45 */
typedef void (*PValueMove)(KavValue *source, KavValue *destination);         /* 46 */
typedef void (*PValueCopy)(const KavValue *source, KavValue *destination);   /* 47 */
typedef void (*PSetParm2)(int32_t index, const KavValue *value);             /* 48 */
typedef KavSymbolProc *(*PFindSymbolProc)(const char *name, int32_t unused); /* 49 */
typedef KavClass *(*PKavFindUniClass)(const char *className);                /* 50 */
typedef KavObject *(*PCreateObjectOfClassEx)(KavClass *cls, int32_t unused,
                                             void **instance);                             /* 51 */
typedef void (*PReturnVal2)(const KavValue *value);                                        /* 52 */
typedef int32_t (*PKavUniCast)(const char *className, KavObject *object, void **instance); /* 53 */
typedef void (*PKavAddUniClass)(const KavClassDesc *desc, int32_t flag);                   /* 54 */
typedef void (*PKavAddUniClassEx)(const KavClassDesc *desc, int32_t a, int32_t b);         /* 55 */
typedef void (*PAddObjectProviderMod)(KavProviderInit init, KavProviderDone done,
                                      KavProviderCreate create); /* 56 */
typedef void (*PAddObjectProviderModEx)(KavProviderInit init, KavProviderDone done,
                                        KavProviderCreate create, int32_t flags); /* 57 */
typedef void (*PSetParm)(int32_t index, int32_t type, const void *payload);       /* 58 */
typedef int32_t (*PGetNumParm)(void);                                             /* 59 */
typedef int32_t (*PCnvType)(KavValue *value, int32_t type);                       /* 60 */
typedef int32_t (*PRunMacroName)(const char *procedure, ...);                     /* 61 */
/* Record files: exported undecorated (BtOpenDataBaseEx3 ...); this engine keeps none and
   answers KAV_BT_NOT_SUPPORTED. */
typedef int32_t (*PBtOpenDataBaseEx3)(const char *, const char *, const char *, const char *,
                                      int32_t, int32_t, int32_t, int32_t, void *, void *,
                                      void *);                 /* 62 */
typedef int32_t (*PBtSetBlobType)(void *handle, int32_t type); /* 63 */
typedef int32_t (*PBfileSetDataDir)(const char *directory);    /* 64 */
typedef int32_t (*PBtHandle)(void *handle);
typedef PBtHandle PBtFetchNext; /* 65 */
typedef int32_t (*PBtOpenTable)(void *database, const char *name, int32_t mode, void *buffer,
                                void **table);                                 /* 66 */
typedef PBtHandle PBtGetLastError;                                             /* 67 */
typedef PBtHandle PBtGetEQ;                                                    /* 68 */
typedef int32_t (*PBtGetLastStatus)(void);                                     /* 69 */
typedef const char *(*PBtErrorText)(int32_t status);                           /* 70 */
typedef PBtHandle PBtInsert;                                                   /* 71 */
typedef PBtHandle PBtUpdate;                                                   /* 72 */
typedef PBtHandle PBtDelete;                                                   /* 73 */
typedef PBtHandle PBtReset;                                                    /* 74 */
typedef int32_t (*PBtBeginTransaction)(void *database, int32_t mode);          /* 75 */
typedef PBtHandle PBtEndTransaction;                                           /* 76 */
typedef PBtHandle PBtAbortTransaction;                                         /* 77 */
typedef void (*PSetRecordBuff)(const char *globalName, KavRecordDesc *buffer); /* 78 */

/* The binding's table: the loaded library, the text of the first load failure, the library's
   file name, then the 78 entry points in slot order. The posting engine gets a pointer to
   the binding, which begins with this table. */
typedef struct KavEntryTable {
    void *module;
    const char *errorText;
    const char *fileName;
    PKavSetTraceFlag KavSetTraceFlag;               /* 1 */
    PKavGetInstance KavGetInstance;                 /* 2 */
    PKavFreeInstance KavFreeInstance;               /* 3 */
    PKavGetDbgInterface KavGetDbgInterface;         /* 4 */
    PKavGetDbg KavGetDbg;                           /* 5 */
    PKavSetDbg KavSetDbg;                           /* 6 */
    PGetErrMes GetErrMes;                           /* 7 */
    PKavGetVersion KavGetVersion;                   /* 8 */
    PModuleClose ModuleClose;                       /* 9 */
    PExecShut ExecShut;                             /* 10 */
    PKavSetInstance KavSetInstance;                 /* 11 */
    PKavEnblDbg KavEnblDbg;                         /* 12 */
    PExecPrepear ExecPrepear;                       /* 13 */
    PParseUnit ParseUnit;                           /* 14 */
    PModuleOpen ModuleOpen;                         /* 15 */
    PKavSetCurrentPrintLine KavSetCurrentPrintLine; /* 16 */
    PInitErrors InitErrors;                         /* 17 */
    PSetUserData SetUserData;                       /* 18 */
    PCheckInstance CheckInstance;                   /* 19 */
    PKavSendMes KavSendMes;                         /* 20 */
    PRunResult RunResult;                           /* 21 */
    PRunMacroName2 RunMacroName2;                   /* 22 */
    PReturnVal ReturnVal;                           /* 23 */
    PGetParm GetParm;                               /* 24 */
    PGetBuffSize GetBuffSize;                       /* 25 */
    PConnectStructure ConnectStructure;             /* 26 */
    PConnectBuff ConnectBuff;                       /* 27 */
    PSymGlobalSet SymGlobalSet;                     /* 28 */
    PAddSymGlobal AddSymGlobal;                     /* 29 */
    PAddStdProc AddStdProc;                         /* 30 */
    PValueClear ValueClear;                         /* 31 */
    PValueSet ValueSet;                             /* 32 */
    PKavTArrayCreate KavTArrayCreate;               /* 33 */
    PKavTArrayPut KavTArrayPut;                     /* 34 */
    PKavTArrayGet KavTArrayGet;                     /* 35 */
    PKavTArraySize KavTArraySize;                   /* 36 */
    PAllocSymArray AllocSymArray;                   /* 37 */
    PArrayGet ArrayGet;                             /* 38 */
    PArraySet ArraySet;                             /* 39 */
    PArraySize ArraySize;                           /* 40 */
    PArrayWriteValue ArrayWriteValue;               /* 41 */
    PKavGetUniClass KavGetUniClass;                 /* 42 */
    PSetIncDir SetIncDir;                           /* 43 */
    PSetTextDir SetTextDir;                         /* 44 */
    PValueMake ValueMake;                           /* 45 */
    PValueMove ValueMove;                           /* 46 */
    PValueCopy ValueCopy;                           /* 47 */
    PSetParm2 SetParm2;                             /* 48 */
    PFindSymbolProc FindSymbolProc;                 /* 49 */
    PKavFindUniClass KavFindUniClass;               /* 50 */
    PCreateObjectOfClassEx CreateObjectOfClassEx;   /* 51 */
    PReturnVal2 ReturnVal2;                         /* 52 */
    PKavUniCast KavUniCast;                         /* 53 */
    PKavAddUniClass KavAddUniClass;                 /* 54 */
    PKavAddUniClassEx KavAddUniClassEx;             /* 55 */
    PAddObjectProviderMod AddObjectProviderMod;     /* 56 */
    PAddObjectProviderModEx AddObjectProviderModEx; /* 57 */
    PSetParm SetParm;                               /* 58 */
    PGetNumParm GetNumParm;                         /* 59 */
    PCnvType CnvType;                               /* 60 */
    PRunMacroName RunMacroName;                     /* 61 */
    PBtOpenDataBaseEx3 BtOpenDataBaseEx3;           /* 62 */
    PBtSetBlobType BtSetBlobType;                   /* 63 */
    PBfileSetDataDir BfileSetDataDir;               /* 64 */
    PBtFetchNext BtFetchNext;                       /* 65 */
    PBtOpenTable BtOpenTable;                       /* 66 */
    PBtGetLastError BtGetLastError;                 /* 67 */
    PBtGetEQ BtGetEQ;                               /* 68 */
    PBtGetLastStatus BtGetLastStatus;               /* 69 */
    PBtErrorText BtErrorText;                       /* 70 */
    PBtInsert BtInsert;                             /* 71 */
    PBtUpdate BtUpdate;                             /* 72 */
    PBtDelete BtDelete;                             /* 73 */
    PBtReset BtReset;                               /* 74 */
    PBtBeginTransaction BtBeginTransaction;         /* 75 */
    PBtEndTransaction BtEndTransaction;             /* 76 */
    PBtAbortTransaction BtAbortTransaction;         /* 77 */
    PSetRecordBuff SetRecordBuff;                   /* 78 */
} KavEntryTable;

#define KAV_ENTRY_COUNT 78

#ifdef __cplusplus
}
#endif

#endif /* TARV_KAV_ABI_H */
