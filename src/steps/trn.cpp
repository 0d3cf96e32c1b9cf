// The coordinated transaction over the posting engine, the foreign core banking system and the
// shared session, and the running of one piece of work inside it.
#include "steplist.h"

#include "core/core.h"
#include "db/unitrule.h"
#include "documents/documents.h"
#include "ledgmorn_abi.h"

#include <optional>

namespace {

bool frnAbsOn() {
    return FRNABS && FrnAbsLoaded();
}

// Shows the deferred message once: a box in the interactive run, a log line in a headless one.
// After a rollback it says why the work was not kept: an error box; after a commit a notice.
void showDeferredMessage(bool undone) {
    if (DeferredMessage.isEmpty())
        return;
    const QString text = DeferredMessage;
    DeferredMessage.clear();
    MessageOrLog(text, QStringLiteral("Сообщение"), undone ? MbIconError : MbIconInfo);
}

void rollbackSession() {
    if (!DM)
        return;
    try {
        DM->OSMain.rollback();
    } catch (const std::exception &e) {
        LogMessage(QStringLiteral("Ошибка отката транзакции в БД: ") + ExceptionText(e));
    }
}

// The end of a transaction: false when the posting engine or the foreign system failed; a
// failed database commit after the outside systems committed is reported through dbError.
bool finish(bool commit, QString *dbError) {
    int code = 0;
    if (LedgmornObject) {
        code = commit ? LedgmornObject->ops->CommitTransaction(LedgmornObject)
                      : LedgmornObject->ops->RollbackTransaction(LedgmornObject);
        if (code != 0)
            LogMessage((commit ? QStringLiteral("Ошибка завершения транзакции Pervasive")
                               : QStringLiteral("Ошибка отката транзакции Pervasive")) +
                       QString::number(code));
    }
    if (frnAbsOn()) {
        const auto fn = commit ? FrnAbsFunctions.FrnABSSQLCommit : FrnAbsFunctions.FrnABSSQLRollBk;
        if (fn && (fn() & 0xFF) == 0) {
            code = -1;
            LogMessage(commit ? QStringLiteral("Ошибка завершения транзакции в АБС ")
                              : QStringLiteral("Ошибка отката транзакции в АБС "));
        }
    }
    bool undone = !commit || code != 0;
    if (undone) {
        // The outside systems did not keep the work: neither may the database.
        rollbackSession();
    } else if (DM) {
        try {
            DM->OSMain.commit();
        } catch (const std::exception &e) {
            undone = true;
            rollbackSession();
            if (dbError)
                *dbError = ExceptionText(e);
            else
                LogMessage(QStringLiteral("Ошибка фиксации транзакции в БД: ") + ExceptionText(e));
        }
    }
    showDeferredMessage(undone);
    return code == 0;
}

// Which document a log line is about.
QString documentName(TDoc *document) {
    if (!document)
        return QString();
    return QString::number(document->NodeId) + QStringLiteral(" / ") +
           QString::number(document->NodePaymentId) + QStringLiteral(" (ИД ") +
           QString::number(document->DocId) + QLatin1Char(')');
}

// The right the command acts under was refused: said once the transaction is rolled back, and
// no more documents of the command are handled.
void rightRefused(const QString &refusal) {
    DeferredMessage = refusal;
    LogMessage(DeferredMessage);
    StepStopRequested = true;
    RefreshRequested = true;
}

template <typename Work> int runCoordinated(TDoc *document, Work work) {
    int result = -1;
    try {
        if (!TrnBegin())
            return TrnNotBegun;
        // The coordinated transaction is the unit of the shared session's writes, ended on
        // every path below by its commit or rollback.
        std::optional<db::RunUnit> unit;
        if (DM) {
            unit.emplace(DM->OSMain);
            db::requireActor(DM->OSMain, QStringLiteral("транзакция шага документа"));
        }
        result = work();
        if (result != 0) {
            // A move that the right it acts under refused (a macro's StepNext whose document's
            // unit asked it) says why, unless the work said why it failed.
            const bool told = !DeferredMessage.isEmpty();
            TrnRollback();
            if (!told && !ActingRightHolds())
                showDeferredMessage(true);
            return result;
        }
        if (!ActingRightHolds()) {
            TrnRollback();
            return -1;
        }
        QString dbError;
        if (!finish(true, &dbError)) {
            TrnRollback();
            return -1;
        }
        if (!dbError.isEmpty()) {
            LogMessage(QStringLiteral("Ошибка фиксации в БД документа ") + documentName(document) +
                       QStringLiteral(" после фиксации в АБС: ") + dbError);
            return -1;
        }
        return 0;
    } catch (const db::ActingRefused &e) {
        // Refused inside a unit of the work (a document's save or move): told as the check
        // after the work tells it.
        rightRefused(e.refusal());
        TrnRollback();
        StepTransactionActive = false;
        return -1;
    } catch (const std::exception &e) {
        LogMessage(QStringLiteral("Аварийное завершение транзакции. ") + ExceptionText(e));
        TrnRollback();
        StepTransactionActive = false;
        return -1;
    }
}

} // namespace

bool ActingRightHolds() {
    try {
        db::askActing();
        return true;
    } catch (const std::exception &e) {
        rightRefused(ExceptionText(e));
        return false;
    }
}

bool TrnBegin() {
    if (LedgmornObject) {
        const int code = LedgmornObject->ops->BeginTransaction(LedgmornObject, 0);
        if (code != 0) {
            LogMessage(QStringLiteral("Ошибка старта транзакции Pervasive ") +
                       QString::number(code));
            return false;
        }
    }
    DeferredMessage.clear();
    StepStopRequested = false;
    if (frnAbsOn() && FrnAbsFunctions.FrnABSSQLTrn &&
        (FrnAbsFunctions.FrnABSSQLTrn() & 0xFF) == 0) {
        LogMessage(QStringLiteral("Ошибка старта транзакции в АБС "));
        if (LedgmornObject)
            LedgmornObject->ops->RollbackTransaction(LedgmornObject);
        return false;
    }
    return true;
}

bool TrnCommit() {
    return finish(true, nullptr);
}

bool TrnRollback() {
    return finish(false, nullptr);
}

int RunInTransaction(TrnCallback callback, void *context, TDoc *document) {
    return runCoordinated(document, [&] { return callback(context, document); });
}

int RunInTransactionArgs(TrnArgsCallback callback, TDoc *document, QString text1, QString text2,
                         QString text3) {
    return runCoordinated(document, [&] { return callback(document, text1, text2, text3); });
}
