// Opening a document by key and record version, and writing it back table by table of its
// form chain with only the changed columns under the key-and-version condition.
#include "documents.h"
#include "listguard.h"

#include "core/core.h"
#include "db/amountroom.h"
#include "db/dataset.h"
#include "db/query.h"
#include "db/textroom.h"
#include "db/unitrule.h"
#include "forms/forms.h"

#include <optional>

// Loads document records into a data set by key and optional version, and stores an edited one as
// a single unit of work. Save hands the work to the card if one is attached; otherwise SaveRecord
// takes a snapshot, opens the transaction and posts the data set. ApplyRecord does the database
// part: checks, key fields, a statement per chain table that needs one, then the pre-commit macro.
// DocId, Version and IsNew move along with the record, so a failed save must put them back
// together with the key and version columns.
std::atomic<bool> StepTransactionActive{false};

namespace {

QString schemaPrefix() {
    return DM->OSMain.schema() + QLatin1Char('.');
}

// Raises the step-transaction flag for a scope and puts the previous value back.
class StepFlagScope {
public:
    // The earlier value is kept, not assumed to be false, so a nested scope that ends leaves the
    // flag raised for the outer one.
    StepFlagScope() : previous_(StepTransactionActive.exchange(true)) {}
    ~StepFlagScope() { StepTransactionActive = previous_; }
    StepFlagScope(const StepFlagScope &) = delete;
    StepFlagScope &operator=(const StepFlagScope &) = delete;

private:
    bool previous_;
};

void requireNoLobKey(const QVariant &value) {
    if (value.typeId() == QMetaType::QByteArray)
        throw AppError(QStringLiteral("Первичный ключ не может быть типа XLOB"));
}

// The database bounds a text column's length and a number column's digits on PostgreSQL and
// not on SQLite: a longer text or a wider number is refused here, naming the field, on both,
// instead of being cut where it travels or stored as a number the column does not hold.
// An amount (a field of the type "Сумма", and the payment's own amount) travels in hundredths and
// is refused past the most the installations hold to the kopeck.
void requireFits(const Field &f, const QVariant &value) {
    constexpr int AmountFieldType = 4;
    // The refusal names the field by its caption, or by its column name if it has no caption.
    const QString name = f.TEXT.isEmpty() ? f.NAME : f.TEXT;
    QString refusal = db::doesNotFit(name, value, f.MaxLength, f.Precision, f.Scale);
    const bool amount = f.typefield == AmountFieldType ||
                        (f.tbname.compare(QLatin1String("PAYM"), Qt::CaseInsensitive) == 0 &&
                         f.NAME.compare(QLatin1String("AMOUNT"), Qt::CaseInsensitive) == 0);
    // The amount limit is asked only when the general check found nothing, so the first refusal is
    // the one reported.
    if (refusal.isEmpty() && amount)
        refusal = db::tooLargeAmount(name, value);
    if (!refusal.isEmpty())
        throw AppError(refusal);
}

// Reads the payment's node, number, state and dates from the record into the document.
void readPaymentHeader(TDoc &d) {
    if (!d.IsPayment)
        return;
    // An unknown column raises in value, so a payment form has to select all of these. A null
    // number reads as 0.
    d.NodeId = d.DataSet->value(QStringLiteral("PAYM8NODEID")).toInt();
    d.NodePaymentId = d.DataSet->value(QStringLiteral("PAYM8NODEPAYMENTID")).toInt();
    d.IsInf = d.DataSet->value(QStringLiteral("PAYM8ISINF")).toInt() != 0;
    d.IsDC = d.DataSet->value(QStringLiteral("PAYM8DC")).toInt() != 0;
    d.StateId = d.DataSet->value(QStringLiteral("PAYM8ID_SSTATE")).toInt();
    d.ErrorId = d.DataSet->value(QStringLiteral("PAYM8ID_SERROR")).toInt();
    d.InputDate = d.DataSet->value(QStringLiteral("PAYM8INPUTDATE")).toDateTime();
    d.Priority = d.DataSet->value(QStringLiteral("PAYM8PRIORITY")).toInt();
}

} // namespace

QString DocumentNotFoundText() {
    return QStringLiteral("Документ не найден. Вероятно он изменен другим пользователем");
}

