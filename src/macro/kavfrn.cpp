// Posting built-ins of macros over the foreign core-banking interface: records packed into one
// call buffer, the posting, reversal, change, state, status, information and load calls, the
// posting links of DOCLNK, and record buffers over the interface's result buffer.
#include "kavclasses.h"
#include "kavrec.h"
#include "vclkav.h"

#include "core/core.h"
#include "db/query.h"

#include <QDateTime>
#include <cstring>

using namespace vclkav;

namespace {

constexpr int BufferSize = FRNABS_RESULT_BUFFER_SIZE;
// Shared by all the calls below. Each one clears and refills it, so an answer must be read out
// before the next call starts.
uint8_t FrnCallBuffer[BufferSize];

// Null when the argument is no record, which is what ends the loops over the arguments.
TKavRec *record(int i) {
    return TExpKavRec::RecordOf(arg(i));
}

void trace(const TKavRec *rec) {
    if (FULLTRACE)
        rec->Dump();
}

// Packs argument 0 and the records after it; the index of the first argument that is no record.
int packRecords() {
    // Clearing first keeps bytes of the previous answer from standing behind the packed records.
    std::memset(FrnCallBuffer, 0, sizeof FrnCallBuffer);
    TKavRec *first = record(0);
    first->CopyOut(FrnCallBuffer, BufferSize);
    trace(first);
    int pos = first->size();
    int i = 1;
    // Records lie end to end: sizes 100 and 40 put the second at 100 and a third at 140. CopyOut
    // is told the room left, less one byte at the end of the buffer, and a record reaching that
    // limit ends the loop.
    for (; pos < BufferSize - 1; ++i) {
        TKavRec *rec = record(i);
        if (!rec)
            break;
        trace(rec);
        rec->CopyOut(FrnCallBuffer + pos, BufferSize - 1 - pos);
        pos += rec->size();
    }
    return i;
}

// Besides the interface and its entry point this checks argument 0, so callers may use record(0)
// afterwards without a null test.
template <class F> bool usable(F entry) {
    return FRNABS && entry && record(0);
}

// The fields have a fixed width and need no terminator. With width 4, "12" followed by a zero byte
// gives two characters, and four filled bytes give all four.
QString answerText(int offset, int width) {
    const char *p = reinterpret_cast<const char *>(FrnCallBuffer + offset);
    return AnsiToText(QByteArray(p, qstrnlen(p, size_t(width))));
}

int16_t answerKind() {
    int16_t kind = 0;
    std::memcpy(&kind, FrnCallBuffer, 2);
    return kind;
}

// Reads the posting from the call buffer, so it must run before the buffer is refilled. The kind
// takes bytes 0 and 1, the key 33 bytes from 2, and the date starts right behind it at 35, an odd
// offset, hence the memcpy. The place of the CODE text depends on the record layout in use. The
// insert takes ID_SFI from the matching SFI rows; with no match it adds no row.
void linkPosting(qint64 paymentId) {
    uint32_t carryDate = 0;
    std::memcpy(&carryDate, FrnCallBuffer + 35, 4);
    const int fiOffset = FrnAbsFunctions.State.recordLayout ? 69 : 95;
    db::Query q(DM->OSMain, QStringLiteral("insert into doclnk "
                                           "(ID_PAYM,ID_SFI,APPLICATIONKEY,APPLICATIONKIND,"
                                           "CARRYDATE) select :ID_PAYM,ID_SFI,:AppKey,:AppKind,"
                                           ":CARRYDATE from SFI where CODE = :CODEFI"));
    q.bind("ID_PAYM", paymentId);
    q.bind("CODEFI", answerText(fiOffset, 4));
    q.bind("AppKey", answerText(2, 33));
    q.bind("AppKind", int(answerKind()));
    q.bind("CARRYDATE", QDateTime(PackedToDate(carryDate), QTime(0, 0)));
    q.execute();
}

// Finds the link by the same key and kind bytes that linkPosting stored, taken from the buffer as
// the reversal call left it.
void unlinkPosting() {
    db::Query q(DM->OSMain, QStringLiteral("delete from doclnk  where APPLICATIONKEY=:AppKey and "
                                           "APPLICATIONKIND =:AppKind"));
    q.bind("AppKey", answerText(2, 33));
    q.bind("AppKind", int(answerKind()));
    q.execute();
}

void KavFrnProvDo() {
    if (!usable(FrnAbsFunctions.FrnABSPrvDo)) {
        returnInt(-1);
        return;
    }
    const int last = packRecords();
    int answer = FrnAbsFunctions.FrnABSPrvDo(FrnCallBuffer);
    if (answer != 0) {
        returnInt(answer);
        return;
    }
    // An integer right after the records is the payment to link. For the arguments rec1, rec2,
    // 1234 packRecords returns 2, and payment 1234 is linked. Without it no link is made and no
    // database is needed.
    if (isInteger(last)) {
        try {
            if (!DM)
                throw std::runtime_error("Нет соединения с базой данных");
            linkPosting(intOf(last));
        } catch (const std::exception &e) {
            LogMessage(QStringLiteral("!!!Не могу создать привязку проводки к платежу - ошибкa: ") +
                       QString::fromUtf8(e.what()));
            // The interface has already accepted the posting at this point and nothing here
            // reverses it: -1 after this message means that the link is missing, not the posting.
            answer = -1;
        }
    }
    // Only the first record is refreshed from the answer, and this happens even when linking
    // failed.
    record(0)->CopyIn(FrnCallBuffer, BufferSize);
    returnInt(answer);
}

void KavFrnProvBak() {
    if (!usable(FrnAbsFunctions.FrnABSPrvBak)) {
        returnInt(-1);
        return;
    }
    TKavRec *rec = record(0);
    std::memset(FrnCallBuffer, 0, sizeof FrnCallBuffer);
    rec->CopyOut(FrnCallBuffer, rec->size());
    trace(rec);
    int answer = FrnAbsFunctions.FrnABSPrvBak(FrnCallBuffer);
    if (answer != 0) {
        returnInt(answer);
        return;
    }
    // Runs after the interface has accepted the reversal. If deleting the link fails, the macro
    // gets -1 though the reversal stands, and the record is still refreshed.
    try {
        if (!DM)
            throw std::runtime_error("Нет соединения с базой данных");
        unlinkPosting();
    } catch (const std::exception &e) {
        LogMessage(QStringLiteral("!!!Не могу удалить привязку проводки к платежу - ошибкa: ") +
                   QString::fromUtf8(e.what()));
        answer = -1;
    }
    rec->CopyIn(FrnCallBuffer, BufferSize);
    returnInt(answer);
}

void KavFrnProvChng() {
    if (!usable(FrnAbsFunctions.FrnABSPrvChg)) {
        returnInt(-1);
        return;
    }
    std::memset(FrnCallBuffer, 0, sizeof FrnCallBuffer);
    int pos = 0;
    for (int i = 0; TKavRec *rec = record(i); ++i) {
        trace(rec);
        // Unlike in packRecords, a record that does not fit whole is left out. The position still
        // moves past the end, so the records after it are left out too, and the call goes ahead
        // with those already copied.
        if (pos + rec->size() <= BufferSize)
            rec->CopyOut(FrnCallBuffer + pos, rec->size());
        pos += rec->size();
    }
    returnInt(FrnAbsFunctions.FrnABSPrvChg(FrnCallBuffer));
}

// One record in, the entry point called, the record not refreshed.
void oneRecordCall(FrnABSBufferFn entry) {
    if (!usable(entry)) {
        returnInt(-1);
        return;
    }
    std::memset(FrnCallBuffer, 0, sizeof FrnCallBuffer);
    record(0)->CopyOut(FrnCallBuffer, record(0)->size());
    returnInt(entry(FrnCallBuffer));
}

void KavFrnProvState() {
    oneRecordCall(FrnAbsFunctions.FrnABSPrvState);
}

void KavFrnProvStatus() {
    oneRecordCall(FrnAbsFunctions.FrnABSPrvStatus);
}

// The request record goes in alone, and the answer is spread over all the records given. With
// sizes 50, 30 and 20 they are filled from offsets 0, 50 and 80. On a nonzero answer no record is
// touched.
void KavFrnProvInfo() {
    if (!usable(FrnAbsFunctions.FrnABSPrvGet)) {
        returnInt(-1);
        return;
    }
    TKavRec *request = record(0);
    std::memset(FrnCallBuffer, 0, sizeof FrnCallBuffer);
    request->CopyOut(FrnCallBuffer, request->size());
    const int answer = FrnAbsFunctions.FrnABSPrvGet(FrnCallBuffer, 1);
    if (answer == 0) {
        request->CopyIn(FrnCallBuffer, BufferSize);
        int pos = request->size();
        for (int i = 1; TKavRec *rec = record(i); ++i) {
            // The dump comes before CopyIn, so it shows what the record held before the answer.
            trace(rec);
            if (pos + rec->size() <= BufferSize)
                rec->CopyIn(FrnCallBuffer + pos, rec->size());
            pos += rec->size();
        }
    }
    returnInt(answer);
}

void KavFrnLoad() {
    if (!usable(FrnAbsFunctions.FrnABSLoad)) {
        returnInt(-1);
        return;
    }
    // The index returned is not needed, since no payment follows the records here.
    packRecords();
    const int answer = FrnAbsFunctions.FrnABSLoad(FrnCallBuffer);
    if (answer == 0)
        record(0)->CopyIn(FrnCallBuffer, BufferSize);
    returnInt(answer);
}

void KavFrnErrorCode() {
    // Argument 0 is an error number, not a record, so usable does not apply. When a check fails,
    // no return value is set.
    if (!FRNABS || !isInteger(0) || !FrnAbsFunctions.FrnABSGetError)
        return;
    std::memset(FrnCallBuffer, 0, sizeof FrnCallBuffer);
    FrnAbsFunctions.FrnABSGetError(intOf(0), reinterpret_cast<char *>(FrnCallBuffer));
    // Ends the text inside the buffer even if the entry point filled it to the last byte.
    FrnCallBuffer[BufferSize - 1] = 0;
    returnString(QByteArray(reinterpret_cast<const char *>(FrnCallBuffer)));
}

// Checks of the result-buffer built-ins; null when the answer is already given.
TKavRec *resultBufferRecord(int &offset) {
    TKavRec *rec = record(0);
    if (!rec) {
        returnInt(0);
        return nullptr;
    }
    // The offset is optional and counts from the start of the result buffer.
    offset = isInteger(1) ? intOf(1) : 0;
    const int n = rec->size();
    // The whole record must lie inside the buffer; one that ends exactly at BufferSize still fits.
    // This is the only bound check for the three built-ins below.
    if (n == 0 || offset < 0 || offset + n > BufferSize) {
        returnBool(false);
        return nullptr;
    }
    return rec;
}

void KavSetRecOnProvBuf() {
    int offset = 0;
    if (TKavRec *rec = resultBufferRecord(offset)) {
        // Attach gets an address in the interface's buffer and no size, whereas the read and write
        // built-ins copy size() bytes.
        rec->Attach(FrnAbsFunctions.Buffer + offset);
        returnBool(true);
    }
}

void KavReadRecOnProvBuf() {
    int offset = 0;
    if (TKavRec *rec = resultBufferRecord(offset)) {
        rec->CopyIn(FrnAbsFunctions.Buffer + offset, rec->size());
        returnBool(true);
    }
}

void KavWriteRecOnProvBuf() {
    int offset = 0;
    if (TKavRec *rec = resultBufferRecord(offset)) {
        rec->CopyOut(FrnAbsFunctions.Buffer + offset, rec->size());
        returnBool(true);
    }
}

} // namespace

