// The step list: loading the automatic steps of this workstation from NSTEP and freeing them.
#include "steplist.h"

#include "core/core.h"
#include "db/query.h"

#include <vector>

namespace {

// Reads the step rows from the database into one in-memory list that the rest of the engine walks.
// LoadSteps drops the old list, builds its query from ARMS and the state code and turns the rows
// into nodes, with makeStep filling each step and the parameters of its kind. FreeSteps stops the
// workers of the listed steps and empties the list. The list has no lock of its own, so these
// calls belong on one thread.
std::vector<StepStateNode> StepList;

// A null column reads as 0, so an unmatched left join in LoadSteps yields code 0; text that is no
// number becomes 0 as well.
int intField(const db::Query &q, const char *name) {
    const QVariant v = q.field(QLatin1String(name));
    return v.isNull() ? 0 : v.toInt();
}

QString textField(const db::Query &q, const char *name) {
    return q.field(QLatin1String(name)).toString();
}

// The workstation numbers of ARMS; an empty text means every workstation.
QList<int> armsNumbers() {
    QList<int> numbers;
    if (ARMS.trimmed().isEmpty())
        return numbers;
    // ARMS of "3,7" gives 3 and 7; one piece that does not convert rejects the whole setting.
    for (const QString &piece : ARMS.split(QLatin1Char(','))) {
        const auto n = SettingToInt(piece);
        if (!n)
            throw AppError(QStringLiteral("Недопустимое значение настройки ARMS: ") +
                           piece.trimmed());
        numbers << *n;
    }
    return numbers;
}

std::shared_ptr<StepRec> makeStep(const db::Query &q) {
    auto step = std::make_shared<StepRec>();
    step->StepKind = intField(q, "STEPKIND");
    step->KindName = textField(q, "STEPKINDNAME");
    step->ID_SState_ToOk = intField(q, "ID_SSTATE_TOOK");
    step->ID_SState_ToFoo = intField(q, "ID_SSTATE_TOFOO");
    step->ID_SSign_Check = intField(q, "ID_SSIGN_CHECK");
    step->ID_SSign_Post = intField(q, "ID_SSIGN_POST");
    step->IsTreed = intField(q, "ISTREED") != 0;
    step->CountDoc = intField(q, "COUNTDOC");
    step->Timeout = intField(q, "TIMEOUT");
    step->DetailReport = intField(q, "DETAILREPORT") != 0;
    // The kind decides which alternative params holds. The braces fill the structs by position, so
    // the fields must stay in the order of their declarations. A kind without a case keeps
    // std::monostate, and param<T>() then answers null.
    switch (step->StepKind) {
    case KindVisaAnalysis:
    case KindRouting:
    case KindStoredProc:
        step->params = prmCheckVisa{intField(q, "ID_SSTATE_YES"), intField(q, "ID_SSTATE_NO"),
                                    textField(q, "MACROFILE"), textField(q, "MACROPROC")};
        break;
    case KindMassMacro:
    case KindDocMacro:
        step->params = prmMacro{textField(q, "MACROFILE"), textField(q, "MACROPROC")};
        break;
    case KindPosting:
        step->params = prmProv{
            textField(q, "MACROFILE"),   textField(q, "MACROPROC"),    intField(q, "ID_STSCH_DT"),
            intField(q, "DTACCSCHCODE"), intField(q, "ID_SACC_DT"),    intField(q, "DTACCKINDCODE"),
            textField(q, "DTACCK"),      intField(q, "ID_STSCH_CT"),   intField(q, "CTACCSCHCODE"),
            intField(q, "ID_SACC_CT"),   intField(q, "CTACCKINDCODE"), textField(q, "CTACCK")};
        break;
    case KindSend:
        step->params =
            prmSend{intField(q, "SENDKIND"), textField(q, "RECKIND"), textField(q, "EXTRECKIND"),
                    intField(q, "ID_SSIGN1"), intField(q, "ID_SSIGN2")};
        break;
    default:
        break;
    }
    return step;
}

} // namespace

const std::vector<StepStateNode> &CurrentStepList() {
    return StepList;
}

