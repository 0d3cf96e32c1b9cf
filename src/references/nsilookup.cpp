// Lookup conditions and the lookups between reference books: finding the looked-up row by its key
// columns and copying its columns into the row being edited, in chains.
#include "references.h"

#include "core/core.h"
#include "db/dataset.h"

#include <QSet>

namespace {

// The current row's value of a column of the book; NULL when the book stands on no row.
QVariant currentValue(PSpr *spr, const QString &column) {
    db::DataSet &ds = spr->DataSet();
    if (ds.currentRow() < 0)
        return {};
    return ds.value(column);
}

void setWhenPresent(db::DataSet &ds, const QString &column, const QVariant &value) {
    if (ds.fieldIndex(column) >= 0)
        ds.setValue(column, value);
}

} // namespace

LookupFilter BuildSprFilter(PLkp *lkp, PSpr *spr) {
    QList<LookupKey> keys;
    for (const PLkpFld &p : lkp->Fields) {
        if (!p.ISKEY)
            continue;
        if (!p.Main)
            throw AppError(QStringLiteral("Поле %1 не найдено").arg(p.ChildName));
        const QVariant v = spr->DataSet().value(p.Main->COLUMN_NAME);
        keys.append({p.ChildTable, p.ChildName, v, v.typeId() == QMetaType::QString});
    }
    return BuildLookupFilter(keys);
}

bool OpenSprWhere(const LookupFilter &filter, PSpr *spr) {
    if (filter.isEmpty())
        return false;
    db::DataSet &ds = spr->DataSet();
    const QString text = ds.sql();
    QList<QPair<QString, QVariant>> binds;
    for (const QString &name : ds.params().bindNames())
        binds.append({name, ds.params().bindValue(name)});
    const auto rebind = [&ds, &binds] {
        for (const auto &[name, value] : binds)
            ds.params().bind(name, value);
    };
    // The condition becomes the first term after the query's first WHERE.
    const qsizetype at = text.indexOf(QLatin1String("WHERE"), 0, Qt::CaseInsensitive);
    const QString restricted = at < 0 ? text + QStringLiteral(" where ") + filter.Text
                                      : text.left(at + 5) + QLatin1Char(' ') + filter.Text +
                                            QStringLiteral(" AND ") + text.mid(at + 5);
    ds.setSql(restricted);
    rebind();
    for (int i = 0; i < filter.Values.size(); ++i)
        ds.params().bind(QStringLiteral("LKPVAR%1").arg(i), filter.Values.at(i));
    try {
        ds.open();
    } catch (...) {
        ds.setSql(text);
        rebind();
        throw;
    }
    // The found rows stay; the book's own query and binds come back for its next refresh.
    ds.setSqlKeepingRows(text);
    rebind();
    if (ds.fetchedRows() > 0)
        ds.setCurrentRow(0);
    return true;
}

void PSpr::SetLookupsDirty(bool flag) {
    for (PLkp *l : Lookups)
        l->Pending = flag;
}

void PSpr::ResolveLookups() {
    // Each reference loads at most once per call, so references that fill each other's keys
    // end instead of loading in turn for ever.
    QSet<PLkp *> loaded;
    bool any = true;
    while (any) {
        any = false;
        for (PLkp *l : Lookups) {
            if (!l->Pending || loaded.contains(l))
                continue;
            loaded.insert(l);
            LoadLookup(l);
            any = true;
        }
    }
    SetLookupsDirty(false);
}

LookupBookLoan::LookupBookLoan(PLkp *lkp) : lkp_(lkp), book_(GetSpr(lkp->ID_FORM, QString())) {
    if (book_)
        lkp_->Spr = book_;
}

LookupBookLoan::~LookupBookLoan() {
    if (!book_)
        return;
    if (lkp_->Spr == book_)
        lkp_->Spr = nullptr;
    book_->Release();
}

void PSpr::LoadLookup(PLkp *lkp) {
    LookupBookLoan loan(lkp);
    if (!loan.book()) {
        SetLookupsDirty(false);
        return;
    }
    const LookupFilter filter = BuildSprFilter(lkp, this);
    if (OpenSprWhere(filter, loan.book())) {
        DataSet().edit();
        SetLookupsDirty(false);
        CopyLookupFields(lkp, true);
    } else {
        SetLookupsDirty(false);
    }
}

void PSpr::CopyLookupFields(PLkp *lkp, bool skipKeys) {
    PSpr *book = lkp->Spr;
    if (!book)
        return;
    db::DataSet &ds = DataSet();
    for (const PLkpFld &p : lkp->Fields) {
        if (!p.Main || (p.ISKEY && skipKeys))
            continue;
        if (p.Main->IsForeignKey) {
            ds.setValue(p.Main->COLUMN_NAME, currentValue(book, p.Main->RefColumn));
            setWhenPresent(ds, lkp->TableName + QLatin1Char('8') + p.ChildName,
                           currentValue(book, p.ChildName));
        } else {
            ds.setValue(p.Main->COLUMN_NAME, currentValue(book, p.ChildName));
        }
        for (PLkp *other : Lookups) {
            if (other == lkp)
                continue;
            for (const PLkpFld &q : other->Fields)
                if (q.ISKEY && q.Main == p.Main)
                    other->Pending = true;
        }
    }
}

void RegisterDocumentLookups() {
    DocumentBookLinks &links = documentBookLinks();
    links.borrow = [](int formId) { return GetSpr(formId); };
    links.borrowFiltered = [](int formId, const QString &filter) { return GetSpr(formId, filter); };
    links.choose = &ChooseSprRecordAt;
    links.openWhere = &OpenSprWhere;
    links.dataSet = [](PSpr *book) { return &book->DataSet(); };
    links.giveBack = [](PSpr *book) { book->Release(); };
    documentMacroLinks().showReferenceBook = &ShowReferenceBook;
}
