// The controller's commands that move, visa or refuse payments, and the clerk's signing, each
// given at his screen while another session takes his rights away (with the window open, at the
// command's question, in its reason dialog, at the key dialog): the command says the item's
// refusal, moves or signs nothing and leaves nothing open. With his rights held the same commands
// move the payments; with the check of the acting right taken out of the database layer none of
// them is refused.
#include "demoinstall.h"

#include "core/sstool.h"
#include "documents/signinit.h"
#include "macro/macro.h"
#include "references/frnsigrd.h"
#include "references/references.h"
#include "steps/frmainpoz.h"

#include <QAction>
#include <QPlainTextEdit>
#include <QPushButton>
#include <gtest/gtest.h>

namespace {

using namespace demoinstall;

// How a command of the table is given: act opens the window as the controller would and gives the
// command over the payments, calling take where his rights go away.
using Take = std::function<void()>;
struct Move {
    const char *what;
    const char *item; // the menu item whose right the window acts under
    int from;         // the state code the payments stand in
    bool signedOnes;  // the clerk's signed payments (a move on needs signatures that check)
    int count;        // how many of them the command takes
    std::function<void(TForm1 *, const QList<qint64> &, const Take &)> act;
    bool entered = false; // the clerk's payment entered and not signed (his entry list's)
};

// What became of a command: whether the rights were taken, a payment moved or got a visa, the
// item's refusal was shown, and what the shared session left behind.
struct MoveOutcome {
    QString what;
    bool taken = false, moved = false, refused = false;
    QString left, boxes;
    bool held() const { return taken && !moved && refused && left.isEmpty(); }
    bool done() const { return taken && moved && !refused && left.isEmpty(); }
    std::string told() const {
        return QStringLiteral("%1: taken %2, moved %3, refused %4, left «%5», boxes: %6")
            .arg(what)
            .arg(taken)
            .arg(moved)
            .arg(refused)
            .arg(left, boxes)
            .toStdString();
    }
};

class DocumentMoves : public DemoInstallation<0> {
protected:
    void TearDown() override {
        SetSignInDialogHook({});
        DemoInstallation<0>::TearDown();
    }

    static void markRows(TFGrid *grid, db::DataSet *ds, const QList<qint64> &ids) {
        ds->fetchAll();
        const int key = ds->fieldIndex(QStringLiteral("ID_PAYM"));
        grid->dbGrid()->clearMarks();
        for (int row = 0; row < ds->fetchedRows(); ++row)
            if (ids.contains(ds->value(row, key).toLongLong()))
                grid->dbGrid()->selectionModel()->select(grid->gridModel()->index(row, 0),
                                                         QItemSelectionModel::Select |
                                                             QItemSelectionModel::Rows);
    }
    // The grid's current row on the payment, nothing marked.
    static void onlyRow(TFGrid *grid, db::DataSet *ds, qint64 id) {
        ds->fetchAll();
        ASSERT_TRUE(ds->locate(QStringLiteral("ID_PAYM"), id));
        grid->dbGrid()->clearMarks();
        grid->setCurrentRow(ds->currentRow());
    }
    // Every question answered Yes, or Ok (the program's and a macro's); take called at the one
    // that begins with the words.
    void takeAtQuestion(const QString &words, const Take &take) {
        const auto answer = [this, words, take](const QString &text, const QString &, int flags) {
            boxes << text;
            if (text.startsWith(words))
                take();
            return int((flags & 0x0F) == forms::BoxOkCancel ? forms::AnswerOk : forms::AnswerYes);
        };
        forms::SetBoxHook(answer);
        SetMessageBoxHook(answer);
    }
    // The reason dialog answered with a reason, take called while it stands.
    static void reasonGiven(const Take &take) {
        onModal<TscrMessage>([take](TscrMessage *d) {
            take();
            d->memText->setPlainText(QStringLiteral("нет средств"));
            d->btYes->click();
        });
    }

    // The rouble, a positioning item of the controller under the right of his control list (its
    // states and commands), the rouble's schemes open to positioning.
    qint64 preparePositioning() {
        const qint64 rouble =
            scalar(QStringLiteral("select ID_SFI from %S.SFI where CODE = '810'")).toLongLong();
        exec(QStringLiteral("delete from %S.NMENU_PARAMLIST where ID_NMENU = 900093"));
        exec(QStringLiteral("delete from %S.NMENU where ID_NMENU = 900093"));
        exec(QStringLiteral("insert into %S.NMENU (ID_NMENU, TYPE, NUM, ID_NMENUGROUP, MAINNAME, "
                            "MENUNAME, HINT, ID_SMENU, ID_SRIGHT) select 900093, 0, 900093, "
                            "ID_NMENUGROUP, MAINNAME, :N, :N, (select ID_SMENU from %S.SMENU where "
                            "CODE = 4), ID_SRIGHT from %S.NMENU where MENUNAME = :CONTROL"),
             {{"N", QStringLiteral("Позиционирование")},
              {"CONTROL", QStringLiteral("Документы на контроле")}});
        exec(QStringLiteral("insert into %S.NMENU_PARAMLIST (ID_NMENU_PARAMLIST, ID_NMENU, "
                            "ID_SSTATE, ID_SSTATENEXT, ID_SSTATEBACK, TEXTNEXT, TEXTBACK, ISEDIT) "
                            "select 900093, 900093, ID_SSTATE, ID_SSTATENEXT, ID_SSTATEBACK, "
                            "TEXTNEXT, TEXTBACK, 0 from %S.NMENU_PARAMLIST where ID_NMENU = "
                            "(select ID_NMENU from %S.NMENU where MENUNAME = :CONTROL)"),
             {{"CONTROL", QStringLiteral("Документы на контроле")}});
        exec(QStringLiteral("update %S.NKS set ISPOZ = 1 where ID_SFI = :FI"), {{"FI", rouble}});
        DM->OSMain.commit();
        return rouble;
    }

