// The users' next and back steps over a list of documents: the mass route, the per-document
// route with its refusals and failures, the re-read of the list and the cursor it keeps.
#include "stepsfixture.h"

#include "core/core.h"
#include "db/dataset.h"
#include "db/packages.h"
#include "db/unitrule.h"
#include "forms/forms.h"
#include "ledgmorn_abi.h"

#include <QApplication>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <atomic>
#include <thread>

namespace {

// Runs the action on the modal dialog once it is shown.
template <typename Dialog> void whenShown(std::function<void(Dialog *)> action) {
    // The timer fires when an event loop next runs, which is the loop of the modal dialog opened
    // afterwards. whenShown must therefore be called before the code that opens the dialog. The
    // action is copied into the timer because whenShown has returned by then.
    QTimer::singleShot(0, [action] {
        auto *dialog = qobject_cast<Dialog *>(QApplication::activeModalWidget());
        ASSERT_NE(dialog, nullptr);
        action(dialog);
    });
}

} // namespace

// Four documents in state 1 are listed in a grid. next() sends them to state 2 and back() to state
// 3, so codes() shows what happened to each: {2, 1, 2, 2} means that all but the second went
// forward. Questions of the forms are collected in formBoxes and answered with the member answer,
// apart from the messages in boxes.
class UserStepTest : public StepsTest {
protected:
    void SetUp() override {
        StepsTest::SetUp();
        RegisterDocumentMacros();
        forms::SetBoxHook([this](const QString &text, const QString &caption, int) {
            formBoxes << caption + QLatin1Char('|') + text;
            return answer;
        });
        docs = makeDocuments(4, 1);
        params.ID_SSTATE = int(stateId(1));
        params.ID_SSTATENEXT = int(stateId(2));
        params.ID_SSTATEBACK = int(stateId(3));
        list = new db::DataSet(s(), &grid);
        list->setApplyHook([](db::DataSet::ApplyAction) {});
        // The list carries the version of each document as it was read, which lets a step notice a
        // later change. It shows one state only, so documents that moved away disappear when it is
        // re-read.
        list->setSql(QStringLiteral("select p.ID_PAYM, p.VERSIONREC, p.ID_NFORM from %1 p "
                                    "where p.ID_SSTATE = :S order by p.ID_PAYM")
                         .arg(table("PAYM")));
        // Bound once: a test that changes params later still sees the list of state 1.
        list->params().bind("S", params.ID_SSTATE);
        list->open();
        grid.setDataSet(list);
        grid.dbGrid()->setMultiSelect(true);
    }
    void TearDown() override {
        // The hook captures this test object, so it must be removed before the object goes away.
        forms::SetBoxHook({});
        // A test that failed halfway may leave these globals set, and the next test would start
        // with them.
        Busy = false;
        RefreshRequested = false;
        StepTransactionActive = false;
        StepTransactionActive = false;
        StepsTest::TearDown();
    }
    // Adds rows to the selection without clearing it. The numbers are positions in the list as it
    // now stands, so after a re-read they no longer match the indexes of docs.
    void mark(std::initializer_list<int> rows) {
        for (int row : rows)
            grid.dbGrid()->selectionModel()->select(grid.gridModel()->index(row, 0),
                                                    QItemSelectionModel::Select |
                                                        QItemSelectionModel::Rows);
    }
    void next() { StepNextGroup(grid, "ID_PAYM", *list, grid.dbGrid(), "Провести", params); }
    // The answer is prepared first, because StepBackGroup does not return while its dialog is
    // open.
    void back(const QString &reason) {
        whenShown<TscrMessage>([reason](TscrMessage *d) {
            d->memText->setPlainText(reason);
            d->btYes->click();
        });
        StepBackGroup(grid, "ID_PAYM", *list, grid.dbGrid(), params);
    }
    // Gives the states in the order the documents were made, whatever the list shows.
    QList<int> codes() {
        QList<int> c;
        for (qint64 d : docs)
            c << stateCodeOf(d);
        return c;
    }
    // With several history rows this is the greatest text, not the latest, so it suits documents
    // that have moved once.
    QString history(qint64 doc) {
        return scalar(QStringLiteral("select max(VARLEN) from %1 where ID_PAYM = %2")
                          .arg(table("PAYHST"))
                          .arg(doc))
            .toString();
    }

