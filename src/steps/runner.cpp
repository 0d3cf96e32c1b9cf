// The automatic step runner: one pass over the step list, and the set-based step kinds (visa
// analysis, routing, stored-procedure batches in the main thread, mass macro, send).
#include "steplist.h"

#include "core/core.h"
#include "db/packages.h"
#include "db/query.h"
#include "db/unitrule.h"
#include "documents/documents.h"

#include <atomic>
#include <optional>

namespace {

db::Session &mainSession() {
    return DM->OSMain;
}

QString code(const StepStateNode &node) {
    return QString::number(node.StateCode);
}

db::PackageCall callSteps(const QString &procedure, const QVariantMap &args = {}) {
    return db::Packages::call(mainSession(), QStringLiteral("QVT_STEPS.") + procedure, args);
}

// Logs a failing rollback instead of passing it on, so the catch blocks that call this can go on
// to report the error that brought them there.
void rollbackMain() {
    try {
        mainSession().rollback();
    } catch (const std::exception &e) {
        LogFailure({}, e);
    }
}

// A step without these parameters gets a shared default object, static so that the returned
// reference stays valid. The node's step must not be null.
const prmCheckVisa &visaParams(const StepStateNode &node) {
    static const prmCheckVisa none;
    const prmCheckVisa *p = node.step->param<prmCheckVisa>();
    return p ? *p : none;
}

// Works on tmp_stepdoc, the same table that RunMassMacro has PREPARETMPDOC fill and then names to
// the macro, so the name has to match in all three places. Returns the number of documents, which
// goes to the log.
int massChange() {
    return db::Packages::call(mainSession(), QStringLiteral("QVT_GATE.MASSCHANGESTATE"),
                              {{QStringLiteral("P_TABLE"), QStringLiteral("tmp_stepdoc")},
                               {QStringLiteral("P_MODE"), 0},
                               {QStringLiteral("P_FLAG"), 1}})
        .result.toInt();
}

// A step whose work ended in an exception: the cause, then the step named. A lost server is
// said once by the cycle; such a failure is only counted.
void failStepOn(const StepStateNode &node, const QString &what, const std::exception &e) {
    // Each path counts the failure once: FailStep calls NoteStepFailure itself, so the first
    // branch must not count again.
    if (const std::optional<QString> line = FailureLine(what, e)) {
        LogMessage(*line);
        FailStep(node);
    } else {
        NoteStepFailure();
    }
}

} // namespace

// The work is done by one package procedure, which receives the starting state and the target
// states. The step's part is the signature check before it and the commit or rollback after it.
void RunVisaAnalysis(const StepStateNode &node) {
    LogDetail(QStringLiteral("Старт шага анализ на визирование состояние -") + code(node));
    try {
        const prmCheckVisa &p = visaParams(node);
        QVariantMap args{{QStringLiteral("P_FROM"), node.ID_SState_From},
                         {QStringLiteral("P_YES"), p.ID_SState_Yes},
                         {QStringLiteral("P_NO"), p.ID_SState_No},
                         {QStringLiteral("P_OK"), node.step->ID_SState_ToOk}};
        // The signatures have to be checked before the procedure runs, and P_CHECKED tells it that
        // this was done. Without a signature to check, the argument is left out altogether.
        if (node.step->ID_SSign_Check != 0) {
            CheckStateSignatures(node);
            args.insert(QStringLiteral("P_CHECKED"), 1);
        }
        const QString message =
            callSteps(QStringLiteral("VS_STEPVISAANALYSIS"), args).result.toString();
        // The commit comes before the message is logged, so a commit that throws does not leave a
        // line reporting finished work.
        mainSession().commit();
        if (!message.isEmpty())
            LogMessage(message);
    } catch (const std::exception &e) {
        rollbackMain();
        failStepOn(node, QStringLiteral("Ошибка выполнения шага анализ на визирование: "), e);
        return;
    }
    LogDetail(QStringLiteral("Окончание шага анализ на визирование состояние -") + code(node));
}

