// The clerk at a display of the test's own, in the installed program as the README starts it,
// gives commands his rights no longer allow: the security officer takes them away from another
// program while the command's question or the command's window stands. Each command shows its
// refusal in Russian in a box on the screen, changes nothing in the database, and the program
// goes on: with the rights given back the same command, given again in the same program, does its
// work.
#include "demoinstall.h"

#include "forms/formquery.h"
#include "xscreen.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QProcess>
#include <QThread>
#include <functional>
#include <gtest/gtest.h>
#include <iostream>
#include <vector>

namespace {

using namespace demoinstall;

const char *const MainTitle = "";
const char *const EntryList = "Ввод документов";
const char *const Card = "Платежный документ";
const char *const Question = "Подтверждение";

// One command of the table, given by the clerk from a window of the program.
struct Command {
    const char *name;
    const char *payment;  // the payment it acts on (a key of payments)
    const char *window;   // the title's end of the window it is given in ("" the main window)
    const char *keys;     // the keys that give it there
    const char *asks;     // the beginning of its question, at which the rights go; null: they go
                          // while the window stands, before the keys
    const char *boxTitle; // the box that refuses it
    QString refusal;      // the words the box says
    // The payment as the command's work leaves it, once given with the rights held.
    std::function<bool(const QString &before, const QString &after)> done;
};

class RefusalAtDisplay : public DemoInstallation<0> {
protected:
    void SetUp() override {
        DemoInstallation<0>::SetUp();
        s.open(installed->database, installed->schema);
    }

    void exec(const QString &sql, const QVariantMap &binds = {}) {
        db::Transaction unit(s);
        db::Query q(s, QString(sql).replace(QStringLiteral("%S"), s.schema()));
        for (auto it = binds.cbegin(); it != binds.cend(); ++it)
            q.bind(it.key(), it.value());
        q.execute();
        unit.commit();
    }
    // The payment back in the entry list's state (code 1).
    void backToEntry(qint64 id) {
        exec(QStringLiteral("update %S.PAYM set ID_SSTATE = (select ID_SSTATE from %S.SSTATE "
                            "where CODE = 1) where ID_PAYM = :ID"),
             {{"ID", id}});
    }
    QVariant scalar(const QString &sql, const QVariantMap &binds = {}) {
        db::Query q(s, QString(sql).replace(QStringLiteral("%S"), s.schema()));
        for (auto it = binds.cbegin(); it != binds.cend(); ++it)
            q.bind(it.key(), it.value());
        q.execute();
        const QVariant v = q.next() ? q.field(0) : QVariant();
        s.rollback();
        return v;
    }

    // A payment of the clerk's installation in the state, unsigned; its key.
    qint64 payment(int state, int amount) {
        exec(QStringLiteral("insert into %S.PAYM (ID_NFORM, ID_SSTATE, NODEID, NODEPAYMENTID, "
                            "ID_SFI, AMOUNT, NUMREFERDOC, DATEREFERDOC, PAYERACCOUNT, "
                            "RECEIVERACCOUNT, PURPOSE) values (:F, (select ID_SSTATE from "
                            "%S.SSTATE where CODE = :S), :N, :A, (select ID_SFI from %S.SFI where "
                            "CODE = '810'), :A, :A, :D, '40702810000000000001', "
                            "'40702810000000000002', :P)"),
             {{"F", FormIdByTableName(s, QStringLiteral("PAYM"), false)},
              {"N",
               scalar(QStringLiteral("select VALUE from %S.SETUP where NAME = 'OWNNODE'")).toInt()},
              {"S", state},
              {"A", amount},
              {"D", QDate::currentDate()},
              {"P", QStringLiteral("Оплата по счету %1 НДС нет").arg(amount)}});
        return scalar(QStringLiteral("select max(ID_PAYM) from %S.PAYM")).toLongLong();
    }
    // What a command changes of the payment: its state code, record version, priority and
    // signatures; "none" once it is deleted.
    QString fingerprint(qint64 id) {
        const QVariant v = scalar(
            QStringLiteral("select (select CODE from %S.SSTATE t where t.ID_SSTATE = p.ID_SSTATE) "
                           "|| '/' || p.VERSIONREC || '/' || coalesce(p.PRIORITY, 0) || '/' || "
                           "(select count(*) from %S.SIGN g where g.ID_PAYM = p.ID_PAYM) from "
                           "%S.PAYM p where p.ID_PAYM = :ID"),
            {{"ID", id}});
        return v.isNull() ? QStringLiteral("none") : v.toString();
    }