    TFGrid grid;
    db::DataSet *list = nullptr;
    ParamList params;
    QList<qint64> docs;
    QStringList formBoxes;
    int answer = forms::AnswerYes;
};

TEST_F(UserStepTest, MassRouteMovesTheMarkedRowsInOneCall) {
    mark({0, 2, 3});
    next();
    EXPECT_EQ(codes(), QList<int>({2, 1, 2, 2}));
    EXPECT_EQ(formBoxes, QStringList{"Подтверждение|Провести 3 документа?"});
    EXPECT_TRUE(
        logged(QStringLiteral("Пропущено документов - 3 состояние %1").arg(params.ID_SSTATENEXT)));
    // One move raises the version from 1 to 2 and adds one history row.
    EXPECT_EQ(versionOf(docs[0]), 2);
    EXPECT_EQ(historyRows(docs[0]), 1);
    EXPECT_TRUE(grid.dbGrid()->markedRows().isEmpty());
    // Of four documents three have left state 1, so one row remains.
    EXPECT_EQ(list->fetchedRows(), 1) << "the list is re-read";
    EXPECT_FALSE(Busy);
    EXPECT_FALSE(StepTransactionActive);
    EXPECT_FALSE(s().inTransaction());
}

TEST_F(UserStepTest, MassRouteWithoutMarksMovesTheCurrentRowAndBackKeepsTheReason) {
    list->setCurrentRow(1);
    next();
    EXPECT_EQ(codes(), QList<int>({1, 2, 1, 1}));
    EXPECT_TRUE(logged(QStringLiteral("Пропущен документ %1 состояние %2")
                           .arg(docs[1])
                           .arg(params.ID_SSTATENEXT)));
    // docs[1] has left the list, so rows 0 and 1 are now docs[0] and docs[2]. That is why the
    // first and third codes become 3.
    list->setCurrentRow(0);
    mark({0, 1});
    back(QStringLiteral("нет денег"));
    EXPECT_EQ(codes(), QList<int>({3, 2, 3, 1}));
    // The stored reason ends with a space that was not typed.
    EXPECT_EQ(history(docs[0]), QStringLiteral("нет денег "));
    // The multi-row line of back reads like that of next.
    EXPECT_TRUE(
        logged(QStringLiteral("Пропущено документов - 2 состояние %1").arg(params.ID_SSTATEBACK)));
}

// The form keeps no signatures, so nothing but the document itself is checked: one changed since
// the list was read is refused and named, the others move.
TEST_F(UserStepTest, MassRouteRefusesADocumentChangedSinceTheListWasRead) {
    // The change is made behind the list, which still holds the old version.
    db::Query(s()).execute(QStringLiteral("update %1 set VERSIONREC = 7 where ID_PAYM = %2")
                               .arg(table("PAYM"))
                               .arg(docs[2]));
    s().commit();
    mark({0, 2, 3});
    next();
    EXPECT_EQ(codes(), QList<int>({2, 1, 1, 2}));
    // The refused document keeps the version set above and gets no history row, so nothing was
    // written to it.
    EXPECT_EQ(versionOf(docs[2]), 7);
    EXPECT_EQ(historyRows(docs[2]), 0);
    // One box covers the whole command, with the number of refused documents and a line for each.
    EXPECT_EQ(boxes,
              QStringList{QStringLiteral("Документ изменен|Пропуск документов: документы изменены "
                                         "после того, как список был прочитан, и не обработаны; "
                                         "обновите список и повторите (1):\n"
                                         "Документ ИД %1: Документ не найден. Вероятно он изменен "
                                         "другим пользователем")
                              .arg(docs[2])});
    EXPECT_TRUE(
        logged(QStringLiteral("Пропущено документов - 2 состояние %1").arg(params.ID_SSTATENEXT)));
}

TEST_F(UserStepTest, NothingHappensOnAnEmptyListOrAnswerNo) {
    answer = forms::AnswerNo;
    mark({0});
    next();
    EXPECT_EQ(codes(), QList<int>({1, 1, 1, 1}));
    EXPECT_EQ(grid.dbGrid()->markedRows().size(), 1) << "marks kept";
    // Moves every document out of the listed state, which leaves the list empty after the refresh.
    db::Query(s()).execute("update " + table("PAYM") +
                           " set ID_SSTATE = " + QString::number(stateId(3)));
    s().commit();
    list->refresh();
    formBoxes.clear();
    next();
    EXPECT_TRUE(formBoxes.isEmpty()) << "no question on an empty list";
}