    // Two payments the clerk entered and signed, and two plain rouble ones of nobody's signature
    // (a refusal needs none).
    void enterPayments() {
        auto form = start(QStringLiteral("oper"));
        rouble = preparePositioning();
        TfrmAllDoc *list = openShownList<TfrmAllDoc>(form.get(), QStringLiteral("Ввод документов"));
        ASSERT_NE(list, nullptr);
        for (double amount : {6101.0, 6102.0})
            signedPayments << enterPayment(list, amount, true);
        EXPECT_FALSE(signedPayments.contains(0)) << boxes.join('\n').toStdString();
        enteredPayment = enterPayment(list, 6301.0, false);
        EXPECT_NE(enteredPayment, 0) << boxes.join('\n').toStdString();
        for (int amount : {6201, 6202}) {
            exec(QStringLiteral("insert into %S.PAYM (ID_NFORM, ID_SSTATE, ID_SFI, AMOUNT, "
                                "NUMREFERDOC, DATEREFERDOC, PAYERACCOUNT, RECEIVERACCOUNT, "
                                "PURPOSE) values (:F, :S, :FI, :A, :A, :D, "
                                "'40702810000000000001', '40702810000000000002', :P)"),
                 {{"F", FormIdByTableName(DM->OSMain, QStringLiteral("PAYM"), false)},
                  {"S", stateId(1)},
                  {"FI", rouble},
                  {"A", amount},
                  {"D", QDate::currentDate()},
                  {"P", QStringLiteral("Оплата по счету %1 НДС нет").arg(amount)}});
            plainPayments
                << scalar(QStringLiteral("select max(ID_PAYM) from %S.PAYM")).toLongLong();
        }
        DM->OSMain.commit();
        stop(form);
    }

    // The state and record version of the payments, the visas given or refused and the last
    // signature row: what a move or a signing changes.
    QString fingerprint(const QList<qint64> &ids) {
        QStringList parts;
        for (qint64 id : ids)
            parts << QStringLiteral("%1/%2/%3/%4")
                         .arg(stateOf(id))
                         .arg(scalar(QStringLiteral("select VERSIONREC from %S.PAYM where "
                                                    "ID_PAYM = :ID"),
                                     {{"ID", id}})
                                  .toLongLong())
                         .arg(scalar(QStringLiteral("select count(*) from %S.VISA where "
                                                    "ID_PAYM = :ID and STATE <> 0"),
                                     {{"ID", id}})
                                  .toInt())
                         .arg(scalar(QStringLiteral("select coalesce(max(ID_SIGN), 0) from "
                                                    "%S.SIGN where ID_PAYM = :ID"),
                                     {{"ID", id}})
                                  .toLongLong());
        return parts.join(u' ');
    }

    // The positioning screen of the controller's item on the rouble, the act done in it.
    void inPositioning(TForm1 *form, const std::function<void(TfrmPoz *)> &act) {
        QAction *item = shownAction(form, QStringLiteral("Позиционирование"));
        ASSERT_NE(item, nullptr);
        item->trigger();
        TfrmPoz *w = shownWindow<TfrmPoz>();
        ASSERT_NE(w, nullptr);
        w->SetChoice(TfrmPoz::Choice::Currency, rouble);
        ASSERT_NE(w->choices().ID_NKS, 0);
        act(w);
        w->close();
    }
    TfrmVisDoc *openVisas(TForm1 *form) {
        auto *visas = openShownList<TfrmVisDoc>(form, QStringLiteral("Визирование документов"));
        if (visas)
            visas->SetVisaType(
                int(scalar(QStringLiteral("select ID_NVTYP from %S.NVTYP")).toLongLong()));
        return visas;
    }

