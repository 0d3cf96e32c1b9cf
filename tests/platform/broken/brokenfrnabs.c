/* A foreign core-banking library for the loader's tests: every entry point a stub, those
   named by OMIT_<entry point> left out. */

/* Answers 1 (an error) to every call; the callers under test only look the names up. */
static int stub(void) {
    return 1;
}

/* Each use exports one more name for stub, so every entry point shares one body and one address. A
   GCC alias must refer to a symbol defined in the same translation unit, which is why stub stands
   above and can stay static. Default visibility keeps the name findable by dlsym even when the
   build hides symbols. The macro brings its own semicolon. */
#define ENTRY(name) __attribute__((visibility("default"), alias("stub"))) int name(void);

#ifndef OMIT__FrnABSLogin
/* Built with OMIT__FrnABSLogin defined, the library still loads but a lookup of _FrnABSLogin finds
   nothing. The double underscore is OMIT_ followed by the name's own leading underscore. */
ENTRY(_FrnABSLogin)
#endif
#ifndef OMIT__FrnABSClose
ENTRY(_FrnABSClose)
#endif
#ifndef OMIT__FrnABSPrvDo
ENTRY(_FrnABSPrvDo)
#endif
#ifndef OMIT__FrnABSPrvBak
ENTRY(_FrnABSPrvBak)
#endif
#ifndef OMIT__FrnABSPrvChg
ENTRY(_FrnABSPrvChg)
#endif
#ifndef OMIT__FrnABSPrvState
ENTRY(_FrnABSPrvState)
#endif
#ifndef OMIT__FrnABSPrvStatus
ENTRY(_FrnABSPrvStatus)
#endif
#ifndef OMIT__FrnABSPrvGet
ENTRY(_FrnABSPrvGet)
#endif
#ifndef OMIT__FrnABSUnload
ENTRY(_FrnABSUnload)
#endif
#ifndef OMIT__FrnABSLoad
ENTRY(_FrnABSLoad)
#endif
#ifndef OMIT__FrnABSAccInfo
ENTRY(_FrnABSAccInfo)
#endif
#ifndef OMIT__FrnABSCliInfo
ENTRY(_FrnABSCliInfo)
#endif
#ifndef OMIT__FrnABSSQLQuery
ENTRY(_FrnABSSQLQuery)
#endif
#ifndef OMIT__FrnABSSQLDrop
ENTRY(_FrnABSSQLDrop)
#endif
#ifndef OMIT__FrnABSSQLFirst
ENTRY(_FrnABSSQLFirst)
#endif
#ifndef OMIT__FrnABSSQLLast
ENTRY(_FrnABSSQLLast)
#endif
#ifndef OMIT__FrnABSSQLNext
ENTRY(_FrnABSSQLNext)
#endif
#ifndef OMIT__FrnABSSQLPrev
ENTRY(_FrnABSSQLPrev)
#endif
#ifndef OMIT__FrnABSSQLByName
ENTRY(_FrnABSSQLByName)
#endif
#ifndef OMIT__FrnABSSQLByNum
ENTRY(_FrnABSSQLByNum)
#endif
#ifndef OMIT__FrnABSSQLTrn
ENTRY(_FrnABSSQLTrn)
#endif
#ifndef OMIT__FrnABSSQLCommit
ENTRY(_FrnABSSQLCommit)
#endif
#ifndef OMIT__FrnABSSQLRollBk
ENTRY(_FrnABSSQLRollBk)
#endif
#ifndef OMIT__FrnABSGetError
ENTRY(_FrnABSGetError)
#endif
#ifndef OMIT__FrnABSGetUsers
ENTRY(_FrnABSGetUsers)
#endif
#ifndef OMIT__FrnABSGetODBDate
ENTRY(_FrnABSGetODBDate)
#endif
#ifndef OMIT__FrnABSSLogin
ENTRY(_FrnABSSLogin)
#endif
#ifndef OMIT__FrnABSVersion
ENTRY(_FrnABSVersion)
#endif
#ifndef OMIT__FrnABSSQLChange
ENTRY(_FrnABSSQLChange)
#endif
