// The form metadata lookups and the list query composed from a document form's chain.
#pragma once

#include <QString>
#include <QVector>

namespace db {
class Session;
}

// One displayed column of a list query.
struct FieldList {
    QString alias;    // table alias, the digit 8, column alias: PAYM8ID_SSTATE
    QString caption;  // NFIELD.TEXT
    int typeCode = 0; // STYPEFIELD.CODE
};

// The from part of a form's query as "table alias" items; a reference join follows the item of
// the table it starts from (the last item when none has that alias), so that one text runs on
// both backends (a LEFT JOIN binds tighter than the comma there).
class FormFromPart {
public:
    void add(const QString &table, const QString &alias);
    void addJoin(const QString &fromAlias, const QString &joinText);
    QString text() const;

private:
    struct Item {
        QString table, alias, joins;
    };
    QVector<Item> items_;
};

// The name of the record-version column (the setting FIELDVERSION, "VERSIONREC" when unset).
QString VersionColumnName();

// ID_NFORM (document form) or ID_FORM (reference book) of the first form stored in the table,
// the one made first (the lowest id); 0 when there is none.
int FormIdByTableName(db::Session &s, const QString &table, bool referenceBook);
// What the screens call the records of the table: the title of the first reference book over it,
// else the table's comment in the schema, else the title of the first document form over it;
// empty when none names it. Database errors pass as db::DbError.
QString TableScreenName(db::Session &s, const QString &table);
// The storage table of a form in capitals; throws AppError when the form has none.
QString TableOfFormKind(db::Session &s, int id, bool referenceBook);
QString TableOfNForm(db::Session &s, int nformId);
QString TableOfForm(db::Session &s, int formId);
// The storage table of the root of the form's chain, in capitals; throws AppError.
QString MainTableOfNForm(db::Session &s, int nformId);
// A column of the table's primary key; empty when it has none.
QString PrimaryKeyColumn(db::Session &s, const QString &table);
// The child's foreign-key column that references the parent's primary key; empty when none.
QString ForeignKeyToTable(db::Session &s, const QString &child, const QString &parent);
QString ForeignKeyToFormKind(db::Session &s, const QString &child, int id, bool referenceBook);
QString ForeignKeyToForm(db::Session &s, const QString &child, int formId);
// True when the form is the top or lies below it.
bool IsFormInSubtree(db::Session &s, int nformId, int topId);

// The list query of a document form: the select part (headed by the first-rows hint), the from
// part (the chain's tables and the reference joins), the where part (the caller's condition,
// the chain's joins and the calculated-field conditions). The select part must arrive empty;
// the title is overwritten only by a form of the chain that has one. Throws AppError for an
// unknown form or a main table without a primary key; database errors pass as db::DbError.
void BuildFormQuery(db::Session &s, int formId, QString &mainTable, QString &keyColumn,
                    QString &title, QVector<FieldList> &fields, QString &select, QString &from,
                    QString &where);