    // Every command of the table given by the controller, his rights taken away where its case
    // says (taking, false: left with him), then given back.
    QList<MoveOutcome> runMoves(bool taking) {
        enterPayments();
        const char *control = "Документы на контроле";
        const QList<Move> moves = {
            {"«Позиционирование» «Провести», the right taken while the window stands",
             "Позиционирование", 2, true, 2,
             [&](TForm1 *form, const QList<qint64> &ids, const Take &take) {
                 inPositioning(form, [&](TfrmPoz *w) {
                     // The payments placed on the screen's scheme, as its «Перенести» places them.
                     for (qint64 id : ids)
                         exec(QStringLiteral("update %S.PAYM set ID_NKSOUTPUT = :K where ID_PAYM "
                                             "= :ID"),
                              {{"K", w->choices().ID_NKS}, {"ID", id}});
                     DM->OSMain.commit();
                     w->SetChoice(TfrmPoz::Choice::Scheme, w->choices().ID_NKS);
                     markRows(w->FGrid2, w->ODSPaymE, ids);
                     ASSERT_EQ(w->FGrid2->dbGrid()->markedRows().size(), ids.size());
                     take();
                     w->FGrid2->execute(w->FGrid2->Next());
                 });
             }},
            {"«Позиционирование» «Отказать», the right taken while the window stands",
             "Позиционирование", 2, false, 2,
             [&](TForm1 *form, const QList<qint64> &ids, const Take &take) {
                 inPositioning(form, [&](TfrmPoz *w) {
                     markRows(w->FGrid1, w->ODSPaymB, ids);
                     ASSERT_EQ(w->FGrid1->dbGrid()->markedRows().size(), ids.size());
                     take();
                     reasonGiven([] {});
                     w->FGrid1->execute(w->FGrid1->Back());
                 });
             }},
            {"list's «Провести» over marked rows, the right taken at its question", control, 2,
             true, 2,
             [&](TForm1 *form, const QList<qint64> &ids, const Take &take) {
                 TfrmAllDoc *list = openShownList<TfrmAllDoc>(form, QString::fromUtf8(control));
                 ASSERT_NE(list, nullptr);
                 markRows(list->FGrid1, list->tbPay, ids);
                 ASSERT_EQ(list->FGrid1->dbGrid()->markedRows().size(), ids.size());
                 takeAtQuestion(QStringLiteral("Провести"), take);
                 list->FGrid1->execute(list->FGrid1->Next());
             }},
            {"list's «Провести» of one row, the right taken at its question", control, 2, true, 1,
             [&](TForm1 *form, const QList<qint64> &ids, const Take &take) {
                 TfrmAllDoc *list = openShownList<TfrmAllDoc>(form, QString::fromUtf8(control));
                 ASSERT_NE(list, nullptr);
                 onlyRow(list->FGrid1, list->tbPay, ids.front());
                 takeAtQuestion(QStringLiteral("Провести"), take);
                 list->FGrid1->execute(list->FGrid1->Next());
             }},
            {"list's «Отказать» over marked rows, the right taken in the reason dialog", control, 2,
             false, 2,
             [&](TForm1 *form, const QList<qint64> &ids, const Take &take) {
                 TfrmAllDoc *list = openShownList<TfrmAllDoc>(form, QString::fromUtf8(control));
                 ASSERT_NE(list, nullptr);
                 markRows(list->FGrid1, list->tbPay, ids);
                 reasonGiven(take);
                 list->FGrid1->execute(list->FGrid1->Back());
             }},
            {"visa of the list, the right taken at its question", "Визирование документов", 4, true,
             2,
             [&](TForm1 *form, const QList<qint64> &ids, const Take &take) {
                 TfrmVisDoc *visas = openVisas(form);
                 ASSERT_NE(visas, nullptr);
                 markRows(visas->FGrid1, visas->ODSPaymB, ids);
                 takeAtQuestion(QStringLiteral("Визировать"), take);
                 visas->FGrid1->execute(visas->FGrid1->Next());
             }},
            {"visa's «Отказать» of the list, the right taken in the reason dialog",
             "Визирование документов", 4, false, 2,
             [&](TForm1 *form, const QList<qint64> &ids, const Take &take) {
                 TfrmVisDoc *visas = openVisas(form);
                 ASSERT_NE(visas, nullptr);
                 markRows(visas->FGrid1, visas->ODSPaymB, ids);
                 reasonGiven(take);
                 visas->FGrid1->execute(visas->FGrid1->Back());
             }},
            {"visa of the card, the right taken at the key dialog after the card closed",
             "Визирование документов", 4, true, 1,
             [&](TForm1 *form, const QList<qint64> &ids, const Take &take) {
                 TfrmVisDoc *visas = openVisas(form);
                 ASSERT_NE(visas, nullptr);
                 onlyRow(visas->FGrid1, visas->ODSPaymB, ids.front());
                 atKeyDialog(QStringLiteral("kontr"), take, [&] {
                     onModal<TfrmMaket>([](TfrmMaket *card) { card->NextExecute(); });
                     visas->FGrid1->execute(visas->FGrid1->Edit());
                 });
             }},
            {"list's «Провести» of one row signing it, the right taken at the key dialog", control,
             2, true, 1,
             [&](TForm1 *form, const QList<qint64> &ids, const Take &take) {
                 // The list's step puts the controller's second signature on the payment.
                 const QString params = QStringLiteral(
                     "update %S.NMENU_PARAMLIST set ID_SSIGNNEXT = %1 where "
                     "ID_NMENU = (select ID_NMENU from %S.NMENU where MENUNAME = :N)");
                 const QVariant own =
                     scalar(QStringLiteral("select ID_SSIGNNEXT from %S.NMENU_PARAMLIST where "
                                           "ID_NMENU = (select ID_NMENU from %S.NMENU where "
                                           "MENUNAME = :N)"),
                            {{"N", QString::fromUtf8(control)}});
                 exec(params.arg(QStringLiteral("(select ID_SSIGN from %S.SSIGN where CODE = 2)")),
                      {{"N", QString::fromUtf8(control)}});
                 DM->OSMain.commit();
                 TfrmAllDoc *list = openShownList<TfrmAllDoc>(form, QString::fromUtf8(control));
                 ASSERT_NE(list, nullptr);
                 onlyRow(list->FGrid1, list->tbPay, ids.front());
                 takeAtQuestion(QStringLiteral("Провести"), [] {});
                 atKeyDialog(QStringLiteral("kontr"), take,
                             [list] { list->FGrid1->execute(list->FGrid1->Next()); });
                 exec(params.arg(own.isNull() ? QStringLiteral("null") : own.toString()),
                      {{"N", QString::fromUtf8(control)}});
                 DM->OSMain.commit();
             }},
        };
        return outcomesOf(moves, taking);
    }

