// The receive layout caches: form layouts by form code and reception classes by record letter.
#include "exchange.h"
#include "formchain.h"

#include "db/dictionary.h"
#include "db/query.h"
#include "db/session.h"

#include <QHash>

// Works out how a form's record is laid out and which class receives a record letter, and keeps
// both answers for later deliveries. A form's fields are gathered from its chain of parent forms
// by a recursive query, joined with the foreign keys from the dictionary, and their widths are
// summed into the record size. Form layouts are built one by one at first request, while the
// letter rules are read all at once. Both lists keep what they read until they are cleared, except
// that an unknown letter makes the rules be read again.
int RecFieldWidth(int typeCode, int length) {
    switch (typeCode) {
    case 1:
    case 11:
        // Only these two codes depend on the declared length: a length of 20 gives 25.
        return length + 5;
    case 2:
        return 9;
    case 3:
        return 5;
    case 4:
    case 7:
        return 20;
    case 5:
        return 10;
    case 6:
        return 8;
    case 8:
        return 1;
    case 9:
    case 10:
        return 18;
    default:
        // A field with an unknown code stays in the layout but adds nothing to the record size.
        return 0;
    }
}

// Gives only the opening "with" clause; the caller appends its own select from chain and binds
// VAR1. If form 7 has parent 3 and form 3 has parent 1, the chain holds 7, 3 and 1. The plain
// union drops repeated rows, so parents that form a loop still end the recursion.
QString FormChainSql(const QString &schema, const QString &keyColumn) {
    return QStringLiteral(
               "with recursive chain (id_nform, id_nform_parent, id_ntable, code) as ("
               "select t.id_nform, t.id_nform_parent, t.id_ntable, t.code from %1.nform t "
               "where t.%2 = :VAR1 "
               "union "
               "select p.id_nform, p.id_nform_parent, p.id_ntable, p.code from %1.nform p "
               "join chain c on p.id_nform = c.id_nform_parent) ")
        .arg(schema, keyColumn);
}

namespace {

using ForeignColumns = QHash<QPair<QString, QString>, QPair<QString, QString>>;

// Referenced table and column of every foreign-key column of the chain's tables, keyed by the
// table and column names in upper case as the dictionary gives them.
ForeignColumns chainForeignKeys(db::Session &session, const QString &keyColumn, int key) {
    db::Query q(session, FormChainSql(session.schema(), keyColumn) +
                             QStringLiteral("select distinct tb.name from chain c join "
                                            "%1.ntable tb on tb.id_ntable = c.id_ntable")
                                 .arg(session.schema()));
    q.bind(QStringLiteral("VAR1"), key);
    q.execute();
    QStringList tables;
    while (q.next())
        tables << q.field(0).toString().toUpper();
    ForeignColumns out;
    db::Dictionary dictionary(session);
    for (const QString &table : tables) {
        for (const db::ForeignKey &fk : dictionary.foreignKeys(table)) {
            // A key of several columns pairs them by position, as far as both lists reach.
            for (int i = 0; i < fk.columns.size() && i < fk.refColumns.size(); ++i) {
                const auto key = qMakePair(table, fk.columns[i].toUpper());
                // A column that belongs to several foreign keys keeps the first one the dictionary
                // gives.
                if (!out.contains(key))
                    out.insert(key, qMakePair(fk.refTable.toUpper(), fk.refColumns[i].toUpper()));
            }
        }
    }
    return out;
}

} // namespace

