/* Binary interface of the posting engine library libledgmorn.so: the interface object with its
   table of operations, the posting request and the engine's posting record. */
#ifndef TARV_LEDGMORN_ABI_H
#define TARV_LEDGMORN_ABI_H

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <uchar.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The program's macro-engine binding, handed to the engine at initialisation and never
   looked into by it. */
struct CKavItf;

typedef struct ILedgmorn ILedgmorn;

/* Packed date: year << 16 | month << 8 | day, 0 for no date. */
typedef int32_t LedgmornPackedDate;

/* An 80-bit x87 extended value (amounts, rates) in its 10-byte memory form. */
typedef struct LedgmornExtended {
    uint8_t bytes[10];
} LedgmornExtended;

/* Called once per user by the user-list operation: login and name, zero-terminated, in code
   page 866. */
typedef void (*LedgmornUserCallback)(const char *login, const char *name);

#define LEDGMORN_ACCOUNT_SIZE 32
#define LEDGMORN_APPKEY_SIZE 33
#define LEDGMORN_REFERDOC_SIZE 32
#define LEDGMORN_DETAIL_ACCOUNT_SIZE 30 /* account buffers of the posting-details operation */
#define LEDGMORN_POSTING_BUFFER_SIZE 10000
#define LEDGMORN_INIT_ERROR_SIZE 512
#define LEDGMORN_ERROR_TEXT_SIZE 2048

/* What the program hands to FillPosting. Texts are zero-terminated, code page 1251, and stay
   valid during the call. */
typedef struct LedgmornPostingRequest {
    const char *debitAccount;
    const char *debitAccountAgain;
    const char *creditAccount;
    const char *creditAccountAgain;
    double amount; /* in currency units */
    LedgmornPackedDate postingDate;
    int32_t packNumber;
    int32_t userId;        /* 0 when the user id is not a number */
    int32_t debitCurrency; /* numeric currency code, -1 when unknown */
    const char *referDoc;
    LedgmornPackedDate referDate;
    int32_t priority;
} LedgmornPostingRequest;

/* Application kinds of the postings the engine makes. */
#define LEDGMORN_KIND_BALANCE 1
#define LEDGMORN_KIND_OFFBALANCE 2

/* The engine's posting record: the start of the 10000-byte posting buffer, and the record
   buffer a macro fills for the posting built-ins. Texts zero-terminated, code page 1251. */
typedef struct LedgmornPosting {
    char debitAccount[LEDGMORN_ACCOUNT_SIZE];
    char creditAccount[LEDGMORN_ACCOUNT_SIZE];
    int64_t amount; /* ten-thousandths of the currency unit */
    LedgmornPackedDate valueDate;
    int32_t currency; /* numeric currency code */
    int32_t packNumber;
    int32_t userId;
    char referDoc[LEDGMORN_REFERDOC_SIZE];
    LedgmornPackedDate referDate;
    int32_t priority;
    int32_t appKind;                   /* written by the posting operations */
    char appKey[LEDGMORN_APPKEY_SIZE]; /* written by the posting operations */
} LedgmornPosting;

/* Answers of CheckPosting and states of PostingDetails. */
#define LEDGMORN_CHECK_SAME_ACCOUNT 1
#define LEDGMORN_CHECK_ZERO_AMOUNT 2
#define LEDGMORN_STATE_EXECUTED 1
#define LEDGMORN_STATE_PLANNED 2
#define LEDGMORN_STATE_DEFERRED 3
#define LEDGMORN_STATE_ARCHIVE 4

/* Error codes of the engine; GetErrorText explains each. */
#define LEDGMORN_E_NOT_INITIALISED 1
#define LEDGMORN_E_STORE 2
#define LEDGMORN_E_NO_ACCOUNT 3
#define LEDGMORN_E_CURRENCY 4
#define LEDGMORN_E_AMOUNT 5
#define LEDGMORN_E_NOT_FOUND 6
#define LEDGMORN_E_REVERSED 7
#define LEDGMORN_E_NO_TRANSACTION 8
#define LEDGMORN_E_IN_TRANSACTION 9
#define LEDGMORN_E_LOGIN 10
#define LEDGMORN_E_UNSUPPORTED 11
#define LEDGMORN_E_NO_RATE 12

/* The table of operations. Positions count from 0 and are fixed: the program calls them by
   position, each with the object first. Unused positions answer LEDGMORN_E_UNSUPPORTED. */
