// Whether a document may still be changed or deleted under the list it was opened from: the
// list's own conditions, the lock of the document's row and the refusal's reason.
#include "listguard.h"

#include "admin/admin.h"
#include "core/core.h"
#include "db/dataset.h"
#include "db/dialect.h"
#include "db/query.h"
#include "documents.h"
#include "forms/forms.h"

namespace {

// Appends a condition to a WHERE text that may still be empty.
void appendCondition(QString &where, const QString &condition) {
    where += where.isEmpty() ? QStringLiteral("where ") : QStringLiteral(" and ");
    where += condition;
}

// Case is ignored, so "Paym" and "PAYM" both name the payment table.
bool isPaymentTable(const QString &table) {
    return table.compare(QLatin1String("PAYM"), Qt::CaseInsensitive) == 0;
}

// One value of a catalogue row by its key, empty when there is none.
QString catalogueText(db::Session &on, const char *table, const char *key, int id) {
    // Table and key names cannot be bound, so they go into the text and must be constants of the
    // caller. Only the id is a bind.
    db::Query q(on, QStringLiteral("select TEXT from %1.%2 where %3 = :ID")
                        .arg(on.schema(), QLatin1String(table), QLatin1String(key)));
    q.bind(QStringLiteral("ID"), id);
    q.execute();
    // The text is taken before the loop below, since each further next() moves the query off this
    // row.
    const QString text = q.next() ? q.field(0).toString() : QString();
    while (q.next()) {
    }
    return text;
}

// Whether the document of the form still meets the conditions the list item puts on it; a list
// that puts none holds every document.
bool inList(db::Session &on, const ParamList &params, int formId, qint64 id) {
    // With neither a state nor a filter the answer comes without a query, so a true here does not
    // show that the document still exists.
    if (params.ID_SSTATE == 0 && params.FILTR.isEmpty())
        return true;
    QString mainTable, key, title, select, from, where;
    QVector<FieldList> fields;
    // Only the table, key, from and where parts are used below. The select list gives way to a
    // constant 1, as the question is just whether a row comes back.
    BuildFormQuery(on, formId, mainTable, key, title, fields, select, from, where);
    // False also covers a state set on a form whose main table is not PAYM: with no filter either,
    // nothing limits the list and every document is in it.
    if (!appendListConditions(where, mainTable, params))
        return true;
    // The key comes last and narrows the list to one document. For an empty form condition, state
    // 5 and key ID_PAYM the text is "where PAYM.ID_SSTATE = :State and PAYM.ID_PAYM = :Key".
    appendCondition(where, mainTable + QLatin1Char('.') + key + QStringLiteral(" = :Key"));
    db::Query q(on, QStringLiteral("select 1\n") + from + QLatin1Char('\n') + where);
    if (isPaymentTable(mainTable) && params.ID_SSTATE != 0)
        q.bind(QStringLiteral("State"), params.ID_SSTATE);
    q.bind(QStringLiteral("Key"), id);
    q.execute();
    const bool found = q.next();
    while (q.next()) {
    }
    return found;
}

// The state a payment of a state list stands in now, when it is another than the list's.
QString otherState(db::Session &on, const ParamList &params, int formId, qint64 id) {
    if (params.ID_SSTATE == 0 || !isPaymentTable(MainTableOfNForm(on, formId)))
        return {};
    db::Query q(
        on, QStringLiteral("select ID_SSTATE from %1.PAYM where ID_PAYM = :ID").arg(on.schema()));
    q.bind(QStringLiteral("ID"), id);
    q.execute();
    // 0 stands for both a missing payment and an empty state column; either way there is no state
    // to name.
    const int state = q.next() ? q.field(0).toInt() : 0;
    while (q.next()) {
    }
    if (state == 0 || state == params.ID_SSTATE)
        return {};
    return catalogueText(on, "SSTATE", "ID_SSTATE", state);
}

} // namespace

bool appendListConditions(QString &where, const QString &mainTable, const ParamList &params) {
    const bool state = mainTable == QLatin1String("PAYM") && params.ID_SSTATE != 0;
    if (state)
        appendCondition(where, mainTable + QStringLiteral(".ID_SSTATE = :State"));
    // State 5 with the filter "a = 1 or b = 2" gives "PAYM.ID_SSTATE = :State and (a = 1 or b =
    // 2)".
    if (!params.FILTR.isEmpty())
        appendCondition(where, QLatin1Char('(') + params.FILTR + QLatin1Char(')'));
    // Told from the parameters, not from the text: where may already hold the form's own
    // conditions, so its being filled proves nothing about the list.
    return state || !params.FILTR.isEmpty();
}