// Takes the top-level fields marked for sending from every form of the chain that has a parent, so
// the root form's own fields are left out. For the chain 7, 3, 1 these are the fields of 3 and
// then of 7, since the order goes by form id and then by orderfield.
QList<TRecField> ChainSendFields(db::Session &session, const QString &keyColumn, int key) {
    QList<TRecField> fields;
    const ForeignColumns foreign = chainForeignKeys(session, keyColumn, key);
    db::Query q(session,
                FormChainSql(session.schema(), keyColumn) +
                    QStringLiteral(
                        "select f.name, t.name as TBNAME, tf.code as TYPEFIELD, f.len, f.reffield "
                        "from %1.nfield f join %1.ntable t on f.id_ntable = t.id_ntable "
                        "join %1.stypefield tf on tf.id_stypefield = f.id_stypefield "
                        "where f.id_nfield_parent is null and f.issend = 1 and f.id_nform in "
                        "(select id_nform from chain where id_nform_parent is not null) "
                        "order by f.id_nform, f.orderfield")
                        .arg(session.schema()));
    q.bind(QStringLiteral("VAR1"), key);
    q.execute();
    while (q.next()) {
        TRecField field;
        field.FieldName = q.field(0).toString();
        field.TableName = q.field(1).toString();
        field.TypeCode = q.field(2).toInt();
        field.Len = q.field(3).toInt();
        field.RefField = q.field(4).toString();
        // The dictionary names tables and columns in upper case; metadata in another case
        // references nothing, as the catalogue compares names exactly.
        const auto it = foreign.constFind(qMakePair(field.TableName, field.FieldName));
        if (it != foreign.constEnd()) {
            field.LookupTable = it->first;
            field.LookupColumn = it->second;
        }
        fields.append(field);
    }
    return fields;
}

// The layout is stored only once it is complete, so a failed query leaves nothing behind and the
// next call tries again. The returned reference points into the cached layout and must not be used
// after Clear.
const QList<TRecField> &TRecFormList::GetFields(db::Session &session, int formCode) {
    for (const auto &layout : layouts_)
        if (layout->FormCode == formCode)
            return layout->Fields;
    auto layout = std::make_unique<TRecFormLayout>();
    layout->FormCode = formCode;
    layout->Fields = ChainSendFields(session, QStringLiteral("code"), formCode);
    // A field of code 1 with length 20 and one of code 4 add up to 25 + 20 = 45.
    for (const TRecField &field : layout->Fields)
        layout->RecordSize += RecFieldWidth(field.TypeCode, field.Len);
    layouts_.push_back(std::move(layout));
    return layouts_.back()->Fields;
}

// Reads nothing itself: the answer is -1 until GetFields has built the layout of this form,
// whereas a layout without fields gives 0.
int TRecFormList::GetRecordSize(int formCode) const {
    for (const auto &layout : layouts_)
        if (layout->FormCode == formCode)
            return layout->RecordSize;
    return -1;
}

void TRecFormList::Clear() {
    layouts_.clear();
}

int TRecRecordList::GetRecClassCode(db::Session &session, const QString &letter) {
    // A letter the list does not know reads the rules again once: a rule added since it was read
    // takes effect at the next delivery.
    for (bool reread = loaded_;; reread = false) {
        if (!loaded_) {
            // An earlier read may have broken off halfway, leaving rows in the list while loaded_
            // was still false.
            records_.clear();
            db::Query q(session, QStringLiteral("select t.letter, s.code from %1.NREC t, %1.SREC "
                                                "s where t.id_srec = s.id_srec")
                                     .arg(session.schema()));
            q.execute();
            while (q.next())
                records_.append({q.field(0).toString(), q.field(1).toInt()});
            // Set only after the last row, so an exception during the read makes the next call
            // start over.
            loaded_ = true;
        }
        for (const TRecRecord &r : records_)
            if (r.Letter == letter)
                return r.ClassCode;
        // With a list loaded earlier, the first miss clears loaded_ and the second round reads the
        // rules anew; a second miss ends here. A list read in this very call is not read twice.
        if (!reread)
            break;
        loaded_ = false;
    }
    throw AppError(QStringLiteral("Отсутствует класс приема с типом ") + letter);
}

void TRecRecordList::Clear() {
    records_.clear();
    loaded_ = false;
}

// One set of caches for the whole process, created at the first call.
TReceiveCaches &ReceiveCaches() {
    static TReceiveCaches caches;
    return caches;
}