    // A main window item of the clerk's under the right of his entry list, on the hot key of
    // that code, running the procedure of MOVES.
    void macroItem(const QString &name, int hotKey, const QString &procedure) {
        exec(
            QStringLiteral(
                "insert into %S.NMENU (ID_NMENU, TYPE, NUM, ID_NMENUGROUP, MAINNAME, MENUNAME, "
                "HINT, ID_SMENU, ID_SRIGHT, MACROFILE, MACROPROC, ID_SKEY, ISTOOLBAR) select m.ID, "
                "0, m.ID, e.ID_NMENUGROUP, e.MAINNAME, :N, :N, (select ID_SMENU from %S.SMENU "
                "where CODE = 10), e.ID_SRIGHT, 'MOVES', :P, (select ID_SKEY from %S.SKEY where "
                "CODE = :K), 0 from (select max(ID_NMENU) + 1 as ID from %S.NMENU) m, %S.NMENU e "
                "where e.MENUNAME = :E"),
            {{"N", name}, {"P", procedure}, {"K", hotKey}, {"E", QString::fromUtf8(EntryList)}});
    }
    // MOVES: each procedure asks the clerk first, then works on the payment of its name: a state
    // change (Move), a priority stored (Store), the clerk's signature (Sign), a plain query's
    // update kept by the macro's own commit (Write). None looks at what the document's method or
    // the commit answers: a refusal reaches the clerk all the same.
    void writeModule(const QMap<QString, qint64> &ids) {
        const QString form = QString::number(FormIdByTableName(s, QStringLiteral("PAYM"), false));
        const QString source =
            QStringLiteral(R"LUA(
function Move()
  if not VclGetTrue("Подтвердите перевод") then return false end
  local d = TKavPayDoc(%1, %2)
  d:ChangeState(%6, 0, "Перевод")
  OraTrnCommit()
  return true
end
function Store()
  if not VclGetTrue("Подтвердите приоритет") then return false end
  local d = TKavPayDoc(%1, %3)
  d.PAYM.PRIORITY = 5
  d:Save()
  OraTrnCommit()
  return true
end
function Sign()
  if not VclGetTrue("Подтвердите подпись") then return false end
  local d = TKavPayDoc(%1, %4)
  d:SetSign(%7)
  OraTrnCommit()
  return true
end
function Write()
  if not VclGetTrue("Подтвердите запись") then return false end
  local q = TKavOraQuery()
  q.SqlText = "update PAYM set ID_SSTATE = %6, VERSIONREC = VERSIONREC + 1 where ID_PAYM = %5"
  if not q:Execute() then error(q.Error) end
  OraTrnCommit()
  return true
end
)LUA")
                .arg(form)
                .arg(ids.value("move"))
                .arg(ids.value("store"))
                .arg(ids.value("sign"))
                .arg(ids.value("write"))
                .arg(scalar(QStringLiteral("select ID_SSTATE from %S.SSTATE where CODE = 3"))
                         .toString())
                .arg(scalar(QStringLiteral("select ID_SSIGN from %S.SSIGN where CODE = 1"))
                         .toString());
        const bool oem = scalar(QStringLiteral("select VALUE from %S.SETUP where NAME = "
                                               "'KAVCODEPAGE'"))
                             .toString() == QLatin1String("866");
        QFile f(installDir() + QStringLiteral("/Macro/MOVES.MAC"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(oem ? TextToOem(source) : TextToAnsi(source));
    }

    // The boxes the program has shown so far, "title\ttext" each.
    QStringList shownBoxes() {
        QFile f(boxFile);
        if (!f.open(QIODevice::ReadOnly))
            return {};
        return QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

    // The program's last log lines.
    static std::string logTail() {
        const QStringList lines = logLines(installDir() + QStringLiteral("/Logs"));
        return lines.mid(std::max<qsizetype>(0, lines.size() - 15)).join('\n').toStdString();
    }

    db::Session s;
    QString boxFile;
};

// The clerk's commands whose refusal comes from inside the unit that would keep their work: a
// main window item's macro that changes a payment's state, stores it, signs it or updates it by a
// plain query and commits (rights taken at the macro's question); his entry list's «Удалить»
// (at its question); his card's «Сохранить» (while the card stands). Each refused in a box that
// stands on the screen, painted, saying the right's words; the payment as it was; then, the rights
// given back, the same command in the same program does its work.
TEST_F(RefusalAtDisplay, EachRefusedCommandIsShownChangesNothingAndTheProgramGoesOn) {
    XScreen screen;
    QString why;
    if (!screen.start(&why)) {
        if (XScreen::missing() && qgetenv("CI") != "true")
            GTEST_SKIP() << why.toStdString();
        FAIL() << why.toStdString();
    }

    // Macro items on F4, F5, F7 and F8, the entry list on F3; the payments of the commands, those
    // of the entry list's commands put there when their turn comes.
    const QString entry = QString::fromUtf8(EntryList);
    exec(QStringLiteral("update %S.NMENU set ID_SKEY = (select ID_SKEY from %S.SKEY where CODE = "
                        "114) where MENUNAME = :E"),
         {{"E", entry}});
    macroItem(QStringLiteral("Перевод макросом"), 0x73, QStringLiteral("Move"));
    macroItem(QStringLiteral("Приоритет макросом"), 0x74, QStringLiteral("Store"));
    macroItem(QStringLiteral("Подпись макросом"), 0x76, QStringLiteral("Sign"));
    macroItem(QStringLiteral("Запись макросом"), 0x77, QStringLiteral("Write"));
    QMap<QString, qint64> ids;
    int amount = 7101;
    for (const char *name : {"move", "store", "sign", "write"})
        ids.insert(QLatin1String(name), payment(2, amount++));
    for (const char *name : {"delete", "save"})
        ids.insert(QLatin1String(name), payment(3, amount++));
    writeModule(ids);

    const QString oper = QStringLiteral("oper");
    boxFile = home->path() + QStringLiteral("/boxes.txt");
    QProcess program;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), screen.display());
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.insert(QStringLiteral("TARVOLTINE_HOME"), installDir());
    env.insert(QStringLiteral("TARV_PASSWORD"), passwordOf(oper));
    env.insert(QStringLiteral("TARV_KEY_PASSWORD"), passwordOf(oper));
    env.insert(QStringLiteral("TARV_TEST_BOXES"), boxFile);
    env.insert(QStringLiteral("LD_PRELOAD"), QCoreApplication::applicationDirPath() +
                                                 QStringLiteral("/testlibs/libtarv_boxwatch.so"));
    program.setProcessEnvironment(env);
    program.setProcessChannelMode(QProcess::MergedChannels);
    program.start(QCoreApplication::applicationDirPath() + QStringLiteral("/tarvoltine"),
                  {"/B", "/L", oper, "/U", testdb::demoKeyId(*installed, oper)});
    ASSERT_TRUE(program.waitForStarted(60000));
    struct Stop {
        QProcess &p;
        XScreen &screen;
        ~Stop() {
            if (p.state() != QProcess::NotRunning) {
                p.kill();
                p.waitForFinished(30000);
            }
        }
    } stop{program, screen};

    QString main;
    ASSERT_TRUE(waitFor([&] {
        for (const QString &t : screen.shownTitles())
            if (t.startsWith(QStringLiteral("Tarvoltine")))
                main = t;
        return !main.isEmpty() && screen.activeIs(main);
    })) << "the main window is not the active one; shown: "
        << screen.shownTitles().join(", ").toStdString() << "\n"
        << program.readAll().toStdString();
    // The active window's whole title when it ends with the text ("" the main window).
    const auto active = [&](const char *end) {
        return screen.activeEndingWith(*end ? QString::fromUtf8(end) : main);
    };
    // A macro's run that failed may show what it wrote in the file viewer: told, and closed as
    // the clerk closes it.
    const auto closeViewer = [&] {
        for (const QString &t : screen.shownTitles())
            if (t.startsWith(QStringLiteral("Просмотр файла: ")) && screen.activeIs(t)) {
                QFile output(t.mid(16));
                if (output.open(QIODevice::ReadOnly))
                    std::cerr << "the file viewer: " << output.readAll().toStdString() << "\n";
                screen.type(t, QStringLiteral("{Escape}"));
            }
    };
    const auto typeInto = [&](const char *window, const QString &keys) {
        QString title;
        EXPECT_TRUE(waitFor([&] {
            closeViewer();
            return !(title = active(window)).isEmpty();
        })) << "«"
            << window << "» is not the active window; shown: "
            << screen.shownTitles().join(", ").toStdString();
        EXPECT_TRUE(screen.type(title, keys)) << keys.toStdString() << " into " << window;
    };
    // The box of that title that says the words, once it is the active window: whether it stood
    // painted on the screen.
    const auto boxStands = [&](const char *title, const QString &words, qsizetype seenBefore) {
        const QString t = QString::fromUtf8(title);
        return waitFor([&] {
            const QStringList boxes = shownBoxes().mid(seenBefore);
            bool said = false;
            for (const QString &b : boxes)
                said = said || (b.startsWith(t + QLatin1Char('\t')) && b.contains(words));
            return said && screen.activeIs(t) && screen.colours(t) > 2;
        });
    };

    const auto command = [&](const Command &c, bool taking) {
        SCOPED_TRACE(std::string(c.name) + (taking ? ", the rights taken" : ", the rights held"));
        const qint64 id = ids.value(QLatin1String(c.payment));
        const qsizetype seen = shownBoxes().size();
        QString before = fingerprint(id);
        if (!c.asks && taking)
            holdRights(oper, false);
        typeInto(c.window, QString::fromUtf8(c.keys));
        if (c.asks) {
            ASSERT_TRUE(boxStands(Question, QString::fromUtf8(c.asks), seen))
                << "no question; boxes: " << shownBoxes().mid(seen).join(" | ").toStdString();
            if (taking)
                holdRights(oper, false);
            before = fingerprint(id);
            typeInto(Question, QStringLiteral("{Return}"));
        }
        if (taking) {
            EXPECT_TRUE(boxStands(c.boxTitle, c.refusal, seen))
                << "no box «" << c.boxTitle << "» saying " << c.refusal.toStdString()
                << "; boxes: " << shownBoxes().mid(seen).join(" | ").toStdString()
                << "; shown: " << screen.shownTitles().join(", ").toStdString();
            typeInto(c.boxTitle, QStringLiteral("{Return}"));
            EXPECT_TRUE(waitFor([&] {
                closeViewer();
                return !active(c.window).isEmpty();
            })) << "back to «"
                << c.window << "»; shown: " << screen.shownTitles().join(", ").toStdString();
            EXPECT_EQ(fingerprint(id), before) << "the refused command changed the payment";
            holdRights(oper, true);
            return;
        }
        EXPECT_TRUE(waitFor([&] { return c.done(before, fingerprint(id)); }))
            << "not done: " << before.toStdString() << " -> " << fingerprint(id).toStdString()
            << "; boxes: " << shownBoxes().mid(seen).join(" | ").toStdString()
            << "; shown: " << screen.shownTitles().join(", ").toStdString() << "\n"
            << logTail();
        EXPECT_TRUE(waitFor([&] { return !active(c.window).isEmpty(); }))
            << "back to «" << c.window
            << "»; shown: " << screen.shownTitles().join(", ").toStdString();
    };

    const auto changed = [](const QString &before, const QString &after) {
        return after != before;
    };
    const auto refusalOf = [](const QString &item) {
        return QStringLiteral("Нет права на пункт меню «%1»").arg(item);
    };
    const std::vector<Command> macros = {
        {"the item's macro changes the payment's state", "move", MainTitle, "{F4}",
         "Подтвердите перевод", "Ошибка", refusalOf(QStringLiteral("Перевод макросом")), changed},
        {"the item's macro stores the payment", "store", MainTitle, "{F5}", "Подтвердите приоритет",
         "Ошибка", refusalOf(QStringLiteral("Приоритет макросом")), changed},
        {"the item's macro signs the payment", "sign", MainTitle, "{F7}", "Подтвердите подпись",
         "Ошибка", refusalOf(QStringLiteral("Подпись макросом")), changed},
        {"the item's macro updates the payment by a plain query and commits", "write", MainTitle,
         "{F8}", "Подтвердите запись", "Ошибка", refusalOf(QStringLiteral("Запись макросом")),
         changed},
    };
    for (const Command &c : macros) {
        command(c, true);
        command(c, false);
    }

    // The entry list: «Удалить» of its payment, then «Сохранить» in the card of the next one, a
    // digit typed into its first field.
    backToEntry(ids.value("delete"));
    typeInto(MainTitle, QStringLiteral("{F3}"));
    const Command remove{
        "the entry list's «Удалить»",
        "delete",
        EntryList,
        "{Shift+Delete}",
        "Удалить запись",
        "Сообщение",
        refusalOf(entry),
        [](const QString &, const QString &after) { return after == QLatin1String("none"); }};
    command(remove, true);
    command(remove, false);

    backToEntry(ids.value("save"));
    typeInto(EntryList, QStringLiteral("{Ctrl+R}"));
    typeInto(EntryList, QStringLiteral("{Return}"));
    typeInto(Card, QStringLiteral("7"));
    const Command save{"the card's «Сохранить», the rights taken while the card stands",
                       "save",
                       Card,
                       "{Ctrl+S}",
                       nullptr,
                       "Сообщение",
                       QStringLiteral("Ошибка сохранения документа!\\nДокумент № %1 не может "
                                      "быть изменен: у пользователя нет права \"%2\"")
                           .arg(scalar(QStringLiteral("select NUMREFERDOC from %S.PAYM where "
                                                      "ID_PAYM = :ID"),
                                       {{"ID", ids.value("save")}})
                                    .toString(),
                                entry),
                       changed};
    command(save, true);
    // The card refused turns read-only: the clerk opens it again.
    typeInto(Card, QStringLiteral("{Escape}"));
    typeInto(EntryList, QStringLiteral("{Return}"));
    typeInto(Card, QStringLiteral("7"));
    command(save, false);

    EXPECT_EQ(program.state(), QProcess::Running) << program.readAll().toStdString();
}

} // namespace