QString StatePaymentOrder(const QString &mainTable) {
    return mainTable + QStringLiteral(".PRIORITY nulls last, ") + mainTable +
           QStringLiteral(".CURRSTATEDATE");
}

QString ListOrderTerms(const QString &mainTable, const QString &keyColumn,
                       const ParamList &params) {
    // An order set on the item replaces the state order entirely. For PAYM with a state, no order
    // of its own and key ID_PAYM the result is "PAYM.PRIORITY nulls last, PAYM.CURRSTATEDATE,
    // PAYM.ID_PAYM".
    QString terms = params.ORDERFIELDS;
    if (terms.isEmpty() && mainTable == QLatin1String("PAYM") && params.ID_SSTATE != 0)
        terms = StatePaymentOrder(mainTable);
    // Without a key column the result can be empty, so a caller must be ready to write no ORDER BY
    // at all.
    if (keyColumn.isEmpty())
        return terms;
    return (terms.isEmpty() ? QString() : terms + QStringLiteral(", ")) + mainTable +
           QLatin1Char('.') + keyColumn;
}

QString DocumentStaffName(const TDoc &doc, bool asStored) {
    // Gives an invalid value for a document that is no payment, has no data set or lacks the
    // column. That becomes an empty number and an invalid date, and DocumentName then falls back
    // to the key.
    const auto value = [&doc, asStored](const char *column) {
        const QString name = QStringLiteral("PAYM8") + QLatin1String(column);
        if (!doc.IsPayment || !doc.DataSet || doc.DataSet->fieldIndex(name) < 0)
            return QVariant();
        return asStored ? doc.DataSet->oldValue(name) : doc.DataSet->value(name);
    };
    const QVariant date = value("DATEREFERDOC");
    return DocumentName(doc.DocId, value("NUMREFERDOC").toString(),
                        date.typeId() == QMetaType::QDateTime ? date.toDateTime().date()
                                                              : date.toDate());
}

QString DocumentName(qint64 id, const QString &number, const QDate &date) {
    // A number of blanks only counts as none. A date without a number is dropped, as the key form
    // of the name has no place for it.
    const QString n = number.trimmed();
    if (n.isEmpty())
        return QStringLiteral("Документ ИД %1").arg(id);
    return QStringLiteral("Документ № %1").arg(n) +
           (date.isValid() ? QStringLiteral(" от ") + date.toString(QStringLiteral("dd.MM.yyyy"))
                           : QString());
}

QString LockDocumentRow(db::Session &on, const QString &mainTable, const QString &keyColumn,
                        qint64 id) {
    const QString table = on.schema() + QLatin1Char('.') + mainTable;
    // An empty clause means the dialect has no row lock of its own. The update then sets the key
    // to itself, which changes no value, and must run before the select so that the row is read
    // under the lock.
    const QString lock = on.dialect().forUpdate(false);
    if (lock.isEmpty()) {
        // No row lock here: a write begins the transaction that keeps every other writer out.
        db::Query write(
            on, QStringLiteral("update %1 set %2 = %2 where %2 = :ID").arg(table, keyColumn));
        write.bind(QStringLiteral("ID"), id);
        write.execute();
    }
    const bool payment = isPaymentTable(mainTable);
    // One select both locks the row and shows whether it exists. Tables other than PAYM have no
    // number to read, so their key column fills the select list.
    db::Query q(
        on, QStringLiteral("select %1 from %2 where %3 = :ID%4")
                .arg(payment ? QStringLiteral("NUMREFERDOC") : keyColumn, table, keyColumn, lock));
    q.bind(QStringLiteral("ID"), id);
    q.execute();
    if (!q.next())
        return {};
    const QString number = payment ? q.field(0).toString() : QString();
    while (q.next()) {
    }
    // Never empty, because a payment without a number is named by its key. Callers can therefore
    // take an empty answer to mean a missing row.
    return DocumentName(id, number);
}

namespace {

// Why the user may not act by the right now; empty while he holds it.
QString rightRefusal(db::Session &on, int right) {
    if (HasRight(right))
        return {};
    // The right's name only improves the message: a right with no catalogue row or no text is
    // still refused, in general words.
    const QString name = catalogueText(on, "SRIGHT", "ID_SRIGHT", right);
    return name.isEmpty() ? QStringLiteral("у пользователя нет права на это действие")
                          : QStringLiteral("у пользователя нет права \"%1\"").arg(name);
}

} // namespace