// Registered whether or not the interface is present, as these three call none of its entry
// points.
void RegisterResultBufferBuiltins() {
    addProc(KAV_UNDEFINED, "SetRecOnProvBuf", KavSetRecOnProvBuf);
    addProc(KAV_UNDEFINED, "ReadRecOnProvBuf", KavReadRecOnProvBuf);
    addProc(KAV_UNDEFINED, "WriteRecOnProvBuf", KavWriteRecOnProvBuf);
}

void RegisterFrnPostingBuiltins() {
    // FRNABS must be settled before registration: without it these names are not added at all.
    if (!FRNABS)
        return;
    addProc(KAV_INTEGER, "FrnProvDo", KavFrnProvDo);
    addProc(KAV_INTEGER, "FrnProvBak", KavFrnProvBak);
    addProc(KAV_INTEGER, "FrnProvChng", KavFrnProvChng);
    addProc(KAV_INTEGER, "FrnProvState", KavFrnProvState);
    addProc(KAV_INTEGER, "FrnProvStatus", KavFrnProvStatus);
    addProc(KAV_INTEGER, "FrnProvInfo", KavFrnProvInfo);
    addProc(KAV_INTEGER, "FrnLoad", KavFrnLoad);
    addProc(KAV_INTEGER, "FrnErrorCode", KavFrnErrorCode);
}
