// The signature rule of every move of a payment: the condition of the automatic steps, the check
// of the users' visas, postings and steps and of the macros' steps. Documents whose signatures
// are missing or fail are kept from moving on; those whose signatures cannot be checked now wait
// where they are.
#include "steplist.h"

#include "core/core.h"
#include "db/insertbatch.h"
#include "db/packages.h"
#include "db/query.h"
#include "documents/documents.h"

#include <map>
#include <vector>

namespace {

// A document to judge. The form decides which group it is checked in, and the version read with it
// goes into the check and on into the temporary tables, so that what moves is tied to what was
// judged.
struct Candidate {
    qint64 id = 0;
    int form = 0;
    qint64 version = 0;
};

// The whole list is read before any check starts, in order of ID_PAYM. A state without documents
// gives an empty list, which the callers' loops simply pass over.
std::vector<Candidate> documentsOfState(db::Session &s, int state) {
    db::Query q(s, QStringLiteral("select ID_PAYM, ID_NFORM, %1 from %2.PAYM where ID_SSTATE = "
                                  ":STATE order by ID_PAYM")
                       .arg(FIELDVERSION, s.schema()));
    q.bind(QStringLiteral("STATE"), state);
    q.execute();
    std::vector<Candidate> rows;
    while (q.next())
        rows.push_back({q.field(0).toLongLong(), q.field(1).toInt(), q.field(2).toLongLong()});
    return rows;
}

// The signature checks of the documents, many at a time per form, answered in their order.
std::vector<SignCheck> checkAll(const std::vector<Candidate> &documents, int signType,
                                const std::vector<qint64> &stored = {}) {
    // Sized up front because the answers arrive form by form and are put back by position. With
    // forms 5, 7, 5 the groups are 5: {0, 2} and 7: {1}, so the two answers for form 5 land in
    // out[0] and out[2].
    std::vector<SignCheck> out(documents.size());
    std::map<int, std::vector<size_t>> byForm;
    for (size_t i = 0; i < documents.size(); ++i)
        byForm[documents[i].form].push_back(i);
    for (const auto &[form, at] : byForm) {
        std::vector<SignCheckRow> rows;
        // The stored version goes along only when the caller gave one for this position. With the
        // default empty list each row carries nullopt.
        for (size_t i : at)
            rows.push_back({documents[i].id, documents[i].version,
                            i < stored.size() ? std::optional<qint64>(stored[i]) : std::nullopt});
        // The answers must come back one for each row and in the order of the rows, since
        // checks[k] is matched to at[k] by position alone.
        std::vector<SignCheck> checks = CheckDocumentsSignatures(form, rows, signType);
        for (size_t k = 0; k < at.size(); ++k)
            out[at[k]] = std::move(checks[k]);
    }
    return out;
}

} // namespace

// Turns a verdict into what an automatic step does with the document. Just two outcomes leave a
// trace from here: an unjudged check is noted, and a signature that is present but fails is
// logged.
StepSignAction StepSignatureAction(const StepStateNode &node, const SignCheck &check) {
    switch (check.verdict) {
    case SignVerdict::Checks:
        return StepSignAction::Go;
    case SignVerdict::Unjudged:
        NoteUnjudgedSignatures(check);
        return StepSignAction::Wait;
    case SignVerdict::Changed: // read again by the next pass
        return StepSignAction::Wait;
    case SignVerdict::Fails:
        break;
    }
    // A payment not signed yet waits for its signature where it is.
    if (check.missing)
        return StepSignAction::Wait;
    LogMessage(StateLinePrefix(node.StateCode) + QStringLiteral(": ") + check.text);
    return StepSignAction::Fail;
}

// The result 1 is the only one that is logged as a refusal sent. With another result the
// document's move stands and nothing is said.
void TellSenderRefused(db::Session &s, qint64 id, int state, const QString &reason) {
    if (db::Packages::call(s, QStringLiteral("QVT_GATE.INSERTKVITREFUSAL"),
                           {{QStringLiteral("P_IDPAYM"), id},
                            {QStringLiteral("P_STATE"), state},
                            {QStringLiteral("P_TEXT"), reason}})
            .result.toInt() == 1)
        LogMessage(QStringLiteral("Отправителю документа ИД %1 отправлен отказ в его приеме: %2")
                       .arg(QString::number(id), reason));
}

