// Moving a document to another form of its tree: extension rows of the tables the forms do not
// share are removed or added and the main row gets the new form under the version check.
#include "documents.h"

#include "core/core.h"
#include "db/query.h"
#include "forms/forms.h"

// Moves a document to another form by comparing the table chains of the two forms, deleting and
// inserting rows where they differ, and then giving the main row the new form id. The result is a
// second pool object, opened at the version the update returned; the card is switched to it and
// the old object is given back. The caller must therefore go on with the returned pointer, which
// is doc itself when the form is already right. On an exception doc stays held by the caller.
TDoc *ChangeDocumentForm(TDoc *doc, int formId) {
    if (doc->FormId == formId)
        return doc;
    if (!doc->MayWrite())
        throw AppError(doc->LastError);
    QStringList newChain;
    {
        // The probe is borrowed only to read the new form's chain. The list is copied first,
        // because a released object may be handed out again.
        TDoc *probe = AcquireDoc(formId, doc->Context, doc->MenuItemId);
        newChain = probe->ChainTables;
        probe->InUse = false;
    }
    QStringList toDelete, toInsert;
    const qsizetype longer = qMax(doc->ChainTables.size(), newChain.size());
    for (qsizetype i = 0; i < longer; ++i) {
        // Past the end of the shorter chain value(i) gives an empty string. Chains M, A and M, B,
        // C thus delete from A and insert into B and C, while M is left alone.
        const QString oldTable = doc->ChainTables.value(i);
        const QString newTable = newChain.value(i);
        if (oldTable.compare(newTable, Qt::CaseInsensitive) == 0)
            continue;
        if (!oldTable.isEmpty())
            toDelete << oldTable;
        if (!newTable.isEmpty())
            toInsert << newTable;
    }

    db::Session &s = DM->OSMain;
    const QString S = s.schema() + QLatin1Char('.');
    const QString K = doc->KeyColumn;
    const QString V = VersionColumnName();
    // Nothing half-moved may stay: a failure returns to the state before the move; the
    // transaction is the caller's to commit.
    db::Transaction unit(s, db::Transaction::CallerEnds{});
    db::Query q(s);
    for (const QString &table : toDelete) {
        q.setSql(QStringLiteral("delete from ") + S + table + QStringLiteral(" AS t where t.") + K +
                 QStringLiteral("=:ID"));
        q.bind(QStringLiteral("ID"), doc->DocId);
        q.execute();
        if (q.rowsAffected() < 1)
            throw AppError(QStringLiteral("Не удалось удалить запись из таблицы ") + table);
    }
    for (const QString &table : toInsert) {
        q.setSql(QStringLiteral("insert into ") + S + table + QLatin1Char('(') + K +
                 QStringLiteral(") values (:ID)"));
        q.bind(QStringLiteral("ID"), doc->DocId);
        q.execute();
        if (q.rowsAffected() < 1)
            throw AppError(QStringLiteral("Не удалось вставить запись в таблицу ") + table);
    }
    // No returned row means the key and version no longer match. The new version is read from the
    // row, not computed here.
    q.setSql(QStringLiteral("update ") + S + doc->MainTable +
             QStringLiteral(" AS t set ID_NFORM=:IDForm where t.") + K +
             QStringLiteral("=:ID and t.") + V + QStringLiteral("=:VR\nreturning ") + V);
    q.bind(QStringLiteral("IDForm"), formId);
    q.bind(QStringLiteral("ID"), doc->DocId);
    q.bind(QStringLiteral("VR"), doc->Version);
    q.execute();
    if (!q.next())
        throw AppError(QStringLiteral("Не удалось изменить ИД формы"));
    const qint64 newVersion = q.field(0).toLongLong();
    while (q.next()) {
    }

    TDoc *moved = AcquireDoc(formId, doc->Context, doc->MenuItemId);
    // Opened before the commit, so that a document the new form cannot read undoes the move.
    if (!moved->Open(doc->DocId, newVersion)) {
        moved->InUse = false;
        throw AppError(QStringLiteral("Не удалось получить документ ИД ") +
                       QString::number(doc->DocId) + QStringLiteral(" c новой формой из БД"));
    }
    unit.commit();
    if (doc->Card) {
        if (const auto &replace = documentCardLinks().replaceDocument)
            replace(doc, moved);
    }
    doc->InUse = false;
    return moved;
}
