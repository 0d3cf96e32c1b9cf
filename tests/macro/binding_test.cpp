// The engine binding: loading with its failure texts, the table layout the posting
// engine receives, and the call-argument list.
#include "macrofixture.h"

#include <cstddef>

// Checks the binding from the outside: what Load reports on success and failure, where the entry
// table sits in memory, and how arguments and dates are laid out for the engine. The layout tests
// compare raw offsets and slots because the receiving side reads memory by position, not by name.
class KavBindingTest : public MacroTest {};

TEST_F(KavBindingTest, LoadFailuresNameWhatIsMissing) {
    struct Case {
        const char *file;
        int code;
        const char *text;
    };
    const Case cases[] = {
        {"libkavnorecbuff.so", 127,
         "Ошибка 127 при поиске функции SetRecordBuff в libkavnorecbuff.so"},
        // SetRecordBuff is looked up before the array functions
        {"libkavnorecbuffarr.so", 127,
         "Ошибка 127 при поиске функции SetRecordBuff в libkavnorecbuffarr.so"},
        {"libkavnoabort.so", 127,
         "Ошибка 127 при поиске функции _BtAbortTransaction@4 в libkavnoabort.so"},
        {"libkavabsent.so", 126, "Ошибка 126 при загрузке libkavabsent.so"},
    };
    // Each case gets its own binding, so no error text carries over. Code 126 means the library
    // did not load, 127 that a function was missing from it.
    for (const Case &c : cases) {
        CKavItf itf(QString::fromLatin1(c.file));
        EXPECT_EQ(itf.Load(), c.code) << c.file;
        EXPECT_EQ(itf.GetErrorText(), QString::fromUtf8(c.text));
        EXPECT_STREQ(itf.t.errorText, c.text);
    }
}

TEST_F(KavBindingTest, LoadsEveryEntryPointOfTheEngine) {
    CKavItf itf;
    ASSERT_EQ(itf.Load(), 0) << itf.GetErrorText().toStdString();
    EXPECT_TRUE(itf.GetErrorText().isEmpty());
    EXPECT_STREQ(itf.t.fileName, "libqvtscrpt.so");
    // Walks the entry points as an array of pointers starting at the first one, which relies on
    // them lying next to each other without gaps.
    void *const *entries = reinterpret_cast<void *const *>(&itf.t.KavSetTraceFlag);
    for (int i = 0; i < KAV_ENTRY_COUNT; ++i)
        EXPECT_NE(entries[i], nullptr) << "slot " << i + 1;
    // Comparing a lookup by name with the last slot would expose entries stored in the wrong
    // order, which the null check cannot.
    EXPECT_EQ(itf.GetProc("SetRecordBuff"), reinterpret_cast<void *>(itf.t.SetRecordBuff));
    itf.Unload();
    EXPECT_FALSE(itf.loaded());
    EXPECT_EQ(itf.GetProc("SetRecordBuff"), nullptr);
}

TEST_F(KavBindingTest, PostingEngineSeesTheTableAtTheStartOfTheBinding) {
    // three words (module, error text, file name), then the 78 entry points in slot order
    CKavItf itf;
    // The table must be at offset zero, so that a pointer to the binding can be read as a pointer
    // to the table.
    EXPECT_EQ(static_cast<void *>(&itf.t), static_cast<void *>(&itf));
    EXPECT_EQ(offsetof(KavEntryTable, KavSetTraceFlag), 3 * sizeof(void *));
    // SetRecordBuff is slot 78, so 77 entries precede it; with 8-byte pointers its offset is 80 *
    // 8 = 640.
    EXPECT_EQ(offsetof(KavEntryTable, SetRecordBuff), (3 + 77) * sizeof(void *));
}

TEST_F(KavBindingTest, ArgumentsLieInReverseCallOrder) {
    tagUserParm args;
    args.SetCount(3);
    const int32_t five = 5;
    args.SetValue(0, KAV_INTEGER, &five);
    args.SetValue(1, KAV_STRING, "first");
    args.SetValue(2, KAV_STRING, "second");
    ASSERT_EQ(args.count(), 3);
    // Argument i is stored at count - 1 - i: with three arguments, 0 goes to slot 2 and 2 to slot
    // 0.
    EXPECT_STREQ(args.p.values[0].u.s, "second");
    EXPECT_STREQ(args.p.values[1].u.s, "first");
    EXPECT_EQ(args.p.values[2].u.i, 5);
    EXPECT_EQ(args.Value(0), &args.p.values[2]);

    // Changing the count discards the old values instead of shifting them, so both slots start
    // undefined.
    args.SetCount(2);
    EXPECT_EQ(args.p.values[0].type, KAV_UNDEFINED);
    EXPECT_EQ(args.p.values[1].type, KAV_UNDEFINED);
    args.Clear();
    EXPECT_EQ(args.count(), 0);
    EXPECT_EQ(args.p.values, nullptr);
}

TEST_F(KavBindingTest, DatesPackIntoTheirFields) {
    KavValue v;
    kav().ValueMake(&v);
    const quint32 packed = DateToPacked(QDate(2024, 12, 31));
    kav().ValueSet(&v, KAV_DATE, &packed);
    // The year fills the upper 16 bits, then month and day take a byte each: 2024 is 0x07E8, 12 is
    // 0x0C and 31 is 0x1F.
    EXPECT_EQ(v.u.date, 0x07E80C1Fu);
    kav().ValueClear(&v);
}
