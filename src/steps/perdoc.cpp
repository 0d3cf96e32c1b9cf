// Per-document steps: each document of the state in its own coordinated transaction, posted,
// handed to the step's document macro or only moved, and its state changed with history.
#include "steplist.h"

#include "core/core.h"
#include "db/dataset.h"
#include "db/query.h"
#include "db/unitrule.h"
#include "documents/documents.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <vector>

namespace {

QString docName(const TDoc *doc, const QString &between) {
    return QString::number(doc->NodeId) + between + QString::number(doc->NodePaymentId);
}

// The document macro of the document the step works on could not run to its end (it does not
// compile, stopped on an error, a document method it called failed): the step's own failure, not
// the macro's answer.
bool docMacroRunFailed = false;

bool DocMacroStep(const StepRec &step, TDoc *document) {
    const prmMacro *p = step.param<prmMacro>();
    const QString file = p ? p->MacroFile : QString();
    const QString proc = p ? p->MacroProc : QString();
    LogMessage(QStringLiteral("Документ ") + docName(document, QStringLiteral(" / ")) +
               QStringLiteral(", вызван макрос ") + file + QStringLiteral(" / ") + proc);
    CurrentDocument = document;
    const bool ok = RunDocumentMacro(file, proc, document);
    CurrentDocument = nullptr;
    return ok;
}

int PerDocumentStep(void *context, TDoc *document) {
    const auto *node = static_cast<const StepStateNode *>(context);
    if (!node->step) {
        LogMessage(QStringLiteral("Не могу найти шаг для документа ") +
                   docName(document, QStringLiteral("/")));
        return -1;
    }
    const StepRec &step = *node->step;
    StepResult.NextState = step.ID_SState_ToOk;
    StepResult.Date = QDateTime();
    // The step's signature condition, checked on the record as this transaction reads it: a
    // document that fails it goes to the failure state with the reason, or stays with it; one
    // not signed yet, or whose signatures cannot be judged now, waits.
    if (step.ID_SSign_Check != 0) {
        const SignCheck check = document->CheckSignatures(step.ID_SSign_Check);
        switch (StepSignatureAction(*node, check)) {
        case StepSignAction::Go:
            break;
        case StepSignAction::Wait:
            return -1;
        case StepSignAction::Fail:
            if (step.ID_SState_ToFoo != 0 &&
                document->ChangeState(step.ID_SState_ToFoo, 0, true, QDateTime(),
                                      check.text.left(4000))) {
                TellSenderRefused(DM->OSMain, document->DocId, step.ID_SState_ToFoo, check.text);
                return 0;
            }
            StepResult.Comment = check.text;
            return -1;
        }
    }
    if (step.StepKind == KindPosting) {
        db::DataSet &ds = *document->DataSet;
        PostingDocument posting{document->DocId,
                                document->NodeId,
                                document->NodePaymentId,
                                document->IsInf,
                                document->IsDC,
                                [&ds](const QString &f) { return ds.value(f); },
                                [&ds](const QString &f, const QVariant &v) { ds.setValue(f, v); },
                                document};
        StepTransactionActive = true;
        const bool ok = PostDocument(step, posting);
        StepTransactionActive = false;
        if (!ok)
            return -1;
    } else if (step.StepKind == KindDocMacro) {
        StepTransactionActive = true;
        const bool ok = DocMacroStep(step, document);
        StepTransactionActive = false;
        if (!ok) {
            docMacroRunFailed = StepMacroRunFailed();
            return -1;
        }
    }
    if (document->ChangeState(StepResult.NextState, StepResult.Error, true, StepResult.Date,
                              StepResult.Comment))
        return 0;
    LogMessage(QStringLiteral("Не могу изменить состояние документа ") +
               docName(document, QStringLiteral(" / ")) + QStringLiteral(" Ошибка: ") +
               document->LastError);
    return -1;
}

// Compiles the step's module once before the documents; false when the node must end.
bool compileStepModule(const QString &file) {
    const int compiled = StepCompileModule(file);
    if (compiled == StepModuleNoOutput)
        LogMessage(QStringLiteral("Невозможно открыть временный файл вывода при компиляции ") +
                   file);
    else if (compiled != StepModuleCompiled)
        LogMessage(QStringLiteral("Ошибка компиляции макрофайла ") + file);
    return compiled == StepModuleCompiled;
}

struct Row {
    qint64 id;
    int form;
    qint64 version;
};

} // namespace