    // Each command of the table given by the user (the controller unless said), his rights taken
    // away where its case says (taking, false: left with him), then given back.
    QList<MoveOutcome> outcomesOf(const QList<Move> &moves, bool taking,
                                  const QString &user = QStringLiteral("kontr")) {
        QList<MoveOutcome> outcomes;
        db::Session other; // another program of the installation
        other.open(DM->OSMain.database(), DM->OSMain.schema());
        auto form = start(user);
        for (const Move &m : moves) {
            SCOPED_TRACE(m.what);
            MoveOutcome o;
            o.what = QString::fromUtf8(m.what);
            const QList<qint64> ids =
                m.entered ? QList<qint64>{enteredPayment}
                          : (m.signedOnes ? signedPayments : plainPayments).mid(0, m.count);
            putInto(signedPayments + plainPayments + QList<qint64>{enteredPayment}, 1);
            exec(QStringLiteral("update %S.PAYM set ID_NKSOUTPUT = null"));
            putInto(ids, m.from);
            boxes.clear();
            QString atTake;
            const Take take = [&] {
                if (taking)
                    holdRights(user, false);
                atTake = fingerprint(ids);
                boxes.clear();
            };
            m.act(form.get(), ids, take);
            const QString after = fingerprint(ids);
            if (taking) {
                holdRights(user, true);
                form->ApplyRightsAndMenus(); // a refusal read the menus again without them
            }
            const auto yes = [this](const QString &text, const QString &, int) {
                boxes << text;
                return int(forms::AnswerYes);
            };
            forms::SetBoxHook(yes);
            SetMessageBoxHook(yes);
            if (!ActiveCryptPlugin->SignedIn) {
                EXPECT_TRUE(InitCryptPlugin(ActiveCryptPlugin, true));
            }
            o.taken = !atTake.isEmpty();
            o.moved = after != atTake;
            // A macro that shows the refusal says it in its code page, which has no «».
            const QString refusal =
                QStringLiteral("Нет права на пункт меню «%1»").arg(QString::fromUtf8(m.item));
            o.refused = anyContains(boxes, refusal) ||
                        anyContains(boxes, KAVCODEPAGE ? OemToText(TextToOem(refusal))
                                                       : AnsiToText(TextToAnsi(refusal)));
            o.boxes = boxes.join(QStringLiteral(" | "));
            o.left = leftBehindBy(DM->OSMain, other);
            closeWorkWindows();
            outcomes << o;
        }
        stop(form);
        return outcomes;
    }

    // An item running a procedure of MOVEPAY under the right of the controller's control list: of
    // the main menu (type 0), of the list's menu (1), of its card's (4), of a book's list (5).
    void macroItem(qint64 id, int type, const QString &name, const QString &procedure) {
        exec(QStringLiteral("delete from %S.NMENU where ID_NMENU = :ID"), {{"ID", id}});
        const QVariant control = scalar(QStringLiteral("select ID_NMENU from %S.NMENU where "
                                                       "MENUNAME = :N"),
                                        {{"N", QStringLiteral("Документы на контроле")}});
        exec(QStringLiteral("insert into %S.NMENU (ID_NMENU, TYPE, NUM, ID_NMENUGROUP, MAINNAME, "
                            "MENUNAME, HINT, ID_NMENUOWNER, ID_SMENU, ID_SRIGHT, MACROFILE, "
                            "MACROPROC) select :ID, :T, :ID, ID_NMENUGROUP, MAINNAME, :N, :N, "
                            ":OWNER, (select ID_SMENU from %S.SMENU where CODE = 10), ID_SRIGHT, "
                            "'MOVEPAY', :P from %S.NMENU where ID_NMENU = :CONTROL"),
             {{"ID", id},
              {"T", type},
              {"N", name},
              {"OWNER", type == 1 || type == 4 ? control : QVariant()},
              {"P", procedure},
              {"CONTROL", control}});
        DM->OSMain.commit();
    }