// Adds the key condition to the form's own where list, or starts one. With the list "where X",
// table T and key K the end reads "where X and T.K= :VAR1". The condition is appended directly to
// the column name, so it has to begin with an operator.
QString TDoc::recordSql(const QString &keyCondition) const {
    QString sql = SelectList + QLatin1Char('\n') + FromList + QLatin1Char('\n');
    sql += WhereList.isEmpty() ? QStringLiteral("where ")
                               : WhereList + QLatin1Char('\n') + QStringLiteral(" and ");
    return sql + MainTable + QLatin1Char('.') + KeyColumn + keyCondition;
}

// Loads one record. An id of 0 starts a new document; a version of 0 accepts whatever version is
// stored and remembers it; any other version must match, or the document counts as not found.
// Returns false with LastError set on failure, and DocId, Version and IsNew then already hold the
// requested values.
bool TDoc::Open(qint64 id, qint64 version) {
    DocId = id;
    Version = version;
    IsNew = id == 0;
    try {
        DataSet->close();
        QString sql = recordSql(QStringLiteral("= :VAR1"));
        const bool byVersion = !IsNew && version != 0;
        if (byVersion)
            sql += QStringLiteral("\n and ") + MainTable + QLatin1Char('.') + versionColumn_ +
                   QStringLiteral(" = :VR");
        DataSet->setSql(sql);
        DataSet->params().bind(QStringLiteral("VAR1"), DocId);
        if (byVersion)
            DataSet->params().bind(QStringLiteral("VR"), version);
        DataSet->open();
        // A new document is expected to find no row: its query only supplies the columns that the
        // insert below needs.
        if (!IsNew && DataSet->fetchedRows() == 0) {
            LastError = DocumentNotFoundText();
            return false;
        }
        const QString formColumn = MainTable + QStringLiteral("8ID_NFORM");
        const QString versionField = MainTable + QLatin1Char('8') + versionColumn_;
        if (IsNew) {
            DataSet->insert();
            if (DataSet->fieldIndex(formColumn) >= 0)
                DataSet->setValue(formColumn, FormId);
        } else if (version == 0 && DataSet->fieldIndex(versionField) >= 0) {
            // Needed only when no version was asked for; otherwise the condition has already
            // proved it equal to Version.
            Version = DataSet->value(versionField).toLongLong();
        }
        readPaymentHeader(*this);
        return true;
    } catch (const std::exception &e) {
        LastError = ExceptionText(e);
        return false;
    }
}

// Loads several records with one query under the caller's key condition and binds. It chooses none
// of them: DocId and Version stay as they were until selectRecord is called for a row.
bool TDoc::openBlock(const QString &keyCondition, const QVariantMap &binds) {
    IsNew = false;
    try {
        DataSet->close();
        DataSet->setSql(recordSql(keyCondition));
        for (auto it = binds.begin(); it != binds.end(); ++it)
            DataSet->params().bind(it.key(), it.value());
        DataSet->open();
        DataSet->fetchAll();
        // selectRecord takes DocId from this column, so a form that does not select it is refused
        // here.
        if (DataSet->fieldIndex(MainTable + QLatin1Char('8') + KeyColumn) < 0)
            throw AppError(
                QStringLiteral("Поле %1 не найдено").arg(MainTable + QLatin1Char('8') + KeyColumn));
        return true;
    } catch (const std::exception &e) {
        LastError = ExceptionText(e);
        return false;
    }
}

// Makes one row of a loaded block the document's record. The key, version and payment header must
// change together, since saving builds its conditions and checks from them.
void TDoc::selectRecord(int row) {
    DataSet->setCurrentRow(row);
    DocId = DataSet->value(MainTable + QLatin1Char('8') + KeyColumn).toLongLong();
    if (const QString versionField = MainTable + QLatin1Char('8') + versionColumn_;
        DataSet->fieldIndex(versionField) >= 0)
        Version = DataSet->value(versionField).toLongLong();
    readPaymentHeader(*this);
}

bool TDoc::Save(bool keepTransaction) {
    // What a card shows is stored only through the card's save and its checks, whoever asks.
    const auto &throughCard = documentCardLinks().saveThroughCard;
    if (Card && throughCard)
        return throughCard(this, keepTransaction);
    return SaveRecord(keepTransaction);
}

