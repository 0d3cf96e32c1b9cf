// The users' next and back steps over the marked rows of a document list: the mass route through
// TMP_STEPDOC and one MassChangeState, or a coordinated transaction per document.
#include "listwalk.h"
#include "steplist.h"

#include "core/core.h"
#include "db/dataset.h"
#include "db/insertbatch.h"
#include "db/packages.h"
#include "db/query.h"
#include "db/unitrule.h"
#include "documents/documents.h"
#include "forms/forms.h"

#include <QList>
#include <QLocale>

namespace {

// One direction of the user step: the fields of the launch parameters it reads and its texts.
struct Direction {
    bool back = false;
    int state = 0;
    QString macroFile, macroProc;
    int signType = 0;
    QString progressCaption;
    QString movedLine; // "Пропущен документ " or "Отказан документ "
};

Direction nextDirection(const ParamList &p) {
    return {false,
            p.ID_SSTATENEXT,
            p.MACROFILENEXT,
            p.MACROPROCNEXT,
            p.ID_SSIGNNEXT,
            QStringLiteral("Проводка группы документов"),
            QStringLiteral("Пропущен документ ")};
}

Direction backDirection(const ParamList &p) {
    return {true,
            p.ID_SSTATEBACK,
            p.MACROFILEBACK,
            p.MACROPROCBACK,
            p.ID_SSIGNBACK,
            QStringLiteral("Отказ группы документов"),
            QStringLiteral("Отказан документ ")};
}

struct RowRef {
    qint64 key = 0;
    qint64 version = 0;
    int form = 0;
};

// The documents the command acts on: the marked rows in the grid's order, or the current row.
QList<RowRef> rowsToHandle(const QString &keyColumn, db::DataSet &ds, TSMDBGrid *grid,
                           bool *marked) {
    const int key = ds.fieldIndex(keyColumn);
    const int version = ds.fieldIndex(VersionColumnName());
    if (key < 0 || version < 0)
        throw AppError(QStringLiteral("В списке нет поля ") +
                       (key < 0 ? keyColumn : VersionColumnName()));
    const int form = ds.fieldIndex(QStringLiteral("ID_NFORM"));
    QVector<int> rows = grid ? grid->markedRows() : QVector<int>();
    *marked = !rows.isEmpty();
    if (rows.isEmpty())
        rows.append(ds.currentRow());
    QList<RowRef> refs;
    for (int row : rows)
        refs.append({ds.value(row, key).toLongLong(), ds.value(row, version).toLongLong(),
                     form >= 0 ? ds.value(row, form).toInt() : 0});
    return refs;
}

void clearMarks(TSMDBGrid *grid) {
    if (grid)
        grid->clearMarks();
}

// A walk over marked rows: the grid not repainted and the progress window open while it runs;
// at its end, however it ends, the progress window closed and the marks cleared.
class RowWalk {
public:
    RowWalk(TSMDBGrid *grid, int rows, const QString &caption) : grid_(grid), off_(grid) {
        StepProgressOpen(rows, {}, caption);
    }
    ~RowWalk() {
        StepProgressClose();
        clearMarks(grid_);
    }

private:
    TSMDBGrid *grid_;
    ControlsOff off_;
};

// All rows into TMP_STEPDOC with the target state, gathered into multi-row inserts, and one
// MassChangeState, in one coordinated transaction; the list is re-read in every case. False when
// the transaction could not begin: nothing was done and the command ends at once.
bool massRoute(const Direction &d, db::DataSet &ds, TSMDBGrid *grid, const QList<RowRef> &rows,
               bool marked, const QString &comment) {
    db::InsertBatch insert(DM->OSMain,
                           d.back
                               ? QStringLiteral("insert into tmp_stepdoc (ID_PAYM,VR,ID_SSTATE,"
                                                "Varlen)")
                               : QStringLiteral("insert into tmp_stepdoc (ID_PAYM,VR,ID_SSTATE)"),
                           d.back ? QStringLiteral("(:ID_PAYM,:VR,:ID_SSTATE,:MES)")
                                  : QStringLiteral("(:ID_PAYM,:VR,:ID_SSTATE)"));
    // The keys the signatures of the rows need are asked for before the transaction begins.
    if (!d.back) {
        QList<qint64> keys;
        for (const RowRef &r : rows)
            keys << r.key;
        SignInForSignatureChecks(keys);
    }
    if (!TrnBegin()) {
        DM->OSMain.rollback();
        return false;
    }
    // The coordinated transaction is the unit of the shared session's writes, ended on every
    // path below by its commit or rollback.
    const db::RunUnit unit(DM->OSMain);
    StepTransactionActive = true;
    auto bindRow = [&](const RowRef &r) {
        if (d.back)
            insert.add({r.key, r.version, d.state, comment});
        else
            insert.add({r.key, r.version, d.state});
    };
    auto massChange = [] {
        return db::Packages::call(DM->OSMain, QStringLiteral("QVT_GATE.MASSCHANGESTATE"),
                                  {{QStringLiteral("P_TABLE"), QStringLiteral("tmp_stepdoc")},
                                   {QStringLiteral("P_MODE"), 0},
                                   {QStringLiteral("P_FLAG"), 0}})
            .result.toInt();
    };
    auto finish = [&] {
        StepTransactionActive = false;
        ds.refresh();
        RefreshRequested = false;
    };
    RefusedDocuments refused;
    try {
        try {
            if (!marked) {
                bindRow(rows.front());
                insert.flush();
                if (!d.back)
                    refused = RefuseUnsignedRows(QStringLiteral("TMP_STEPDOC"));
                if (const int moved = massChange(); moved != 0)
                    LogMessage(d.movedLine + QString::number(rows.front().key) +
                               QStringLiteral(" состояние ") + QString::number(d.state));
            } else {
                RowWalk walk(grid, int(rows.size()), d.progressCaption);
                for (int i = 0; i < rows.size(); ++i) {
                    StepProgressSetPosition(i);
                    bindRow(rows[i]);
                }
                insert.flush();
                if (!d.back)
                    refused = RefuseUnsignedRows(QStringLiteral("TMP_STEPDOC"));
                const int moved = massChange();
                LogMessage(QStringLiteral("Пропущено документов - ") + QString::number(moved) +
                           QStringLiteral(" состояние ") + QString::number(d.state));
            }
        } catch (const std::exception &e) {
            TrnRollback();
            throw AppError(ExceptionText(e));
        }
        if (!ActingRightHolds()) {
            TrnRollback();
            refused = {};
        } else if (!TrnCommit()) {
            TrnRollback();
        }
    } catch (...) {
        finish();
        throw;
    }
    finish();
    ShowRefusedDocuments(QStringLiteral("Пропуск документов"), refused);
    return true;
}

// One document through the callback in its own coordinated transaction.
void handleDocument(const Direction &d, const RowRef &r, db::DataSet &ds, LIST_STEP_PARMS &parms) {
    TDoc *doc = AcquireDoc(r.form, 0, 0);
    struct Release {
        TDoc *doc;
        ~Release() { doc->InUse = false; }
    } release{doc};
    if (!doc->Open(r.key, r.version)) {
        LogMessage(QStringLiteral("Ошибка получения из БД документа ") +
                   QString::number(doc->DocId != 0 ? doc->DocId : r.key) + u' ' + doc->LastError);
        forms::Box(doc->LastError, QStringLiteral("Сообщение"), forms::BoxOk | forms::BoxError);
        RefreshRequested = true;
        return;
    }
    const int rowsBefore = ds.fetchedRows();
    const int result = RunInTransaction(d.back ? StepBackDocument : StepNextDocument, &parms, doc);
    // The callback removed the row but the commit failed: the document stayed where it was.
    if (result != 0 && ds.fetchedRows() < rowsBefore)
        RefreshRequested = true;
}

void perDocumentRoute(const Direction &d, const QString &keyColumn, db::DataSet &ds,
                      TSMDBGrid *grid, const QList<RowRef> &rows, bool marked,
                      const ParamList &params, const QString &comment, qint64 *lastKey) {
    LIST_STEP_PARMS parms{&ds, &params, comment};
    auto locate = [&](const RowRef &r) {
        if (ds.locate(keyColumn, r.key))
            return true;
        // The row left the list meanwhile (a refresh of another command): said, and re-read.
        LogMessage(QStringLiteral("Документ ") + QString::number(r.key) +
                   QStringLiteral(" не найден в списке"));
        RefreshRequested = true;
        return false;
    };
    if (!marked) {
        *lastKey = rows.front().key;
        handleDocument(d, rows.front(), ds, parms);
        return;
    }
    RowWalk walk(grid, int(rows.size()), d.progressCaption);
    for (int i = 0; i < rows.size(); ++i) {
        StepProgressSetPosition(i);
        *lastKey = rows[i].key;
        if (!locate(rows[i]))
            continue;
        handleDocument(d, rows[i], ds, parms);
        if (StepStopRequested)
            break;
    }
}

// False when the command ended before its documents (the module did not compile, or the mass
// route's transaction could not begin): then nothing follows it.
bool stepGroup(const Direction &d, const QString &keyColumn, db::DataSet &ds, TSMDBGrid *grid,
               const ParamList &params, const QString &comment) {
    if (!CompileStepMacro(d.macroFile, d.macroProc))
        return false;
    RefreshRequested = false;
    bool marked = false;
    const QList<RowRef> rows = rowsToHandle(keyColumn, ds, grid, &marked);
    qint64 lastKey = rows.front().key;
    if (d.macroFile.isEmpty() && d.macroProc.isEmpty() && d.signType == 0) {
        if (!massRoute(d, ds, grid, rows, marked, comment))
            return false;
    } else {
        QList<qint64> keys;
        for (const RowRef &r : rows)
            keys << r.key;
        SignInForUserStep(params, d.back, keys);
        perDocumentRoute(d, keyColumn, ds, grid, rows, marked, params, comment, &lastKey);
    }
    if (RefreshRequested) {
        ControlsOff off(grid);
        refreshAt(ds, keyColumn, lastKey);
        RefreshRequested = false;
    }
    return true;
}

bool listEmpty(db::DataSet &ds) {
    return !ds.isOpen() || (ds.fetchedRows() == 0 && (ds.fetchMore(1), ds.fetchedRows() == 0));
}

int stepDocument(const Direction &d, LIST_STEP_PARMS &parms, TDoc *document) {
    const ParamList &p = *parms.Params;
    if (!d.back && p.ISPOZIT) {
        DeferredMessage = QStringLiteral("Функционал подбора корсчета не реализован");
        return -1;
    }
    if (d.back && (p.ID_SSTATEOLD != 0 || p.ID_SSTATENEW != 0)) {
        DeferredMessage = QStringLiteral("Функционал жесткого отката не не реализован");
        return -1;
    }
    StepResult.NextState = d.state;
    StepResult.Error = 0;
    StepResult.Comment = d.back ? parms.Comment : QString();
    if (!d.macroFile.isEmpty() && !d.macroProc.isEmpty()) {
        StepTransactionActive = true;
        if (d.back)
            CurrentDocument = document;
        bool ok = false;
        try {
            ok = RunDocumentMacro(d.macroFile, d.macroProc, document);
        } catch (...) {
            StepTransactionActive = false;
            if (d.back)
                CurrentDocument = nullptr;
            throw;
        }
        StepTransactionActive = false;
        if (d.back)
            CurrentDocument = nullptr;
        if (!ok) {
            LogMessage(QStringLiteral("Макрос ") + d.macroFile + QStringLiteral(" / ") +
                       d.macroProc +
                       (d.back ? QStringLiteral(" отказал в отказе документа ")
                               : QStringLiteral(" отказал в пропуске документа ")) +
                       QString::number(document->DocId));
            return -1;
        }
    }
    if (d.signType != 0 && !document->SetSign(d.signType, 0, nullptr, false)) {
        DeferredMessage = document->LastError;
        RefreshRequested = true;
        return -1;
    }
    // A document moves on only with signatures that check, read in this transaction; a refusal
    // to the state the list names for it needs none, so that a forged document can be refused.
    if (!d.back) {
        if (const QString refusal = SignatureRefusal(document); !refusal.isEmpty()) {
            DeferredMessage = refusal;
            RefreshRequested = true;
            return -1;
        }
    }
    if (!document->ChangeState(StepResult.NextState, StepResult.Error, true, QDateTime(),
                               StepResult.Comment)) {
        LogMessage(QStringLiteral("Ошибка смены состояния документа ") +
                   QString::number(document->DocId) + u' ' + document->LastError);
        DeferredMessage = document->LastError;
        RefreshRequested = true;
        return -1;
    }
    LogMessage(d.movedLine + QString::number(document->DocId) + QStringLiteral(" состояние ") +
               QString::number(StepResult.NextState));
    if (parms.DataSet && parms.DataSet->fetchedRows() > 0)
        parms.DataSet->deleteCurrent();
    RefreshRequested = false;
    return 0;
}

} // namespace