// Sorts the documents of the step's source state three ways. Those that pass go into TMP_STEPSIGN
// with the version checked, those that fail are moved to ID_SState_ToFoo, and those that wait are
// put in neither table and keep their state.
void CheckStateSignatures(const StepStateNode &node) {
    db::Session &s = DM->OSMain;
    const StepRec &step = *node.step;
    // Rows in TMP_STEPSIGN outlive a commit, so those of an earlier pass must go first or they
    // would count as passed in this one.
    db::Query(s).execute(QStringLiteral("delete from TMP_STEPSIGN"));
    db::Query(s).execute(QStringLiteral("delete from TMP_STEPDOC"));
    db::InsertBatch passed(s, QStringLiteral("insert into TMP_STEPSIGN (ID_PAYM, VR)"),
                           QStringLiteral("(:ID, :VR)"));
    db::InsertBatch failed(
        s, QStringLiteral("insert into TMP_STEPDOC (ID_PAYM, VR, ID_SSTATE, VARLEN)"),
        QStringLiteral("(:ID, :VR, :ST, :TEXT)"));
    int refused = 0;
    std::vector<std::pair<qint64, QString>> refusals;
    const std::vector<Candidate> documents = documentsOfState(s, node.ID_SState_From);
    const std::vector<SignCheck> checks = checkAll(documents, step.ID_SSign_Check);
    for (size_t i = 0; i < documents.size(); ++i) {
        const Candidate &c = documents[i];
        const SignCheck &check = checks[i];
        switch (StepSignatureAction(node, check)) {
        case StepSignAction::Go:
            passed.add({c.id, c.version});
            break;
        case StepSignAction::Wait:
            break;
        case StepSignAction::Fail:
            ++refused;
            // Without a failure state the document is not moved and its sender is not told. It
            // stays where it is, and being absent from TMP_STEPSIGN it is not among the passed.
            if (step.ID_SState_ToFoo != 0) {
                // The table gets at most 4000 characters of the reason, while the sender's refusal
                // below uses the full text.
                failed.add({c.id, c.version, step.ID_SState_ToFoo, check.text.left(4000)});
                refusals.emplace_back(c.id, check.text);
            }
            break;
        }
    }
    // Both batches must be written out before the mass move, which reads its documents from
    // TMP_STEPDOC.
    passed.flush();
    failed.flush();
    if (refused != 0 && step.ID_SState_ToFoo != 0) {
        const int moved =
            db::Packages::call(s, QStringLiteral("QVT_GATE.MASSCHANGESTATE"),
                               {{QStringLiteral("P_TABLE"), QStringLiteral("tmp_stepdoc")},
                                {QStringLiteral("P_MODE"), 0},
                                {QStringLiteral("P_FLAG"), 1}})
                .result.toInt();
        LogMessage(StateLinePrefix(node.StateCode) +
                   QStringLiteral(": документов с ошибкой подписи переведено - ") +
                   QString::number(moved));
        // The senders are told after the move and before the commit below, on the same session.
        for (const auto &[id, reason] : refusals)
            TellSenderRefused(s, id, step.ID_SState_ToFoo, reason);
    }
    db::Query(s).execute(QStringLiteral("delete from TMP_STEPDOC"));
    // The moves of the refused documents stand whatever the step does next; the documents that
    // passed wait in TMP_STEPSIGN, which a commit keeps.
    s.commit();
}

// True means the step must not run, and the reason has then been logged. A stored-procedure step
// with a signature check is supported when IsTreed is off and refused when it is on, because the
// check fills its table on the main session, not on a worker's.
bool StepSignatureCheckUnsupported(const StepStateNode &node) {
    const StepRec &step = *node.step;
    if (step.ID_SSign_Check == 0)
        return false;
    const bool threaded = step.StepKind == KindStoredProc && step.IsTreed;
    if (!threaded && step.StepKind != KindRouting && step.StepKind != KindSend)
        return false;
    LogMessage(StateLinePrefix(node.StateCode) +
               QStringLiteral(": шаг этого вида не проверяет подписи документов и не выполнен; "
                              "уберите проверку подписи из шага или поставьте перед ним шаг с "
                              "проверкой"));
    return true;
}