int LoadSteps(int stateCode) {
    // The previous list is detached, not stopped: its workers run on with their own steps.
    StepList.clear();
    FreeSteps();
    const QList<int> arms = armsNumbers();
    db::Session &s = DM->OSMain;
    const QString S = s.schema() + QLatin1Char('.');
    // The inner joins drop a step whose kind or source state has no row, while the left joins keep
    // one without schemes or accounts. A null ISBLK counts as not blocked.
    QString sql = QStringLiteral("select t.*, sstep.CODE as STEPKIND, sstep.TEXT as STEPKINDNAME, "
                                 "state.CODE as STATECODE, "
                                 "dt.CODE as DTACCSCHCODE, ct.CODE as CTACCSCHCODE, "
                                 "dta.CODE as DTACCKINDCODE, cta.CODE as CTACCKINDCODE "
                                 "from %1NSTEP t join %1SSTEP sstep on t.ID_SSTEP = sstep.ID_SSTEP "
                                 "join %1SSTATE state on t.ID_SSTATE_FROM = state.ID_SSTATE "
                                 "left join %1STSCH dt on t.ID_STSCH_DT = dt.ID_STSCH "
                                 "left join %1STSCH ct on t.ID_STSCH_CT = ct.ID_STSCH "
                                 "left join %1SACC dta on t.ID_SACC_DT = dta.ID_SACC "
                                 "left join %1SACC cta on t.ID_SACC_CT = cta.ID_SACC "
                                 "where coalesce(t.ISBLK, 0) <> 1")
                      .arg(S);
    if (!arms.isEmpty()) {
        QStringList binds;
        for (int i = 0; i < arms.size(); ++i)
            binds << QStringLiteral(":A%1").arg(i);
        // Two workstations give "in (:A0, :A1)", and the loop after the query is built binds A0
        // and A1 by the same index. A null ARMID counts as 0, so with ARMS set such a step is
        // taken only when 0 is listed.
        sql += QStringLiteral(" and coalesce(t.ARMID, 0) in (%1)")
                   .arg(binds.join(QStringLiteral(", ")));
    }
    if (stateCode != 0)
        sql += QStringLiteral(" and state.CODE = :CODE");
    sql += QStringLiteral(" order by state.CODE, t.ID_NSTEP");
    db::Query q(s, sql);
    for (int i = 0; i < arms.size(); ++i)
        q.bind(QStringLiteral("A%1").arg(i), arms[i]);
    if (stateCode != 0)
        q.bind(QStringLiteral("CODE"), stateCode);
    q.execute();
    int count = 0;
    while (q.next()) {
        if (NOFERROWIN && intField(q, "STEPKIND") == KindPosting)
            continue;
        const int from = intField(q, "ID_SSTATE_FROM");
        // A new node starts when the source state differs from the last node's, which relies on
        // the order by above. Rows with states 5, 5, 7 give two nodes but a count of 3, and the
        // second row's step replaces the first's.
        if (StepList.empty() || StepList.back().ID_SState_From != from)
            StepList.push_back({intField(q, "ID_NSTEP"), from, intField(q, "STATECODE"), nullptr});
        StepList.back().step = makeStep(q);
        ++count;
    }
    return count;
}

bool StepsLoaded() {
    return !StepList.empty();
}

void FreeSteps() {
    // A headless run lets its workers finish what they took before it ends.
    if (HeadlessMode)
        WaitStepWorkers();
    for (StepStateNode &node : StepList) {
        if (!node.step)
            continue;
        if (!StopWorker(*node.step)) {
            std::shared_ptr<TStepThreed> worker;
            {
                // The worker clears this pointer when it ends, so it is copied under the lock; the
                // log shows 0 if that happened meanwhile.
                std::lock_guard g(node.step->lock);
                worker = node.step->worker;
            }
            LogMessage(StateLinePrefix(node.StateCode) +
                       QStringLiteral(" ошибка остановки потока - ") +
                       QString::number(quintptr(worker.get())));
        }
    }
    // A step whose worker did not stop leaves the list too; the worker's own share keeps it alive.
    StepList.clear();
}