// Runs in two stages: RS_ROUTESTATE counts the payments to route, then, inside a transaction,
// RS_ROUTESTEP routes them, an optional macro approves the result and RS_ROUTEUPDNKS completes it.
// With nothing to route, the second stage is skipped and the step ends normally.
void RunRouting(const StepStateNode &node) {
    LogDetail(QStringLiteral("Старт шага маршрутизация состояние -") + code(node));
    const prmCheckVisa &p = visaParams(node);
    // The file is first run without a procedure name, before any payment is selected, so a file
    // that fails stops the step while there is nothing to undo. A step without a macro file goes
    // straight on.
    if (!p.MacroFile.isEmpty() && !StepRunMacro(p.MacroFile, QString())) {
        FailStep(node);
        return;
    }
    // These two flags tell the catch block how far the work got: whether a transaction is open,
    // and whether StepTransactionActive is still raised by the macro call.
    bool begun = false;
    bool inMacro = false;
    try {
        // The answer is converted by way of text, so a null or non-numeric result becomes 0 and
        // reads as nothing to route.
        const int n = callSteps(QStringLiteral("RS_ROUTESTATE"),
                                {{QStringLiteral("P_FROM"), node.ID_SState_From}})
                          .result.toString()
                          .toInt();
        if (n != 0) {
            if (!TrnBegin()) {
                rollbackMain();
                FailStep(node);
                return;
            }
            begun = true;
            LogMessage(QStringLiteral("К маршрутизации ") + QString::number(n) +
                       QStringLiteral(" платежей"));
            const QString message = callSteps(QStringLiteral("RS_ROUTESTEP"),
                                              {{QStringLiteral("P_YES"), p.ID_SState_Yes},
                                               {QStringLiteral("P_OK"), node.step->ID_SState_ToOk},
                                               {QStringLiteral("P_NO"), p.ID_SState_No}})
                                        .result.toString();
            if (!message.isEmpty())
                LogMessage(message);
            if (!p.MacroFile.isEmpty()) {
                LogMessage(QStringLiteral("Вызван макрос ") + p.MacroFile +
                           QStringLiteral(" процедура ") + p.MacroProc);
                inMacro = true;
                // Raised just for the macro call and lowered straight after it, before the answer
                // is looked at. An exception from the macro skips the lowering, which is why the
                // catch block does it when inMacro is set.
                StepTransactionActive = true;
                const bool agreed = StepRunMacroStr(p.MacroFile, p.MacroProc,
                                                    QStringLiteral("TMP_PAYM_ROUTESTEPREZ"));
                StepTransactionActive = false;
                inMacro = false;
                if (!agreed) {
                    // a macro that could not run fails the step; its refusal is its answer
                    const bool failed = StepMacroRunFailed();
                    // The cause is read before the rollback, so that it still speaks of this macro
                    // run. Both outcomes undo the routing, but a refusal is logged without
                    // counting the step as failed.
                    TrnRollback();
                    if (failed)
                        FailStep(node);
                    else
                        LogMessage(QStringLiteral("Макрос отказал в пропуске платежей"));
                    return;
                }
            }
            const int m = callSteps(QStringLiteral("RS_ROUTEUPDNKS")).result.toString().toInt();
            LogMessage(QStringLiteral("Обработано ") + QString::number(m) +
                       QStringLiteral(" платежей"));
            if (!TrnCommit())
                TrnRollback();
        }
    } catch (const std::exception &e) {
        // Without a begun transaction TrnRollback has nothing to end, so it depends on the flag,
        // while the session's own rollback runs in both cases to drop what RS_ROUTESTATE may have
        // left.
        if (begun) {
            TrnRollback();
            if (inMacro)
                StepTransactionActive = false;
        }
        rollbackMain();
        failStepOn(node, QStringLiteral("Ошибка выполнения шага маршрутизация: "), e);
        return;
    }
    LogDetail(QStringLiteral("Окончание шага маршрутизация состояние -") + code(node));
}