TEST_F(UserStepTest, RouteChoiceAndRefusalsOncePerDocument) {
    writeModule("OK.MAC", "function Go(doc) return true end\n");
    // In each case the first two documents are marked, so after shows the new state of those two
    // followed by the two that must stay in state 1. refusals is the number of equal boxes
    // expected, one per marked document.
    const struct {
        const char *name;
        bool back;
        const char *file, *proc;
        bool ispozit;
        int oldState;
        QList<int> after;
        int refusals;
        const char *refusal;
    } cases[] = {
        // A file without a procedure takes the per-document route and runs no macro.
        {"file only", false, "OK", "", false, 0, {2, 2, 1, 1}, 0, ""},
        // ISPOZIT refuses only on the per-document route.
        {"ispozit mass", false, "", "", true, 0, {2, 2, 1, 1}, 0, ""},
        {"ispozit per document",
         false,
         "OK",
         "Go",
         true,
         0,
         {1, 1, 1, 1},
         2,
         "Функционал подбора корсчета не реализован"},
        {"hard rollback",
         true,
         "OK",
         "Go",
         false,
         1,
         {1, 1, 1, 1},
         2,
         "Функционал жесткого отката не не реализован"},
        {"macro back", true, "OK", "Go", false, 0, {3, 3, 1, 1}, 0, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share the documents, so each puts them back into state 1. The refresh is
        // needed too, because earlier moves changed the versions that the list holds.
        db::Query(s()).execute("update " + table("PAYM") +
                               " set ID_SSTATE = " + QString::number(stateId(1)));
        s().commit();
        list->refresh();
        boxes.clear();
        // Both directions get the same macro, so the flag back alone decides which is used.
        params.MACROFILENEXT = params.MACROFILEBACK = c.file;
        params.MACROPROCNEXT = params.MACROPROCBACK = c.proc;
        params.ISPOZIT = c.ispozit;
        params.ID_SSTATEOLD = c.oldState;
        list->setCurrentRow(0);
        mark({0, 1});
        if (c.back)
            back(QStringLiteral("r"));
        else
            next();
        EXPECT_EQ(codes(), c.after);
        EXPECT_EQ(boxes.count(QStringLiteral("Сообщение|") + c.refusal), c.refusals)
            << boxes.join("\n").toStdString();
        // The marks go even when both documents were refused.
        EXPECT_TRUE(grid.dbGrid()->markedRows().isEmpty());
    }
}

TEST_F(UserStepTest, MacroRefusalAndStopRequest) {
    // The first document is refused, the second asks to stop: the third is not taken.
    writeModule("STOP.MAC", "function Go(doc)\n"
                            "  if N == nil then N = 0 end\n"
                            "  N = N + 1\n"
                            "  if N == 1 then return false end\n"
                            "  if N == 2 then PostTrnMsg('Стоп', true) end\n"
                            "  return true\n"
                            "end\n");
    params.MACROFILENEXT = "STOP";
    params.MACROPROCNEXT = "Go";
    mark({0, 1, 2});
    next();
    // The first call returns false, so docs[0] stays. The second asks to stop but still returns
    // true, so docs[1] moves. docs[2] is marked but not reached, and docs[3] was not marked.
    EXPECT_EQ(codes(), QList<int>({1, 2, 1, 1}));
    EXPECT_TRUE(
        logged(QStringLiteral("Макрос STOP / Go отказал в пропуске документа %1").arg(docs[0])));
    // The marks are cleared although the third document was not taken.
    EXPECT_TRUE(grid.dbGrid()->markedRows().isEmpty());
    EXPECT_FALSE(StepTransactionActive);
}

TEST_F(UserStepTest, ModuleThatDoesNotCompileTouchesNoDocument) {
    // The closing parenthesis is missing, so the module fails to compile before any document is
    // taken.
    writeModule("BAD.MAC", "function Go(doc\n");
    params.MACROFILENEXT = "BAD";
    params.MACROPROCNEXT = "Go";
    next();
    EXPECT_EQ(codes(), QList<int>({1, 1, 1, 1}));
    EXPECT_EQ(logLines.filter("Ошибка компиляции макрофайла BAD").size(), 1);
    EXPECT_FALSE(CompileMacroFile("BAD"));
    EXPECT_FALSE(CompileMacroFile(""));
    writeModule("GOOD.MAC", "function Go(doc) return true end\n");
    EXPECT_TRUE(CompileMacroFile("GOOD"));
    // An empty procedure name is accepted when the module itself compiles, while an empty file
    // name is refused above.
    EXPECT_TRUE(CompileStepMacro("GOOD", ""));
}

TEST_F(UserStepTest, FailuresReReadTheListAndKeepTheCursorOnTheLastDocument) {
    writeModule("OK.MAC", "function Go(doc) return true end\n");
    params.MACROFILENEXT = "OK";
    params.MACROPROCNEXT = "Go";
    // The last marked document changed since the list was read: it cannot be opened.
    db::Query(s()).execute(QStringLiteral("update %1 set VERSIONREC = 7 where ID_PAYM = %2")
                               .arg(table("PAYM"))
                               .arg(docs[2]));
    s().commit();
    // Row 0 can be moved and row 2 cannot be opened, so one run covers both outcomes, with the
    // failure last.
    mark({0, 2});
    next();
    EXPECT_EQ(codes(), QList<int>({2, 1, 1, 1}));
    EXPECT_TRUE(logged(QStringLiteral("Ошибка получения из БД документа %1").arg(docs[2])));
    EXPECT_EQ(formBoxes.filter("Сообщение|").size(), 1);
    // Only docs[0] has moved, which leaves three rows.
    EXPECT_EQ(list->fetchedRows(), 3) << "re-read";
    // The cursor stays on the document handled last, even though that one failed.
    EXPECT_EQ(list->value("ID_PAYM").toLongLong(), docs[2]);
    EXPECT_FALSE(RefreshRequested);

    // A state change that fails (no such state): logged, shown after the rollback in an error
    // box.
    params.ID_SSTATENEXT = 987654;
    // The list now begins with docs[1], so this is the document checked below.
    list->setCurrentRow(0);
    next();
    EXPECT_EQ(stateCodeOf(docs[1]), 1);
    EXPECT_TRUE(logged(QStringLiteral("Ошибка смены состояния документа %1").arg(docs[1])));
    // This failure is reported in boxes, while the failed opening above was reported in formBoxes.
    EXPECT_EQ(boxes.filter("Сообщение|").size(), 1) << boxes.join("\n").toStdString();
    EXPECT_EQ(boxIcons, QList<int>{MbIconError});

    // Signing with a sign type that cannot be applied.
    params.ID_SSTATENEXT = int(stateId(2));
    // The macro file is cleared and a sign type set, so that the failure comes from signing and
    // not from the state change, whose target is valid again.
    params.MACROFILENEXT.clear();
    params.ID_SSIGNNEXT = 987654;
    // Both lists still hold the previous failure and would spoil the counts below.
    boxes.clear();
    boxIcons.clear();
    list->setCurrentRow(0);
    next();
    EXPECT_EQ(stateCodeOf(docs[1]), 1);
    EXPECT_EQ(boxes.filter("Сообщение|").size(), 1);
    EXPECT_EQ(boxIcons, QList<int>{MbIconError});
}

TEST_F(UserStepTest, MassRouteErrorRollsBackAndSeparateSendRaisesAfterTheMove) {
    params.ID_SSTATENEXT = 987654;
    mark({0, 1});
    // On the mass route the error reaches the caller as an exception, unlike the per-document
    // route, which shows a box.
    EXPECT_THROW(next(), AppError);
    EXPECT_EQ(codes(), QList<int>({1, 1, 1, 1}));
    // The exception must not skip the cleanup: marks, flag and transaction are checked in turn.
    EXPECT_TRUE(grid.dbGrid()->markedRows().isEmpty());
    EXPECT_FALSE(StepTransactionActive);
    EXPECT_FALSE(s().inTransaction());

    params.ID_SSTATENEXT = int(stateId(2));
    params.ISSEP = true;
    mark({0});
    // A try block is used instead of EXPECT_THROW because the text of the error is compared.
    try {
        next();
        ADD_FAILURE() << "no error";
    } catch (const AppError &e) {
        EXPECT_EQ(e.message(), QStringLiteral("Функционал отправки в СЭП не не реализован"));
    }
    EXPECT_EQ(stateCodeOf(docs[0]), 2) << "moved before the error";
    // docs[0] has moved, so row 0 is docs[1]. ISSEP is still set, which makes this a test that
    // back ignores it.
    list->setCurrentRow(0);
    back(QString());
    EXPECT_EQ(stateCodeOf(docs[1]), 3) << "back never raises it; an empty reason is accepted";
}

TEST_F(UserStepTest, SeparateSendIsReportedOnlyAfterACommandThatDidItsWork) {
    // A posting engine that refuses to begin a transaction.
    ILedgmornOps refusingOps{};
    refusingOps.BeginTransaction = [](ILedgmorn *, uint8_t) { return int32_t(7); };
    ILedgmorn refusing{};
    refusing.ops = &refusingOps;
    struct Case {
        const char *name;
        QString macroFile, macroProc;
        ILedgmorn *engine;
        bool raises;
        QList<int> codesAfter;
    };
    writeModule("BAD.MAC", "function Go(doc\n");
    // The order of the cases matters, as the documents are not reset between them. The first two
    // move nothing, so row 0 is still docs[0] when the third moves it.
    const Case cases[] = {
        {"module that does not compile: nothing moved, nothing said",
         "BAD",
         "Go",
         nullptr,
         false,
         {1, 1, 1, 1}},
        {"mass route whose transaction cannot begin: nothing moved, nothing said",
         "",
         "",
         &refusing,
         false,
         {1, 1, 1, 1}},
        {"mass route that moved the document: said after the move",
         "",
         "",
         nullptr,
         true,
         {2, 1, 1, 1}},
    };
    params.ISSEP = true;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        params.MACROFILENEXT = c.macroFile;
        params.MACROPROCNEXT = c.macroProc;
        // The engine is a global pointer to a local object. It is cleared again right after the
        // command, before the results are checked.
        LedgmornObject = c.engine;
        list->setCurrentRow(0);
        bool raised = false;
        try {
            next();
        } catch (const AppError &e) {
            raised = true;
            EXPECT_EQ(e.message(), QStringLiteral("Функционал отправки в СЭП не не реализован"));
        }
        LedgmornObject = nullptr;
        EXPECT_EQ(raised, c.raises);
        EXPECT_EQ(codes(), c.codesAfter);
    }
    // Shows that the second case really failed at the engine's code 7 and did not stay silent for
    // another reason.
    EXPECT_TRUE(logged("Ошибка старта транзакции Pervasive 7"));
}

