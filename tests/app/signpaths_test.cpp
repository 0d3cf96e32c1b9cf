// Signatures on every path that moves a payment, on an installation made by the installer, on the
// lane's backend. A signature that cannot be checked (no key signed in, the key dialog cancelled)
// holds the payment where it is and is logged once per cycle, while one that fails sends it to
// "Ошибка подписи" with its reason; the background run, the list's and the card's step, the visa
// and the macros' StepNext and StepBack each move a payment only with signatures that check, and
// refuse one not signed, changed since signing (its amount or its purpose of payment), or copied
// under its node and number.
#include "demoinstall.h"

#include "core/core.h"
#include "db/unitrule.h"
#include "documents/signinit.h"
#include "macro/macro.h"

#include <QDir>
#include <QFile>
#include <QKeySequence>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <array>
#include <gtest/gtest.h>

namespace {

using namespace demoinstall;

class SignPaths : public DemoInstallation<0> {
protected:
    void TearDown() override {
        SetSignInDialogHook({});
        SetLogWindowSink({});
        DemoInstallation<0>::TearDown();
    }

    // The payments of one case, entered and signed by the clerk.
    struct Payments {
        qint64 good = 0, unsigned_ = 0, changed = 0, purposeChanged = 0, twin = 0;
    };
    // The clerk's list "Ввод документов" opened from the main window; null when it did not open.
    TfrmAllDoc *openEntryList(TForm1 *form) {
        return openShownList<TfrmAllDoc>(form, QStringLiteral("Ввод документов"));
    }
    Payments enterPayments(double base) {
        Payments p;
        TDM dm;
        auto form = start(QStringLiteral("oper"));
        TfrmAllDoc *list = openEntryList(form.get());
        if (!list)
            return p;
        p.good = enterPayment(list, base + 1, true);
        p.unsigned_ = enterPayment(list, base + 2, false);
        p.changed = enterPayment(list, base + 3, true);
        p.twin = enterPayment(list, base + 4, true);
        p.purposeChanged = enterPayment(list, base + 5, true);
        EXPECT_TRUE(p.good && p.unsigned_ && p.changed && p.purposeChanged && p.twin)
            << boxes.join('\n').toStdString();
        exec(QStringLiteral("update %S.PAYM set AMOUNT = AMOUNT + 1000 where ID_PAYM = :ID"),
             {{"ID", p.changed}});
        exec(QStringLiteral("update %S.PAYM set PURPOSE = :P where ID_PAYM = :ID"),
             {{"P", QStringLiteral("Возврат займа по договору 77 третьему лицу")},
              {"ID", p.purposeChanged}});
        // Its copy under the same node and number stands where no path under test takes it.
        const qint64 copy = copyPayment(p.twin, QStringLiteral("NODEPAYMENTID"));
        exec(QStringLiteral("update %S.PAYM set ID_SSTATE = :S where ID_PAYM = :ID"),
             {{"S", stateId(3)}, {"ID", copy}});
        DM->OSMain.commit();
        stop(form);
        return p;
    }

    // The last history comment of the payment.
    QString lastComment(qint64 id) {
        return scalar(QStringLiteral("select VARLEN from %S.PAYHST where ID_PAYHST = (select "
                                     "max(ID_PAYHST) from %S.PAYHST where ID_PAYM = :ID)"),
                      {{"ID", id}})
            .toString();
    }

    // The signing plug-in signed out, and the key dialog, when the program asks for it, answered
    // with "Отмена" (counted).
    void withoutKey(int *asked) {
        SignOutActiveCryptPlugin();
        BatchSignIn = false;
        SetSignInDialogHook([asked](TfrmSignInit &) {
            ++*asked;
            return false;
        });
    }
    // The user's key opened again, as at his start.
    void withKey() {
        SetSignInDialogHook({});
        BatchSignIn = true;
        EXPECT_TRUE(InitCryptPlugin(ActiveCryptPlugin, true));
    }

    static void markRows(TFGrid *grid, db::DataSet *ds, const QList<qint64> &ids) {
        ds->fetchAll();
        for (int row = 0; row < ds->fetchedRows(); ++row)
            if (ids.contains(ds->value(row, 0).toLongLong()))
                grid->dbGrid()->selectionModel()->select(grid->gridModel()->index(row, 0),
                                                         QItemSelectionModel::Select |
                                                             QItemSelectionModel::Rows);
    }
    static int rowOf(db::DataSet *ds, qint64 id) {
        ds->fetchAll();
        for (int row = 0; row < ds->fetchedRows(); ++row)
            if (ds->value(row, 0).toLongLong() == id)
                return row;
        return -1;
    }

