// Data-set values as macro values, and the macro built-in DoLkp run from a macro with a chooser
// that stands in for the user.
#include "sprfixture.h"

#include "sprmacros.h"

// Checks how QVariant values become macro values and how DoLkp behaves when called from a script.
// The first test passes a table of values through TVar2Kav and compares the resulting type and
// payload. The second writes a macro file, runs it and lets the script's own asserts judge the
// results, while a chooser installed by the fixture answers for the user and records each question
// in asked.
TEST(Var2Kav, ConvertsEachKindOfValue) {
    KavItf = &testEngine();
    const QDate day(2020, 1, 15);
    const struct {
        // A 64-bit integer converts only if it fits: -7 becomes an integer, while 1 shifted left
        // by 40 is undefined, as are a bool and a null value.
        QVariant value;
        // With money set the amount is expected in hundredths: 12.34 gives 1234.
        bool money;
        int type;
        double number; // integer, double, packed date or time
        // A date-time on 1899-12-30 counts as a time alone, one at midnight on another day as a
        // date alone; 8:30 on 2020-01-15 keeps both parts.
        quint32 time;  // of a timestamp
    } cases[] = {
        {15, false, KAV_INTEGER, 15, 0},
        {qlonglong(-7), false, KAV_INTEGER, -7, 0},
        {qlonglong(1) << 40, false, KAV_UNDEFINED, 0, 0},
        {2.5, false, KAV_DOUBLE, 2.5, 0},
        {12.34, true, KAV_DOUBLE, 1234, 0},
        {QDateTime(QDate(1899, 12, 30), QTime(12, 0)), false, KAV_TIME,
         double(TimeToPacked(QTime(12, 0))), 0},
        {QDateTime(day, QTime(0, 0)), false, KAV_DATE, double(DateToPacked(day)), 0},
        {QDateTime(day, QTime(8, 30)), false, KAV_TIMESTAMP, double(DateToPacked(day)),
         TimeToPacked(QTime(8, 30))},
        {true, false, KAV_UNDEFINED, 0, 0},
        {QVariant(), false, KAV_UNDEFINED, 0, 0},
    };
    for (const auto &c : cases) {
        KavValue v{};
        kav().ValueMake(&v);
        TVar2Kav t;
        t.Assign(c.value, c.money);
        t.ToScriptValue(&v);
        const std::string what = c.value.toString().toStdString();
        EXPECT_EQ(v.type, c.type) << what;
        // The payload is read by type, since it is a union; undefined values have none, so only
        // their type is compared.
        if (c.type == KAV_INTEGER)
            EXPECT_EQ(v.u.i, int(c.number)) << what;
        else if (c.type == KAV_DOUBLE)
            EXPECT_NEAR(v.u.d, c.number, 1e-9) << what;
        else if (c.type == KAV_DATE)
            EXPECT_EQ(v.u.date, quint32(c.number));
        else if (c.type == KAV_TIME)
            EXPECT_EQ(v.u.time, quint32(c.number));
        else if (c.type == KAV_TIMESTAMP) {
            EXPECT_TRUE(v.u.ts.date == quint32(c.number) && v.u.ts.time == c.time);
        }
        // Pairs with ValueMake and must follow the last read of the value.
        kav().ValueClear(&v);
    }
    KavValue s{};
    kav().ValueMake(&s);
    TVar2Kav text;
    text.Assign(QStringLiteral("Прием"));
    text.ToScriptValue(&s);
    ASSERT_EQ(s.type, KAV_STRING);
    // Strings reach the macro in DOS code page 866, one byte for each of the five letters.
    EXPECT_EQ(QByteArray(s.u.s), QByteArray("\x8F\xE0\xA8\xA5\xAC"));
    kav().ValueClear(&s);
}

class DoLkpTest : public SprTest {
protected:
    void SetUp() override {
        SprTest::SetUp();
        macros.setUp();
        RegisterReferenceBuiltins();
        // The user confirms the row that holds the key; with several key names, the first row.
        SetSprChooser([this](const QString &names, const QVariant &value, PSpr *spr) {
            asked << names + '=' + value.toString();
            if (!spr->DataSet().isOpen())
                spr->DataSet().open();
            // Several key names come with a single value, which cannot locate a row, so the
            // current row is accepted if the data set has any.
            if (names.contains(';'))
                return spr->DataSet().fetchedRows() > 0;
            // A key outside the caller's condition is not found; this false is what makes DoLkp
            // return false for "B2" under ID_X < 3.
            return spr->DataSet().locate(names, value);
        });
    }
    void TearDown() override {
        // The chooser captures this, so it is removed before the fixture goes away.
        SetSprChooser({});
        macros.tearDown();
        SprTest::TearDown();
    }

    SprMacroEnvironment macros;
    QStringList asked;
};

TEST_F(DoLkpTest, PicksARowAndWritesItsColumnsBack) {
    QFile f(macros.macroDir.filePath("LKP.MAC"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // The script is saved as ANSI text, which is why it passes its Cyrillic literal through
    // WinToDos before comparing it with the name returned.
    f.write(TextToAnsi(QStringLiteral(R"(
function Main()
  local key = Ref("B2")
  assert(DoLkp(2, "", "CODE", key) == true, "four arguments")
  assert(key.value == "B2", "the key comes back")
  local code, id, name = Ref("A1"), Ref(0), Ref("")
  assert(DoLkp(2, "SPRX.ID_X < 3", "CODE", code, "ID_X", id, "NAME", name, 5))
  assert(id.value == 1, "id " .. tostring(id.value))
  assert(name.value == WinToDos("Первый"), "name")
  assert(DoLkp(2, "SPRX.ID_X < 3", "CODE", Ref("B2")) == false, "outside the condition")
  assert(DoLkp(999, "", "CODE", Ref("A1")) == false, "unknown book")
  assert(DoLkp(2, "", "CODE") == false, "missing key value")
  assert(DoLkp("2", "", "CODE", Ref("A1")) == false, "id of another kind")
  local several, first = Ref("x"), Ref(0)
  assert(DoLkp(2, "", "CODE;NAME", several, "ID_X", first))
  assert(several.value == "x" and first.value == 1, "several key names")
  return true
end
)")));
    // Closing flushes the buffered script to disk before RunMacro loads it.
    f.close();
    EXPECT_TRUE(RunMacro(QStringLiteral("LKP"), QStringLiteral("Main")))
        << AccumulatedEngineErrors().toStdString();
    // Seven calls leave four questions: the unknown book, the missing key value and the string id
    // are refused before the chooser is asked.
    EXPECT_EQ(asked, QStringList({"CODE=B2", "CODE=A1", "CODE=B2", "CODE;NAME=x"}));
}