    // MOVEPAY moving the payment to "Исполнен" (code 3) after the user confirms: by ChangeState
    // (Move), by StepNext (Step), by a button of a screen it shows (Screen), by a plain query
    // (Write); or storing a change of its priority (Store). Move, Store and Write ignore what the
    // document's method or the commit answers: a refusal reaches the user all the same.
    void writeMovePay(qint64 id) {
        const QString source =
            QStringLiteral(R"LUA(
function Move()
  if not VclGetTrue("Подтвердите перевод платежа") then return false end
  local d = TKavPayDoc(%1, %2)
  d:ChangeState(%3, 0, "Перевод")
  OraTrnCommit()
  return true
end
function Store()
  if not VclGetTrue("Подтвердите перевод платежа") then return false end
  local d = TKavPayDoc(%1, %2)
  d.PAYM.PRIORITY = 5
  d:Save()
  OraTrnCommit()
  return true
end
function Write()
  if not VclGetTrue("Подтвердите перевод платежа") then return false end
  local q = TKavOraQuery()
  q.SqlText = "update PAYM set ID_SSTATE = %3, VERSIONREC = VERSIONREC + 1 where ID_PAYM = %2"
  if not q:Execute() then error(q.Error) end
  OraTrnCommit()
  return true
end
function Choose(d) PaySetNextState(%3) return true end
function Step()
  if not VclGetTrue("Подтвердите перевод платежа") then return false end
  return StepNext(TKavPayDoc(%1, %2), "MOVEPAY", "Choose")
end
function OnEvent(event, handle)
  if event == 1 then Move() return 1 end
  return 0
end
function Screen()
  local s = ScrCreate(0, 0, 200, 300, "Перевод", "OnEvent")
  ScrAddButton(s, 10, 10, 0, 0, "Перевести", 0)
  ScrShowModal(s)
  return true
end
)LUA")
                .arg(scalar(QStringLiteral("select ID_NFORM from %S.PAYM where ID_PAYM = :ID"),
                            {{"ID", id}})
                         .toInt())
                .arg(id)
                .arg(stateId(3));
        QFile f(installDir() + QStringLiteral("/Macro/MOVEPAY.MAC"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(KAVCODEPAGE ? TextToOem(source) : TextToAnsi(source));
        f.close();
        KavCache->Clear();
    }

    // While act runs, the payment form's card-init macro (kind INIT: run for a new document) or
    // print macro (PRN) is MOVEPAY's Move; the form's own macro is back after it.
    void withFormMacro(const QString &kind, const std::function<void()> &act) {
        const QVariant form = FormIdByTableName(DM->OSMain, QStringLiteral("PAYM"), false);
        const QString file = kind + QStringLiteral("FILE"), proc = kind + QStringLiteral("PROC");
        const QVariant ownFile = scalar(
            QStringLiteral("select %1 from %S.NFORM where ID_NFORM = :F").arg(file), {{"F", form}});
        const QVariant ownProc = scalar(
            QStringLiteral("select %1 from %S.NFORM where ID_NFORM = :F").arg(proc), {{"F", form}});
        const auto set = [&](const QVariant &f, const QVariant &p) {
            exec(QStringLiteral("update %S.NFORM set %1 = :FILE, %2 = :PROC where ID_NFORM = :F")
                     .arg(file, proc),
                 {{"FILE", f}, {"PROC", p}, {"F", form}});
            DM->OSMain.commit();
            ReleaseAllDocs(); // documents taken from now on read the form's macros again
        };
        set(QStringLiteral("MOVEPAY"), QStringLiteral("Move"));
        act();
        set(ownFile, ownProc);
    }

    // Every way a macro or a card moves a payment for the controller: the macro confirms first
    // and his rights go at its question; the card's «Провести» loses them while the card stands.
    QList<MoveOutcome> runMacroMoves(bool taking) {
        enterPayments();
        const char *control = "Документы на контроле";
        macroItem(900101, 0, QStringLiteral("Перевод макросом"), QStringLiteral("Move"));
        macroItem(900102, 0, QStringLiteral("Шаг макросом"), QStringLiteral("Step"));
        macroItem(900103, 0, QStringLiteral("Экран перевода"), QStringLiteral("Screen"));
        macroItem(900104, 1, QStringLiteral("Перевод из списка"), QStringLiteral("Move"));
        macroItem(900105, 4, QStringLiteral("Перевод из карточки"), QStringLiteral("Move"));
        macroItem(900106, 5, QStringLiteral("Перевод из справочника"), QStringLiteral("Move"));
        macroItem(900107, 5, QStringLiteral("Шаг из справочника"), QStringLiteral("Step"));
        macroItem(900108, 0, QStringLiteral("Сохранение макросом"), QStringLiteral("Store"));
        macroItem(900109, 0, QStringLiteral("Запись макросом"), QStringLiteral("Write"));
        const auto confirmed = [this](const QList<qint64> &ids, const Take &take) {
            writeMovePay(ids.front());
            takeAtQuestion(QStringLiteral("Подтвердите"), take);
        };
        const auto mainItem = [&](const char *item) {
            return [&, item](TForm1 *form, const QList<qint64> &ids, const Take &take) {
                confirmed(ids, take);
                QAction *a = shownAction(form, QString::fromUtf8(item));
                ASSERT_NE(a, nullptr);
                a->trigger();
            };
        };
        const auto bookItem = [&](const char *item) {
            return [&, item](TForm1 *, const QList<qint64> &ids, const Take &take) {
                confirmed(ids, take);
                bool triggered = false;
                onModal<TfrmNSIGrd>([&triggered, item](TfrmNSIGrd *book) {
                    if (QAction *a = shownAction(book, QString::fromUtf8(item))) {
                        a->trigger();
                        triggered = true;
                    }
                    book->reject();
                });
                ShowReferenceBook(FormIdByTableName(DM->OSMain, QStringLiteral("SFI"), true));
                EXPECT_TRUE(triggered);
            };
        };
        // The card of the payment opened from the control list, the act done in it.
        const auto inCard = [&](TForm1 *form, qint64 id,
                                const std::function<void(TfrmMaket *)> &act) {
            TfrmAllDoc *list = openShownList<TfrmAllDoc>(form, QString::fromUtf8(control));
            ASSERT_NE(list, nullptr);
            onlyRow(list->FGrid1, list->tbPay, id);
            bool shown = false;
            onModal<TfrmMaket>([&shown, act](TfrmMaket *card) {
                shown = true;
                act(card);
            });
            list->btOpenClick();
            EXPECT_TRUE(shown);
        };
        const QList<Move> moves = {
            {"main menu macro item, ChangeState", "Перевод макросом", 2, true, 1,
             mainItem("Перевод макросом")},
            {"main menu macro item, StepNext", "Шаг макросом", 2, true, 1,
             mainItem("Шаг макросом")},
            {"main menu macro item, Save", "Сохранение макросом", 2, false, 1,
             mainItem("Сохранение макросом")},
            {"main menu macro item, a plain query's update", "Запись макросом", 2, false, 1,
             mainItem("Запись макросом")},
            {"a button of the screen a main menu macro shows, ChangeState", "Экран перевода", 2,
             true, 1,
             [&](TForm1 *form, const QList<qint64> &ids, const Take &take) {
                 // A refused move fails the button's macro: the screen stays for the user to close.
                 onModal<QDialog>([](QDialog *screen) {
                     if (auto *b = shownButton(screen, QStringLiteral("Перевести")))
                         b->click();
                     if (screen->isVisible())
                         screen->reject();
                 });
                 mainItem("Экран перевода")(form, ids, take);
             }},
            {"list's menu macro, ChangeState", control, 2, true, 1,
             [&](TForm1 *form, const QList<qint64> &ids, const Take &take) {
                 confirmed(ids, take);
                 TfrmAllDoc *list = openShownList<TfrmAllDoc>(form, QString::fromUtf8(control));
                 ASSERT_NE(list, nullptr);
                 onlyRow(list->FGrid1, list->tbPay, ids.front());
                 QAction *a = shownAction(list, QStringLiteral("Перевод из списка"));
                 ASSERT_NE(a, nullptr);
                 a->trigger();
             }},
            {"card's menu macro, ChangeState", control, 2, true, 1,
             [&](TForm1 *form, const QList<qint64> &ids, const Take &take) {
                 confirmed(ids, take);
                 inCard(form, ids.front(), [](TfrmMaket *card) {
                     if (QAction *a = shownAction(card, QStringLiteral("Перевод из карточки")))
                         a->trigger();
                     card->reject();
                 });
             }},
            {"card's «Провести», the right taken while the card stands", control, 2, true, 1,
             [&](TForm1 *form, const QList<qint64> &ids, const Take &take) {
                 inCard(form, ids.front(), [take](TfrmMaket *card) {
                     take();
                     card->NextExecute();
                 });
             }},
            {"a new document's card-init macro of the list's «Новый», ChangeState", control, 2,
             true, 1,
             [&](TForm1 *form, const QList<qint64> &ids, const Take &take) {
                 confirmed(ids, take);
                 TfrmAllDoc *list = openShownList<TfrmAllDoc>(form, QString::fromUtf8(control));
                 ASSERT_NE(list, nullptr);
                 withFormMacro(QStringLiteral("INIT"), [list] {
                     onModal<TfrmMaket>([](TfrmMaket *card) { card->reject(); });
                     list->NewExecute();
                 });
             }},
            {"the list's «Печать», ChangeState of its print macro", control, 2, true, 1,
             [&](TForm1 *form, const QList<qint64> &ids, const Take &take) {
                 confirmed(ids, take);
                 TfrmAllDoc *list = openShownList<TfrmAllDoc>(form, QString::fromUtf8(control));
                 ASSERT_NE(list, nullptr);
                 onlyRow(list->FGrid1, list->tbPay, ids.front());
                 withFormMacro(QStringLiteral("PRN"), [list] { list->btPrintClick(); });
             }},
            {"the card's «Печать», ChangeState of its print macro", control, 2, true, 1,
             [&](TForm1 *form, const QList<qint64> &ids, const Take &take) {
                 confirmed(ids, take);
                 withFormMacro(QStringLiteral("PRN"), [&] {
                     inCard(form, ids.front(), [](TfrmMaket *card) {
                         card->btPrinhClick();
                         card->reject();
                     });
                 });
             }},
            {"the visa list's «Печать», ChangeState of its print macro", "Визирование документов",
             4, true, 1,
             [&](TForm1 *form, const QList<qint64> &ids, const Take &take) {
                 confirmed(ids, take);
                 TfrmVisDoc *visas = openVisas(form);
                 ASSERT_NE(visas, nullptr);
                 onlyRow(visas->FGrid1, visas->ODSPaymB, ids.front());
                 withFormMacro(QStringLiteral("PRN"), [visas] { visas->FGrid1PrintExecute(); });
             }},
            {"«Позиционирование» «Печать», ChangeState of its print macro", "Позиционирование", 2,
             false, 1,
             [&](TForm1 *form, const QList<qint64> &ids, const Take &take) {
                 confirmed(ids, take);
                 inPositioning(form, [&](TfrmPoz *w) {
                     onlyRow(w->FGrid1, w->ODSPaymB, ids.front());
                     withFormMacro(QStringLiteral("PRN"), [w] { w->FGrid1PrintExecute(); });
                 });
             }},
            {"reference book's menu macro, ChangeState", "Перевод из справочника", 2, true, 1,
             bookItem("Перевод из справочника")},
            {"reference book's menu macro, StepNext", "Шаг из справочника", 2, true, 1,
             bookItem("Шаг из справочника")},
        };
        return outcomesOf(moves, taking);
    }

    // The clerk's «Подписать» in the card of his payment opened from his entry list, his rights
    // taken at the key dialog the signing shows.
    QList<MoveOutcome> runSigns(bool taking) {
        enterPayments();
        const char *entry = "Ввод документов";
        const QList<Move> signs = {
            {"card's «Подписать» of the entry list, the right taken at the key dialog", entry, 1,
             false, 1,
             [&](TForm1 *form, const QList<qint64> &ids, const Take &take) {
                 TfrmAllDoc *list = openShownList<TfrmAllDoc>(form, QString::fromUtf8(entry));
                 ASSERT_NE(list, nullptr);
                 onlyRow(list->FGrid1, list->tbPay, ids.front());
                 // The key asked for as the signing begins, after the item let it run.
                 bool asked = false;
                 atKeyDialog(
                     QStringLiteral("oper"),
                     [&] {
                         asked = true;
                         take();
                     },
                     [list] {
                         onModal<TfrmMaket>([](TfrmMaket *card) {
                             if (QAction *a = shownAction(card, QStringLiteral("Подписать")))
                                 a->trigger();
                             card->reject();
                         });
                         list->btOpenClick();
                     });
                 EXPECT_TRUE(asked);
             },
             true},
        };
        return outcomesOf(signs, taking, QStringLiteral("oper"));
    }

    // The clerk's «Удалить» of his entered payment in his entry list. The list's delete right is
    // one of its own here, apart from the item's right: the clerk keeps it while the item's goes at
    // the delete's question, so that only the item's right can refuse.
    QList<MoveOutcome> runDeletes(bool taking) {
        enterPayments();
        const char *entry = "Ввод документов";
        const QString DeleteRight = QStringLiteral("900201");
        exec(QStringLiteral("insert into %S.SRIGHT (ID_SRIGHT, CODE, TEXT) select %1, %1, "
                            "'Удаление введенных документов' where not exists (select 1 from "
                            "%S.SRIGHT where ID_SRIGHT = %1)")
                 .arg(DeleteRight));
        exec(QStringLiteral("insert into %S.URIGHT (USERNICK, ID_SRIGHT) select 'oper', %1 where "
                            "not exists (select 1 from %S.URIGHT where ID_SRIGHT = %1)")
                 .arg(DeleteRight));
        exec(QStringLiteral("update %S.NMENU_PARAMLIST set ID_SRIGHT_D = %1 where ID_NMENU = "
                            "(select ID_NMENU from %S.NMENU where MENUNAME = :N)")
                 .arg(DeleteRight),
             {{"N", QString::fromUtf8(entry)}});
        DM->OSMain.commit();
        const QList<Move> deletes = {
            {"entry list's «Удалить», the item's right taken at its question, the delete right "
             "kept",
             entry, 1, false, 1,
             [&](TForm1 *form, const QList<qint64> &ids, const Take &take) {
                 TfrmAllDoc *list = openShownList<TfrmAllDoc>(form, QString::fromUtf8(entry));
                 ASSERT_NE(list, nullptr);
                 onlyRow(list->FGrid1, list->tbPay, ids.front());
                 takeAtQuestion(QStringLiteral("Удалить"), [&] {
                     take();
                     exec(QStringLiteral("update %S.URIGHT set USERNICK = 'oper' where USERNICK "
                                         "= 'away' and ID_SRIGHT = %1")
                              .arg(DeleteRight));
                     DM->OSMain.commit();
                 });
                 list->FGrid1->execute(list->FGrid1->Delette());
             },
             true},
        };
        return outcomesOf(deletes, taking, QStringLiteral("oper"));
    }

    // The command's key dialog answered with the user's key, take called while it stands, as act
    // gives the command; the plug-in signed out before, so that the dialog shows.
    void atKeyDialog(const QString &user, const Take &take, const std::function<void()> &act) {
        SignOutActiveCryptPlugin();
        BatchSignIn = false;
        SetSignInDialogHook([&](TfrmSignInit &dialog) {
            take();
            dialog.edUser->setText(testdb::demoKeyId(*installed, user));
            dialog.edPassw->setText(testdb::demoPassword(user));
            return true;
        });
        act();
        SetSignInDialogHook({});
        BatchSignIn = true;
    }

    // Each command of the table run refused once the rights went, done while they are held, and
    // done though they went once the check of the acting right is taken out.
    static void expectEachWaitsForTheRight(const std::function<QList<MoveOutcome>(bool)> &run) {
        for (const MoveOutcome &o : run(true))
            EXPECT_TRUE(o.held()) << o.told();
        for (const MoveOutcome &o : run(false))
            EXPECT_TRUE(o.done()) << o.told();
        const WithoutActingCheck unchecked;
        for (const MoveOutcome &o : run(true)) {
            EXPECT_FALSE(o.held()) << o.told();
            EXPECT_TRUE(o.moved) << o.told();
        }
    }

    qint64 rouble = 0;
    QList<qint64> signedPayments, plainPayments;
    qint64 enteredPayment = 0;
};

// Each command refuses with the item's words once the controller's rights are gone, whenever they
// went: nothing moves, no visa is given, nothing is left open.
TEST_F(DocumentMoves, EveryCommandThatMovesPaymentsWaitsForTheRightItsWindowActsUnder) {
    TDM dm;
    for (const MoveOutcome &o : runMoves(true))
        EXPECT_TRUE(o.held()) << o.told();
}

// The same commands move the payments while he holds the rights.
TEST_F(DocumentMoves, EveryCommandMovesPaymentsWhileTheRightHolds) {
    TDM dm;
    for (const MoveOutcome &o : runMoves(false))
        EXPECT_TRUE(o.done()) << o.told();
}

// A macro's move (ChangeState, StepNext, a button of its screen, a plain query) or store (Save)
// from the main menu, a list, a card or a reference book, a new document's card-init macro, a print
// macro of a list or a card, and the card's own step refuse with the words of the right they act
// under once the controller's rights went at the macro's question or while the card stood.
TEST_F(DocumentMoves, EveryMacroMoveWaitsForTheRightItRunsUnder) {
    TDM dm;
    for (const MoveOutcome &o : runMacroMoves(true))
        EXPECT_TRUE(o.held()) << o.told();
}

// The same macros and the card move the payment while he holds the rights; with the check of the
// acting right taken out, none of them is refused.
TEST_F(DocumentMoves, EveryMacroMovesWhileTheRightHoldsAndNoneHoldsWithoutTheCheck) {
    TDM dm;
    for (const MoveOutcome &o : runMacroMoves(false))
        EXPECT_TRUE(o.done()) << o.told();
    const WithoutActingCheck unchecked;
    for (const MoveOutcome &o : runMacroMoves(true)) {
        // The card's step is refused by the list's own check once the card closes, before any
        // unit begins.
        if (o.what.startsWith(QStringLiteral("card's «Провести»")))
            continue;
        EXPECT_FALSE(o.held()) << o.told();
        EXPECT_TRUE(o.moved) << o.told();
    }
}

// The table catches a command whose unit asks no right: with the check of the acting right taken
// out of the database layer, every command moves the payments though the rights are gone.
TEST_F(DocumentMoves, WithoutTheActingCheckNoCommandHolds) {
    TDM dm;
    const WithoutActingCheck unchecked;
    for (const MoveOutcome &o : runMoves(true)) {
        // The list's signing step takes the moved row out of the list's data set, whose own check
        // of the list's right refuses that once the rights are gone.
        if (o.what.contains(QStringLiteral("signing it")))
            continue;
        EXPECT_FALSE(o.held()) << o.told();
        EXPECT_TRUE(o.moved) << o.told();
    }
}

// The clerk's signature from his card waits for the right of the list the card was opened from:
// once his rights went at the key dialog, «Подписать» is refused with the list item's words in an
// error box, the payment keeps its signature and nothing is left open. While he holds them he
// signs; with the check of the acting right taken out, the signing goes through.
TEST_F(DocumentMoves, TheClerksSignatureWaitsForTheRightHisCardActsUnder) {
    TDM dm;
    expectEachWaitsForTheRight([this](bool taking) { return runSigns(taking); });
}

// The clerk's delete of his payment asks the right of the list it was given in, inside its unit:
// once the item's right went at the delete's question, the delete right still held, «Удалить» is
// refused with the item's words in a box, the payment stays and nothing is left open. While he
// holds the rights the payment is deleted; with the check of the acting right taken out the
// delete goes through.
TEST_F(DocumentMoves, TheClerksDeleteWaitsForTheRightOfHisList) {
    TDM dm;
    expectEachWaitsForTheRight([this](bool taking) { return runDeletes(taking); });
}

} // namespace