TEST_F(UserStepTest, MassMoveRacingAStepWorkerMovesEachDocumentOnce) {
    // A worker on its own session moves the state's documents with the step server calls while
    // the user moves the same documents through the list.
    std::atomic<bool> go{false};
    // Written by the worker and read only after join(), so it needs no lock.
    QString workerError;
    // Read on this thread: the worker touches no session but its own.
    const qint64 from = stateId(1), ok = stateId(2);
    std::thread worker([&] {
        try {
            // The session is opened before the wait, so that the time this takes does not delay
            // the worker once go is set.
            std::unique_ptr<db::Session> own = db.open();
            own->context().userId = QStringLiteral("worker");
            while (!go)
                std::this_thread::yield();
            // Collects the documents of the source state in the work table with their target
            // state. The next call then moves what the table holds.
            db::Packages::call(*own, QStringLiteral("QVT_STEPS.PREPARETMPDOC"),
                               {{QStringLiteral("P_FROM"), from},
                                {QStringLiteral("P_OK"), ok},
                                {QStringLiteral("P_TABLE"), QStringLiteral("TMP_STEPDOC")}});
            db::Packages::call(*own, QStringLiteral("QVT_GATE.MASSCHANGESTATE"),
                               {{QStringLiteral("P_TABLE"), QStringLiteral("tmp_stepdoc")},
                                {QStringLiteral("P_MODE"), 0},
                                {QStringLiteral("P_FLAG"), 1}});
            own->commit();
        } catch (const std::exception &e) {
            workerError = ExceptionText(e);
        }
    });
    mark({0, 1, 2, 3});
    go = true;
    // Nothing may be thrown past join(): destroying a thread that is still joinable ends the
    // program.
    try {
        next();
    } catch (const std::exception &e) {
        // A lock wait that ran out leaves the documents to the worker.
        ADD_FAILURE() << ExceptionText(e).toStdString();
    }
    worker.join();
    EXPECT_TRUE(workerError.isEmpty()) << workerError.toStdString();
    // Whichever side wins a document, it must have one history row and version 2. A second move
    // would leave two rows and version 3.
    for (qint64 d : docs) {
        EXPECT_EQ(stateCodeOf(d), 2);
        EXPECT_EQ(historyRows(d), 1) << d;
        EXPECT_EQ(versionOf(d), 2) << d;
    }
}

