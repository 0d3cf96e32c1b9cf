// The mass macro and send steps: agreement moves the state's documents in one transaction,
// refusal moves none; a send step without the exchange writes its error line with the step id.
#include "stepsfixture.h"

// Runs step rows of kinds 10 and 201 through LoadSteps and RunSteps and judges them by the log, by
// the number of documents in a state and by whether a transaction is left open. The NSTEP row is
// committed before it is loaded. A test that changes the row afterwards commits again and calls
// LoadSteps again before the next run, so that the run works from the changed row.
class SetKindsTest : public StepsTest {
protected:
    void massStep(const char *proc) {
        makeStep({{"ID_SSTATE_FROM", stateId(1)},
                  {"ID_SSTATE_TOOK", stateId(2)},
                  {"ID_SSTEP", stepKindId(10)},
                  {"MACROFILE", "MASS"},
                  {"MACROPROC", proc}});
        LoadSteps(0);
    }
};

TEST_F(SetKindsTest, MassMacroThatAgreesMovesTheStateAndOneThatRefusesMovesNothing) {
    // Yes agrees only if its argument is the text tmp_stepdoc, so the move further down also
    // proves what the macro is passed.
    writeModule("MASS.MAC", QStringLiteral("function Yes(t) return t == 'tmp_stepdoc' end\n"
                                           "function No(t) return false end\n"));
    makeDocuments(3, 1);
    massStep("No");
    RunSteps();
    EXPECT_EQ(countIn(1), 3);
    EXPECT_TRUE(logged("Макрос отказал в пропуске платежей"));
    // A refusal has to end the transaction as well as skip the move, so both the flag and the
    // session itself are checked.
    EXPECT_FALSE(StepTransactionActive);
    EXPECT_FALSE(s().inTransaction());

    // The same row and the same three documents are used again, so the change of procedure alone
    // explains why state 1 keeps them first and state 2 gets them now.
    db::Query(s()).execute("update " + table("NSTEP") + " set MACROPROC = 'Yes'");
    s().commit();
    LoadSteps(0);
    RunSteps();
    EXPECT_EQ(countIn(2), 3);
    EXPECT_TRUE(logged("Отобрано к обработке платежей - 3 . Вызван макрос MASS процедура Yes"));
    EXPECT_TRUE(logged("обработано платежей - 3"));
    EXPECT_FALSE(StepTransactionActive);
}

TEST_F(SetKindsTest, MassMacroWithoutNamesOrDocumentsOpensNothing) {
    // MACROPROC is left out, so the run ends at the missing name.
    makeStep({{"ID_SSTATE_FROM", stateId(1)}, {"ID_SSTEP", stepKindId(10)}, {"MACROFILE", "MASS"}});
    LoadSteps(0);
    RunSteps();
    EXPECT_TRUE(logged("Не задано имя макропроцедуры"));
    writeModule("MASS.MAC", QStringLiteral("function Yes(t) return true end\n"));
    db::Query(s()).execute("update " + table("NSTEP") + " set MACROPROC = 'Yes'");
    s().commit();
    FULLTRACE = true;
    const qint64 id = scalar("select ID_NSTEP from " + table("NSTEP")).toLongLong();
    LoadSteps(0);
    RunSteps();
    EXPECT_TRUE(logged("Нет платежей к обработке на шаге макрос массовое выполение ID-" +
                       QString::number(id)));
    EXPECT_FALSE(s().inTransaction());
}

TEST_F(SetKindsTest, SendStepWithoutTheExchangeWritesItsErrorLine) {
    FULLTRACE = true;
    const qint64 id = makeStep({{"ID_SSTATE_FROM", stateId(1)}, {"ID_SSTEP", stepKindId(201)}});
    LoadSteps(0);
    RunSteps();
    EXPECT_TRUE(logged("Старт шага отправка ID-" + QString::number(id)));
    EXPECT_TRUE(logged("Ошибка выполнения шага отправка: "));
    EXPECT_TRUE(logged(QStringLiteral("состояния 1 (ID-%1) не выполнил свою работу").arg(id)));
    // A step that failed must not also be logged as finished.
    EXPECT_FALSE(logged("Окончание шага отправка"));
}
