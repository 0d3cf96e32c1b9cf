/* Binary interface of the foreign core-banking library libfrnabs.so: entry-point names and
   types, the session state, and the records exchanged through the 16000-byte result buffer. */
#ifndef TARV_FRNABS_ABI_H
#define TARV_FRNABS_ABI_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define FRNABS_RESULT_BUFFER_SIZE 16000
#define FRNABS_USER_NAME_SIZE 32    /* name buffer of _FrnABSLogin */
#define FRNABS_ERROR_TEXT_SIZE 1024 /* text buffer of _FrnABSGetError */

/* Session state: three bytes that the logins fill. */
typedef struct FrnAbsSessionState {
    uint8_t state;        /* 0 none; 1 interactive login, 2 login from the command line */
    uint8_t recordLayout; /* posting records carry a currency per side */
    uint8_t coverage;     /* posting records carry coverage amounts */
} FrnAbsSessionState;

/* Called once per user by _FrnABSGetUsers: login and name, zero-terminated, code page 1251. */
typedef void (*FrnAbsUserCallback)(const char *login, const char *name);

/* Field type codes of the SQL entry points, with the payload the out pointer shows. */
#define FRNABS_FIELD_STRING 1     /* const char *, zero-terminated, code page 1251 */
#define FRNABS_FIELD_SMALLINT 2   /* int32_t */
#define FRNABS_FIELD_INTEGER 3    /* int32_t */
#define FRNABS_FIELD_WORD 4       /* int32_t */
#define FRNABS_FIELD_FLOAT 6      /* double */
#define FRNABS_FIELD_MONEY 7      /* int64_t, ten-thousandths */
#define FRNABS_FIELD_DATE 9       /* int32_t packed date */
#define FRNABS_FIELD_TIME 10      /* int32_t packed time: hour, minute, second, hundredths */
#define FRNABS_FIELD_TIMESTAMP 11 /* FrnAbsTimestamp */
#define FRNABS_FIELD_LARGEINT 14  /* int32_t */

typedef struct FrnAbsTimestamp {
    int32_t date;
    int32_t time;
} FrnAbsTimestamp;

/* Error codes of the library (0 is success); _FrnABSGetError explains each. State and
   status answers below 100 are not errors. */
#define FRNABS_E_NO_SESSION 101
#define FRNABS_E_LOGIN 102
#define FRNABS_E_NOT_FOUND 103
#define FRNABS_E_NO_ACCOUNT 104
#define FRNABS_E_CURRENCY 105
#define FRNABS_E_AMOUNT 106
#define FRNABS_E_REVERSED 107
#define FRNABS_E_STORE 108
#define FRNABS_E_BAD_RECORD 109
#define FRNABS_E_SQL 110

/* Posting record at the start of the result buffer. The byte offsets are the interface's:
   the records are packed. Texts zero-terminated, code page 1251; amounts are doubles in
   hundredths of the currency unit; currencies are numeric codes as text. */
#pragma pack(push, 1)
typedef struct FrnAbsPostingHead {
    int16_t appKind;       /* 0 */
    char appKey[33];       /* 2 */
    int32_t valueDate;     /* 35, packed date */
    int16_t unused;        /* 39 */
    int16_t status;        /* 41: 0 executed, 1 fictitious, 2 archive, 3 planned */
    char firstAccount[26]; /* 43: debit side */
} FrnAbsPostingHead;

/* recordLayout and coverage set (135 bytes). */
typedef struct FrnAbsPostingFull {
    FrnAbsPostingHead head;
    char firstCurrency[4];  /* 69 */
    double firstAmount;     /* 73 */
    double firstCoverage;   /* 81 */
    char secondAccount[26]; /* 89 */
    char secondCurrency[4]; /* 115 */
    double secondAmount;    /* 119 */
    double secondCoverage;  /* 127 */
} FrnAbsPostingFull;

/* recordLayout set, coverage clear (119 bytes). */
typedef struct FrnAbsPostingSides {
    FrnAbsPostingHead head;
    char firstCurrency[4];  /* 69 */
    double firstAmount;     /* 73 */
    char secondAccount[26]; /* 81 */
    char secondCurrency[4]; /* 107 */
    double secondAmount;    /* 111 */
} FrnAbsPostingSides;

/* recordLayout clear; the coverage field only with coverage set (115 or 107 bytes). */
typedef struct FrnAbsPostingSingle {
    FrnAbsPostingHead head;
    char secondAccount[26]; /* 69 */
    char currency[4];       /* 95 */
    double amount;          /* 99 */
    double coverage;        /* 107 */
} FrnAbsPostingSingle;
#pragma pack(pop)

/* Records of the library's own entry points (natural layout). */
typedef struct FrnAbsAccountInfo { /* _FrnABSAccInfo: account in, the rest out */
    char account[26];
    char currency[4];
    char client[16];
    char name[128];
    double balance; /* hundredths */
} FrnAbsAccountInfo;

typedef struct FrnAbsClientInfo { /* _FrnABSCliInfo: client in, the rest out */
    char client[16];
    char name[128];
    char taxNumber[16];
    int32_t accountCount;
} FrnAbsClientInfo;