void StepNextGroup(const QObject &window, const QString &keyColumn, db::DataSet &dataSet,
                   TSMDBGrid *grid, const QString &question, const ParamList &params) {
    if (listEmpty(dataSet))
        return;
    const db::ActingFor acting(&window);
    // Over marked rows the question says how many documents the step acts on.
    const qsizetype marked = grid ? grid->markedRows().size() : 0;
    const QString text =
        marked == 0 ? question + QStringLiteral(" ? ")
                    : question + QLatin1Char(' ') +
                          RuCount(marked, QStringLiteral("документ"), QStringLiteral("документа"),
                                  QStringLiteral("документов")) +
                          u'?';
    if (forms::Box(text, QStringLiteral("Подтверждение"), forms::BoxYesNo | forms::BoxQuestion) !=
        forms::AnswerYes)
        return;
    // Busy keeps the background cycle from opening a second coordinated transaction on the
    // shared session while rows are walked and window messages processed.
    BusyGuard busy;
    // The key is asked for at most once over all the rows.
    SignInRound round;
    // The separate-send check follows only a command that did its work.
    if (stepGroup(nextDirection(params), keyColumn, dataSet, grid, params, QString()))
        CheckSepSendSupported(params);
}

void StepBackGroup(const QObject &window, const QString &keyColumn, db::DataSet &dataSet,
                   TSMDBGrid *grid, const ParamList &params) {
    if (listEmpty(dataSet))
        return;
    const db::ActingFor acting(&window);
    QString reason;
    if (!AskRejectReason(reason))
        return;
    BusyGuard busy;
    // A key refused before the documents' transactions is not asked again inside them.
    SignInRound round;
    stepGroup(backDirection(params), keyColumn, dataSet, grid, params, reason);
}