// Deletes from the given table the rows whose documents may not move, so that the caller's mass
// move finds only the rest. It needs the columns ID_PAYM and VR there, and it neither commits nor
// rolls back: that is left to the caller's transaction. The name is placed in the statement text
// as it stands.
RefusedDocuments RefuseUnsignedRows(const QString &table) {
    db::Session &s = DM->OSMain;
    // Two versions are read for each row: VR, which the list had when the command was given, and
    // the one stored now. Both go to the check.
    db::Query q(s, QStringLiteral("select t.ID_PAYM, p.ID_NFORM, t.VR, p.%3 from %1 t join %2.PAYM "
                                  "p on p.ID_PAYM = t.ID_PAYM order by t.ID_PAYM")
                       .arg(table, s.schema(), VersionColumnName()));
    q.execute();
    std::vector<Candidate> rows;
    std::vector<qint64> stored; // the version stored now
    while (q.next()) {
        rows.push_back({q.field(0).toLongLong(), q.field(1).toInt(), q.field(2).toLongLong()});
        stored.push_back(q.field(3).toLongLong());
    }
    const std::vector<SignCheck> checks = checkAll(rows, 0, stored);
    RefusedDocuments refused;
    db::Query remove(s, QStringLiteral("delete from %1 where ID_PAYM = :ID").arg(table));
    for (size_t i = 0; i < rows.size(); ++i) {
        const Candidate &c = rows[i];
        const SignCheck &check = checks[i];
        // The continue skips the deletion under the switch and keeps the row. The other verdicts
        // leave by break and reach it.
        switch (check.verdict) {
        case SignVerdict::Checks:
            continue;
        case SignVerdict::Fails:
            LogMessage(check.text);
            refused.signatures << check.text;
            break;
        case SignVerdict::Unjudged:
            NoteUnjudgedSignatures(check);
            refused.unjudged << check.text;
            // Causes are kept once each, since many documents can share one. Three unjudged
            // documents with the same cause give three entries in unjudged and one in causes.
            if (!refused.causes.contains(check.cause))
                refused.causes << check.cause;
            break;
        case SignVerdict::Changed:
            LogMessage(check.text);
            refused.changed << check.text;
            break;
        }
        remove.bind(QStringLiteral("ID"), c.id);
        remove.execute();
    }
    return refused;
}

// Shows up to three messages, one for each kind of refusal that has documents. An empty result
// shows nothing, which is what a caller gets after resetting it on a rollback.
void ShowRefusedDocuments(const QString &action, const RefusedDocuments &refused) {
    const auto show = [&action](const QStringList &documents, const QString &what,
                                const QString &caption) {
        if (documents.isEmpty())
            return;
        // The count is filled into its own short literal before the joining, so a percent sign in
        // the other texts is left alone.
        MessageOrLog(action + QStringLiteral(": ") + what +
                         QStringLiteral(" (%1):\n").arg(documents.size()) +
                         documents.join(QLatin1Char('\n')),
                     caption, MbIconWarning);
    };
    show(refused.signatures,
         QStringLiteral("документы с отсутствующей или неверной подписью не обработаны"),
         QStringLiteral("Ошибка подписи"));
    show(refused.unjudged,
         QStringLiteral("подписи не проверены (%1), документы не обработаны и остались в "
                        "прежнем состоянии")
             .arg(refused.causes.join(QStringLiteral("; "))),
         QStringLiteral("Подпись не проверена"));
    show(refused.changed,
         QStringLiteral("документы изменены после того, как список был прочитан, и не "
                        "обработаны; обновите список и повторите"),
         QStringLiteral("Документ изменен"));
}

// An empty string lets the document go on, and other text is the reason shown to the user. Unlike
// the automatic step, which waits on Changed and Unjudged, a user's step refuses on them, as it
// has no next pass to wait for.
QString SignatureRefusal(TDoc *document) {
    const SignCheck check = document->CheckSignatures(0);
    switch (check.verdict) {
    case SignVerdict::Checks:
        return {};
    case SignVerdict::Unjudged:
        NoteUnjudgedSignatures(check);
        return check.text + QStringLiteral(" (") + check.cause + QLatin1Char(')');
    case SignVerdict::Fails:
    case SignVerdict::Changed:
        break;
    }
    LogMessage(check.text);
    return check.text;
}
