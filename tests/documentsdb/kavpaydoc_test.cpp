// The document object of macros on both backends: the built-in constructor, fields through table
// properties and the record view, restricted objects, the list built-ins that open documents,
// StepNext and StepBack, and the XML form of a document.
#include "docfixture.h"

#include "core/settings.h"
#include "db/dataset.h"
#include "forms/forms.h"
#include "saveddirs.h"
#include "steps/steps.h"

// Runs small Lua modules against four stored payments and compares what they print with one exact
// text, tabs between values and a newline after each print. Effects outside the macro are checked
// through log lines and the state stored in the database. Some tests set program-wide globals by
// hand, such as the step flag and the marked list, and clear them again before they end.
class KavPayDocTest : public DocTest {
protected:
    void SetUp() override {
        DocTest::SetUp();
        KAVCODEPAGE = true;
        NOFERROWIN = true;
        FRNABS = false;
        for (qint64 id : {501, 502, 503, 504})
            makePayment(id, 1, QStringLiteral("заметка %1").arg(id));
        DM->OSMain.commit();
    }
    // Gives only this run's output: shown is emptied first, and the final newline is trimmed, so
    // expected texts end without one.
    std::string run(const QString &module, const QString &source) {
        writeModule(module + ".MAC", source);
        shown.clear();
        KavCache->Clear();
        const bool ok = RunMacro(module, QStringLiteral("Main"));
        EXPECT_TRUE(ok) << logLines.join('\n').toStdString() << shown.join('\n').toStdString();
        return shown.join(QString()).trimmed().toStdString();
    }
    SavedFlags savedFlags;
    int state(qint64 id) {
        return scalar(QStringLiteral("select ID_SSTATE from %1 where ID_PAYM = %2")
                          .arg(table("PAYM"))
                          .arg(id))
            .toInt();
    }
};

TEST_F(KavPayDocTest, BuiltinOpensADocumentAndMacrosReadItsTables) {
    const std::string out = run("DOC", QStringLiteral(R"LUA(
function Main()
  local d = TKavPayDoc(%1, 501)
  print(d.PAYM.ID_SSTATE, d.paym.NODEID, d.Rec.PAYM8NODEPAYMENTID, d.PAYX1.NOTE1, d.isChange)
  print(TKavPayDoc(%1, 999), TKavPayDoc("x", 1))
  d.Params = "p1" d.Error = "ошибка"
  print(d.Params, d.Error, d.NOSUCH)
  print(d:SetMacro("M.MAC", 5), d.Error)
  print(d:ChangeState("x"), d.Error)
  d.PAYX1.NOTE1 = "новая"
  print(d.isChange, d:Save(), d.isChange)
  print(string.find(KAV2XML(d), "<name>PAYX18NOTE1</name><value><string>новая</string>", 1, true) ~= nil)
end
)LUA")
                                           .arg(LeafForm));
    // Payment 999 was never made and "x" is no form number, so both constructors give nil. Refused
    // calls return false and leave the reason in d.Error. The print around Save reads isChange
    // twice: true before, false after.
    EXPECT_EQ(out, std::string("1\t5\t77\tзаметка 501\tfalse\n"
                               "nil\tnil\n"
                               "p1\tошибка\tnil\n"
                               "false\tНеправильный тип имени макрофункции\n"
                               "false\tНеправильный тип идентификатора состояния\n"
                               "true\ttrue\tfalse\n"
                               "true"));
    EXPECT_TRUE(logged(QStringLiteral("Ошибка получения из БД документа с ИД 999")));
}

TEST_F(KavPayDocTest, WrappedInsideAStepTheObjectIsRestricted) {
    // pcall also returns the error text, but in the middle of an argument list Lua keeps only its
    // first value, hence a single false.
    writeModule("R.MAC", QStringLiteral(R"LUA(
function Main(d)
  print(pcall(function() return d:Save() end), d:SendKvi(5), d.Error)
end
)LUA"));
    TDoc *doc = AcquireDoc(LeafForm, 0, 0);
    ASSERT_TRUE(doc->Open(502, 0));
    // Puts the program in the state of a running step, where Save raises an error. The EXPECT
    // below, unlike an ASSERT, lets the flag be cleared even on failure.
    StepTransactionActive = true;
    shown.clear();
    EXPECT_TRUE(RunDocMacro("R", "Main", doc));
    StepTransactionActive = false;
    EXPECT_EQ(shown.join(QString()).trimmed(), "false\tfalse\tНеправильный тип параметра");
    doc->InUse = false;
}

TEST_F(KavPayDocTest, ListElementsAndStepsOverMarkedRows) {
    FIELDVERSION = QStringLiteral("VERSIONREC");
    db::DataSet ds(DM->OSMain);
    ds.setSql("select ID_PAYM, ID_NFORM as Id_nform, VERSIONREC from " + table("PAYM") +
              " order by ID_PAYM");
    ds.open();
    db::DataSetModel model(&ds);
    TSMDBGrid grid;
    grid.setModel(&model);
    grid.setMultiSelect(true);
    // With the rows ordered by ID_PAYM these are 501, 502 and 504. PayListElem counts marked rows
    // from zero, so element 2 is 504 and element 3 is out of range.
    for (int row : {0, 1, 3})
        grid.selectionModel()->select(model.index(row, 0),
                                      QItemSelectionModel::Select | QItemSelectionModel::Rows);
    MacroListGrid = &grid;
    MacroListDataSet = &ds;
    writeModule("STEP.MAC", QStringLiteral(R"LUA(
function Accept(d) PaySetNextState(3) return true end
function Refuse(d) return false end
)LUA"));
    // Accept takes 504 from state 1 to 3, while Refuse returns false and 501 stays in 1. The 5 is
    // no module name, so the last StepNext gives false.
    const std::string out = run("LIST", QStringLiteral(R"LUA(
function Main()
  print(PayListNum())
  local d = PayListElem(2)
  print(d.PAYM.ID_PAYM, StepNext(d, "STEP", "Accept"), StepBack(PayListElem(0), "нет", "STEP", "Refuse"))
  print(StepNext(d, 5, "Accept"))
end
function Wrong() PayListElem(3) end
)LUA"));
    // Called directly because run() expects success; the marked list must still be set here.
    EXPECT_FALSE(RunMacro("LIST", "Wrong"));
    MacroListGrid = nullptr;
    MacroListDataSet = nullptr;
    EXPECT_EQ(out, std::string("3\n504\ttrue\tfalse\nfalse"));
    EXPECT_TRUE(logged(QStringLiteral("Неправильный индекс")));
    EXPECT_EQ(state(504), 3);
    EXPECT_EQ(state(501), 1);
    EXPECT_TRUE(logged(QStringLiteral("Пропущен документ 504 состояние 3")));
    EXPECT_TRUE(logged(QStringLiteral("Макрос STEP / Refuse отказал в отказе документа 501")));
    EXPECT_TRUE(logged(QStringLiteral("KavStepNext. Не задано имя макроса")));
}