    // The controller's next and back steps of "Документы на контроле" run a macro that writes
    // into the shared session and then sign with the second signature; or, off, neither.
    void writingSigningStep(bool on) {
        if (on) {
            writeMacro(QStringLiteral("WRITESTEP"),
                       QStringLiteral("function Go(...)\n"
                                      "  local q = TKavOraQuery()\n"
                                      "  q.SqlText = \"update %1.SETUP set VALUE = VALUE where "
                                      "NAME = 'SLEEPTIME'\"\n"
                                      "  if not q:Execute() then error(q.Error) end\n"
                                      "  return true\n"
                                      "end\n")
                           .arg(DM->OSMain.schema()));
            exec(QStringLiteral("delete from %S.SIGN where ID_SSIGN = (select ID_SSIGN from "
                                "%S.SSIGN where CODE = 2)"));
        }
        writingSigningStep_ = on;
        const QString file = on ? QStringLiteral("WRITESTEP") : QString();
        const QString proc = on ? QStringLiteral("Go") : QString();
        exec(QStringLiteral("update %S.NMENU_PARAMLIST set MACROFILENEXT = :F, MACROPROCNEXT = :P, "
                            "MACROFILEBACK = :F, MACROPROCBACK = :P, ID_SSIGNNEXT = :S, "
                            "ID_SSIGNBACK = :S where ID_NMENU = (select ID_NMENU from %S.NMENU "
                            "where MENUNAME = 'Документы на контроле')"),
             {{"F", file},
              {"P", proc},
              {"S", on ? scalar(QStringLiteral("select ID_SSIGN from %S.SSIGN where CODE = 2"))
                       : QVariant()}});
        DM->OSMain.commit();
    }
    // A macro that writes into the shared session and then signs the document with the second
    // signature in the same unit, through a function of its module: the macro of the next and back
    // steps of "Документы на контроле" (the steps themselves signing nothing), and the items
    // "Подписать макросом" of its list and of its cards (which show the document read-only: the
    // macro signs the document it opens).
    void writingSigningMacro() {
        writeMacro(
            QStringLiteral("WRITESIGN"),
            QStringLiteral("local function writeAndSign(doc)\n"
                           "  local q = TKavOraQuery()\n"
                           "  q.SqlText = \"update %1.SETUP set VALUE = VALUE where "
                           "NAME = 'SLEEPTIME'\"\n"
                           "  if not q:Execute() then error(q.Error) end\n"
                           "  return doc:SetSign(%2)\n"
                           "end\n"
                           "function Step(doc)\n"
                           "  return writeAndSign(doc)\n"
                           "end\n"
                           "local function ended(ok)\n"
                           "  if ok then OraTrnCommit() else OraTrnRollback() end\n"
                           "  return ok\n"
                           "end\n"
                           "function InList(item)\n"
                           "  return ended(writeAndSign(PayListElem(0)))\n"
                           "end\n"
                           "function InCard(doc)\n"
                           "  local shown = TKavPayDoc(doc.PAYM.ID_NFORM, doc.PAYM.ID_PAYM)\n"
                           "  return ended(writeAndSign(shown))\n"
                           "end\n")
                .arg(DM->OSMain.schema())
                .arg(scalar(QStringLiteral("select ID_SSIGN from %S.SSIGN where CODE = 2"))
                         .toLongLong()));
        exec(QStringLiteral("delete from %S.SIGN where ID_SSIGN = (select ID_SSIGN from %S.SSIGN "
                            "where CODE = 2)"));
        writingSigningStep_ = true;
        exec(QStringLiteral("update %S.NMENU_PARAMLIST set MACROFILENEXT = 'WRITESIGN', "
                            "MACROPROCNEXT = 'Step', MACROFILEBACK = 'WRITESIGN', MACROPROCBACK = "
                            "'Step', ID_SSIGNNEXT = null, ID_SSIGNBACK = null where ID_NMENU = "
                            "(select ID_NMENU from %S.NMENU where MENUNAME = 'Документы на "
                            "контроле')"));
        // Type 1: an item of the list; type 4: of the cards opened from it.
        for (const auto &[type, procedure] : {std::pair{1, "InList"}, std::pair{4, "InCard"}}) {
            if (scalar(QStringLiteral("select count(*) from %S.NMENU where MACROFILE = "
                                      "'WRITESIGN' and TYPE = :T"),
                       {{"T", type}})
                    .toInt() > 0)
                continue;
            exec(QStringLiteral("insert into %S.NMENU (ID_NMENU, TYPE, NUM, MAINNAME, MENUNAME, "
                                "ID_NMENUOWNER, ID_SMENU, ID_SRIGHT, MACROFILE, MACROPROC) "
                                "select (select max(ID_NMENU) + 1 from %S.NMENU), :T, 900, "
                                "'Подпись', 'Подписать макросом', l.ID_NMENU, (select ID_SMENU "
                                "from %S.SMENU where CODE = 10), l.ID_SRIGHT, 'WRITESIGN', :P "
                                "from %S.NMENU l where l.MENUNAME = 'Документы на контроле'"),
                 {{"T", type}, {"P", QString::fromLatin1(procedure)}});
        }
        DM->OSMain.commit();
    }
    int secondSignatures(qint64 id) {
        return scalar(QStringLiteral("select count(*) from %S.SIGN where ID_PAYM = :ID and "
                                     "ID_SSIGN = (select ID_SSIGN from %S.SSIGN where CODE = 2)"),
                      {{"ID", id}})
            .toInt();
    }
    bool writingSigningStep_ = false;

