// The state change of a payment and its state history: one PAYHST row per state reached, the
// last row refreshed by a repeated mark with the same comment.
#include "documents.h"

#include "core/core.h"
#include "db/dataset.h"
#include "db/query.h"
#include "db/unitrule.h"
#include "forms/forms.h"

#include <optional>

namespace {

// Day zero of the date system, written for a history date without a day.
const QDateTime DayZero(QDate(1899, 12, 30), QTime(0, 0));

} // namespace

// Marks or clears an error without a move: passing 0 as the new state makes ChangeState keep the
// current one, and the null date is stored in the history as day zero. An errorId of 0 clears an
// earlier mark.
bool TDoc::SetError(int errorId, const QString &comment, bool keepTransaction) {
    return ChangeState(0, errorId, keepTransaction, QDateTime(), comment);
}

// Writes the payment row first through Save, then its history row, inside one unit. A false result
// leaves its reason in LastError, while a refused right leaves as an exception, so callers must
// expect both.
bool TDoc::ChangeState(int newState, int errorId, bool keepTransaction,
                       const QDateTime &historyDate, const QString &comment) {
    if (!IsPayment) {
        LastError = QStringLiteral("Для данной формы документа изменение состояния не реализовано");
        return false;
    }
    try {
        // A data set already in edit or insert state is left alone, so pending changes are saved
        // together with the state.
        if (DataSet->state() == db::DataSet::State::Browse)
            DataSet->edit();
    } catch (const std::exception &e) {
        LastError = ExceptionText(e);
        return false;
    }
    // Taken before Save can alter the record's id, version and key columns, so that each failure
    // path can put them back.
    const RecordSnapshot before = snapshot();
    int oldState = 0;
    try {
        // A move is made for a window's command, whose right its unit then asks, or for the
        // background processing; whatever way it came (a step, a macro's StepNext or ChangeState).
        db::requireActor(DM->OSMain,
                         QStringLiteral("смена состояния документа ИД ") + QString::number(DocId));
        // The record and its history row are one unit of work; a caller who keeps the
        // transaction (a step's move of many) ends it with the rest of his work.
        std::optional<db::Transaction> unit;
        // The optional lets either constructor be chosen while the unit lives to the end of the
        // try block. On an exception it is destroyed before the handlers below run.
        if (keepTransaction)
            unit.emplace(DM->OSMain, db::Transaction::CallerEnds{});
        else
            unit.emplace(DM->OSMain);
        const QString stateColumn = MainTable + QStringLiteral("8ID_SSTATE");
        oldState = DataSet->value(stateColumn).toInt();
        // With state 5 stored, a newState of 0 or 5 is no change, while 7 is one.
        const bool stateChanged = newState != 0 && newState != oldState;
        if (stateChanged)
            DataSet->setValue(stateColumn, newState);
        const QDateTime now = QDateTime::currentDateTime();
        // Milliseconds are dropped, 14:05:09.730 becoming 14:05:09, and this one value goes into
        // both the payment and its history row.
        const QDateTime stateDate(
            now.date(), QTime(now.time().hour(), now.time().minute(), now.time().second()));
        DataSet->setValue(MainTable + QStringLiteral("8CURRSTATEDATE"), stateDate);
        // Zero is stored as NULL, which removes the mark of an earlier error.
        DataSet->setValue(MainTable + QStringLiteral("8ID_SERROR"),
                          errorId != 0 ? QVariant(errorId) : QVariant());
        // Passing true keeps Save from committing, since the history row must still join the same
        // unit.
        if (!Save(true)) {
            unit->rollback();
            restore(before);
            return false;
        }

        const QString S = DM->OSMain.schema() + QLatin1Char('.');
        const QString V = versionColumn_;
        // This flag decides both the SQL text and the bind in bindCommon, so placeholder and value
        // must stay in step.
        const bool withError = errorId != 0;
        const QString insertSql =
            QStringLiteral("insert into ") + S + QStringLiteral("payhst ") +
            QStringLiteral("(ID_PAYM,ID_SSTATE,SYSTEMDATE,USERNICK,") +
            (withError ? QStringLiteral("ID_SERROR, ") : QString()) +
            QStringLiteral("FRNDATE,VARLEN)") +
            QStringLiteral("values (:ID_PAYM,:ID_SSTATE,:CURRSTATEDATE,:USERNICK,") +
            (withError ? QStringLiteral(":ID_SERROR, ") : QString()) +
            QStringLiteral(":FRNDATE,:VARLEN)");
        // The version condition makes the update touch no row if the history row changed after it
        // was read.
        const QString updateSql =
            QStringLiteral("update ") + S + QStringLiteral("payhst AS t set ") +
            QStringLiteral("SYSTEMDATE = :CURRSTATEDATE, USERNICK = :USERNICK,") +
            (withError ? QStringLiteral("ID_SERROR=:ID_SERROR")
                       : QStringLiteral("ID_SERROR=null")) +
            QStringLiteral(",VARLEN = :VARLEN where t.id_payhst = :ID_PAYHST ") +
            QStringLiteral(" and t.") + V + QStringLiteral(" = :VR ");

        const auto bindCommon = [&](db::Query &q) {
            q.bind(QStringLiteral("CURRSTATEDATE"), stateDate);
            q.bind(QStringLiteral("USERNICK"), CurrentUserId);
            if (withError)
                q.bind(QStringLiteral("ID_SERROR"), errorId);
            q.bind(QStringLiteral("VARLEN"), comment);
        };
        const auto insertHistory = [&] {
            db::Query q(DM->OSMain, insertSql);
            bindCommon(q);
            q.bind(QStringLiteral("ID_PAYM"), DocId);
            // Read from the record, not from newState, which may be 0: the row then names the
            // state that was kept.
            q.bind(QStringLiteral("ID_SSTATE"), DataSet->value(stateColumn));
            // A time on day zero is dropped too: 30.12.1899 14:30 is stored as 30.12.1899 00:00.
            const bool noDay = !historyDate.isValid() || historyDate.date() == DayZero.date();
            q.bind(QStringLiteral("FRNDATE"), noDay ? DayZero : historyDate);
            q.execute();
        };

        bool refreshLast = false;
        qint64 lastId = 0, lastVersion = 0;
        // A real move skips this search and always gets a new row. A payment without history finds
        // nothing here and also gets one.
        if (!stateChanged) {
            db::Query last(DM->OSMain, QStringLiteral("select varlen, id_payhst, ") + V +
                                           QStringLiteral(" from ") + S +
                                           QStringLiteral("payhst t where t.id_payhst = (select "
                                                          "max(id_payhst) from ") +
                                           S + QStringLiteral("payhst where id_paym = :ID_PAYM)"));
            last.bind(QStringLiteral("ID_PAYM"), DocId);
            last.execute();
            if (last.next() && last.field(0).toString().toUpper() == comment) {
                refreshLast = true;
                lastId = last.field(1).toLongLong();
                lastVersion = last.field(2).toLongLong();
            }
        }
        if (refreshLast) {
            db::Query q(DM->OSMain, updateSql);
            bindCommon(q);
            q.bind(QStringLiteral("ID_PAYHST"), lastId);
            q.bind(QStringLiteral("VR"), lastVersion);
            q.execute();
            // The row changed meanwhile: the step still gets its history row.
            if (q.rowsAffected() != 1)
                insertHistory();
        } else {
            insertHistory();
        }
        unit->commit();
    } catch (const db::ActingRefused &) {
        // LastError is not set on this path, as the exception itself carries the refusal to the
        // caller.
        restore(before);
        throw;
    } catch (const std::exception &e) {
        LastError = forms::RefusalText(e);
        restore(before);
        return false;
    }
    // Reached only after both writes succeeded. With newState 0 and state 5 the log shows 5->5.
    // Under keepTransaction the caller's transaction is still open at this point.
    LogMessage(
        QStringLiteral("Изменение состояния платежа %1,  %2->%3, ИД ошибки %4, комментарий <%5>")
            .arg(DocId)
            .arg(oldState)
            .arg(newState != 0 ? newState : oldState)
            .arg(errorId)
            .arg(comment));
    return true;
}
