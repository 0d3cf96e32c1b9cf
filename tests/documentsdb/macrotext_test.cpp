// Russian text through the macro classes on a new installation with the settings it was installed
// with: a document field, a state-change comment, a query, its record view and field, a built-in.
#include "listfixture.h"
#include "macrofixture.h"

#include "core/settings.h"
#include "saveddirs.h"

namespace {

// Follows Russian text from a macro module into the database and back out through a query, a
// message box and printed output, on a demo installation with three documents. The hooks set
// before the test collect log lines, boxes and prints as Unicode strings, so the checks compare
// text and not bytes of a code page. The stored rows are then read without the macro classes.
class InstalledMacroText : public DemoListFixture {
protected:
    InstalledMacroText() : DemoListFixture(3) {}
    void SetUp() override {
        DemoListFixture::SetUp();
        KavItf = &testEngine();
        CurrentUserId = QStringLiteral("ADMIN");
        RegisterDocumentMacros();
        SetLogWindowSink([this](const QString &line) { log << line; });
        SetMessageBoxHook([this](const QString &text, const QString &caption, int) {
            boxes << caption + QLatin1Char('|') + text;
            return int(AnswerOk);
        });
        // Printed output arrives as a file in the OEM code page and is decoded before it is kept.
        KavCache = new CKAVCachedList([this](const QString &file) {
            QFile f(file);
            EXPECT_TRUE(f.open(QIODevice::ReadOnly));
            shown << OemToText(f.readAll());
        });
    }
    // The hooks and the cache's callback capture this, so they are removed while the fixture still
    // exists.
    void TearDown() override {
        delete KavCache;
        KavCache = nullptr;
        SetLogWindowSink(nullptr);
        SetMessageBoxHook(nullptr);
        DemoListFixture::TearDown();
    }
    // The installation's own settings, as the program reads them at start.
    void loadInstalledSettings() {
        TreeSettingsSource source(s(), dir.filePath(QStringLiteral("none.ini")));
        ASSERT_TRUE(LoadSettings(source));
    }
    // A module written as the macro documentation says: in the code page of the installation.
    void writeModule(const QString &name, const QString &source) {
        QFile f(QDir(MACRODIR).filePath(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // The encoding follows KAVCODEPAGE, so the installed settings must be loaded before a
        // module is written.
        f.write(KAVCODEPAGE ? TextToOem(source) : TextToAnsi(source));
    }
    QVariant scalar(const QString &sql) { return db::Query(s()).scalar(sql); }

    SavedDirs savedDirs;
    SavedFlags savedFlags;
    QStringList log, boxes, shown;
};

TEST_F(InstalledMacroText, RussianTextRoundTripsThroughEveryClass) {
    loadInstalledSettings();
    EXPECT_TRUE(KAVCODEPAGE); // a new installation runs its macros in code page 866
    const qint64 id = scalar("select min(ID_PAYM) from " + table("PAYM")).toLongLong();
    const int form = scalar("select ID_NFORM from " + table("PAYM") +
                            QStringLiteral(" where ID_PAYM = %1").arg(id))
                         .toInt();
    // The comment given to ChangeState is stored in PAYHST.VARLEN, where the query finds it again
    // through the bound :C, so Russian text is tested as a parameter as well as a result. Lua
    // compares strings byte for byte: each == holds only if the field comes back in the encoding
    // of the module's own literals.
    writeModule("TEXT.MAC", QStringLiteral(R"LUA(
function Main()
  local d = TKavPayDoc(%1, %2)
  d.PAYM.ACCCURRAMOUNT = "Счёт"
  print(d:Save(), d.PAYM.ACCCURRAMOUNT == "Счёт")
  print(d:ChangeState(math.tointeger(d.PAYM.ID_SSTATE), 0, "Проверка"))
  OraTrnCommit()
  local q = TKavOraQuery()
  q.SqlText = "select p.ACCCURRAMOUNT, h.VARLEN from PAYM p join PAYHST h on h.ID_PAYM = p.ID_PAYM " ..
              "where p.ID_PAYM = :ID and h.VARLEN = :C"
  q:DeclareAndSet("ID", %2, "C", "Проверка")
  print(q:Execute(), q.Eof, q:GetByName("ACCCURRAMOUNT").AsString == "Счёт",
        q.Rec.VARLEN == "Проверка")
  VclMsgBox("Счёт ", q.Rec.VARLEN)
  print(q.Rec.ACCCURRAMOUNT)
end
)LUA")
                                .arg(form)
                                .arg(id));
    ASSERT_TRUE(RunMacro(QStringLiteral("TEXT"), QStringLiteral("Main")))
        << log.join('\n').toStdString();
    // The third line reads: Execute succeeded, Eof is false because a row was found, and both
    // texts match.
    EXPECT_EQ(shown.join(QString()).trimmed(),
              QStringLiteral("true\ttrue\ntrue\ntrue\tfalse\ttrue\ttrue\nСчёт"));
    EXPECT_EQ(boxes, QStringList{QStringLiteral("Сообщение|Счёт Проверка")});
    // Read past the macro layer, since a wrong encoding applied both on writing and on reading
    // would cancel out inside the macro.
    EXPECT_EQ(scalar("select ACCCURRAMOUNT from " + table("PAYM") +
                     QStringLiteral(" where ID_PAYM = %1").arg(id))
                  .toString(),
              QStringLiteral("Счёт"));
    // One state change must leave exactly one history row with this comment.
    EXPECT_EQ(scalar("select count(*) from " + table("PAYHST") +
                     QStringLiteral(" where ID_PAYM = %1 and VARLEN = 'Проверка'").arg(id))
                  .toInt(),
              1);
}

} // namespace