    // A macro module of the installation, compiled anew at its next run.
    void writeMacro(const QString &module, const QString &source) {
        QFile f(installDir() + QStringLiteral("/Macro/") + module + QStringLiteral(".MAC"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(source.toUtf8());
        f.close();
        KavCache->Clear();
    }
};

// Entered payments signed by the clerk, two of them changed after signing: the controller's
// headless run without his key (/U, /C), which fails saying so, and his Ctrl+F5 at the screen
// answered with "Отмена" leave them in "Введен" (a copy under the number of one fails without a
// key), the key asked once in the cycle and the reason logged once; the same run with his key sends
// the good ones on and the changed ones to "Ошибка подписи" with why.
TEST_F(SignPaths, PaymentsWhoseSignaturesCannotBeCheckedWaitInTheirState) {
    const Payments p = enterPayments(2000);
    const QList<qint64> signedOnes{p.good, p.changed, p.purposeChanged};
    const auto states = [&] {
        QList<int> codes;
        for (qint64 id : signedOnes)
            codes << stateOf(id);
        return codes;
    };
    const QList<int> entered{1, 1, 1};
    const QString logs = installDir() + QStringLiteral("/Logs");
    for (const QString &name : QDir(logs).entryList({QStringLiteral("*.Ptk")}, QDir::Files))
        QFile::remove(logs + QLatin1Char('/') + name);
    // The run without a key does not end as a success.
    EXPECT_EQ(runBackgroundStep(QStringLiteral("kontr"), false), 255);
    {
        TDM dm;
        auto form = start(QStringLiteral("kontr"));
        EXPECT_EQ(states(), entered);
        EXPECT_EQ(stateOf(p.unsigned_), 1);
        // A copy under the payment's node and number fails without any key.
        EXPECT_EQ(stateOf(p.twin), 5);
        const QStringList lines = logLines(logs);
        const QStringList held = lines.filter(QStringLiteral("Подписи не проверены"));
        ASSERT_EQ(held.size(), 1) << lines.join('\n').toStdString();
        EXPECT_TRUE(
            held.front().contains(QStringLiteral("не заданы пользователь (/U) и пароль (/C)")))
            << held.front().toStdString();
        EXPECT_TRUE(anyContains(lines, QStringLiteral("Криптоплагины не готовы к работе: шаги "
                                                      "состояния 1 выполнены без ключа подписи")))
            << lines.join('\n').toStdString();

        // At the screen: Ctrl+F5, and "Отмена" in the key dialog.
        int asked = 0;
        withoutKey(&asked);
        QStringList log;
        SetLogWindowSink([&log](const QString &line) { log << line; });
        EXPECT_EQ(form->actionArm()->shortcut(), QKeySequence(QStringLiteral("Ctrl+F5")));
        form->actionArm()->trigger();
        EXPECT_EQ(asked, 1);
        EXPECT_EQ(states(), entered);
        EXPECT_EQ(log.filter(QStringLiteral("Подписи не проверены")).size(), 1)
            << log.join('\n').toStdString();
        EXPECT_TRUE(anyContains(log, QStringLiteral("ввод ключа отменен")))
            << log.join('\n').toStdString();
        SetLogWindowSink({});
        withKey();
        stop(form);
    }

    EXPECT_EQ(runBackgroundStep(QStringLiteral("kontr")), 0);
    TDM dm;
    auto form = start(QStringLiteral("kontr"));
    EXPECT_EQ(stateOf(p.good), 2);
    EXPECT_EQ(stateOf(p.unsigned_), 1);
    EXPECT_EQ(stateOf(p.changed), 5);
    EXPECT_TRUE(lastComment(p.changed).contains(QStringLiteral("неверна")))
        << lastComment(p.changed).toStdString();
    EXPECT_EQ(stateOf(p.purposeChanged), 5);
    EXPECT_TRUE(lastComment(p.purposeChanged).contains(QStringLiteral("неверна")))
        << lastComment(p.purposeChanged).toStdString();
    EXPECT_EQ(stateOf(p.twin), 5);
    EXPECT_TRUE(
        lastComment(p.twin).contains(QStringLiteral("под тем же номером есть другой документ")))
        << lastComment(p.twin).toStdString();
    stop(form);
}

// Signed payments whose stored signatures were spoiled afterwards, each in its own way: the
// background run sends each to "Ошибка подписи" with a reason that names what is wrong, and
// leaves none in "Введен" and none moved on.
TEST_F(SignPaths, SpoiledSignaturesSendThePaymentToSignatureErrorSayingWhy) {
    const QString key = testdb::demoKeyId(*installed, QStringLiteral("oper"));
    const struct Case {
        const char *what;
        std::function<void(QByteArray &sign, QString &keyId, const QByteArray &other)> spoil;
        QString reason;
    } cases[] = {
        {"a byte changed",
         [](QByteArray &s, QString &, const QByteArray &) { s[10] = char(s[10] ^ 1); },
         QStringLiteral("Подпись ключом %1 неверна").arg(key)},
        {"cut short", [](QByteArray &s, QString &, const QByteArray &) { s.chop(1); },
         QStringLiteral("Подпись ключом %1 неверна").arg(key)},
        {"longer than a signature",
         [](QByteArray &s, QString &, const QByteArray &) { s += QByteArray(64, 'x'); },
         QStringLiteral("длина подписи 128 превышает размер буфера 64")},
        {"a key that does not exist",
         [](QByteArray &, QString &k, const QByteArray &) { k = QStringLiteral("oper.nokey000"); },
         QStringLiteral("Открытый ключ oper.nokey000 не найден")},
        {"a key id no store holds",
         [](QByteArray &, QString &k, const QByteArray &) { k = QStringLiteral("../keys/oper"); },
         QStringLiteral("Недопустимый идентификатор ключа ../keys/oper")},
        {"another payment's signature",
         [](QByteArray &s, QString &, const QByteArray &other) { s = other; },
         QStringLiteral("Подпись ключом %1 неверна").arg(key)},
    };
    QList<qint64> ids;
    {
        TDM dm;
        auto form = start(QStringLiteral("oper"));
        TfrmAllDoc *list = openEntryList(form.get());
        ASSERT_NE(list, nullptr);
        for (int i = 0; i <= int(std::size(cases)); ++i)
            ids << enterPayment(list, 5000 + double(i), true);
        ASSERT_FALSE(ids.contains(0)) << boxes.join('\n').toStdString();
        const auto signOf = [&](qint64 id) {
            return scalar(QStringLiteral("select SIGN from %S.SIGN where ID_PAYM = :ID"),
                          {{"ID", id}})
                .toByteArray();
        };
        // The last payment lends its signature and keeps it.
        const QByteArray other = signOf(ids.last());
        ASSERT_EQ(other.size(), 64);
        for (int i = 0; i < int(std::size(cases)); ++i) {
            QByteArray sign = signOf(ids[i]);
            QString keyId = key;
            cases[i].spoil(sign, keyId, other);
            exec(QStringLiteral("update %S.SIGN set SIGN = :S, SIGNLENGTH = :L, KEYID = :K where "
                                "ID_PAYM = :ID"),
                 {{"S", sign}, {"L", int(sign.size())}, {"K", keyId}, {"ID", ids[i]}});
        }
        DM->OSMain.commit();
        stop(form);
    }
    EXPECT_EQ(runBackgroundStep(QStringLiteral("kontr")), 0);
    TDM dm;
    auto form = start(QStringLiteral("kontr"));
    for (int i = 0; i < int(std::size(cases)); ++i) {
        SCOPED_TRACE(cases[i].what);
        EXPECT_EQ(stateOf(ids[i]), 5);
        EXPECT_TRUE(lastComment(ids[i]).contains(cases[i].reason))
            << lastComment(ids[i]).toStdString();
    }
    EXPECT_EQ(stateOf(ids.last()), 2);
    stop(form);
}

// Every path that moves a payment, over a good, an unsigned, a changed (its amount, and its
// purpose of payment) and a copied ("twin") payment, and over the good one again with no key signed
// in (the key dialog cancelled): the state each is left in.
TEST_F(SignPaths, EveryPathMovesOnlyPaymentsWhoseSignaturesCheck) {
    const Payments p = enterPayments(3000);
    enum Column { Good, Unsigned, Changed, PurposeChanged, Twin, NoKey };
    struct Path {
        const char *name;
        int from;
        std::function<void(TForm1 *, const QList<qint64> &)> run;
        std::array<int, 6> expected;
    };
    const auto listStep = [this](TForm1 *form, const QString &item, const QList<qint64> &ids) {
        QAction *a = shownAction(form, item);
        ASSERT_NE(a, nullptr);
        a->trigger();
        TfrmAllDoc *list = shownWindow<TfrmAllDoc>();
        ASSERT_NE(list, nullptr);
        markRows(list->FGrid1, list->tbPay, ids);
        list->FGrid1->Next()->trigger();
        closeWorkWindows();
    };
    const auto cardStep = [this](TForm1 *form, const QList<qint64> &ids) {
        QAction *a = shownAction(form, QStringLiteral("Документы на контроле"));
        ASSERT_NE(a, nullptr);
        a->trigger();
        TfrmAllDoc *list = shownWindow<TfrmAllDoc>();
        ASSERT_NE(list, nullptr);
        for (qint64 id : ids) {
            const int row = rowOf(list->tbPay, id);
            ASSERT_GE(row, 0);
            list->FGrid1->setCurrentRow(row);
            onModal<TfrmMaket>([](TfrmMaket *card) { card->NextExecute(); });
            list->btOpenClick();
        }
        closeWorkWindows();
    };
    const auto visa = [this](TForm1 *form, const QList<qint64> &ids) {
        QAction *a = shownAction(form, QStringLiteral("Визирование документов"));
        ASSERT_NE(a, nullptr);
        a->trigger();
        TfrmVisDoc *visas = shownWindow<TfrmVisDoc>();
        ASSERT_NE(visas, nullptr);
        visas->SetVisaType(
            int(scalar(QStringLiteral("select ID_NVTYP from %S.NVTYP")).toLongLong()));
        markRows(visas->FGrid1, visas->ODSPaymB, ids);
        visas->FGrid1NextExecute();
        closeWorkWindows();
    };
    // A macro opens each payment and steps it with a procedure that chooses the state.
    const auto macroStep = [this](const QString &call, int to) {
        return [this, call, to](TForm1 *, const QList<qint64> &ids) {
            QString source =
                QStringLiteral("function Choose(d) PaySetNextState(%1) return true end\n"
                               "function Main()\n")
                    .arg(stateId(to));
            for (qint64 id : ids)
                source +=
                    QStringLiteral("  print(%1(TKavPayDoc(%2, %3), %4\"SIGNSTEP\", \"Choose\"))\n")
                        .arg(call)
                        .arg(scalar(QStringLiteral("select ID_NFORM from %S.PAYM where "
                                                   "ID_PAYM = :ID"),
                                    {{"ID", id}})
                                 .toInt())
                        .arg(id)
                        .arg(call == QLatin1String("StepBack") ? QStringLiteral("\"нет\", ")
                                                               : QString());
            writeMacro(QStringLiteral("SIGNSTEP"), source + QStringLiteral("end\n"));
            // Run as the background processing runs its macros: the signatures are this
            // table's concern, not a window's right.
            const db::ActingFor job(db::ActingFor::Background{});
            EXPECT_TRUE(RunMacro(QStringLiteral("SIGNSTEP"), QStringLiteral("Main")));
        };
    };
    const Path paths[] = {
        {"фоновый шаг /V",
         1,
         [this](TForm1 *, const QList<qint64> &) {
             // The headless run signs in with the key exactly when this user holds it now; run
             // without it, it fails.
             const bool withKey = ActiveCryptPlugin->SignedIn;
             EXPECT_EQ(runBackgroundStep(QStringLiteral("kontr"), withKey), withKey ? 0 : 255);
         },
         {2, 1, 5, 5, 5, 1}},
        {"Провести в списке",
         2,
         [&](TForm1 *form, const QList<qint64> &ids) {
             listStep(form, QStringLiteral("Документы на контроле"), ids);
         },
         {3, 2, 2, 2, 2, 2}},
        {"Провести в карточке",
         2,
         [&](TForm1 *form, const QList<qint64> &ids) { cardStep(form, ids); },
         {3, 2, 2, 2, 2, 2}},
        {"Визировать",
         4,
         [&](TForm1 *form, const QList<qint64> &ids) { visa(form, ids); },
         {2, 4, 4, 4, 4, 4}},
        {"StepNext", 2, macroStep(QStringLiteral("StepNext"), 3), {3, 2, 2, 2, 2, 2}},
        {"StepBack", 2, macroStep(QStringLiteral("StepBack"), 9), {9, 2, 2, 2, 2, 2}},
    };
    TDM dm;
    auto form = start(QStringLiteral("kontr"));
    for (const Path &path : paths) {
        SCOPED_TRACE(path.name);
        std::array<int, 6> got{};
        const QList<qint64> keyed{p.good, p.unsigned_, p.changed, p.purposeChanged, p.twin};
        putInto(keyed, path.from);
        path.run(form.get(), keyed);
        for (int c = Good; c <= Twin; ++c)
            got[c] = stateOf(keyed[c]);
        putInto({p.good}, path.from);
        int asked = 0;
        withoutKey(&asked);
        path.run(form.get(), {p.good});
        got[NoKey] = stateOf(p.good);
        EXPECT_LE(asked, 1);
        withKey();
        EXPECT_EQ(got, path.expected);
    }
    stop(form);
}

// The controller moves on a payment the clerk signed, by the visa from the visa list and from its
// card and by "Провести" of his list and of its card (also where the step's macro writes and then
// signs), or signs it by a macro item of his list or of its card that writes and then signs, his
// key not signed in: while the key dialog stands the program holds no transaction, and another
// program writes at once; given his password, the act stores its rows and moves the payment on,
// with the dialog cancelled it stores nothing and asks no second time.
TEST_F(SignPaths, TheKeyIsAskedForBeforeTheUnitOfTheActBegins) {
    const Payments p = enterPayments(4000);
    TDM dm;
    auto form = start(QStringLiteral("kontr"));
    const qint64 visaType = scalar(QStringLiteral("select ID_NVTYP from %S.NVTYP")).toLongLong();
    db::Session other; // another program of the installation
    other.open(DM->OSMain.database(), DM->OSMain.schema());
    other.setLockTimeout(5);
    const auto inVisas = [&](const std::function<void(TfrmVisDoc *)> &act) {
        QAction *a = shownAction(form.get(), QStringLiteral("Визирование документов"));
        ASSERT_NE(a, nullptr);
        a->trigger();
        TfrmVisDoc *visas = shownWindow<TfrmVisDoc>();
        ASSERT_NE(visas, nullptr);
        visas->SetVisaType(int(visaType));
        act(visas);
    };
    // The controller's three acts on the payment in «Документы на контроле».
    const auto controlList = [&] {
        return openShownList<TfrmAllDoc>(form.get(), QStringLiteral("Документы на контроле"));
    };
    const auto nextInList = [&] {
        TfrmAllDoc *list = controlList();
        ASSERT_NE(list, nullptr);
        markRows(list->FGrid1, list->tbPay, {p.good});
        list->FGrid1->Next()->trigger();
    };
    const auto nextInCard = [&] {
        TfrmAllDoc *list = controlList();
        ASSERT_NE(list, nullptr);
        const int row = rowOf(list->tbPay, p.good);
        ASSERT_GE(row, 0);
        list->FGrid1->setCurrentRow(row);
        onModal<TfrmMaket>([](TfrmMaket *card) { card->NextExecute(); });
        list->btOpenClick();
    };
    const auto backInList = [&] {
        TfrmAllDoc *list = controlList();
        ASSERT_NE(list, nullptr);
        markRows(list->FGrid1, list->tbPay, {p.good});
        onModal<TscrMessage>([](TscrMessage *reason) {
            reason->memText->setPlainText(QStringLiteral("нет"));
            reason->btYes->click();
        });
        list->FGrid1->Back()->trigger();
    };
    const struct {
        const char *path;
        int from, to;
        std::function<void()> act;
    } paths[] = {
        {"visa of the list", 4, 2,
         [&] {
             inVisas([&](TfrmVisDoc *visas) {
                 markRows(visas->FGrid1, visas->ODSPaymB, {p.good});
                 visas->FGrid1NextExecute();
             });
         }},
        {"visa of the card", 4, 2,
         [&] {
             inVisas([&](TfrmVisDoc *visas) {
                 const int row = rowOf(visas->ODSPaymB, p.good);
                 ASSERT_GE(row, 0);
                 visas->FGrid1->setCurrentRow(row);
                 onModal<TfrmMaket>([](TfrmMaket *card) { card->NextExecute(); });
                 visas->FGrid1EditExecute();
             });
         }},
        {"Провести в карточке", 2, 3, nextInCard},
        {"Провести в списке", 2, 3, nextInList},
        // The item's step macro writes before the step signs with the second signature.
        {"Провести в списке, шаг с макросом и подписью", 2, 3,
         [&] {
             writingSigningStep(true);
             nextInList();
         }},
        {"Провести в карточке, шаг с макросом и подписью", 2, 3,
         [&] {
             writingSigningStep(true);
             nextInCard();
         }},
        {"Отказать в списке, шаг с макросом и подписью", 2, 9,
         [&] {
             writingSigningStep(true);
             backInList();
         }},
        // The step's macro writes and then signs itself.
        {"Провести в списке, макрос шага пишет и подписывает", 2, 3,
         [&] {
             writingSigningMacro();
             nextInList();
         }},
        {"Провести в карточке, макрос шага пишет и подписывает", 2, 3,
         [&] {
             writingSigningMacro();
             nextInCard();
         }},
        // Back asks no key for the document's signatures: only the macro's signing asks one.
        {"Отказать в списке, макрос шага пишет и подписывает", 2, 9,
         [&] {
             writingSigningMacro();
             backInList();
         }},
        // A macro item the user presses writes and then signs.
        {"Подписать макросом в списке", 2, 2,
         [&] {
             writingSigningMacro();
             TfrmAllDoc *list =
                 openShownList<TfrmAllDoc>(form.get(), QStringLiteral("Документы на контроле"));
             ASSERT_NE(list, nullptr);
             const int row = rowOf(list->tbPay, p.good);
             ASSERT_GE(row, 0);
             list->FGrid1->setCurrentRow(row);
             QAction *item = shownAction(list, QStringLiteral("Подписать макросом"));
             ASSERT_NE(item, nullptr);
             item->trigger();
         }},
        {"Подписать макросом в карточке", 2, 2,
         [&] {
             writingSigningMacro();
             TfrmAllDoc *list =
                 openShownList<TfrmAllDoc>(form.get(), QStringLiteral("Документы на контроле"));
             ASSERT_NE(list, nullptr);
             const int row = rowOf(list->tbPay, p.good);
             ASSERT_GE(row, 0);
             list->FGrid1->setCurrentRow(row);
             onModal<TfrmMaket>([](TfrmMaket *card) {
                 QAction *item = shownAction(card, QStringLiteral("Подписать макросом"));
                 EXPECT_NE(item, nullptr);
                 if (item)
                     item->trigger();
                 card->reject();
             });
             list->btOpenClick();
         }},
    };
    for (const auto &path : paths) {
        for (const bool answered : {true, false}) {
            SCOPED_TRACE(std::string(path.path) + (answered ? ", password given" : ", cancelled"));
            putInto({p.good}, path.from);
            SignOutActiveCryptPlugin();
            BatchSignIn = false;
            int asked = 0;
            bool inTransaction = true;
            QString otherWrote = QStringLiteral("not asked");
            SetSignInDialogHook([&](TfrmSignInit &dialog) {
                ++asked;
                inTransaction = DM->OSMain.inTransaction();
                try {
                    db::Query(other).execute(
                        QStringLiteral("update %1.SETUP set VALUE = VALUE where NAME = 'SLEEPTIME'")
                            .arg(other.schema()));
                    other.commit();
                    otherWrote.clear();
                } catch (const std::exception &e) {
                    otherWrote = ExceptionText(e);
                    other.rollback();
                }
                dialog.edUser->setText(testdb::demoKeyId(*installed, QStringLiteral("kontr")));
                dialog.edPassw->setText(testdb::demoPassword(QStringLiteral("kontr")));
                return answered;
            });
            path.act();
            closeWorkWindows();
            SetSignInDialogHook({});
            EXPECT_EQ(asked, 1);
            EXPECT_FALSE(inTransaction);
            EXPECT_TRUE(otherWrote.isEmpty()) << otherWrote.toStdString();
            EXPECT_FALSE(DM->OSMain.inTransaction());
            EXPECT_EQ(stateOf(p.good), answered ? path.to : path.from);
            if (path.from == 4) {
                EXPECT_EQ(scalar(QStringLiteral("select count(*) from %S.VISA where ID_PAYM = :ID "
                                                "and STATE = 1 and USERNICK = 'kontr'"),
                                 {{"ID", p.good}})
                              .toInt(),
                          answered ? 1 : 0);
            }
            EXPECT_EQ(ActiveCryptPlugin->SignedIn, answered);
            EXPECT_EQ(secondSignatures(p.good), answered && writingSigningStep_ ? 1 : 0);
            writingSigningStep(false);
        }
    }
    withKey();
    stop(form);
}

// The installer's signed sample payments stepped on from the controller's list: the statements the
// step sends do not grow with the number of documents marked, as the documents, their signatures
// and the key's permission are read together rather than document by document.
class SignedSamples : public DemoInstallation<12> {};

TEST_F(SignedSamples, ListStepReadsMarkedPaymentsTogether) {
    TDM dm;
    auto form = start(QStringLiteral("kontr"));
    QList<qint64> ids;
    {
        db::Query q(DM->OSMain);
        q.execute(QStringLiteral("select ID_PAYM from %1.PAYM order by ID_PAYM")
                      .arg(DM->OSMain.schema()));
        while (q.next())
            ids << q.field(0).toLongLong();
    }
    ASSERT_EQ(ids.size(), 12);
    // The payments put on control, the list opened, every row marked and "Провести" given: the
    // statements of the step.
    const auto step = [&](const QList<qint64> &onControl) {
        for (qint64 id : ids)
            exec(QStringLiteral("update %S.PAYM set ID_SSTATE = :S where ID_PAYM = :ID"),
                 {{"S", stateId(onControl.contains(id) ? 2 : 1)}, {"ID", id}});
        DM->OSMain.commit();
        QAction *a = shownAction(form.get(), QStringLiteral("Документы на контроле"));
        EXPECT_NE(a, nullptr);
        if (!a)
            return 0;
        a->trigger();
        TfrmAllDoc *list = shownWindow<TfrmAllDoc>();
        EXPECT_NE(list, nullptr);
        if (!list)
            return 0;
        markAll(list->FGrid1, list->tbPay);
        int statements = 0;
        DM->OSMain.setTraceHook([&statements](const db::TraceEvent &) { ++statements; });
        list->FGrid1->Next()->trigger();
        DM->OSMain.setTraceHook({});
        closeWorkWindows();
        for (qint64 id : onControl)
            EXPECT_EQ(stateOf(id), 3) << id;
        return statements;
    };
    step({ids.front()}); // the form's metadata read once
    const int one = step({ids.front()});
    const int all = step(ids);
    EXPECT_LT(all - one, ids.size() - 1)
        << one << " statements for one payment, " << all << " for " << ids.size();
    stop(form);
}

} // namespace