typedef int32_t (*LedgmornReservedFn)(ILedgmorn *self);
typedef struct ILedgmornOps {
    /* 0: keeps the engine binding; 0 or an error with its text (code page 1251). */
    int32_t (*Init)(ILedgmorn *self, struct CKavItf *kav, char *error, int32_t errorSize);
    LedgmornReservedFn reserved1;
    /* 2: posts the record with the date; fills its application kind and key. */
    int32_t (*Post)(ILedgmorn *self, void *record, LedgmornPackedDate date);
    /* 3: reverses the posting named by the record's kind and key; a message (1251). */
    int32_t (*Reverse)(ILedgmorn *self, void *record, LedgmornPackedDate date, char *message,
                       int32_t messageSize);
    /* 4: posts the record off balance. */
    int32_t (*PostOffBalance)(ILedgmorn *self, void *record, LedgmornPackedDate date);
    LedgmornReservedFn reserved5;
    /* 6: national-currency units per unit of the currency on the date. */
    int32_t (*Rate)(ILedgmorn *self, int32_t currency, LedgmornPackedDate date,
                    LedgmornExtended *result);
    /* 7: the amount of the currency in national currency on the date. */
    int32_t (*Convert)(ILedgmorn *self, const LedgmornExtended *amount, int32_t currency,
                       LedgmornPackedDate date, LedgmornExtended *result);
    LedgmornReservedFn reserved8;
    /* 9: number of live postings of the payment with this reference text, pack number and
       reference date (0: any date). */
    int32_t (*FindPosting)(ILedgmorn *self, const char *referDoc, int32_t packNumber,
                           int32_t referDate);
    /* 10: the posting's state (LEDGMORN_STATE_*), anything else when not found; the amount in
       ten-thousandths, the accounts into 30-byte buffers. */
    int32_t (*PostingDetails)(ILedgmorn *self, const char *appKey, int32_t appKind,
                              int32_t currency, LedgmornPackedDate *valueDate,
                              LedgmornExtended *amount, char *debitAccount, char *creditAccount);
    LedgmornReservedFn reserved11;
    LedgmornReservedFn reserved12;
    /* 13: the core-banking day. */
    LedgmornPackedDate (*GetBankDay)(ILedgmorn *self);
    /* 14, 15, 16: the engine's transaction. */
    int32_t (*BeginTransaction)(ILedgmorn *self, uint8_t mode);
    int32_t (*RollbackTransaction)(ILedgmorn *self);
    int32_t (*CommitTransaction)(ILedgmorn *self);
    /* 17: the text of an error code in code page 866. */
    int32_t (*GetErrorText)(ILedgmorn *self, int32_t code, char *buffer, int32_t size);
    /* 18: registers a user; the administrator answer; an error text (1251). */
    int32_t (*Login)(ILedgmorn *self, int32_t user, const char16_t *password, int32_t *isAdmin,
                     char *error, int32_t errorSize);
    /* 19: calls the callback once per user. */
    int32_t (*ListUsers)(ILedgmorn *self, LedgmornUserCallback callback);
    /* 20: makes the posting record in the buffer from the request. */
    int32_t (*FillPosting)(ILedgmorn *self, void *buffer, const LedgmornPostingRequest *request);
    /* 21 .. 25: read a posting record. */
    const char *(*GetAppKey)(ILedgmorn *self, const void *record);
    int32_t (*GetAppKind)(ILedgmorn *self, const void *record);
    const char *(*GetPostingAccount)(ILedgmorn *self, const void *record);
    int32_t (*IsCurrencyPosting)(ILedgmorn *self, const void *record);
    int32_t (*CheckPosting)(ILedgmorn *self, const void *record);
} ILedgmornOps;

#define LEDGMORN_OPERATION_COUNT 26

/* The interface object: its table and the number of operations in it. */
struct ILedgmorn {
    const ILedgmornOps *ops;
    int32_t operationCount;
};

/* Exports of the library. */
typedef ILedgmorn *(*GetILedgmornFn)(void);
typedef void (*ReleaseILedgmornFn)(ILedgmorn *object);
ILedgmorn *GetILedgmorn(void);
void ReleaseILedgmorn(ILedgmorn *object);

/* Test hook of the stand-in: every later call of the operation at this position (2, 4, 14,
   15 or 16) fails with the code, until the code is set back to 0. */
typedef void (*LedgmornSetFaultFn)(int32_t position, int32_t code);
void LedgmornSetFault(int32_t position, int32_t code);

#ifdef __cplusplus
}

static_assert(offsetof(ILedgmornOps, Init) == 0 * sizeof(void *));
static_assert(offsetof(ILedgmornOps, Post) == 2 * sizeof(void *));
static_assert(offsetof(ILedgmornOps, Rate) == 6 * sizeof(void *));
static_assert(offsetof(ILedgmornOps, FindPosting) == 9 * sizeof(void *));
static_assert(offsetof(ILedgmornOps, PostingDetails) == 10 * sizeof(void *));
static_assert(offsetof(ILedgmornOps, GetBankDay) == 13 * sizeof(void *));
static_assert(offsetof(ILedgmornOps, BeginTransaction) == 14 * sizeof(void *));
static_assert(offsetof(ILedgmornOps, GetErrorText) == 17 * sizeof(void *));
static_assert(offsetof(ILedgmornOps, Login) == 18 * sizeof(void *));
static_assert(offsetof(ILedgmornOps, FillPosting) == 20 * sizeof(void *));
static_assert(offsetof(ILedgmornOps, CheckPosting) == 25 * sizeof(void *));
static_assert(sizeof(ILedgmornOps) == LEDGMORN_OPERATION_COUNT * sizeof(void *));
static_assert(sizeof(LedgmornPosting) <= LEDGMORN_POSTING_BUFFER_SIZE);
#endif

#endif