typedef struct FrnAbsRateRecord { /* _FrnABSLoad, _FrnABSUnload: an empty currency ends */
    char currency[4];
    int32_t date; /* packed date */
    double rate;  /* national-currency units per unit */
} FrnAbsRateRecord;

/* Entry points. Every result is 0 for success unless said. */
typedef int32_t (*FrnABSLoginFn)(int32_t *bankDay, FrnAbsSessionState *state, char *userName,
                                 uint8_t *isAdmin);
typedef int32_t (*FrnABSCloseFn)(void);
typedef int32_t (*FrnABSBufferFn)(void *buffer); /* PrvDo, PrvBak, PrvChg, PrvState,
                                                    PrvStatus, Load, Unload, AccInfo, CliInfo */
typedef int32_t (*FrnABSPrvGetFn)(void *buffer, int32_t mode);
typedef int32_t (*FrnABSSQLTextFn)(const char *sql); /* SQLQuery (handle), SQLChange */
typedef void (*FrnABSSQLDropFn)(int32_t handle);
typedef int32_t (*FrnABSSQLMoveFn)(int32_t handle); /* low byte: a row is current */
typedef int32_t (*FrnABSSQLByNameFn)(int32_t handle, const char *name, const void **value);
typedef int32_t (*FrnABSSQLByNumFn)(int32_t handle, int32_t number, const void **value);
typedef int32_t (*FrnABSSQLTrnFn)(void); /* low byte: success */
typedef int32_t (*FrnABSGetErrorFn)(int32_t code, char *text);
typedef int32_t (*FrnABSGetUsersFn)(FrnAbsUserCallback callback);
typedef int32_t (*FrnABSGetODBDateFn)(void); /* packed date */
typedef int32_t (*FrnABSSLoginFn)(int32_t *bankDay, FrnAbsSessionState *state, const char *login,
                                  const char *password, uint8_t *isAdmin);
typedef int32_t (*FrnABSVersionFn)(const char **text);
/* The run-time class name of the library object behind a query handle, null for none. */
typedef const char *(*FrnABSSQLClassFn)(int32_t handle);

int32_t _FrnABSLogin(int32_t *bankDay, FrnAbsSessionState *state, char *userName, uint8_t *isAdmin);
int32_t _FrnABSClose(void);
int32_t _FrnABSPrvDo(void *buffer);
int32_t _FrnABSPrvBak(void *buffer);
int32_t _FrnABSPrvChg(void *buffer);
int32_t _FrnABSPrvState(void *buffer);  /* the state (0..3) or an error code */
int32_t _FrnABSPrvStatus(void *buffer); /* 0 live, 1 reversed, or an error code */
int32_t _FrnABSPrvGet(void *buffer, int32_t mode);
int32_t _FrnABSUnload(void *buffer);
int32_t _FrnABSLoad(void *buffer);
int32_t _FrnABSAccInfo(void *buffer);
int32_t _FrnABSCliInfo(void *buffer);
int32_t _FrnABSSQLQuery(const char *sql);
void _FrnABSSQLDrop(int32_t handle);
int32_t _FrnABSSQLFirst(int32_t handle);
int32_t _FrnABSSQLLast(int32_t handle);
int32_t _FrnABSSQLNext(int32_t handle);
int32_t _FrnABSSQLPrev(int32_t handle);
int32_t _FrnABSSQLByName(int32_t handle, const char *name, const void **value);
int32_t _FrnABSSQLByNum(int32_t handle, int32_t number, const void **value);
int32_t _FrnABSSQLTrn(void);
int32_t _FrnABSSQLCommit(void);
int32_t _FrnABSSQLRollBk(void);
int32_t _FrnABSGetError(int32_t code, char *text);
int32_t _FrnABSGetUsers(FrnAbsUserCallback callback);
int32_t _FrnABSGetODBDate(void);
int32_t _FrnABSSLogin(int32_t *bankDay, FrnAbsSessionState *state, const char *login,
                      const char *password, uint8_t *isAdmin);
int32_t _FrnABSVersion(const char **text);
int32_t _FrnABSSQLChange(const char *sql);
const char *_FrnABSSQLClass(int32_t handle);

#ifdef __cplusplus
}

static_assert(sizeof(FrnAbsSessionState) == 3);
static_assert(offsetof(FrnAbsPostingHead, valueDate) == 35);
static_assert(offsetof(FrnAbsPostingHead, status) == 41);
static_assert(sizeof(FrnAbsPostingHead) == 69);
static_assert(offsetof(FrnAbsPostingFull, secondAccount) == 89);
static_assert(offsetof(FrnAbsPostingFull, secondCoverage) == 127);
static_assert(sizeof(FrnAbsPostingFull) == 135);
static_assert(offsetof(FrnAbsPostingSides, secondAccount) == 81);
static_assert(offsetof(FrnAbsPostingSides, secondAmount) == 111);
static_assert(sizeof(FrnAbsPostingSides) == 119);
static_assert(offsetof(FrnAbsPostingSingle, currency) == 95);
static_assert(offsetof(FrnAbsPostingSingle, coverage) == 107);
#endif

#endif