QString ListRefusal(db::Session &on, const ParamList &params, int formId, qint64 id,
                    std::optional<int> right) {
    // The right is asked before the list, so a user who lacks it gets that reason even when the
    // document has left the list too.
    if (right) {
        if (QString refusal = rightRefusal(on, *right); !refusal.isEmpty())
            return refusal;
    }
    if (inList(on, params, formId, id))
        return {};
    QString reason =
        params.NAMELIST.isEmpty()
            ? QStringLiteral("он больше не входит в список, из которого открыт")
            : QStringLiteral("он больше не входит в список \"%1\"").arg(params.NAMELIST);
    // Adds where the payment went, such as «(состояние "Оплачен")». It stays out when the state is
    // still the list's own and the item's filter is what excluded the document.
    if (const QString state = otherState(on, params, formId, id); !state.isEmpty())
        reason += QStringLiteral(" (состояние \"%1\")").arg(state);
    return reason;
}

namespace {

// The menu item's right and name; none when the item is no longer there.
std::optional<std::pair<QVariant, QString>> listItem(int menuItemId) {
    db::Session &s = DM->OSMain;
    db::Query q(s, QStringLiteral("select ID_SRIGHT, MENUNAME from %1.NMENU where ID_NMENU = :ID")
                       .arg(s.schema()));
    q.bind(QStringLiteral("ID"), menuItemId);
    q.execute();
    if (!q.next())
        return std::nullopt;
    std::pair<QVariant, QString> item{q.field(0), q.field(1).toString()};
    while (q.next()) {
    }
    return item;
}

} // namespace

bool ListItemMayAct(int menuItemId) {
    const auto item = listItem(menuItemId);
    return item && MenuItemMayAct(item->first, item->second);
}

ActingRight ListItemRight(int menuItemId) {
    if (menuItemId == 0)
        return {};
    const auto item = listItem(menuItemId);
    if (!item)
        return {};
    // The "&" in a menu name marks its shortcut letter and is taken out, so "&Оплата" reads
    // "Оплата".
    return MenuItemRight(item->first, QString(item->second).remove(QLatin1Char('&')));
}

QString DocumentInsertRefusal(db::Session &on, const TDoc &doc) {
    if (doc.MenuItemId == 0)
        return {};
    ParamList params;
    try {
        ReadMenuParams(doc.MenuItemId, params);
    } catch (const AppError &) {
        return {}; // an item without list parameters puts no right on new documents
    }
    return EntryRefusal(on, params);
}

QString EntryRefusal(db::Session &on, const ParamList &params) {
    // A right id of 0 means that the list asks for none, so the user is not checked.
    return params.ID_SRIGHT_I != 0 ? rightRefusal(on, params.ID_SRIGHT_I) : QString();
}

QString FieldEditRefusal(db::Session &on, const TDoc &doc) {
    if (!doc.DataSet)
        return {};
    for (const auto &f : doc.Fields) {
        // Skips calculated fields, fields not under their own right, columns the data set lacks
        // and values left unchanged. The column test must precede valueChanged, which is asked
        // only about columns that are there.
        if (f->IsCalc || f->IsEdit != 2 || doc.DataSet->fieldIndex(f->column()) < 0 ||
            !doc.DataSet->valueChanged(f->column()))
            continue;
        // The first refused field ends the search, so the message names one field even when
        // several are refused. A field with a blank caption is named by its NAME.
        if (const QString refusal = rightRefusal(on, f->ID_SRIGHT); !refusal.isEmpty())
            return refusal + QStringLiteral(" на поле «%1»")
                                 .arg(f->TEXT.trimmed().isEmpty() ? f->NAME : f->TEXT.trimmed());
    }
    return {};
}

QString DocumentEditRefusal(db::Session &on, const TDoc &doc, int editMode) {
    // Only mode 1 asks the card's edit right. In per-field mode no right is checked here, as
    // FieldEditRefusal judges each changed field when storing.
    const std::optional<int> right =
        editMode == 1 ? std::optional<int>(doc.EditRightId) : std::nullopt;
    ParamList params;
    if (doc.MenuItemId != 0) {
        try {
            ReadMenuParams(doc.MenuItemId, params);
        } catch (const AppError &) {
            // Starts again from empty parameters, so nothing filled in before the exception can
            // act as a condition. The card's right is still checked below.
            params = ParamList{}; // an item without list parameters selects nothing
        }
    }
    return ListRefusal(on, params, doc.FormId, doc.DocId, right);
}

bool DocumentInItsList(const TDoc &doc) {
    if (doc.MenuItemId == 0 || doc.DocId == 0)
        return true;
    ParamList params;
    try {
        ReadMenuParams(doc.MenuItemId, params);
    } catch (const AppError &) {
        return true; // an item without list parameters selects nothing
    }
    // Asks neither a right nor a lock, so the answer holds only for the moment of reading. A
    // writing transaction has to use ListRefusal on its own session.
    return inList(DM->OSMain, params, doc.FormId, doc.DocId);
}