// Stores the record if it is being edited or inserted; with nothing to store it reports success.
// Failures come back as false with LastError set, except ActingRefused, which is passed on to the
// caller after the same restore.
bool TDoc::SaveRecord(bool keepTransaction) {
    const auto state = DataSet->state();
    if (state != db::DataSet::State::Edit && state != db::DataSet::State::Insert)
        return true;
    if (!MayWrite())
        return false;
    // Taken before the post, because applying the record overwrites the keys, the version and the
    // members.
    const RecordSnapshot before = snapshot();
    // A change of what the document's signatures cover is told in the day's log once stored.
    const bool breaksSignatures = state == db::DataSet::State::Edit && ChangesSignedData();
    try {
        // The save is one unit of work: the rows of the chain under their version condition and
        // the macro before the commit, kept whole or not at all. A caller who keeps the
        // transaction (a macro's save, a move of the document's state) ends it with the rest of
        // his work.
        std::optional<db::Transaction> unit;
        if (keepTransaction)
            unit.emplace(DM->OSMain, db::Transaction::CallerEnds{});
        else
            unit.emplace(DM->OSMain);
        DataSet->post();
        // Cleared only after the post, since MayWrite and checkEditable let a new document through
        // without their checks. A failing commit sets it again through restore.
        if (state == db::DataSet::State::Insert)
            IsNew = false;
        // A new payment gets its node and number when it is made (the form's macro or the
        // column defaults): signing it right after the save checks the key against that node.
        readPaymentHeader(*this);
        unit->commit();
        // Logged after the commit, so a save that was undone leaves no such line.
        if (breaksSignatures)
            LogMessage(DocumentStaffName(*this) +
                       QStringLiteral(" (ИД %1) изменен после подписи пользователем %2: подпись "
                                      "документа стала неверной")
                           .arg(DocId)
                           .arg(CurrentUserId));
        return true;
    } catch (const db::ActingRefused &) {
        // The transaction object lives inside the try block, so it has already been destroyed when
        // the members are put back.
        restore(before);
        throw;
    } catch (const std::exception &e) {
        LastError = forms::RefusalText(e);
        restore(before);
        return false;
    }
}

// Keeps the members and, while the record is being edited or inserted, the key and version values
// of the form's tables. Calculated fields and columns absent from the data set are left out.
TDoc::RecordSnapshot TDoc::snapshot() const {
    RecordSnapshot s{DocId, Version, IsNew, {}};
    const auto state = DataSet->state();
    if (state != db::DataSet::State::Edit && state != db::DataSet::State::Insert)
        return s;
    for (const auto &f : Fields) {
        if (!f->IsCalc && (f->IsKey || f->NAME.compare(versionColumn_, Qt::CaseInsensitive) == 0) &&
            DataSet->fieldIndex(f->column()) >= 0)
            s.values.append({f->column(), DataSet->value(f->column())});
    }
    return s;
}

// Makes a failed save repeatable. If version 5 was raised to 6 and the commit then failed, the row
// is still at 5; without the restore the next attempt would write 7 instead of 6.
void TDoc::restore(const RecordSnapshot &s) {
    DocId = s.docId;
    Version = s.version;
    IsNew = s.isNew;
    const auto state = DataSet->state();
    if (state != db::DataSet::State::Edit && state != db::DataSet::State::Insert)
        return;
    for (const auto &[column, value] : s.values)
        DataSet->setValue(column, value);
}

// Only edit mode 0 on an existing document forbids writing. The pool resets the mode to -1, so a
// document taken without a card may be written.
bool TDoc::MayWrite() {
    if (CardEditMode != 0 || IsNew)
        return true;
    const QString numberColumn = QStringLiteral("PAYM8NUMREFERDOC");
    // The stored number is used, not one typed into the record since.
    const QString number = IsPayment && DataSet->fieldIndex(numberColumn) >= 0
                               ? DataSet->oldValue(numberColumn).toString()
                               : QString();
    LastError = DocumentName(DocId, number) +
                QStringLiteral(" открыт только для просмотра: изменить его нельзя");
    return false;
}

