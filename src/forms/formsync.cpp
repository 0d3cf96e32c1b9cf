// The synchronisation of a document form's fields with the columns of its storage table and
// with the forms below it, and the look (font and background) the designer's editors store.
#include "formsync.h"

#include "frametree.h"
#include "recdelete.h"

#include "core/core.h"
#include "db/dialect.h"
#include "db/dictionary.h"
#include "db/packages.h"
#include "db/query.h"
#include "db/session.h"

#include <algorithm>

namespace {

// Puts the session's schema before the name, so the statements do not depend on the login's
// default schema: with the schema S, NFIELD becomes S.NFIELD. The result goes into the SQL text
// through arg, because a bind variable cannot stand for a table name.
QString table(const db::Session &s, const char *name) {
    return s.schema() + QLatin1Char('.') + QLatin1String(name);
}

// Null counts as 0, so callers cannot tell an empty column from a stored 0. Flags, parent ids and
// the parts of the stored look are all read this way. Where the difference matters, sameValue is
// used instead.
qint64 intOf(const QVariant &v) {
    return v.isNull() ? 0 : v.toLongLong();
}

// A field row as the synchronisation compares and copies it.
struct FieldRow {
    qint64 id = 0;
    QString name;
    // Kept as variants so that a null survives reading and can be told from 0 or from text when a
    // copy is compared.
    QVariant parentField, refField, typeId, text, order, isGrid;
    qint64 isLkp = 0, isLkpOnly = 0;
};

// Reads one form's fields on one table. Fields the form keeps on other tables are not returned, so
// the comparisons built on this list neither change nor delete them. A null table gives an empty
// list without a query.
QVector<FieldRow> fieldsOn(db::Session &s, qint64 formId, const QVariant &tableId) {
    QVector<FieldRow> out;
    if (tableId.isNull())
        return out;
    // The order of the selected columns is fixed by the numbers in q.field(0) to q.field(9) below;
    // a new column belongs at the end or all the numbers after it move.
    db::Query q(s, QStringLiteral("select ID_NFIELD, NAME, ID_NFIELD_PARENT, REFFIELD, "
                                  "ID_STYPEFIELD, TEXT, ORDERFIELD, ISGRID, ISLKP, ISLKPONLY "
                                  "from %1 where ID_NFORM = :F and ID_NTABLE = :T "
                                  "order by ID_NFIELD")
                       .arg(table(s, "NFIELD")));
    q.bind(QStringLiteral("F"), formId);
    q.bind(QStringLiteral("T"), tableId.toLongLong());
    q.execute();
    while (q.next()) {
        FieldRow f;
        f.id = q.field(0).toLongLong();
        f.name = q.field(1).toString();
        f.parentField = q.field(2);
        f.refField = q.field(3);
        f.typeId = q.field(4);
        f.text = q.field(5);
        f.order = q.field(6);
        f.isGrid = q.field(7);
        f.isLkp = intOf(q.field(8));
        f.isLkpOnly = intOf(q.field(9));
        out << f;
    }
    return out;
}

// One column of the storage table as the synchronisation visits it.
struct ColumnVisit {
    db::ColumnInfo column;
    // Decides both drop-down flags, ISLKP and ISLKPONLY, of the field made for the column.
    bool foreignKey = false;
    qint64 order = 0; // ORDERFIELD of a field some form on this table keeps on it, or 0
};

// The columns in the order of the fields that forms keep on them, columns without a field
// first; a column comes once for every form field on it.
QVector<ColumnVisit> columnVisits(db::Session &s, const QString &tableName) {
    const db::Dictionary dict(s);
    // Held in upper case, because the lookup below uses the column name as the dictionary gives it
    // and the set compares case exactly.
    QSet<QString> keyed;
    for (const db::ForeignKey &fk : dict.foreignKeys(tableName)) {
        for (const QString &c : fk.columns)
            keyed.insert(c.toUpper());
    }
    // A column may have several order values, one for each field found on it in any form with this
    // storage table. With orders 5 and 20 it is visited twice, at 5 and at 20; the first visit
    // creates a missing field and the second finds it already there.
    QHash<QString, QVector<qint64>> orders;
    db::Query q(s, QStringLiteral("select upper(f.NAME), f.ORDERFIELD from %1 f, %2 sf, %3 pn "
                                  "where f.ID_NFORM = sf.ID_NFORM and sf.ID_NTABLE = pn.ID_NTABLE "
                                  "and upper(pn.NAME) = :TB")
                       .arg(table(s, "NFIELD"), table(s, "NFORM"), table(s, "NTABLE")));
    q.bind(QStringLiteral("TB"), tableName.toUpper());
    q.execute();
    while (q.next())
        orders[q.field(0).toString()] << intOf(q.field(1));
    QVector<ColumnVisit> visits;
    for (const db::ColumnInfo &c : dict.columns(tableName)) {
        // The default list with a single 0 gives a column that no form has a field on exactly one
        // visit, ahead of the columns with positive orders.
        const QVector<qint64> seen = orders.value(c.name, {0});
        for (qint64 order : seen)
            visits << ColumnVisit{c, keyed.contains(c.name), order};
    }
    // The sort has to be stable: columns with equal orders, such as several new ones at 0, stay in
    // dictionary order. New fields draw their ORDERFIELD from a sequence during the visits, so
    // this order decides how they are arranged in the form.
    std::stable_sort(visits.begin(), visits.end(),
                     [](const ColumnVisit &a, const ColumnVisit &b) { return a.order < b.order; });
    return visits;
}

// Works in two steps: the column's type, length, precision and scale give a type code, and the
// package turns the code into the id stored in ID_STYPEFIELD. A null answer throws, which ends the
// synchronisation at that column.
qint64 typeIdOf(db::Session &s, const db::ColumnInfo &c) {
    const int code = FieldTypeOfOracleType(c.type, c.length, c.precision, c.scale);
    const db::PackageCall call = db::Packages::call(s, QStringLiteral("QVT_FORM.GET_TYPE_BY_CODE"),
                                                    {{QStringLiteral("P_CODE"), code}});
    if (call.result.isNull())
        throw AppError(QStringLiteral("Нет типа поля с кодом %1").arg(code));
    return call.result.toLongLong();
}

// Each delete is a piece of work of its own for CommitAlone. The statement must run on the session
// passed to the lambda, not on the caller's, because that is the one whose work is committed.
void deleteField(db::Session &s, qint64 id) {
    CommitAlone(s, [id](db::Session &on) {
        db::Query q(
            on, QStringLiteral("delete from %1 where ID_NFIELD = :ID").arg(table(on, "NFIELD")));
        q.bind(QStringLiteral("ID"), id);
        q.execute();
    });
}

// Steps 1 to 4: own fields mirror the storage table.
void syncOwnFields(db::Session &s, qint64 formId, qint64 tableId) {
    db::Query name(
        s, QStringLiteral("select NAME from %1 where ID_NTABLE = :T").arg(table(s, "NTABLE")));
    name.bind(QStringLiteral("T"), tableId);
    name.execute();
    // Stays empty when the NTABLE row is missing; the check below treats that like a table the
    // database does not have, and the message then shows the id in place of the name.
    const QString tableName = name.next() ? name.field(0).toString().toUpper() : QString();
    // This must come before any change. A missing table would yield no columns, and the last loop
    // would then take every own field for a stale one and delete it.
    if (tableName.isEmpty() || !db::Dictionary(s).tableExists(tableName)) {
        throw AppError(QStringLiteral("Таблица хранения %1 отсутствует в базе данных: поля формы "
                                      "не изменены")
                           .arg(tableName.isEmpty() ? QString::number(tableId) : tableName));
    }
    const QVector<ColumnVisit> visits = columnVisits(s, tableName);
    // The list is kept in step with the database during the loop: changed flags and new fields are
    // entered here too, so a second visit to the same column sees the finished state and writes
    // nothing.
    QVector<FieldRow> own = fieldsOn(s, formId, tableId);
    QSet<QString> columnNames;
    for (const ColumnVisit &v : visits) {
        columnNames.insert(v.column.name);
        // The names are compared with exact case. A field whose name differs from the column only
        // in case is not found here and is deleted as stale by the last loop.
        auto found = std::find_if(own.begin(), own.end(),
                                  [&](const FieldRow &f) { return f.name == v.column.name; });
        if (found != own.end()) {
            // Flags are only raised. A column that is no longer a foreign key keeps the flags its
            // field has, so a drop-down set by hand in the designer is not lost.
            if (v.foreignKey && (found->isLkp == 0 || found->isLkpOnly == 0)) {
                const qint64 id = found->id;
                CommitAlone(s, [id](db::Session &on) {
                    db::Query q(on, QStringLiteral("update %1 set ISLKP = 1, ISLKPONLY = 1 where "
                                                   "ID_NFIELD = :ID")
                                        .arg(table(on, "NFIELD")));
                    q.bind(QStringLiteral("ID"), id);
                    q.execute();
                });
                found->isLkp = found->isLkpOnly = 1;
            }
            continue;
        }
        FieldRow f;
        f.name = v.column.name;
        CommitAlone(s, [&](db::Session &on) {
            // The number is stored in f, outside the lambda, because the in-memory row needs it
            // afterwards. It also fills ORDERFIELD: a field with id 812 gets order 812 and so
            // stands after the fields with lower orders.
            f.id = on.dialect().nextSequenceValue(on, QStringLiteral("SEQUENCE_NFIELD"));
            db::Query q(on, QStringLiteral("insert into %1 (ID_NFIELD, ID_NFORM, ID_NTABLE, "
                                           "ID_STYPEFIELD, NAME, TEXT, ORDERFIELD, ISLKP, "
                                           "ISLKPONLY) values (:ID, :F, :T, :TYPE, :NAME, :TEXT, "
                                           ":ID, :LKP, :LKP)")
                                .arg(table(on, "NFIELD")));
            q.bind(QStringLiteral("ID"), f.id);
            q.bind(QStringLiteral("F"), formId);
            q.bind(QStringLiteral("T"), tableId);
            // Throws for a type without an id before the insert is executed, so no row without a
            // type is written.
            q.bind(QStringLiteral("TYPE"), typeIdOf(on, v.column));
            q.bind(QStringLiteral("NAME"), v.column.name);
            q.bind(QStringLiteral("TEXT"), v.column.comment);
            q.bind(QStringLiteral("LKP"), v.foreignKey ? 1 : 0);
            q.execute();
        });
        f.isLkp = f.isLkpOnly = v.foreignKey ? 1 : 0;
        // Without this entry a column with two orders would be inserted twice. The entry holds
        // just the id, name and flags, which is why the copying step reads the fields from the
        // database again.
        own << f;
    }
    // Runs after the visits, when columnNames holds every column; deleting earlier would remove
    // fields whose columns had not been visited yet.
    for (const FieldRow &f : own) {
        if (!columnNames.contains(f.name))
            deleteField(s, f.id);
    }
}

// Every form below the form, at any depth, parents before their children.
QVector<qint64> descendants(db::Session &s, qint64 formId) {
    db::Query q(s, HierarchyQuery(table(s, "NFORM"), QStringLiteral("ID_NFORM"),
                                  QStringLiteral("ID_NFORM_PARENT"), QStringLiteral("t.ID_NFORM"),
                                  QStringLiteral("t.ID_NFORM_PARENT = :F")));
    q.bind(QStringLiteral("F"), formId);
    q.execute();
    QVector<qint64> out;
    while (q.next())
        out << q.field(0).toLongLong();
    return out;
}

// Two nulls are equal, and a null differs from any value. Other values are compared as text, so
// the same id matches whichever numeric type the driver returned: 15 as a qint64 and 15 as a
// double both give "15".
bool sameValue(const QVariant &a, const QVariant &b) {
    if (a.isNull() || b.isNull())
        return a.isNull() == b.isNull();
    return a.toString() == b.toString();
}

// Steps 6 and 7: every form below holds a copy of each own field and no stale one.
void syncDescendants(db::Session &s, qint64 formId, qint64 tableId) {
    // Read afresh, since the own fields and the parent's fields were written after the earlier
    // list was loaded.
    const QVector<FieldRow> own = fieldsOn(s, formId, tableId);
    QSet<QString> ownNames;
    for (const FieldRow &f : own)
        ownNames.insert(f.name);
    for (qint64 d : descendants(s, formId)) {
        QVector<FieldRow> copies;
        // Splits the lower form's fields on this table: names the upper form also has are kept for
        // comparison, the others are deleted. Fields on the lower form's other tables are not in
        // the list.
        for (const FieldRow &c : fieldsOn(s, d, tableId)) {
            if (ownNames.contains(c.name))
                copies << c;
            else
                deleteField(s, c.id);
        }
        for (const FieldRow &f : own) {
            auto c = std::find_if(copies.begin(), copies.end(),
                                  [&](const FieldRow &r) { return r.name == f.name; });
            if (c != copies.end()) {
                // Only the parent link, the two flags, the reference and the type are forced to
                // agree. Caption, order and grid flag are filled once, at the insert below, so
                // later changes to them in a lower form survive the next run.
                const bool differs = !sameValue(c->parentField, f.id) || c->isLkp != f.isLkp ||
                                     c->isLkpOnly != f.isLkpOnly ||
                                     !sameValue(c->refField, f.refField) ||
                                     intOf(c->typeId) != intOf(f.typeId);
                if (!differs)
                    continue;
                const qint64 copyId = c->id;
                CommitAlone(s, [&](db::Session &on) {
                    db::Query q(on, QStringLiteral("update %1 set ISLKP = :LKP, ISLKPONLY = :ONLY, "
                                                   "REFFIELD = :REF, ID_STYPEFIELD = :TYPE, "
                                                   "ID_NFIELD_PARENT = :P where ID_NFIELD = :ID")
                                        .arg(table(on, "NFIELD")));
                    q.bind(QStringLiteral("LKP"), f.isLkp);
                    q.bind(QStringLiteral("ONLY"), f.isLkpOnly);
                    q.bind(QStringLiteral("REF"), f.refField.toString());
                    q.bind(QStringLiteral("TYPE"), f.typeId);
                    // The link goes straight to the field of the form being synchronised, at any
                    // depth: with A above B above C, a run for A makes the copy in C name A's
                    // field, not B's.
                    q.bind(QStringLiteral("P"), f.id);
                    q.bind(QStringLiteral("ID"), copyId);
                    q.execute();
                });
                continue;
            }
            CommitAlone(s, [&](db::Session &on) {
                db::Query q(on, QStringLiteral("insert into %1 (ID_NFIELD, ID_NFORM, ID_NTABLE, "
                                               "ID_NFIELD_PARENT, ID_STYPEFIELD, NAME, TEXT, "
                                               "ORDERFIELD, ISLKP, ISLKPONLY, ISGRID, REFFIELD) "
                                               "values (:ID, :F, :T, :P, :TYPE, :NAME, :TEXT, "
                                               ":ORD, :LKP, :ONLY, :GRID, :REF)")
                                    .arg(table(on, "NFIELD")));
                q.bind(QStringLiteral("ID"),
                       on.dialect().nextSequenceValue(on, QStringLiteral("SEQUENCE_NFIELD")));
                q.bind(QStringLiteral("F"), d);
                q.bind(QStringLiteral("T"), tableId);
                q.bind(QStringLiteral("P"), f.id);
                q.bind(QStringLiteral("TYPE"), f.typeId);
                q.bind(QStringLiteral("NAME"), f.name);
                q.bind(QStringLiteral("TEXT"), f.text.toString());
                q.bind(QStringLiteral("ORD"), f.order);
                q.bind(QStringLiteral("LKP"), f.isLkp);
                q.bind(QStringLiteral("ONLY"), f.isLkpOnly);
                q.bind(QStringLiteral("GRID"), intOf(f.isGrid));
                q.bind(QStringLiteral("REF"), f.refField.toString());
                q.execute();
            });
        }
    }
}

} // namespace

