// Macros on the database, on both backends: TKavOraSession, TKavOraQuery, the record view and the
// field objects (binds, LOB variables and files, returning into variables, package cursors, the
// error text, objects that outlive their query), the service, list and gate-buffer built-ins.
#include "kavdbfixture.h"

#include "core/datamodule.h"
#include "db/dataset.h"
#include "db/packages.h"
#include "db/query.h"
#include "db/unitrule.h"
#include "forms/forms.h"
#include "server/server.h"
#include "steps/steps.h"
#include "testdb.h"

using KavOraTest = KavDbTest;

// Binds keep their values between executions: the second insert does not set N, yet its row gets
// "Имя" again. The unpaired 5 at the end of the first DeclareAndSet is ignored. Execute already
// stands on the first row, so the loop reads before it calls Next, and "PAYM.ID" finds the column
// named PAYM8ID.
TEST_F(KavOraTest, BindsRowsFieldsAndTheRecordView) {
    const std::string out = run(QStringLiteral(R"LUA(
function Main()
  local q = TKavOraQuery()
  q.SqlText = "insert into S.SETUP (ID_SETUP, NAME, VALUE, CODE) values (:ID, :N, :V, :C)"
  if not q:DeclareAndSet("ID", 9101, "N", "Имя", "V", "значение", "C", 7, 5) then error(q.Error) end
  if not q:Execute() then error(q.Error) end
  q:DeclareAndSet("ID", 9102, "V", "", "C", 2.5)
  if not q:Execute() then error(q.Error) end
  print("rows", q.RowsProcessed)
  q.SqlText = "select ID_SETUP as PAYM8ID, NAME, VALUE, CODE from S.SETUP where ID_SETUP > :LO order by 1"
  q:DeclareAndSet("LO", 9100)
  if not q:Execute() then error(q.Error) end
  print("fields", q.FieldCount, q:GetFieldName(0), q:GetFieldName(4))
  print("eof", q.Eof, (pcall(function() q.Eof = true end)), q.Eof)
  local r = q.Rec
  while not q.Eof do
    local f = q:GetByName("PAYM.ID")
    print(f.AsInteger, f.DataType, r.NAME, r.VALUE, r.CODE, q:GetByName("NAME").AsString)
    q:Next()
  end
  print("count", q.RowCount, q:Next(), r.NAME, q:GetByName("nothing"))
  q = nil
  collectgarbage()
  print("view", r.NAME, r.PAYM8ID)
end
)LUA"));
    // Field names count from 0, so index 4 of 4 fields gives nil. Assigning Eof raises an error
    // and leaves it false. The empty text bound for V reads back as nil. Past the last row the
    // record view gives nil, and it still does, without failing, once the query has been
    // collected.
    EXPECT_EQ(out, std::string("rows\t1\n"
                               "fields\t4\tPAYM8ID\tnil\n"
                               "eof\tfalse\tfalse\tfalse\n"
                               "9101\t3\tИмя\tзначение\t7\tИмя\n"
                               "9102\t3\tИмя\tnil\t2.5\tИмя\n"
                               "count\t2\tfalse\tnil\tnil\n"
                               "view\tnil\tnil"));
}

// A field object holds the value of the row it was taken on: the query moving on, executing
// again or going away leaves it as it was; every GetByName gives an object of its own.
TEST_F(KavOraTest, FieldObjectsKeepTheirRowsValue) {
    // Three rows are inserted, 9401 to 9403, with CODE 1.5, 2.5 and 3.5. The objects called first,
    // name and code come from row one, second from row two. Later steps move past the end, execute
    // again and drop the query, printing the same objects each time. Garbage is collected twice
    // because Lua runs finalizers in one cycle and frees the objects in a later one.
    const std::string out = run(QStringLiteral(R"LUA(
function Main()
  local q = TKavOraQuery()
  q.SqlText = "insert into S.SETUP (ID_SETUP, NAME, CODE) values (:ID, :N, :C)"
  for i = 1, 3 do
    q:DeclareAndSet("ID", 9400 + i, "N", "имя " .. i, "C", i + 0.5)
    if not q:Execute() then error(q.Error) end
  end
  q.SqlText = "select ID_SETUP, NAME, CODE from S.SETUP where ID_SETUP > 9400 order by 1"
  if not q:Execute() then error(q.Error) end
  local first, name, code = q:GetByName("ID_SETUP"), q:GetByName("NAME"), q:GetByName("CODE")
  local again = q:GetByName("ID_SETUP")
  print(first == again, rawequal(first, again), first.AsInteger == again.AsInteger)
  q:Next()
  local second = q:GetByName("NAME")
  print(first.AsInteger, name.AsString, code.AsFloat, second.AsString, name == second)
  q:Next()
  q:Next()
  print(q.Eof, q:GetByName("NAME"), first.AsString, name.DataType, code.DataType)
  if not q:Execute() then error(q.Error) end
  q:Next()
  print(first.AsInteger, q:GetByName("ID_SETUP").AsInteger)
  local kept = {}
  for i = 1, 50 do kept[i] = q:GetByName("NAME") end
  q = nil
  collectgarbage()
  collectgarbage()
  print(first.AsInteger, name.AsString, second.AsString, kept[50].AsString)
end
)LUA"));
    // Two objects for the same field of the same row are unequal although their values agree. Past
    // the end GetByName gives nil while first still reads 9401. After the second Execute and one
    // Next the query stands on 9402, and the fifty objects taken there still read "имя 2" when the
    // query is gone.
    EXPECT_EQ(out, std::string("false\tfalse\ttrue\n"
                               "9401\tимя 1\t1.5\tимя 2\tfalse\n"
                               "true\tnil\t9401\t8\t5\n"
                               "9401\t9402\n"
                               "9401\tимя 1\tимя 2\tимя 2"));
}

// Fields taken from two queries walked side by side keep their own rows' values when either
// query moves on, is cleared or ends; a query's rows are those of its own statement.
TEST_F(KavOraTest, FieldsOfTwoQueriesStayApart) {
    // The queries walk the same two rows in opposite directions, so an object reading through the
    // wrong query would show the other name. Query a starts on 9501 and b on 9502; after b:Next
    // both stand on 9501, though fb was taken on 9502.
    const std::string out = run(QStringLiteral(R"LUA(
function Main()
  local a, b = TKavOraQuery(), TKavOraQuery()
  a.SqlText = "insert into S.SETUP (ID_SETUP, NAME) values (:ID, :N)"
  for i = 1, 2 do
    a:DeclareAndSet("ID", 9500 + i, "N", "имя " .. i)
    if not a:Execute() then error(a.Error) end
  end
  a.SqlText = "select ID_SETUP, NAME from S.SETUP where ID_SETUP > 9500 order by 1"
  b.SqlText = "select ID_SETUP, NAME from S.SETUP where ID_SETUP > 9500 order by 1 desc"
  if not a:Execute() or not b:Execute() then error(a.Error .. b.Error) end
  local fa, fb = a:GetByName("NAME"), b:GetByName("NAME")
  b:Next()
  local ia, ib = a:GetByName("ID_SETUP"), b:GetByName("ID_SETUP")
  print(fa.AsString, fb.AsString, ia.AsInteger, ib.AsInteger, ia.AsString, ib.DataType)
  a:Clear()
  print(a.Eof, a:GetByName("NAME"), fa.AsString, ia.AsInteger, b:GetByName("NAME").AsString)
  b:Next()
  print(b.Eof, fb.AsString, ib.AsInteger, fa.Name, fa:Clear())
end
)LUA"));
    // Clear empties query a alone: a is at its end and has no fields, while b still reads "имя 1"
    // and the objects taken from a keep their values. The Name of a field object is an empty text.
    EXPECT_EQ(out, std::string("имя 1\tимя 2\t9501\t9501\t9501\t3\n"
                               "true\tnil\tимя 1\t9501\tимя 1\n"
                               "true\tимя 2\t9501\t\tnil"));
}

// Field objects over values of every kind a row can hold (a package cursor hands them over as
// they are): what each getter answers, and that a field object stays one object to the macro
// when it goes to the program and comes back.
TEST_F(KavOraTest, FieldObjectsReadEveryKindOfValue) {
    db::Packages::registerProcedure("KAVTEST.KINDS", [](db::Session &, db::PackageCall &c) {
        db::ResultSet rs;
        rs.columns = {"I", "B", "D", "F", "T", "E", "NUM", "Y", "N", "S", "DT", "DA", "TM", "BO"};
        // The list holds three kinds of emptiness on purpose: an empty text, an invalid QVariant
        // and a null of type QString. The macro sees them as the data types 8, 0 and 1. The number
        // in B does not fit 32 bits, and the blanks around 42 test the conversion of text.
        rs.rows.append({7, qlonglong(3000000000), 2.5, 1.25f, QStringLiteral("текст 1"),
                        QString(""), QStringLiteral(" 42 "), QByteArray("xyz"), QVariant(),
                        QVariant(QMetaType::fromType<QString>()),
                        QDateTime(QDate(2024, 3, 5), QTime(10, 20, 30)), QDate(2024, 12, 31),
                        QTime(23, 59, 58), true});
        c.cursors.insert("C", rs);
    });
    // The last part sends a field object through an associative array and takes it back. The
    // assignment to AsString before that has no effect. The parentheses around gsub drop its
    // second result, the count of replacements, and the pattern strips the address, which differs
    // from run to run.
    const std::string out = run(QStringLiteral(R"LUA(
function Main()
  local q, c = TKavOraQuery(), TKavOraQuery()
  q.SqlText = "begin KAVTEST.KINDS(:C); end;"
  q:DeclareAndSetCursor("C", c)
  if not q:Execute() then error(q.Error) end
  for _, name in ipairs({"I", "B", "D", "F", "T", "E", "NUM", "Y", "N", "S", "DT", "DA", "TM", "BO"}) do
    local f = c:GetByName(name)
    print(name, f.DataType, f.AsString, f.AsInteger, f.AsFloat, f.AsDate, f.AsTime, f.Name)
  end
  local f = c:GetByName("T")
  print(type(f), (tostring(f):gsub(": 0x%x+$", "")), getmetatable(f).__name, f:Clear(), f.Nothing)
  f.AsString = "другой"
  local a = TAscArray()
  a.Value["f"] = f
  local back = a.Value["f"]
  print(back == f, rawequal(back, f), back.AsString, f.AsString, tostring(back) == tostring(f))
end
)LUA"));
    // AsInteger is a 32-bit number: 3000000000 - 4294967296 = -1294967296. Reals are rounded, 2.5
    // to 3 and 1.25 to 1, and text that is no number gives 0. A date answers 0 as a number, and a
    // value without a date gives an empty AsDate and the time 00:00:00. The object that comes back
    // equals f but is not rawequal to it: Lua holds a second handle to the same object.
    EXPECT_EQ(out, std::string("I\t3\t7\t7\t7.0\t\t00:00:00\t\n"
                               "B\t20\t3000000000\t-1294967296\t3000000000.0\t\t00:00:00\t\n"
                               "D\t5\t2.5\t3\t2.5\t\t00:00:00\t\n"
                               "F\t4\t1.25\t1\t1.25\t\t00:00:00\t\n"
                               "T\t8\tтекст 1\t0\t0.0\t\t00:00:00\t\n"
                               "E\t8\t\t0\t0.0\t\t00:00:00\t\n"
                               "NUM\t8\t 42 \t42\t42.0\t\t00:00:00\t\n"
                               "Y\t8\txyz\t0\t0.0\t\t00:00:00\t\n"
                               "N\t0\t\t0\t0.0\t\t00:00:00\t\n"
                               "S\t1\t\t0\t0.0\t\t00:00:00\t\n"
                               "DT\t7\t05.03.2024 10:20:30\t0\t0.0\t05.03.2024\t10:20:30\t\n"
                               "DA\t7\t31.12.2024\t0\t0.0\t31.12.2024\t00:00:00\t\n"
                               "TM\t7\t23:59:58.000\t0\t0.0\t\t23:59:58\t\n"
                               "BO\t11\ttrue\t1\t1.0\t\t00:00:00\t\n"
                               "userdata\tTKavDsField\tObject\tnil\tnil\n"
                               "true\tfalse\tтекст 1\tтекст 1\ttrue"));
}

// A statement's row read straight into field objects gives each field what the same row's
// values give when they reach the macro as they are (a package cursor): whole numbers small and
// large, texts of the letters, of signs outside the code page and long ones, empty texts, reals,
// expressions and the date.
TEST_F(KavOraTest, FieldsOfAStatementsRowMatchTheRowsValues) {
    const QString table = db.schema() + QStringLiteral(".SETUP");
    db::Query insert(DM->OSMain, "insert into " + table +
                                     " (ID_SETUP, NAME, VALUE, CODE) values (:ID, :N, :V, :C)");
    // The first row stays within code page 866, where № and Ё exist, and has a text of 14 * 40 =
    // 560 characters. The second has signs which that page lacks, one of them outside the basic
    // plane, and a null text.
    const QVariantList rows[] = {
        {9601, QStringLiteral("Имя №1 Ёё"), QStringLiteral("длинный текст ").repeated(40), 12},
        {9602, QStringLiteral("знаки € ✓ \U0001F600 -7"), QString(), 2.5}};
    for (const QVariantList &row : rows) {
        insert.bind("ID", row[0]);
        insert.bind("N", row[1]);
        insert.bind("V", row[2]);
        insert.bind("C", row[3]);
        insert.execute();
    }
    // The constants add what the table itself does not give: a whole number beyond 32 bits, an
    // empty text, an expression and a date.
    const QString select =
        QStringLiteral("select ID_SETUP, NAME, 3000000000 as BIG, VALUE as LONGTEXT, '' as EMPTY, "
                       "CODE, NAME || '!' as EXPR, CURRENT_DATE as TODAY from ") +
        table + QStringLiteral(" where ID_SETUP in (9601, 9602) order by ID_SETUP");
    // Replaces the procedure of the same name that the fixture registered. It runs the same
    // statement, but copies each row into QVariants first, so the macro gets the values the other
    // way. The statement is captured by value because the registration can outlive this scope.
    db::Packages::registerProcedure("KAVTEST.ROWS", [select](db::Session &s, db::PackageCall &c) {
        db::Query q(s, select);
        q.execute();
        db::ResultSet rs;
        for (int i = 0; i < q.fieldCount(); ++i)
            rs.columns << q.fieldName(i);
        while (q.next()) {
            QVector<QVariant> row;
            for (int i = 0; i < q.fieldCount(); ++i)
                row << q.field(i);
            rs.rows << row;
        }
        c.cursors.insert("C", rs);
    });
    // Show turns each field into one text of its name, type and every getter, so a difference in
    // any of them makes the two lines unequal. Both queries are advanced together, since each
    // comparison needs the same row on either side. AsDate goes through tostring because
    // table.concat accepts just strings and numbers.
    const std::string out = run(QStringLiteral(R"LUA(
function Show(q)
  local line = {}
  for _, name in ipairs({"ID_SETUP", "NAME", "BIG", "LONGTEXT", "EMPTY", "CODE", "EXPR", "TODAY"}) do
    local f = q:GetByName(name)
    line[#line + 1] = table.concat({name, f.DataType, f.AsString, f.AsInteger, f.AsFloat, tostring(f.AsDate)}, "|")
  end
  return table.concat(line, " ")
end
function Main()
  local q, p, c = TKavOraQuery(), TKavOraQuery(), TKavOraQuery()
  q.SqlText = "%1"
  if not q:Execute() then error(q.Error) end
  p.SqlText = "begin KAVTEST.ROWS(:C); end;"
  p:DeclareAndSetCursor("C", c)
  if not p:Execute() then error(p.Error) end
  while not q.Eof do
    local live, given = Show(q), Show(c)
    print(live == given, live)
    if live ~= given then print(given) end
    q:Next()
    c:Next()
  end
end
)LUA")
                                    .arg(select));
    const QStringList lines = QString::fromStdString(out).split('\n');
    // Equal rows print one line each. A mismatch prints the second reading as well, so the count
    // is then wrong and the whole output is shown with the failure.
    ASSERT_EQ(lines.size(), 2) << out;
    for (const QString &line : lines)
        EXPECT_TRUE(line.startsWith(QLatin1String("true\t"))) << out;
    // The comparison alone would pass if both ways spoiled the text alike, so the first row's name
    // is also checked against what was inserted.
    EXPECT_TRUE(lines[0].contains(QStringLiteral("NAME|8|Имя №1 Ёё|"))) << out;
}

TEST_F(KavOraTest, ErrorIsKeptAfterASuccessAndLobsBind) {
    QFile f(tempDir.filePath("lob.bin"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // The length is given explicitly because the data has a zero byte in the middle; as a plain C
    // string it would end after two bytes.
    f.write(QByteArray("\x01\x02\x00\x03", 4));
    f.close();
    // The failed bind of G does not disturb the statement, which does not mention it. In the last
    // print the arguments are evaluated from left to right, so q.Error already holds the message
    // set by GetVariable("F").
    const std::string out = run(QStringLiteral(R"LUA(
function Main()
  local q = TKavOraQuery()
  q.SqlText = "select nothing from nowhere"
  print(q:Execute(), q.Error ~= "")
  local first = q.Error
  q.SqlText = "select 1 from S.SETUP"
  print(q:Execute(), q.Error == first)
  q.SqlText = "select :C as C, :B as B, :F as F"
  print(q:DeclareAndSetLOB("C", "текст"), q:DeclareAndSetLOB("B", "xyz", 2))
  local e = Ref("")
  print(q:DeclareAndSetLOBFile("F", "%1", e), e.value)
  print(q:DeclareAndSetLOBFile("G", "%1.none", e), e.value)
  print(q:DeclareAndSetLOBFile(1, "x", e), e.value)
  print(q:Execute(), q:GetByName("C").AsString, q:GetByName("B").AsString)
  print(q:GetVariable("C"), q:GetVariable("F"), q.Error)
end
)LUA")
                                    .arg(f.fileName()));
    const QStringList lines = QString::fromStdString(out).split('\n');
    ASSERT_EQ(lines.size(), 8) << out;
    EXPECT_EQ(lines[0], "false\ttrue");
    // A successful Execute does not clear Error. Macros have to go by the answer of Execute, not
    // by whether Error is empty.
    EXPECT_EQ(lines[1], "true\ttrue");
    EXPECT_EQ(lines[2], "true\ttrue");
    // The answer is the number of bytes bound, 4, and 0 means failure with the reason in the Ref.
    // A missing file and a first argument that is not a name both end this way.
    EXPECT_EQ(lines[3], "4\t");
    EXPECT_EQ(lines[4], "0\t Файл " + f.fileName() + ".none не найден.");
    EXPECT_EQ(lines[5], "0\t Параметр 1 неверный.");
    // The third argument of DeclareAndSetLOB limits the length, so "xyz" with 2 is bound as "xy".
    EXPECT_EQ(lines[6], "true\tтекст\txy");
    // A bound text can be read back, but a binary variable gives nil and sets Error.
    EXPECT_EQ(lines[7], "текст\tnil\tВозврат комплексной переменной типа BLOB не реализован");
}

TEST_F(KavOraTest, ReturningIntoAndPackageCursors) {
    // The output variables must be declared before Execute, and the 0 or "" given there settles
    // their type. The cursor variable takes a second TKavOraQuery, which stands on its first row
    // as soon as the call ends. A session object in its place is refused with a message and not
    // bound.
    const std::string out = run(QStringLiteral(R"LUA(
function Main()
  local q = TKavOraQuery()
  q.SqlText = "insert into S.SETUP (ID_SETUP, NAME) values (:ID, 'R') returning ID_SETUP, NAME into :OUTID, :OUTNAME"
  q:DeclareAndSet("ID", 9201, "OUTID", 0, "OUTNAME", "")
  if not q:Execute() then error(q.Error) end
  print(q:GetVariable("OUTID"), q:GetVariable("OUTNAME"))
  local c = TKavOraQuery()
  q.SqlText = "begin :R := KAVTEST.ROWS(:N, :C, :TOTAL); end;"
  print(q:DeclareAndSetCursor("C", TKavOraSession()), q.Error)
  q:DeclareAndSet("N", 3, "TOTAL", 0, "R", 0)
  q:DeclareAndSetCursor("C", c)
  if not q:Execute() then error(q.Error) end
  print(q:GetVariable("R"), q:GetVariable("TOTAL"))
  while not c.Eof do print(c:GetByName("K").AsInteger, c.Rec.TXT) c:Next() end
  q.SqlText = "begin NOSUCH.PROC(:N); end;"
  print(q:Execute())
end
)LUA"));
    // The fixture's procedure gives N rows, TOTAL = N * 10 and the result N + 1, so N = 3 yields
    // 30, 4 and three rows. The last line is the answer for a package that does not exist: Execute
    // reports false and does not raise an error.
    EXPECT_EQ(out,
              std::string("9201\tR\n"
                          "false\tПолученный из макрофункции объект не является объектом класса "
                          "TKAVORAQUERY\n"
                          "4\t30\n1\tстрока 1\n2\tстрока 2\n3\tстрока 3\nfalse"));
}

TEST_F(KavOraTest, OwnSessionCommitsApartFromTheSharedOne) {
    // LogOn succeeds without any credentials being set. Password can be assigned but reads back
    // empty, so a macro cannot get it out again. The query is tied to session s by its constructor
    // argument; without one it would work on the shared session.
    const std::string out = run(QStringLiteral(R"LUA(
function Main()
  local s = TKavOraSession()
  print(s:LogOn())
  s.Password = "secret"
  print(s.Password == "")
  local q = TKavOraQuery(s)
  q.SqlText = "insert into S.SETUP (ID_SETUP, NAME) values (9301, 'OWN')"
  print(q:Execute(), s:Commit())
end
)LUA"));
    EXPECT_EQ(out, std::string("true\ntrue\ntrue\ttrue"));
    db::Query q(DM->OSMain);
    // The macro committed only its own session, so finding the row through the shared one proves
    // that the insert really was committed there.
    EXPECT_EQ(
        q.scalar("select NAME from " + db.schema() + ".SETUP where ID_SETUP = 9301").toString(),
        "OWN");
}

TEST_F(KavOraTest, ServiceBuiltinsLookUpAndEndTheSharedTransaction) {
    const QString s = db.schema() + QLatin1Char('.');
    db::Query q(DM->OSMain);
    q.execute("insert into " + s + "NKORR (ID_NKORR, CODE, TEXT) values (3, 3, 'K')");
    q.execute("insert into " + s + "SFI (ID_SFI, CODE, TEXT) values (810, '810', 'Рубль')");
    q.execute("insert into " + s + "SACC (ID_SACC, CODE) values (2, 2)");
    q.execute("insert into " + s +
              "NKS (ID_NKS, ID_NKORR, CODE, ID_SFI, TEXT) values (5, 3, 5, 810, 'S')");
    // The two account columns hold different texts so that the result shows which one was read:
    // GetKsAcc(5, 2) gives 301 and, with a third argument of 1, F301.
    q.execute("insert into " + s +
              "NKSA (ID_NKSA, ID_NKS, ACCNUM, ACCFRN, ID_SACC) values (1, 5, '301', 'F301', 2)");
    q.execute("insert into " + s + "STBIC (ID_STBIC, CODE) values (1, 10)");
    q.execute("insert into " + s +
              "NROUTE (ID_NROUTE, ID_NKORR, BIC, ID_STBIC) values (1, null, '0445*', 1)");
    // This row has a correspondent and the one before has null. GetKorrBic without arguments finds
    // the row without a correspondent, and with 10 and 3 it finds this one.
    q.execute("insert into " + s +
              "NROUTE (ID_NROUTE, ID_NKORR, BIC, ID_STBIC) values (2, 3, '044525', 1)");
    // The commit leaves no transaction open, and that is what OraTrnRollback reports with false in
    // the macro. Without it the rollback would succeed and undo the rows just inserted.
    DM->OSMain.commit();
    writeModule("OTHER.MAC",
                QStringLiteral("function Seven(a, b) print('inner', a, b) return 7 end\n"));
    // Each print covers one built-in, ordinary and odd arguments side by side. The insert opens a
    // transaction, so of the two commits that follow the first answers true and the second false.
    // AddPtk without arguments must be harmless.
    const std::string out = run(QStringLiteral(R"LUA(
function Main()
  print(GetKsAcc(5, 2), GetKsAcc(5, 2, 1), GetKsAcc(5, 9) == "", GetKsAcc("5", 2) == "")
  print(GetKorrBic(), GetKorrBic(10, 3), GetKorrBic("10", 3.7), GetKorrBic(11) == "")
  print(OraTrnRollback())
  local q = TKavOraQuery()
  q.SqlText = "insert into S.SETUP (ID_SETUP, NAME) values (9401, 'T')"
  q:Execute()
  print(OraTrnCommit(), OraTrnCommit())
  print(RunMacro("OTHER", "Seven", 1, "два"), RunMacro("OTHER"))
  AddPtk("Сумма: ", 5, "руб.")
  AddPtk()
  q.SqlText = "select ID_SETUP, NAME from S.SETUP where ID_SETUP = 9401"
  q:Execute()
  print(KAV2XML(q.Rec))
  print(KAV2XML(q), q.Eof)
  local ok, err = pcall(GetKorrBic, "x")
  print(ok)
end
)LUA"));
    // GetKsAcc rejects the text "5" with an empty answer, while GetKorrBic takes "10" and cuts 3.7
    // down to 3, but raises an error for "x". The line "inner" stands among the caller's lines, so
    // a macro started by the RunMacro built-in prints into the output of its caller. KAV2XML of
    // the record gives one struct; of the query it gives an array and leaves the query at its end.
    EXPECT_EQ(out, std::string("301\tF301\ttrue\ttrue\n"
                               "0445*\t044525\t044525\ttrue\n"
                               "false\n"
                               "true\tfalse\n"
                               "inner\t1\tдва\n"
                               "7\tfalse\n"
                               "<value><struct><member><name>ID_SETUP</name><value><integer>9401"
                               "</integer></value></member><member><name>NAME</name><value><string>"
                               "T</string></value></member></struct></value>\n"
                               "<value><array><data><value><struct><member><name>ID_SETUP</name>"
                               "<value><integer>9401</integer></value></member><member><name>NAME"
                               "</name><value><string>T</string></value></member></struct></value>"
                               "</data></array></value>\ttrue\n"
                               "false"));
    // The parts are joined without separators, so the blank after the colon comes from the text
    // and none appears before "руб.".
    EXPECT_TRUE(logged(QStringLiteral("Сообщение макроса: Сумма: 5руб.")));
    EXPECT_TRUE(logged(QStringLiteral("KavRunMacro. Не задано имя макропроцедуры")));
}

TEST_F(KavOraTest, StepResultAndListBuiltins) {
    const QString s = db.schema() + QLatin1Char('.');
    db::Query q(DM->OSMain);
    // Gives rows 9501 to 9505 with the values v9501 to v9505, so any value read later names the
    // row it came from.
    for (int i = 1; i <= 5; ++i)
        q.execute(
            QStringLiteral("insert into %1SETUP (ID_SETUP, NAME, VALUE) values (%2, 'L', 'v%2')")
                .arg(s)
                .arg(9500 + i));
    db::DataSet ds(DM->OSMain);
    ds.setSql("select ID_SETUP, VALUE from " + s + "SETUP where NAME = 'L' order by ID_SETUP");
    ds.open();
    db::DataSetModel model(&ds);
    TSMDBGrid grid;
    grid.setModel(&model);
    grid.setMultiSelect(true);
    // The built-ins work on global state of the running step. It is set to known values here
    // because the macro changes just parts of it, and NextState 4 has to show through where the
    // macro passes 0.
    StepResult = TStepResult{};
    StepResult.NextState = 4;
    PostingContext = TPostingContext{};
    AutoProcessing = true;
    // Written directly, not through run(), since two procedures of one module are called with
    // different list settings between them. The odd global name is no Lua identifier, so the macro
    // reaches it through _G.
    writeModule("ORA.MAC", QStringLiteral(R"LUA(
function Main()
  print(PayListNum(), PayListNum(1))
  local v = Ref("none")
  print(PayListField(0, 0, "VALUE", v), v.value)
  PaySetNextState(0, 5)
  PaySetNextState(7.9, nil, "комм")
  print(PayGetNextState(), PayGetNextErrorCode(), PayGetNextComment())
  PaySetAccCurrAmount("100,00") PaySetAccCurrAmount("1,5", 810)
  PaySetPrvDate("x")
  PostTrnMsg("после", true)
  print(_G["{autoprocessing}"]())
end
function Marked()
  print(PayListNum())
  local v, w = Ref(""), Ref("")
  print(PayListField(2, 0, "VALUE", v, "ID_SETUP", w), v.value, w.value)
  print(PayListField(0, 0, 5, v))
  PayListField(3, 0, "VALUE", v)
end
)LUA"));
    shown.clear();
    ASSERT_TRUE(RunMacro("ORA", "Main")) << logLines.join('\n').toStdString();
    // With no list set, the count is 0 and PayListField answers true but leaves the Ref at "none".
    // State 7.9 is cut to 7, and the nil in the second call keeps the error code 5 from the first.
    EXPECT_EQ(shown.join(QString()).trimmed(), "0\t0\ntrue\tnone\n7\t5\tкомм\ntrue");
    // State 0 means no change, so the first line names the old state, 4, together with the new
    // code. The currency is mentioned when it was passed, and a text that is no date becomes
    // 00.00.0000.
    for (const char *line : {"Макрос запросил изменение состояние документа на 4, код ошибки 5, "
                             "комментарий <>",
                             "Макрос запросил изменение AccCurrAmount на 100,00",
                             "Макрос запросил изменение AccCurrAmount на 1,5 ( код валюты810 )",
                             "Макрос запросил изменение даты проводки на 00.00.0000"})
        EXPECT_TRUE(logLines.contains(QString::fromUtf8(line))) << line;
    EXPECT_EQ(PostingContext.CurrencyId, 810);
    EXPECT_EQ(DeferredMessage, "после");
    // The second argument of PostTrnMsg asks for the step to stop, beside leaving the message for
    // later.
    EXPECT_TRUE(StepStopRequested);
    AutoProcessing = false;
    StepStopRequested = false;

    MacroListGrid = &grid;
    MacroListDataSet = &ds;
    // Rows 0, 2 and 4 are picked so that an index into the selection differs from the row number:
    // index 2 means row 4, which holds 9505.
    for (int row : {0, 2, 4})
        grid.selectionModel()->select(model.index(row, 0),
                                      QItemSelectionModel::Select | QItemSelectionModel::Rows);
    shown.clear();
    EXPECT_FALSE(RunMacro("ORA", "Marked")) << "a wrong index ends the run";
    // Just the first three lines are compared, because the error text of the failed run follows
    // them. The false comes from passing the number 5 where a field name belongs. Index 3 is past
    // the three selected rows, and that raises an error.
    EXPECT_EQ(shown.join(QString()).section("\n", 0, 2), "3\ntrue\tv9505\t9505\nfalse");
    // The read through index 2 moved the data set to row 4; the two refused reads after it did not
    // move it.
    EXPECT_EQ(ds.currentRow(), 4);
    EXPECT_TRUE(logged(QStringLiteral("Неправильный индекс")));
    // Both globals point to objects on this function's stack, so they must be cleared before those
    // are destroyed.
    MacroListGrid = nullptr;
    MacroListDataSet = nullptr;
}

TEST_F(KavOraTest, GateBufferRowsOfFilesAndMessages) {
    const QString s = db.schema() + QLatin1Char('.');
    db::Query q(DM->OSMain);
    // The three nodes differ in version: a file goes to version 1 and is refused for 2 and for
    // 2.1. No node has code 6, which gives the message for an unknown node.
    q.execute("insert into " + s + "NODE (ID_NODE, CODE, VERSION) values (41, 4, '1')");
    q.execute("insert into " + s + "NODE (ID_NODE, CODE, VERSION) values (42, 5, '2')");
    q.execute("insert into " + s + "NODE (ID_NODE, CODE, VERSION) values (43, 7, '2.1')");
    DM->OSMain.commit();
    QFile f(tempDir.filePath("a.txt"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QByteArray(1234, 'x'));
    f.close();
    // One character over the limit of 80 for the name. The file is not created, and the expected
    // message is about the length, so that check comes before the search for the file.
    const QString longName = tempDir.filePath(QString(81, 'n'));
    // The last SendFile passes the node as the text "4" and is refused by its type. The messages
    // cover a type that is too long, an empty text and a text with a line feed.
    const std::string out = run(QStringLiteral(R"LUA(
function Main()
  local e = Ref("")
  print(SendFile(4, "%1", 5, e), e.value)
  print(SendFile(5, "%1", 5, e), e.value)
  print(SendFile(7, "%1", 5, e), e.value)
  print(SendFile(6, "%1", 5, e), e.value)
  print(SendFile(4, "%2", 5, e), e.value)
  print(SendFile("4", "%1", 5, e), e.value)
  print(SendMessage(4, "TYPE12345678", "текст", e), SendMessage(4, "E", "", e),
        SendMessage(4, "L", "a\nб", e))
end
)LUA")
                                    .arg(f.fileName(), longName));
    EXPECT_EQ(out, std::string("true\t\n"
                               "false\t Отправка файла в новом формате не поддерживается.\n"
                               "false\t Отправка файла в новом формате не поддерживается.\n"
                               "false\t Узел с кодом '6' не найден\n"
                               "false\t Параметр 1 неверный (длина имени файла не должна превышать "
                               "80 символов). \n"
                               "false\t Параметр 0 неверный.\n"
                               "true\ttrue\ttrue"));
    EXPECT_FALSE(DM->OSMain.inTransaction()) << "committed: no transaction was open";
    // A file's row has no TYP while a message's row has one, which lets the two kinds be read
    // separately from the same table.
    db::Query r(DM->OSMain, "select KIND, VARLENFILE from " + s + "GBUF where TYP is null");
    r.execute();
    ASSERT_TRUE(r.next());
    const QByteArray rec = r.field(1).toByteArray();
    // The record is a header of 102 bytes followed by the 1234 bytes of the file: 102 + 1234 =
    // 1336.
    EXPECT_EQ(rec.size(), 1336);
    // The header has fixed widths: a leading 3, the number 5 right-aligned in 9, the name padded
    // to 80, three blanks and the size right-aligned in 9, so 1 + 9 + 80 + 3 + 9 = 102. Only the
    // name goes in, without its directory.
    EXPECT_EQ(rec.left(102),
              "3        5" + QByteArray("a.txt").leftJustified(80, ' ') + "   " + "     1234");
    db::Query m(DM->OSMain,
                "select TYP, VARLEN from " + s + "GBUF where TYP is not null order by ID_GBUF");
    m.execute();
    ASSERT_TRUE(m.next());
    // The type field has 9 places, so TYPE12345678 loses its last three characters, in the column
    // as well as in the text.
    EXPECT_EQ(m.field(0).toString(), "TYPE12345");
    // A message starts with 0, then come the type padded to 9, the length right-aligned in 9 and
    // the text. The length counts characters, not bytes: 5 for "текст".
    EXPECT_EQ(m.field(1).toString(), "0TYPE12345        5текст");
    ASSERT_TRUE(m.next());
    EXPECT_EQ(m.field(1).toString(), "0E                0");
    // The length counts a line feed once, as a character of the text.
    ASSERT_TRUE(m.next());
    EXPECT_EQ(m.field(1).toString(), "0L                3a\nб");
}

// A gate row is kept only while the right the macro's run acts under holds, asked as its insert
// begins and again before it is kept: refused at either, SendFile and SendMessage answer false
// with the refusal in their error text, and neither a row nor a transaction stays. While the right
// holds, the row is kept and the right was asked twice.
TEST_F(KavOraTest, GateBufferRowsAreKeptOnlyWhileTheRightHolds) {
    const QString s = db.schema() + QLatin1Char('.');
    db::Query node(DM->OSMain);
    node.execute("insert into " + s + "NODE (ID_NODE, CODE, VERSION) values (41, 4, '1')");
    DM->OSMain.commit();
    QFile f(tempDir.filePath("b.txt"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("payload");
    f.close();
    // Static, so that the lambda below can use them without a capture and they stay valid for as
    // long as it is installed.
    static int asks = 0, refuseAt = 0;
    const db::ActingCheck outer = db::setActingCheck([](const QObject *) {
        // The count rises before the comparison, so the first question is number 1, and refuseAt 0
        // matches none.
        if (++asks == refuseAt)
            throw db::ActingRefused(QStringLiteral("Нет права на пункт меню Ввод"));
    });
    QObject window;
    // Sets the window as the one on whose behalf the code acts until the end of the scope. The
    // window is declared first and therefore outlives it.
    const db::ActingFor acting(&window);
    const struct {
        const char *call, *failure;
    } builtins[] = {{"SendFile(4, \"%1\", 5, e)",
                     "false\t Ошибка при записи файла %1 в GBUF: Нет права на пункт меню Ввод"},
                    {"SendMessage(4, \"T\", \"текст\", e)",
                     "false\t Ошибка при записи сообщения в GBUF: Нет права на пункт меню Ввод"}};
    for (const auto &b : builtins) {
        // 1 refuses before the insert and 2 after it, when a row already has to be undone; 0 lets
        // the call pass. The passing case comes last because it is the one that leaves a row to
        // delete.
        for (int at : {1, 2, 0}) {
            SCOPED_TRACE(std::string(b.call) + " refused at ask " + std::to_string(at));
            // Reset right before the run, so the count covers the questions of this one call.
            asks = 0;
            refuseAt = at;
            const std::string out = run(
                QStringLiteral("function Main()\n  local e = Ref(\"\")\n  print(%1, "
                               "e.value)\nend\n")
                    .arg(QString::fromUtf8(b.call).replace(QStringLiteral("%1"), f.fileName())));
            // Gives -1 if the query returns nothing, which matches neither expected count and so
            // cannot be taken for an empty table.
            const qint64 rows = [&] {
                db::Query q(DM->OSMain, "select count(*) from " + s + "GBUF");
                q.execute();
                return q.next() ? q.field(0).toLongLong() : -1;
            }();
            EXPECT_FALSE(DM->OSMain.inTransaction());
            if (at != 0) {
                EXPECT_EQ(out, QString::fromUtf8(b.failure)
                                   .replace(QStringLiteral("%1"), f.fileName())
                                   .toStdString());
                EXPECT_EQ(rows, 0);
                continue;
            }
            // The error text is empty, and run() trims the tab that print puts before it.
            EXPECT_EQ(out, "true");
            EXPECT_EQ(asks, 2);
            EXPECT_EQ(rows, 1);
            // Empties the table for the next built-in. The commit matters too: with a transaction
            // left open, the next call's check that none is open would fail.
            db::Query q(DM->OSMain, "delete from " + s + "GBUF");
            q.execute();
            DM->OSMain.commit();
        }
    }
    // Puts back the check that was in force before, as the replacement is global and would go on
    // counting in later tests.
    db::setActingCheck(outer);
}

TEST_F(KavOraTest, ADGroupSynhroGivesTheProtocolOfTheSynchronisation) {
    // The number 77 is looked up, and the Ref receives a protocol saying that no such group
    // exists. The text "77" is refused as an argument, so false comes back and the second Ref
    // keeps its "x".
    const std::string out = run(QStringLiteral(R"LUA(
function Main()
  local p, q = Ref("x"), Ref("x")
  print(ADGroupSynhro(77, p), p.value)
  print(ADGroupSynhro("77", q), q.value)
end
)LUA"));
    EXPECT_EQ(out, std::string("false\tНе найдено доменной группы с ИД - 77\nfalse\tx"));
}
