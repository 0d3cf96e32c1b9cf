// Lookups of a document form (fields filled from a reference book found by key fields) and the
// display columns of reference fields.
#include "documents.h"

#include "core/core.h"
#include "db/dataset.h"
#include "db/query.h"

namespace {

// Gives a borrowed reference book back when the lookup step ends, also on error.
class BorrowedSpr {
public:
    explicit BorrowedSpr(TLkp *lookup) : lookup_(lookup) {}
    ~BorrowedSpr() {
        // The pointer is cleared even when there is no giveBack link, so a later ApplyLookupResult
        // finds no book and returns at once.
        if (lookup_->Spr && documentBookLinks().giveBack)
            documentBookLinks().giveBack(lookup_->Spr);
        lookup_->Spr = nullptr;
    }
    BorrowedSpr(const BorrowedSpr &) = delete;
    BorrowedSpr &operator=(const BorrowedSpr &) = delete;

private:
    TLkp *lookup_;
};

// The search condition of the lookup's key pairs over the document's current values.
LookupFilter keyPairFilter(TLkp *lookup, TDoc *doc) {
    QList<LookupKey> keys;
    for (const auto &pair : lookup->Fields) {
        // Pairs that are not keys, or have no field in the document, take no part in the search.
        if (!pair->ISKEY || !pair->Target)
            continue;
        const QVariant value = doc->DataSet->value(pair->Target->column());
        keys.append(
            {pair->tablenamechild, pair->ChildName, value, value.typeId() == QMetaType::QString});
    }
    return BuildLookupFilter(keys);
}

} // namespace

DocumentBookLinks &documentBookLinks() {
    static DocumentBookLinks links;
    return links;
}

// Joins the keys with "and", keeping values out of the text. A column name is cut after its first
// 8, so T with A8CODE and value 5, then T with CITY and a null, gives "T.CODE = :LKPVAR0 and
// T.CITY is NULL". The number is the index in Values, so a null uses none up. An empty key list
// gives an empty condition.
LookupFilter BuildLookupFilter(const QList<LookupKey> &keys) {
    LookupFilter f;
    for (const LookupKey &k : keys) {
        if (!f.Text.isEmpty())
            f.Text += QStringLiteral(" and ");
        QString column = k.Column;
        const qsizetype eight = column.indexOf(QLatin1Char('8'));
        if (eight >= 0)
            column = column.mid(eight + 1);
        f.Text += k.Table + QLatin1Char('.') + column;
        if (k.Value.isNull()) {
            f.Text += QStringLiteral(" is NULL");
            continue;
        }
        f.Text += QStringLiteral(" = :LKPVAR") + QString::number(f.Values.size());
        f.Values.append(k.IsText ? QVariant(k.Value.toString()) : k.Value);
    }
    return f;
}

void TDoc::SetLookupsPending(bool pending) {
    for (TLkp *lookup : Lookups)
        lookup->Pending = pending;
}

// Repeats the passes because resolving one lookup can mark others as pending, including ones the
// current pass has already gone by.
void TDoc::ResolveLookups() {
    for (bool again = true; again;) {
        again = false;
        for (TLkp *lookup : Lookups) {
            if (!lookup->Pending)
                continue;
            again = true;
            ResolveLookup(lookup);
        }
    }
}

// Borrows the reference book, searches it by the document's key values and copies the found row
// into the record. The pending marks of all lookups are dropped before the copy, so the marks that
// remain are those ApplyLookupResult sets for fields it has just filled. When nothing is found the
// record is left as it was and the marks are dropped too.
void TDoc::ResolveLookup(TLkp *lookup) {
    const DocumentBookLinks &books = documentBookLinks();
    lookup->Spr = books.borrow ? books.borrow(lookup->ID_FORM) : nullptr;
    if (!lookup->Spr) {
        // Nothing to resolve it with: it is given up, so the passes come to an end.
        lookup->Pending = false;
        return;
    }
    BorrowedSpr borrowed(lookup);
    if (books.openWhere(keyPairFilter(lookup, this), lookup->Spr)) {
        DataSet->edit();
        SetLookupsPending(false);
        // Key fields are skipped, as their values were what the book was searched by.
        ApplyLookupResult(lookup->Owner, true);
    } else {
        SetLookupsPending(false);
    }
}

// Copies the current row of the borrowed book into the paired fields; without a current row they
// are set to null. The book must still be borrowed, otherwise nothing happens.
void TDoc::ApplyLookupResult(Field *field, bool skipKeys) {
    TLkp *lookup = field ? field->Lkp.get() : nullptr;
    if (!lookup || !lookup->Spr)
        return;
    db::DataSet &book = *documentBookLinks().dataSet(lookup->Spr);
    const bool hasRow = book.currentRow() >= 0;
    const auto bookValue = [&](const QString &column) {
        const QVariant v = book.value(column); // an unknown column raises even without a row
        return hasRow ? v : QVariant();
    };
    for (const auto &pair : lookup->Fields) {
        Field *target = pair->Target;
        if (!target || (skipKeys && pair->ISKEY))
            continue;
        // A reference field takes two values: the key itself and the text shown for it. With
        // column PAYM8ID_X and child NAME the text goes to PAYM8ID_X8NAME.
        if (target->IsRef) {
            DataSet->setValue(target->column(), bookValue(target->lkpcolumn_name));
            DataSet->setValue(target->column() + QLatin1Char('8') + pair->ChildName,
                              bookValue(pair->ChildName));
        } else if (target->IsCalc) {
            DataSet->setValue(target->aliasColumn(), bookValue(pair->ChildName));
        } else {
            DataSet->setValue(target->column(), bookValue(pair->ChildName));
        }
        // A filled field that has a lookup of its own must be resolved in turn. The owner is left
        // out, or the lookup would start itself again.
        if (target != lookup->Owner && target->IsLkp && target->Lkp)
            target->Lkp->Pending = true;
    }
}

// Reads the display value of the reference fields again by their current keys. A null key, or a
// key with no row, leaves the display column as it is. An error ends the loop with false, and
// columns already refreshed keep their new values.
bool TDoc::UpdRefField() {
    try {
        for (const auto &f : Fields) {
            if (!f->IsRef || f->RefField.isEmpty())
                continue;
            const QVariant key = DataSet->value(f->column());
            if (key.isNull())
                continue;
            // The key is bound with its own type, so a text key works as a number does.
            Query->setSql(QStringLiteral("select ") + f->RefField + QStringLiteral(" from ") +
                          f->lkptable_name + QStringLiteral(" where ") + f->lkpcolumn_name +
                          QStringLiteral(" = :KEY"));
            Query->bind(QStringLiteral("KEY"), key);
            Query->execute();
            if (Query->next())
                DataSet->setValue(f->column() + QLatin1Char('8') + f->RefField, Query->field(0));
            Query->setSql(QString());
        }
        return true;
    } catch (const std::exception &e) {
        LastError = ExceptionText(e);
        return false;
    }
}