// The order of the three steps matters: own fields first, then those taken from the parent, and
// last the copies for the forms below, so that these receive the result of both. An unknown form
// id does nothing, and a form without a storage table gets only the parent's fields.
void SyncFormFields(db::Session &s, qint64 formId) {
    db::Query form(s, QStringLiteral("select ID_NTABLE, ID_NFORM_PARENT from %1 where "
                                     "ID_NFORM = :F")
                          .arg(table(s, "NFORM")));
    form.bind(QStringLiteral("F"), formId);
    form.execute();
    if (!form.next())
        return;
    const QVariant tableId = form.field(0);
    const qint64 parent = intOf(form.field(1));
    if (!tableId.isNull())
        syncOwnFields(s, formId, tableId.toLongLong());
    if (parent != 0) {
        CommitAlone(s, [&](db::Session &on) {
            db::Packages::call(
                on, QStringLiteral("QVT_FORM.INS_PARENTFIELD"),
                {{QStringLiteral("P_IDPARENT"), parent}, {QStringLiteral("P_IDFORM"), formId}});
        });
    }
    if (!tableId.isNull())
        syncDescendants(s, formId, tableId.toLongLong());
}

// Starts from the base font and overrides only what is stored, so a row with nothing but FSIZE
// keeps the base family and style. Styles are added and not taken away: a bold base stays bold
// whatever FSTYLE says.
StoredLook ReadStoredLook(const std::function<QVariant(const QString &)> &value,
                          const QFont &base) {
    StoredLook look;
    look.font = base;
    const QString name = value(QStringLiteral("FFONT")).toString();
    if (!name.isEmpty())
        look.font.setFamily(name);
    if (const qint64 size = intOf(value(QStringLiteral("FSIZE"))); size != 0)
        look.font.setPointSize(int(size));
    if (qint64 style = intOf(value(QStringLiteral("FSTYLE"))); style != 0) {
        // Takes the digits from the right: 13 sets underline for the 3, then bold for the 1. Each
        // digit touches its own attribute, so their order has no effect. Unknown digits are
        // skipped, and a negative value ends the loop at once.
        for (; style > 0; style /= 10) {
            switch (style % 10) {
            case 1:
                look.font.setBold(true);
                break;
            case 2:
                look.font.setItalic(true);
                break;
            case 3:
                look.font.setUnderline(true);
                break;
            case 4:
                look.font.setStrikeOut(true);
                break;
            default:
                break;
            }
        }
    }
    if (const qint64 color = intOf(value(QStringLiteral("FCOLOR"))); color != 0)
        look.color = ColorOfWindowsValue(color);
    if (const qint64 back = intOf(value(QStringLiteral("CCOLOR"))); back != 0)
        look.background = ColorOfWindowsValue(back);
    return look;
}

// Each attribute shifts the digits so far and appends its own: bold and strike-out go from 1 to
// 14, and italic alone gives 0 * 10 + 2 = 2. ReadStoredLook reads these digits back.
int StyleDigits(const QFont &font) {
    int digits = font.bold() ? 1 : 0;
    if (font.italic())
        digits = digits * 10 + 2;
    if (font.underline())
        digits = digits * 10 + 3;
    if (font.strikeOut())
        digits = digits * 10 + 4;
    return digits;
}

// Red 255, green 128 and blue 0 give 255 + 128 * 256 = 33023. The alpha channel is dropped. Black
// gives 0, which ReadStoredLook takes for no stored colour.
int WindowsColor(const QColor &color) {
    return color.red() | (color.green() << 8) | (color.blue() << 16);
}

// The inverse of WindowsColor: 33023 splits into 255, 128 and 0. Bits above the lowest 24 are
// ignored.
QColor ColorOfWindowsValue(qint64 value) {
    return QColor(int(value & 0xff), int((value >> 8) & 0xff), int((value >> 16) & 0xff));
}