// Applies to existing documents with a positive edit mode only. The row is locked before the rules
// are asked, so that the answer still holds when the update runs in the same transaction.
void TDoc::checkEditable() {
    if (CardEditMode <= 0 || IsNew || DocId == 0)
        return;
    const QString name = LockDocumentRow(DM->OSMain, MainTable, KeyColumn, DocId);
    if (name.isEmpty())
        return; // gone: the update's version condition says so
    QString refusal = DocumentEditRefusal(DM->OSMain, *this, CardEditMode);
    // Mode 2 has a further check on the changed fields, made only if the document itself may be
    // edited.
    if (refusal.isEmpty() && CardEditMode == 2)
        refusal = FieldEditRefusal(DM->OSMain, *this);
    if (!refusal.isEmpty())
        throw AppError(name + QStringLiteral(" не может быть изменен: ") + refusal);
}

// The macro runs after the statements and inside the transaction, so it sees the rows as written,
// and its refusal throws to undo them.
void TDoc::ApplyRecord(int action) {
    if (action == DocActionUpdate) {
        checkEditable();
        PrepareKeyFields(action);
        applyUpdate();
        if (!RunPreCommitMacro())
            throw AppError(
                QStringLiteral("Макрос предкоммита вернул FALSE. Обновление записи отменено"));
        // applyUpdate has written Version + 1 to the record; the member catches up only now, so
        // all tables of the chain are handled with the same starting version.
        ++Version;
    } else if (action == DocActionInsert) {
        if (const QString refusal = DocumentInsertRefusal(DM->OSMain, *this); !refusal.isEmpty())
            throw AppError(QStringLiteral("Новый документ не сохранен: ") + refusal);
        PrepareKeyFields(action);
        applyInsert();
        if (!RunPreCommitMacro())
            throw AppError(QStringLiteral("Макрос предкоммита вернул FALSE. Вставка отменена"));
    }
    // Anything else (a delete above all) is applied without touching the database.
}

// An update forces the key back to DocId, whatever the record holds. An insert leaves the key
// alone, because applyInsert reads it back from the database.
void TDoc::PrepareKeyFields(int action) {
    if (action == DocActionUpdate)
        DataSet->setValue(MainTable + QLatin1Char('8') + KeyColumn, DocId);
    const QString formColumn = MainTable + QStringLiteral("8ID_NFORM");
    if (DataSet->fieldIndex(formColumn) >= 0)
        DataSet->setValue(formColumn, FormId);
}

// Builds an update for each chain table from its changed columns, conditioned on the old key and
// version. Setting the version on the main table makes that row count as changed even if only an
// extension field was edited, so a concurrent change is still noticed.
void TDoc::applyUpdate() {
    const QString S = schemaPrefix();
    for (const QString &table : ChainTables) {
        QStringList sets;
        QString condition;
        bool hasKey = false;
        db::Query q(DM->OSMain);
        QList<QPair<QString, QVariant>> binds;
        for (const auto &f : Fields) {
            if (f->IsCalc || f->tbname.compare(table, Qt::CaseInsensitive) != 0)
                continue;
            const QString column = f->column();
            const bool isVersion = f->NAME.compare(versionColumn_, Qt::CaseInsensitive) == 0;
            if (isVersion && table.compare(MainTable, Qt::CaseInsensitive) == 0)
                DataSet->setValue(column, Version + 1);
            if (DataSet->valueChanged(column)) {
                requireFits(*f, DataSet->value(column));
                sets << f->NAME + QStringLiteral(" = :") + f->NAME + QLatin1Char(' ');
                binds.append({f->NAME, DataSet->value(column)});
            }
            if (f->IsKey || isVersion) {
                // Old values are bound under a PK8 prefix, since a column can be both set and
                // compared. For a version column VR at 7, :VR carries 8 and :PK8VR carries 7.
                const QVariant old = DataSet->oldValue(column);
                requireNoLobKey(old);
                condition +=
                    condition.isEmpty() ? QStringLiteral("where ") : QStringLiteral(" and ");
                condition += QStringLiteral("t.") + f->NAME + QStringLiteral(" = :PK8") + f->NAME +
                             QLatin1Char(' ');
                binds.append({QStringLiteral("PK8") + f->NAME, old});
                hasKey = hasKey || f->IsKey;
            }
        }
        // A table without changed columns needs no statement.
        if (sets.isEmpty() || condition.isEmpty())
            continue;
        // A version alone does not identify a row and could match many, so it is refused as a
        // condition.
        if (!hasKey)
            throw AppError(QStringLiteral("Отсутствует первичный ключ у таблицы ") + table);
        q.setSql(QStringLiteral(" Update ") + S + table + QStringLiteral(" AS t set ") +
                 sets.join(QLatin1Char(',')) + condition);
        for (const auto &[name, value] : binds)
            q.bind(name, value);
        q.execute();
        // Zero rows means the key or version no longer matches. The exception also undoes the
        // tables updated before this one.
        if (q.rowsAffected() != 1)
            throw AppError(QStringLiteral("Документ был изменен другим пользователем"));
    }
}