void RunPerDocument(const StepStateNode &node) {
    db::Session &s = DM->OSMain;
    std::vector<Row> rows;
    {
        db::Query q(s, QStringLiteral("select t.ID_PAYM, t.ID_NFORM, t.%1 from %2.PAYM t where "
                                      "t.ID_SSTATE = :STATE order by t.PRIORITY nulls last, "
                                      "t.CURRSTATEDATE, t.ID_PAYM")
                           .arg(FIELDVERSION, s.schema()));
        q.bind(QStringLiteral("STATE"), node.ID_SState_From);
        q.execute();
        while (q.next())
            rows.push_back({q.field(0).toLongLong(), q.field(1).toInt(), q.field(2).toLongLong()});
    }
    if (rows.empty())
        return;
    const StepRec *step = node.step.get();
    if (step && (step->StepKind == KindPosting || step->StepKind == KindDocMacro)) {
        const QString file = step->StepKind == KindPosting ? step->param<prmProv>()->MacroFile
                                                           : step->param<prmMacro>()->MacroFile;
        // a document macro step without its module moves no document
        if (file.isEmpty() && step->StepKind == KindDocMacro) {
            LogMessage(QStringLiteral("Не задано имя макрофайла"));
            FailStep(node);
            return;
        }
        if (!file.isEmpty() && !compileStepModule(file)) {
            FailStep(node);
            return;
        }
    }
    bool named = false;
    for (const Row &row : rows) {
        // The window repaints between documents; what the user presses or types meanwhile waits
        // for the cycle's end, so that no command of his runs inside the cycle's step and round.
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
        TDoc *doc = AcquireDoc(row.form, 0, 0);
        struct Release {
            TDoc *d;
            ~Release() { d->InUse = false; }
        } release{doc};
        if (!doc->Open(row.id, row.version)) {
            NoteStepFailure();
            LogMessage(QStringLiteral("Ошибка получения из БД документа с ИД ") +
                       QString::number(row.id) + QStringLiteral(" ИД формы ") +
                       QString::number(row.form) + QStringLiteral("  ") + doc->LastError);
        } else {
            doc->DataSet->edit();
            StepResult.Error = 0;
            StepResult.Comment.clear();
            docMacroRunFailed = false;
            const int r =
                RunInTransaction(PerDocumentStep, const_cast<StepStateNode *>(&node), doc);
            if ((r == TrnNotBegun || docMacroRunFailed) && !named) {
                // the step could not do its work: said once, with the step's name
                FailStep(node);
                named = true;
            } else if (r != 0) {
                NoteStepFailure();
            }
            if (r != 0) {
                if (doc->DataSet->state() != db::DataSet::State::Browse)
                    doc->DataSet->cancel();
                if ((StepResult.Error != 0 || !StepResult.Comment.isEmpty()) &&
                    !doc->SetError(StepResult.Error, StepResult.Comment, false))
                    LogMessage(QStringLiteral("Ошибка установки кода ошибки документа ") +
                               docName(doc, QStringLiteral(" / ")) + QStringLiteral("  ") +
                               doc->LastError);
            }
        }
        if (StepStopRequested)
            break;
    }
}

void VisaDocument(const QObject &window, int targetState, int visaType, TDoc *document,
                  const QString &reason) {
    // A key cancelled before the unit is not asked for again inside it.
    SignInRound round;
    const db::ActingFor acting(&window);
    try {
        // The keys its signatures need are asked for before the unit begins.
        if (reason.isEmpty())
            SignInForSignatureChecks({document->DocId});
        // The row loaded, the refusal of an unsigned document and the visa are one unit of work.
        db::Transaction unit(DM->OSMain);
        CleanVisaTable();
        db::Query q(DM->OSMain, QStringLiteral("insert into TMP_PAYM_VISA (ID_PAYM, ID_SSTATE, "
                                               "VARLEN, VR) values (:I, :S, :V, :R)"));
        q.bind(QStringLiteral("I"), document->DocId);
        q.bind(QStringLiteral("S"), targetState);
        q.bind(QStringLiteral("V"), reason);
        q.bind(QStringLiteral("R"), document->Version);
        q.execute();
        const RefusedDocuments refused = reason.isEmpty()
                                             ? RefuseUnsignedRows(QStringLiteral("TMP_PAYM_VISA"))
                                             : RefusedDocuments{};
        ApplyVisa(!reason.isEmpty(), visaType);
        unit.commit();
        RefreshRequested = !refused.isEmpty();
        ShowRefusedDocuments(QStringLiteral("Визирование"), refused);
    } catch (const std::exception &e) {
        LogMessage(QStringLiteral(" Ошибка Визирования: ") + ExceptionText(e));
        MessageOrLog(ExceptionText(e), QStringLiteral("Ошибка"), MbIconError);
        RefreshRequested = true;
    }
}