// Keeps StepTransactionActive raised for the whole step, so each way out has to lower it: the end
// of the catch block and the last line.
void RunStoredProcMain(const StepStateNode &node) {
    StepTransactionActive = true;
    LogDetail(QStringLiteral("Старт шага ХП состояние -") + code(node));
    try {
        if (node.step->ID_SSign_Check != 0)
            CheckStateSignatures(node);
        // The batch object is a temporary that lives until run() returns. Its fields are given by
        // position, so a field inserted into ProcBatchRun would shift the values here. Its log
        // callback writes straight to the log, and the second callback always answers false.
        ProcBatchRun{mainSession(),
                     node.ID_SState_From,
                     node.StateCode,
                     *node.step,
                     [](const QString &text) { LogMessage(text); },
                     [] { return false; },
                     {},
                     false,
                     {}}
            .run();
    } catch (const std::exception &e) {
        rollbackMain();
        failStepOn(node,
                   QStringLiteral("Ошибка выполнения шага ХП состояние -") + code(node) +
                       QLatin1Char(' '),
                   e);
        StepTransactionActive = false;
        return;
    }
    LogDetail(QStringLiteral("Окончание шага ХП состояние -") + code(node));
    StepTransactionActive = false;
}

// Gathers the documents into tmp_stepdoc, lets the macro judge the whole set at once and, if it
// agrees, moves them on with massChange. One transaction covers the macro and the state change, so
// the set is committed or rolled back as a whole.
void RunMassMacro(const StepStateNode &node) {
    LogDetail(QStringLiteral("Старт шага макрос массовое выполение состояние -") + code(node));
    const prmMacro *p = node.step->param<prmMacro>();
    // A step without prmMacro gives empty names and is rejected by the checks below. Unlike
    // routing, this step cannot run without a macro.
    const QString file = p ? p->MacroFile : QString();
    const QString proc = p ? p->MacroProc : QString();
    if (file.isEmpty()) {
        LogMessage(QStringLiteral("Не задано имя макрофайла"));
        FailStep(node);
        return;
    }
    if (proc.isEmpty()) {
        LogMessage(QStringLiteral("Не задано имя макропроцедуры"));
        FailStep(node);
        return;
    }
    if (!StepRunMacro(file, QString())) {
        FailStep(node);
        return;
    }
    const QString id = QString::number(node.ID_nStep);
    bool begun = false;
    try {
        QVariantMap args{{QStringLiteral("P_FROM"), node.ID_SState_From},
                         {QStringLiteral("P_OK"), node.step->ID_SState_ToOk},
                         {QStringLiteral("P_TABLE"), QStringLiteral("tmp_stepdoc")}};
        if (node.step->ID_SSign_Check != 0) {
            CheckStateSignatures(node);
            args.insert(QStringLiteral("P_CHECKED"), 1);
        }
        const int n = callSteps(QStringLiteral("PREPARETMPDOC"), args).result.toInt();
        // An empty selection is a normal outcome: the step is not counted as failed and still
        // reaches its closing log line.
        if (n <= 0) {
            rollbackMain(); // only the emptied batch table
            LogDetail(
                QStringLiteral("Нет платежей к обработке на шаге макрос массовое выполение ID-") +
                id);
        } else {
            if (!TrnBegin()) {
                rollbackMain();
                FailStep(node);
                return;
            }
            begun = true;
            LogMessage(QStringLiteral("Отобрано к обработке платежей - ") + QString::number(n) +
                       QStringLiteral(" . Вызван макрос ") + file + QStringLiteral(" процедура ") +
                       proc);
            // Stays raised through the macro, massChange and the commit or rollback, longer than
            // in RunRouting. The catch block lowers it when an exception cuts this short.
            StepTransactionActive = true;
            if (StepRunMacroStr(file, proc, QStringLiteral("tmp_stepdoc"))) {
                const int m = massChange();
                LogMessage(QStringLiteral("На шаге макрос массовое выполение ID-") + id +
                           QStringLiteral(" обработано платежей - ") + QString::number(m));
                if (!TrnCommit())
                    TrnRollback();
            } else {
                // As in routing, a macro that could not run fails the step, whereas a refusal
                // undoes the work and is merely logged.
                const bool failed = StepMacroRunFailed();
                TrnRollback();
                if (failed)
                    FailStep(node);
                else
                    LogMessage(QStringLiteral("Макрос отказал в пропуске платежей"));
            }
            StepTransactionActive = false;
        }
    } catch (const std::exception &e) {
        if (begun) {
            TrnRollback();
            StepTransactionActive = false;
        }
        failStepOn(node, QStringLiteral("Ошибка выполнения шага макрос массовое выполение: "), e);
        return;
    }
    LogDetail(QStringLiteral("Окончание шага макрос массовое выполение состояние -") + code(node));
}