// Inserts a row into each chain table in order. The main table has to come first, because its
// generated key goes into the extension rows. Columns without a changed value are left out, so the
// database defaults fill them.
void TDoc::applyInsert() {
    const QString S = schemaPrefix();
    for (const QString &table : ChainTables) {
        const bool isMain = table.compare(MainTable, Qt::CaseInsensitive) == 0;
        QStringList columns, values, returning;
        QList<QPair<QString, QVariant>> binds;
        Field *lastKey = nullptr;
        Field *versionField = nullptr;
        for (const auto &fp : Fields) {
            Field *f = fp.get();
            if (f->IsCalc || f->tbname.compare(table, Qt::CaseInsensitive) != 0)
                continue;
            const QString column = f->column();
            // The extension row points to the main row inserted before it.
            if (!isMain && f->IsRef &&
                f->lkptable_name.compare(MainTable, Qt::CaseInsensitive) == 0 &&
                f->lkpcolumn_name.compare(KeyColumn, Qt::CaseInsensitive) == 0)
                DataSet->setValue(column, DocId);
            if (DataSet->valueChanged(column)) {
                requireFits(*f, DataSet->value(column));
                columns << f->NAME;
                values << QLatin1Char(':') + f->NAME;
                binds.append({f->NAME, DataSet->value(column)});
            }
            if (f->IsKey) {
                requireNoLobKey(DataSet->value(column));
                // The form may list the same column more than once; it is returned only once.
                if (!returning.contains(f->NAME))
                    returning << f->NAME;
                lastKey = f;
            }
            if (f->NAME.compare(versionColumn_, Qt::CaseInsensitive) == 0) {
                if (!returning.contains(f->NAME))
                    returning << f->NAME;
                versionField = f;
            }
        }
        if (!lastKey)
            throw AppError(QStringLiteral("Отсутствует первичный ключ у таблицы ") + table);
        QString sql = QStringLiteral("insert into ") + S + table;
        // With no changed columns an empty column list would not be valid SQL, hence the DEFAULT
        // VALUES form.
        sql += columns.isEmpty() ? QStringLiteral(" DEFAULT VALUES")
                                 : QStringLiteral(" (") + columns.join(QStringLiteral(", ")) +
                                       QStringLiteral(") VALUES (") +
                                       values.join(QStringLiteral(", ")) + QStringLiteral(") ");
        sql += QStringLiteral(" returning ") + returning.join(QStringLiteral(", "));
        db::Query q(DM->OSMain, sql);
        for (const auto &[name, value] : binds)
            q.bind(name, value);
        q.execute();
        if (!q.next())
            throw AppError(QStringLiteral("Ошибка вставки документа"));
        // With several key fields, only the last one is read back into the record.
        DataSet->setValue(lastKey->column(), q.field(lastKey->NAME));
        if (versionField) {
            const QVariant v = q.field(versionField->NAME);
            DataSet->setValue(versionField->column(), v);
            Version = v.toLongLong();
        }
        // One insert must give exactly one row; a second one is treated as a failure.
        if (q.next())
            throw AppError(QStringLiteral("Ошибка вставки документа"));
        // Set before the next table is handled, whose reference to the main row is filled from
        // DocId.
        if (isMain)
            DocId = DataSet->value(MainTable + QLatin1Char('8') + KeyColumn).toLongLong();
    }
}

// Without both a file and a procedure there is nothing to ask, and the save goes on. The flag
// stays raised only while the macro runs and drops back even if it throws.
bool TDoc::RunPreCommitMacro() {
    if (PreCommitFile.isEmpty() || PreCommitProc.isEmpty())
        return true;
    StepFlagScope flag;
    return RunDocumentMacro(PreCommitFile, PreCommitProc, this);
}
