// An engine library with every entry point as an empty function except those named in
// OMIT_<name>: the binding must report the first missing one in the order of the engine table.
#define KAV_STUB(name)                                                                             \
    extern "C" __attribute__((visibility("default"))) void name() {}

#ifndef OMIT_KavSetTraceFlag
// The library consists of functions with an empty body, C linkage and default visibility, so a
// symbol lookup finds them under their plain names whatever the build hides otherwise. The stubs
// share the signature void(), because they are there to be found and not to be called with real
// arguments. A build that defines OMIT_ParseUnit drops that one function and keeps the rest, so a
// lookup of ParseUnit fails while its neighbours resolve. A name that the binding looks up needs
// its own guarded stub here, spelled exactly alike in the guard and in the macro, or it counts as
// missing in every variant.
KAV_STUB(KavSetTraceFlag)
#endif
#ifndef OMIT_KavGetInstance
KAV_STUB(KavGetInstance)
#endif
#ifndef OMIT_KavFreeInstance
KAV_STUB(KavFreeInstance)
#endif
#ifndef OMIT_KavGetDbgInterface
KAV_STUB(KavGetDbgInterface)
#endif
#ifndef OMIT_KavGetDbg
KAV_STUB(KavGetDbg)
#endif
#ifndef OMIT_KavSetDbg
KAV_STUB(KavSetDbg)
#endif
#ifndef OMIT_GetErrMes
KAV_STUB(GetErrMes)
#endif
#ifndef OMIT_KavGetVersion
KAV_STUB(KavGetVersion)
#endif
#ifndef OMIT_ModuleClose
KAV_STUB(ModuleClose)
#endif
#ifndef OMIT_ExecShut
KAV_STUB(ExecShut)
#endif
#ifndef OMIT_KavSetInstance
KAV_STUB(KavSetInstance)
#endif
#ifndef OMIT_KavEnblDbg
KAV_STUB(KavEnblDbg)
#endif
#ifndef OMIT_ExecPrepear
KAV_STUB(ExecPrepear)
#endif
#ifndef OMIT_ParseUnit
KAV_STUB(ParseUnit)
#endif
#ifndef OMIT_ModuleOpen
KAV_STUB(ModuleOpen)
#endif
#ifndef OMIT_KavSetCurrentPrintLine
KAV_STUB(KavSetCurrentPrintLine)
#endif
#ifndef OMIT_InitErrors
KAV_STUB(InitErrors)
#endif
#ifndef OMIT_SetUserData
KAV_STUB(SetUserData)
#endif
#ifndef OMIT_CheckInstance
KAV_STUB(CheckInstance)
#endif
#ifndef OMIT_KavSendMes
KAV_STUB(KavSendMes)
#endif
#ifndef OMIT_RunResult
KAV_STUB(RunResult)
#endif
#ifndef OMIT_RunMacroName2
KAV_STUB(RunMacroName2)
#endif
#ifndef OMIT_ReturnVal
KAV_STUB(ReturnVal)
#endif
#ifndef OMIT_GetParm
KAV_STUB(GetParm)
#endif
#ifndef OMIT_GetBuffSize
KAV_STUB(GetBuffSize)
#endif
#ifndef OMIT_ConnectStructure
KAV_STUB(ConnectStructure)
#endif
#ifndef OMIT_ConnectBuff
KAV_STUB(ConnectBuff)
#endif
#ifndef OMIT_SymGlobalSet
KAV_STUB(SymGlobalSet)
#endif
#ifndef OMIT_AddSymGlobal
KAV_STUB(AddSymGlobal)
#endif
#ifndef OMIT_AddStdProc
KAV_STUB(AddStdProc)
#endif
#ifndef OMIT_ValueClear
KAV_STUB(ValueClear)
#endif
#ifndef OMIT_ValueSet
KAV_STUB(ValueSet)
#endif
#ifndef OMIT_KavTArrayCreate
KAV_STUB(KavTArrayCreate)
#endif
#ifndef OMIT_KavTArrayPut
KAV_STUB(KavTArrayPut)
#endif
#ifndef OMIT_KavTArrayGet
KAV_STUB(KavTArrayGet)
#endif
#ifndef OMIT_KavTArraySize
KAV_STUB(KavTArraySize)
#endif
#ifndef OMIT_AllocSymArray
KAV_STUB(AllocSymArray)
#endif
#ifndef OMIT_ArrayGet
KAV_STUB(ArrayGet)
#endif
#ifndef OMIT_ArraySet
KAV_STUB(ArraySet)
#endif
#ifndef OMIT_ArraySize
KAV_STUB(ArraySize)
#endif
#ifndef OMIT_ArrayWriteValue
KAV_STUB(ArrayWriteValue)
#endif
#ifndef OMIT_KavGetUniClass
KAV_STUB(KavGetUniClass)
#endif
#ifndef OMIT_SetIncDir
KAV_STUB(SetIncDir)
#endif
#ifndef OMIT_SetTextDir
KAV_STUB(SetTextDir)
#endif
#ifndef OMIT_ValueMake
KAV_STUB(ValueMake)
#endif
#ifndef OMIT_ValueMove
KAV_STUB(ValueMove)
#endif
#ifndef OMIT_ValueCopy
KAV_STUB(ValueCopy)
#endif
#ifndef OMIT_SetParm2
KAV_STUB(SetParm2)
#endif
#ifndef OMIT_FindSymbolProc
KAV_STUB(FindSymbolProc)
#endif
#ifndef OMIT_KavFindUniClass
KAV_STUB(KavFindUniClass)
#endif
#ifndef OMIT_CreateObjectOfClassEx
KAV_STUB(CreateObjectOfClassEx)
#endif
#ifndef OMIT_ReturnVal2
KAV_STUB(ReturnVal2)
#endif
#ifndef OMIT_KavUniCast
KAV_STUB(KavUniCast)
#endif
#ifndef OMIT_KavAddUniClass
KAV_STUB(KavAddUniClass)
#endif
#ifndef OMIT_KavAddUniClassEx
KAV_STUB(KavAddUniClassEx)
#endif
#ifndef OMIT_AddObjectProviderMod
KAV_STUB(AddObjectProviderMod)
#endif
#ifndef OMIT_AddObjectProviderModEx
KAV_STUB(AddObjectProviderModEx)
#endif
#ifndef OMIT_SetParm
KAV_STUB(SetParm)
#endif
#ifndef OMIT_GetNumParm
KAV_STUB(GetNumParm)
#endif
#ifndef OMIT_CnvType
KAV_STUB(CnvType)
#endif
#ifndef OMIT_RunMacroName
KAV_STUB(RunMacroName)
#endif
#ifndef OMIT_BtOpenDataBaseEx3
KAV_STUB(BtOpenDataBaseEx3)
#endif
#ifndef OMIT_BtSetBlobType
KAV_STUB(BtSetBlobType)
#endif
#ifndef OMIT_BfileSetDataDir
KAV_STUB(BfileSetDataDir)
#endif
#ifndef OMIT_BtFetchNext
KAV_STUB(BtFetchNext)
#endif
#ifndef OMIT_BtOpenTable
KAV_STUB(BtOpenTable)
#endif
#ifndef OMIT_BtGetLastError
KAV_STUB(BtGetLastError)
#endif
#ifndef OMIT_BtGetEQ
KAV_STUB(BtGetEQ)
#endif
#ifndef OMIT_BtGetLastStatus
KAV_STUB(BtGetLastStatus)
#endif
#ifndef OMIT_BtErrorText
KAV_STUB(BtErrorText)
#endif
#ifndef OMIT_BtInsert
KAV_STUB(BtInsert)
#endif
#ifndef OMIT_BtUpdate
KAV_STUB(BtUpdate)
#endif
#ifndef OMIT_BtDelete
KAV_STUB(BtDelete)
#endif
#ifndef OMIT_BtReset
KAV_STUB(BtReset)
#endif
#ifndef OMIT_BtBeginTransaction
KAV_STUB(BtBeginTransaction)
#endif
#ifndef OMIT_BtEndTransaction
KAV_STUB(BtEndTransaction)
#endif
#ifndef OMIT_BtAbortTransaction
KAV_STUB(BtAbortTransaction)
#endif
#ifndef OMIT_SetRecordBuff
KAV_STUB(SetRecordBuff)
#endif