void SignInForUserStep(const ParamList &params, bool back, const QList<qint64> &documents) {
    const Direction d = back ? backDirection(params) : nextDirection(params);
    const auto &callsSigning = stepLinks().procedureCallsSigning;
    const bool macroSigns = callsSigning && callsSigning(d.macroFile, d.macroProc);
    if (d.signType != 0 || macroSigns) {
        if (CryptPlugin *signing = FindCryptPluginById(0))
            InitCryptPlugin(signing, false);
    }
    if (!d.back)
        SignInForSignatureChecks(documents);
}

int StepNextDocument(void *context, TDoc *document) {
    auto &parms = *static_cast<LIST_STEP_PARMS *>(context);
    return stepDocument(nextDirection(*parms.Params), parms, document);
}

int StepBackDocument(void *context, TDoc *document) {
    auto &parms = *static_cast<LIST_STEP_PARMS *>(context);
    return stepDocument(backDirection(*parms.Params), parms, document);
}

bool CompileStepMacro(const QString &file, const QString &procedure) {
    StepTransactionActive = false;
    if (file.isEmpty() || procedure.isEmpty())
        return true;
    const int compiled = StepCompileModule(file);
    if (compiled == StepModuleNotCompiled)
        LogMessage(QStringLiteral("Ошибка компиляции макрофайла ") + file);
    return compiled == StepModuleCompiled;
}

bool CompileMacroFile(const QString &file) {
    StepTransactionActive = false;
    if (file.isEmpty())
        return false;
    if (!StepRunMacro(file, QString())) {
        LogMessage(QStringLiteral("Ошибка компиляции макрофайла ") + file);
        return false;
    }
    return true;
}

bool CheckSepSendSupported(const ParamList &params) {
    if (params.ISSEP)
        throw AppError(QStringLiteral("Функционал отправки в СЭП не не реализован"));
    return true;
}