// On the workstation's session a unit that moves documents is begun for a window's command or for
// the background processing; one begun for neither is refused in the test build, so that a command
// that forgets the window it came from fails its tests: the server's move of a work table, a
// document's coordinated transaction and a document's own change of state alike. Named, the same
// moves are made.
TEST_F(UserStepTest, AMoveBegunForNoWindowIsRefusedInTheTestBuild) {
    db::requireUnits(s(), true);
    // Turns the requirement off again when the test is left, even if it is left early by an
    // exception.
    struct Off {
        db::Session &s;
        ~Off() { db::requireUnits(s, false); }
    } off{s()};
    // The version is read just before the insert, so a refusal cannot come from a document changed
    // in the meantime. The commit is reached only when the call does not throw.
    const auto massMove = [&](qint64 doc) {
        db::Transaction unit(s());
        db::Query q(s(), QStringLiteral("insert into tmp_stepdoc (ID_PAYM, VR, ID_SSTATE) values "
                                        "(:ID, :VR, :S)"));
        q.bind(QStringLiteral("ID"), doc);
        q.bind(QStringLiteral("VR"), versionOf(doc));
        q.bind(QStringLiteral("S"), params.ID_SSTATENEXT);
        q.execute();
        db::Packages::call(s(), QStringLiteral("QVT_GATE.MASSCHANGESTATE"),
                           {{QStringLiteral("P_TABLE"), QStringLiteral("tmp_stepdoc")},
                            {QStringLiteral("P_MODE"), 0},
                            {QStringLiteral("P_FLAG"), 0}});
        unit.commit();
    };
    // The command does nothing and returns 0, so the result tells only whether the transaction was
    // allowed to begin.
    const auto documentStep = [] {
        return RunInTransaction([](void *, TDoc *) { return 0; }, nullptr, nullptr);
    };
    // A document's own move, as a macro's ChangeState makes it.
    const auto ownMove = [&](qint64 doc) {
        // The document comes from the pool and is handed back through InUse whether or not it
        // moved. ChangeState is tried only if Open succeeds.
        TDoc *d = AcquireDoc(scalar(QStringLiteral("select ID_NFORM from %1 where ID_PAYM = %2")
                                        .arg(table("PAYM"))
                                        .arg(doc))
                                 .toInt(),
                             0, 0);
        const bool moved = d->Open(doc, 0) && d->ChangeState(params.ID_SSTATENEXT, 0, false,
                                                             QDateTime(), QStringLiteral("сам"));
        d->InUse = false;
        return moved;
    };
    // The same refusal shows in three ways: an exception from the package call, -1 from
    // RunInTransaction and false from the document's own change.
    EXPECT_THROW(massMove(docs[0]), db::DbError);
    EXPECT_EQ(documentStep(), -1);
    EXPECT_FALSE(ownMove(docs[2]));
    EXPECT_EQ(codes(), QList<int>({1, 1, 1, 1}));
    EXPECT_FALSE(s().inTransaction());
    {
        // The name holds until the end of the block, so each block tries the three kinds of move
        // under one of the two permitted origins.
        const db::ActingFor background(db::ActingFor::Background{});
        massMove(docs[0]);
        EXPECT_EQ(documentStep(), 0);
        EXPECT_TRUE(ownMove(docs[2]));
    }
    {
        const db::ActingFor window(&grid);
        massMove(docs[1]);
        EXPECT_EQ(documentStep(), 0);
        EXPECT_TRUE(ownMove(docs[3]));
    }
    // The background moved docs[0] and docs[2], the window docs[1] and docs[3]. All four at 2
    // means that no permitted move was refused.
    EXPECT_EQ(codes(), QList<int>({2, 2, 2, 2}));
}