void RunSend(const StepStateNode &node) {
    const QString id = QString::number(node.ID_nStep);
    LogDetail(QStringLiteral("Старт шага отправка ID-") + id);
    try {
        // Thrown inside the try, so a missing hook is rolled back, logged and counted like any
        // other failure of this step.
        if (!SendStepHook)
            throw AppError(QStringLiteral("Отправка документов в этой версии не реализована"));
        const prmSend *p = node.step->param<prmSend>();
        // The hook receives the source and target states, with default parameters if the step has
        // none. What it changes in the main session takes effect with the commit that follows.
        SendStepHook(node.ID_SState_From, node.step->ID_SState_ToOk, p ? *p : prmSend{});
        mainSession().commit();
    } catch (const std::exception &e) {
        rollbackMain();
        failStepOn(node, QStringLiteral("Ошибка выполнения шага отправка: "), e);
        return;
    }
    LogDetail(QStringLiteral("Окончание шага отправка ID-") + id);
}

namespace {
// Atomic, so increments made from different threads are not lost.
std::atomic<int> stepFailures{0};
}

// A running total that nothing here resets. To learn the failures of one pass, compare two
// readings: 4 before and 6 after mean two failures.
int StepFailureCount() {
    return stepFailures;
}

void NoteStepFailure() {
    ++stepFailures;
}

// Copes with a node that has no step, which is then named by kind 0. A step without a kind name is
// named by its number.
void FailStep(const StepStateNode &node) {
    NoteStepFailure();
    const QString kind = node.step && !node.step->KindName.isEmpty()
                             ? node.step->KindName
                             : QString::number(node.step ? node.step->StepKind : 0);
    LogMessage(QStringLiteral("Шаг «%1» состояния %2 (ID-%3) не выполнил свою работу")
                   .arg(kind)
                   .arg(node.StateCode)
                   .arg(node.ID_nStep));
}

// Goes through the nodes in list order. A step's std::exception is caught in its handler or, for
// the threaded call, right here, so one failing step of those kinds does not keep the later ones
// from running.
void RunSteps() {
    const db::ActingFor background(db::ActingFor::Background{});
    // A copy: a macro may reload the list while the pass runs.
    const std::vector<StepStateNode> nodes = CurrentStepList();
    for (const StepStateNode &node : nodes) {
        // Skipped nodes get no unit of work and are not counted as failures here.
        if (!node.step || StepSignatureCheckUnsupported(node))
            continue;
        // Each step a unit of its own, whose commits and rollbacks are its own.
        const db::RunUnit unit(mainSession());
        switch (node.step->StepKind) {
        case KindVisaAnalysis:
            RunVisaAnalysis(node);
            break;
        case KindRouting:
            RunRouting(node);
            break;
        case KindMassMacro:
            RunMassMacro(node);
            break;
        case KindSend:
            RunSend(node);
            break;
        case KindStoredProc:
            // The threaded variant is wrapped here because, unlike RunStoredProcMain, it is called
            // without relying on it to report its own exceptions.
            if (node.step->IsTreed) {
                try {
                    SuperviseThreadedStep(node);
                } catch (const std::exception &e) {
                    failStepOn(node,
                               QStringLiteral("Ошибка шага ХП в отдельном потоке состояние -") +
                                   code(node) + QStringLiteral(" : "),
                               e);
                }
            } else {
                RunStoredProcMain(node);
            }
            break;
        default:
            // Kinds without a case of their own, including newly added ones, are handled document
            // by document.
            RunPerDocument(node);
            break;
        }
    }
}
