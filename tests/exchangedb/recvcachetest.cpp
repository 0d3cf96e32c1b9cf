// The receive layout caches: layouts from the form metadata, reception classes by letter, and
// their locks under a reader and a clearing thread.
#include "seanstest.h"

#include <atomic>
#include <thread>

using namespace seanstest;

namespace {

class RecvCache : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        I = new Installation(1);
        auto &i = *I;
        for (int code : {1, 2, 5, 9, 12})
            i.exec(
                QStringLiteral("insert into %1.stypefield (ID_STYPEFIELD, CODE) values (:C, :C)"),
                {{"C", code}});
        i.exec(QStringLiteral("insert into %1.ntable (ID_NTABLE, NAME) values (1, 'PAYM')"));
        i.exec(QStringLiteral("insert into %1.ntable (ID_NTABLE, NAME) values (2, 'NOTES')"));
        // Chain: form 7 (code 30) under form 5 (code 20) under the topmost form 1 (code 10);
        // form 8 (code 40) under form 1 with one string of 40.
        const int forms[][3] = {{1, 0, 10}, {5, 1, 20}, {7, 5, 30}, {8, 1, 40}};
        for (const auto &f : forms)
            i.exec(QStringLiteral("insert into %1.nform (ID_NFORM, ID_NFORM_PARENT, CODE, "
                                  "ID_NTABLE) values (:I, :P, :C, 1)"),
                   {{"I", f[0]}, {"P", f[1] ? QVariant(f[1]) : QVariant()}, {"C", f[2]}});
        const struct {
            int id, form, table, order, type, len;
            const char *name;
        } fields[] = {
            {1, 1, 1, 1, 1, 10, "TOP"}, {2, 7, 1, 1, 2, 0, "ID_NFORM"}, {3, 7, 2, 2, 12, 0, "PIC"},
            {4, 5, 1, 9, 5, 0, "DAY"},  {5, 8, 1, 1, 1, 40, "TEXT40"},
        };
        for (const auto &f : fields)
            i.exec(QStringLiteral("insert into %1.nfield (ID_NFIELD, ID_NFORM, ID_NTABLE, NAME, "
                                  "ORDERFIELD, ID_STYPEFIELD, LEN, ISSEND, REFFIELD) values "
                                  "(:I, :F, :T, :N, :O, :Y, :L, 1, 'CODE')"),
                   {{"I", f.id},
                    {"F", f.form},
                    {"T", f.table},
                    {"N", QString::fromLatin1(f.name)},
                    {"O", f.order},
                    {"Y", f.type},
                    {"L", f.len}});
        i.exec(QStringLiteral("insert into %1.srec (ID_SREC, CODE) values (1, 20)"));
        i.exec(QStringLiteral("insert into %1.nrec (LETTER, ID_SREC) values ('A', 1)"));
        i.session->commit();
    }
    static void TearDownTestSuite() {
        delete I;
        I = nullptr;
    }
    static Installation *I;
};

Installation *RecvCache::I = nullptr;

QStringList describe(const QList<TRecField> &fields) {
    QStringList out;
    for (const TRecField &f : fields)
        out << QStringLiteral("%1.%2:%3/%4>%5.%6")
                   .arg(f.TableName, f.FieldName)
                   .arg(f.TypeCode)
                   .arg(f.Len)
                   .arg(f.LookupTable, f.LookupColumn);
    return out;
}

} // namespace

TEST_F(RecvCache, LayoutsOfTheChainWithoutTheTopmostForm) {
    TRecFormList forms;
    TSafeListLock lock(forms);
    EXPECT_EQ(forms.GetRecordSize(30), -1); // never built by asking for the size
    // The fields of form 5 come before those of form 7; the picture counts 0 in the width;
    // ID_NFORM of PAYM references NFORM, a column of a table without keys references nothing.
    EXPECT_EQ(
        describe(forms.GetFields(*I->session, 30)),
        QStringList({"PAYM.DAY:5/0>.", "PAYM.ID_NFORM:2/0>NFORM.ID_NFORM", "NOTES.PIC:12/0>."}));
    EXPECT_EQ(forms.GetRecordSize(30), 10 + 9 + 0);
    EXPECT_EQ(describe(forms.GetFields(*I->session, 40)), QStringList({"PAYM.TEXT40:1/40>."}));
    EXPECT_EQ(forms.GetRecordSize(40), 45);
    // No such form: an empty layout, kept like any other.
    EXPECT_TRUE(forms.GetFields(*I->session, 99).isEmpty());
    EXPECT_EQ(forms.GetRecordSize(99), 0);

    I->exec(QStringLiteral("update %1.nfield set LEN = 50 where ID_NFIELD = 5"));
    EXPECT_EQ(forms.GetFields(*I->session, 40).value(0).Len, 40); // kept until cleared
    forms.Clear();
    EXPECT_EQ(forms.GetRecordSize(40), -1);
    EXPECT_EQ(forms.GetFields(*I->session, 40).value(0).Len, 50);
    EXPECT_EQ(forms.GetRecordSize(40), 55);
    I->session->rollback();
}

TEST_F(RecvCache, ReceptionClassByExactLetter) {
    TRecRecordList records;
    TSafeListLock lock(records);
    EXPECT_EQ(records.GetRecClassCode(*I->session, QStringLiteral("A")), 20);
    for (const char *letter : {"a", "A ", "B"}) {
        try {
            records.GetRecClassCode(*I->session, QString::fromLatin1(letter));
            ADD_FAILURE() << letter;
        } catch (const AppError &e) {
            EXPECT_EQ(e.message(), QStringLiteral("Отсутствует класс приема с типом ") +
                                       QString::fromLatin1(letter));
        }
    }
    // A letter the list does not hold reads the rules again: a rule added since is seen.
    I->exec(QStringLiteral("insert into %1.nrec (LETTER, ID_SREC) values ('B', 1)"));
    EXPECT_EQ(records.GetRecClassCode(*I->session, QStringLiteral("B")), 20);
    I->session->rollback();
}

TEST_F(RecvCache, OneThreadReadsWhileAnotherClears) {
    TRecFormList forms;
    std::atomic<bool> stop{false};
    std::atomic<int> reads{0}, errors{0};
    std::thread reader([&] {
        // A connection thread reads through its own session.
        auto session = I->database->open();
        while (!stop) {
            TSafeListLock lock(forms);
            const QList<TRecField> &fields = forms.GetFields(*session, 30);
            if (fields.size() != 3 || fields[1].FieldName != QLatin1String("ID_NFORM") ||
                forms.GetRecordSize(30) != 19)
                ++errors;
            ++reads;
        }
    });
    for (int i = 0; i < 200 || reads < 50; ++i) {
        TSafeListLock lock(forms);
        forms.Clear();
    }
    stop = true;
    reader.join();
    EXPECT_EQ(errors, 0);
    EXPECT_GE(reads, 50);
}
