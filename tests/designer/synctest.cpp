// The synchronisation of a form's fields with its storage table and with the forms below it.
#include "designerfixture.h"

#include "core/core.h"
#include "forms/formsync.h"

namespace {

using SyncFields = DesignerDatabase;

TEST_F(SyncFields, OwnFieldsTakeTheColumnsTypesCommentsAndForeignKeys) {
    SyncFormFields(*s_, parent_);
    // The expectation for one column of DZDOC: code is STYPEFIELD.CODE and not the key of the
    // type, and lkp is the value wanted in both ISLKP and ISLKPONLY.
    struct Case {
        const char *name;
        int code;
        const char *text;
        int lkp;
    };
    // The precision decides the numeric type: NUMBER and NUMBER(10) give code 2, NUMBER(32,12)
    // with its decimals gives 4. An empty text also matches null, since a null value reads as an
    // empty string. BANK_ID alone has a foreign key, hence its 1.
    for (const Case &c :
         {Case{"ID", 2, "", 0}, Case{"NUM", 1, "Номер документа", 0}, Case{"SUMMA", 4, "", 0},
          Case{"BANK_ID", 2, "", 1}, Case{"DOCDATE", 9, "", 0}}) {
        const QVariantList f =
            field(parent_, QStringLiteral("DZDOC"), QLatin1String(c.name),
                  QStringLiteral("ID_NFIELD, ORDERFIELD, ID_STYPEFIELD, TEXT, ISLKP, ISLKPONLY, "
                                 "ID_NFIELD_PARENT"));
        // Seven columns are asked for and a missing row gives an empty list, so this stops the
        // test before an index runs past the end.
        ASSERT_EQ(f.size(), 7) << c.name;
        EXPECT_EQ(f[1].toLongLong(), f[0].toLongLong()) << c.name; // ORDERFIELD = own key
        EXPECT_EQ(typeCode(f[2]), c.code) << c.name;
        EXPECT_EQ(f[3].toString(), QString::fromUtf8(c.text)) << c.name;
        EXPECT_EQ(f[4].toInt(), c.lkp) << c.name;
        EXPECT_EQ(f[5].toInt(), c.lkp) << c.name;
        // A null parent marks a form's own field; a copy carries the key of the field it came
        // from.
        EXPECT_TRUE(f[6].isNull()) << c.name;
    }
    EXPECT_EQ(fieldCount(parent_), 5);
    // Every form below holds a copy naming the parent's own field, the grandchild too.
    for (qint64 form : {child_, grandchild_}) {
        const QVariantList copy = field(form, QStringLiteral("DZDOC"), QStringLiteral("BANK_ID"),
                                        QStringLiteral("ID_NFIELD_PARENT, ISLKP, ISLKPONLY"));
        ASSERT_EQ(copy.size(), 3);
        // Both copies point straight at the parent's field. The grandchild's copy does not name
        // the child's copy, so the links form a star and not a chain.
        EXPECT_EQ(copy[0].toLongLong(),
                  fieldId(parent_, QStringLiteral("DZDOC"), QStringLiteral("BANK_ID")));
        EXPECT_EQ(copy[1].toInt(), 1);
        EXPECT_EQ(copy[2].toInt(), 1);
    }
    // Nothing is left uncommitted.
    EXPECT_FALSE(s_->inTransaction());
}

TEST_F(SyncFields, GrandchildCopiesNameTheAncestorsFieldAndKeepTheirOwnCaptionAndOrder) {
    SyncFormFields(*s_, parent_);
    // DZPAY is the child's table, so its fields appear when the child is synchronised, and the
    // same call hands them on to the grandchild.
    SyncFormFields(*s_, child_);
    const qint64 purpose = fieldId(child_, QStringLiteral("DZPAY"), QStringLiteral("PURPOSE"));
    EXPECT_EQ(field(grandchild_, QStringLiteral("DZPAY"), QStringLiteral("PURPOSE"),
                    QStringLiteral("ID_NFIELD_PARENT"))
                  .value(0)
                  .toLongLong(),
              purpose);
    // The child's sync ran the parent step: its copy of NUM still names the parent's field.
    const qint64 num = fieldId(parent_, QStringLiteral("DZDOC"), QStringLiteral("NUM"));
    for (qint64 form : {child_, grandchild_}) {
        EXPECT_EQ(field(form, QStringLiteral("DZDOC"), QStringLiteral("NUM"),
                        QStringLiteral("ID_NFIELD_PARENT"))
                      .value(0)
                      .toLongLong(),
                  num);
    }

    // The grandchild's copy: caption and order are its own, the reference column follows.
    exec(QStringLiteral("update NFIELD set TEXT = 'Свой', ORDERFIELD = 999 where ID_NFORM = %1 "
                        "and NAME = 'NUM'")
             .arg(grandchild_));
    exec(QStringLiteral("update NFIELD set TEXT = 'Новый', ORDERFIELD = 5, REFFIELD = 'NAME' "
                        "where ID_NFIELD = %1")
             .arg(num));
    s_->commit();
    SyncFormFields(*s_, parent_);
    const QVariantList copy = field(grandchild_, QStringLiteral("DZDOC"), QStringLiteral("NUM"),
                                    QStringLiteral("TEXT, ORDERFIELD, REFFIELD"));
    EXPECT_EQ(copy.value(0).toString(), QStringLiteral("Свой"));
    EXPECT_EQ(copy.value(1).toInt(), 999);
    EXPECT_EQ(copy.value(2).toString(), QStringLiteral("NAME"));
}

TEST_F(SyncFields, ForeignKeyFlagsAreSetWhenMissingAndNeverReset) {
    SyncFormFields(*s_, parent_);
    // Without a form in the condition this clears the flags on the parent's field and on both
    // copies, so the synchronisation has to repair all three rows.
    exec(QStringLiteral("update NFIELD set ISLKP = 0, ISLKPONLY = 0 where NAME = 'BANK_ID'"));
    // NUM has no foreign key, so these flags stand for a user's own choice, which a
    // synchronisation must keep.
    exec(QStringLiteral("update NFIELD set ISLKP = 1, ISLKPONLY = 1 where NAME = 'NUM'"));
    s_->commit();
    SyncFormFields(*s_, parent_);
    // Two fields on three forms: all six rows must end with both flags at 1, BANK_ID's because
    // they were restored and NUM's because they were left alone.
    for (const char *name : {"BANK_ID", "NUM"}) {
        for (qint64 form : {parent_, child_, grandchild_}) {
            const QVariantList f = field(form, QStringLiteral("DZDOC"), QLatin1String(name),
                                         QStringLiteral("ISLKP, ISLKPONLY"));
            EXPECT_EQ(f.value(0).toInt(), 1) << name << form;
            EXPECT_EQ(f.value(1).toInt(), 1) << name << form;
        }
    }
}

TEST_F(SyncFields, VanishedColumnTakesItsFieldCopiesAndLookupsAlong) {
    SyncFormFields(*s_, parent_);
    const qint64 gone = 900;
    // DZDOC has no column GONE, so this row looks like a field whose column was dropped after an
    // earlier synchronisation.
    exec(QStringLiteral("insert into NFIELD (ID_NFIELD, ID_NFORM, ID_NTABLE, NAME) values "
                        "(%1, %2, %3, 'GONE')")
             .arg(gone)
             .arg(parent_)
             .arg(tables_.value(QStringLiteral("DZDOC"))));
    // The copy sits on the grandchild while the child has none. It has to be found through
    // ID_NFIELD_PARENT, since a walk from form to form would stop at the child.
    exec(QStringLiteral("insert into NFIELD (ID_NFIELD, ID_NFORM, ID_NTABLE, ID_NFIELD_PARENT, "
                        "NAME) values (901, %1, %2, %3, 'GONE')")
             .arg(grandchild_)
             .arg(tables_.value(QStringLiteral("DZDOC")))
             .arg(gone));
    exec(QStringLiteral("insert into NLKP (ID_NLKP, ID_NFIELD, ID_FORM) values (1, %1, 1)")
             .arg(gone));
    s_->commit();
    SyncFormFields(*s_, parent_);
    EXPECT_EQ(scalar(QStringLiteral("select count(*) from NFIELD where NAME = 'GONE'")).toInt(), 0);
    EXPECT_EQ(scalar(QStringLiteral("select count(*) from NLKP")).toInt(), 0);
    // The fields of the real columns are untouched: 6 rows before, 5 after.
    EXPECT_EQ(fieldCount(parent_), 5);
}

TEST_F(SyncFields, CalculatedFieldOnTheOwnTableCountsAsThatColumnsField) {
    // The calculated field exists before the first synchronisation, so the form already has a row
    // named NUM on its own table when the columns are compared.
    exec(QStringLiteral("insert into NFIELD (ID_NFIELD, ID_NFORM, ID_NTABLE, NAME, ISCALC, "
                        "ALIASTABLE) values (800, %1, %2, 'NUM', 1, 'X')")
             .arg(parent_)
             .arg(tables_.value(QStringLiteral("DZDOC"))));
    s_->commit();
    SyncFormFields(*s_, parent_);
    // The second run shows that the result is stable: a field not recognised as the column's would
    // be joined by another one.
    SyncFormFields(*s_, parent_);
    // Counted separately because fieldId reads just the first match and would not notice a second
    // row.
    EXPECT_EQ(scalar(QStringLiteral("select count(*) from NFIELD where ID_NFORM = %1 and NAME = "
                                    "'NUM'")
                         .arg(parent_))
                  .toInt(),
              1);
    EXPECT_EQ(fieldId(parent_, QStringLiteral("DZDOC"), QStringLiteral("NUM")), 800);
}

TEST_F(SyncFields, MissingStorageTableIsRefusedAndChangesNothing) {
    SyncFormFields(*s_, parent_);
    exec(QStringLiteral("update NFORM set ID_NTABLE = %1 where ID_NFORM = %2")
             .arg(tables_.value(QStringLiteral("DZMISSING")))
             .arg(parent_));
    // The fields move to the missing table as well, so they still count as the form's own.
    // Compared with a table that has no columns, all 5 would look vanished and be deleted, which
    // the refusal must prevent.
    exec(QStringLiteral("update NFIELD set ID_NTABLE = %1 where ID_NFORM = %2")
             .arg(tables_.value(QStringLiteral("DZMISSING")))
             .arg(parent_));
    s_->commit();
    try {
        SyncFormFields(*s_, parent_);
        FAIL() << "a missing table must be refused";
    } catch (const AppError &e) {
        EXPECT_EQ(e.message(), QStringLiteral("Таблица хранения DZMISSING отсутствует в базе "
                                              "данных: поля формы не изменены"));
    }
    EXPECT_EQ(fieldCount(parent_), 5);
}

TEST_F(SyncFields, FormWithoutTableStillReceivesItsParentsFields) {
    SyncFormFields(*s_, parent_);
    // Inserted after the parent's synchronisation, so the form has no fields yet and those found
    // below come from its own call, which has to fetch from above.
    const qint64 bare = insertForm(13, parent_, QString());
    s_->commit();
    SyncFormFields(*s_, bare);
    const QVariantList copy = field(bare, QStringLiteral("DZDOC"), QStringLiteral("NUM"),
                                    QStringLiteral("ID_NFIELD_PARENT, TEXT, ORDERFIELD"));
    ASSERT_EQ(copy.size(), 3);
    EXPECT_EQ(copy[0].toLongLong(),
              fieldId(parent_, QStringLiteral("DZDOC"), QStringLiteral("NUM")));
    EXPECT_EQ(copy[1].toString(), QStringLiteral("Номер документа"));
    // The 5 are all copies: with a null ID_NTABLE there are no columns to add.
    EXPECT_EQ(fieldCount(bare), 5);
}

TEST_F(SyncFields, UnsupportedTypeStopsThereKeepingTheFieldsBefore) {
    const qint64 odd = insertForm(20, QVariant(), QStringLiteral("DZODD"));
    s_->commit();
    // The columns come in the order ID, A, F, Z, and the FLOAT column F stands between two
    // supported ones to show where the work stops.
    try {
        SyncFormFields(*s_, odd);
        FAIL() << "FLOAT has no field type";
    } catch (const AppError &e) {
        EXPECT_EQ(e.message(), QStringLiteral("Тип данных FLOAT не поддерживается"));
    }
    // A was handled before the failure and stays stored, Z was not reached. With no transaction
    // left open, a failed synchronisation leaves a partly filled form and is not undone as a
    // whole.
    EXPECT_NE(fieldId(odd, QStringLiteral("DZODD"), QStringLiteral("A")), 0);
    EXPECT_EQ(fieldId(odd, QStringLiteral("DZODD"), QStringLiteral("Z")), 0);
    EXPECT_FALSE(s_->inTransaction());
}

TEST_F(SyncFields, LookAndStyleDigitsRoundTrip) {
    struct Case {
        bool bold, italic, underline, strike;
        int digits;
    };
    // The styles are the digits 1 bold, 2 italic, 3 underline and 4 strike-out, written one after
    // another in that order. Bold with underline is 13, all four are 1234, and a plain font is 0.
    for (const Case &c : {Case{false, false, false, false, 0}, Case{true, false, true, false, 13},
                          Case{true, true, true, true, 1234}, Case{false, true, false, false, 2},
                          Case{true, true, false, false, 12}}) {
        QFont f;
        f.setBold(c.bold);
        f.setItalic(c.italic);
        f.setUnderline(c.underline);
        f.setStrikeOut(c.strike);
        EXPECT_EQ(StyleDigits(f), c.digits);
        // The reader asks for values by column name through a callback, so no table row is needed.
        // Null for the other columns leaves the given default font as it is, apart from the style.
        const StoredLook back = ReadStoredLook(
            [&](const QString &col) {
                return col == QLatin1String("FSTYLE") ? QVariant(c.digits) : QVariant();
            },
            QFont());
        EXPECT_EQ(back.font.bold(), c.bold);
        EXPECT_EQ(back.font.italic(), c.italic);
        EXPECT_EQ(back.font.underline(), c.underline);
        EXPECT_EQ(back.font.strikeOut(), c.strike);
    }
    // The font name counts also for black text (colour 0); the colour is red in the low byte.
    const StoredLook look = ReadStoredLook(
        [](const QString &col) -> QVariant {
            if (col == QLatin1String("FFONT"))
                return QStringLiteral("Courier New");
            if (col == QLatin1String("CCOLOR"))
                return 0x0000ff;
            return QVariant();
        },
        QFont());
    EXPECT_EQ(look.font.family(), QStringLiteral("Courier New"));
    // The callback gives no text colour, and that has to stay an invalid colour, distinct from
    // black, so that a caller can tell "not set" from a chosen colour.
    EXPECT_FALSE(look.color.isValid());
    EXPECT_EQ(look.background, QColor(255, 0, 0));
    // Red 1 goes to the low byte, green 2 to the middle and blue 3 to the high one: 1 + 2 * 256 +
    // 3 * 65536 is 0x030201, the reverse of Qt's own order.
    EXPECT_EQ(WindowsColor(QColor(1, 2, 3)), 0x030201);
}

} // namespace
