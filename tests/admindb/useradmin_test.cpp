// The user administration window over the lane's database: grants loaded and saved as
// differences (plain and currency lines of one right), who sees which side, users added and
// deleted, and the user lists of the core-banking libraries.
#include "admin/admin.h"
#include "admin/fradmin.h"
#include "admin/fredpassw.h"
#include "admin/freduser.h"
#include "admindbfixture.h"
#include "core/core.h"
#include "db/dialect.h"
#include "db/query.h"
#include "server/server.h"
#include "testdb.h"

#include "ledgmorn_abi.h"

#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>
#include <gtest/gtest.h>

namespace {

using Grants = std::set<std::pair<int, QString>>; // (ID_SRIGHT, RAZR) of one user

// Drives the administration window through its own widgets and checks what reaches the grant
// tables. SetUp fills small dictionaries of rights, currencies, visas and roles, adds two users
// and signs in as the administrator. The tests then open TfrmAdmin, call LoadLists(), select a
// row, tick lines and save. stored() reads through a second session and so proves a commit, while
// count() reads through the shared session and also sees pending work.
class UserAdmin : public AdminDbTest {
protected:
    void SetUp() override {
        AdminDbTest::SetUp();
        // The last column decides the lines of a right: 0 gives one plain line, 1 gives a plain
        // line and one more per currency. Grants refer to ID_SRIGHT, so the right with code 10 is
        // granted as 1.
        run("insert into %1.SRIGHT (ID_SRIGHT, CODE, TEXT, RAZR) values (1, 10, 'Пользователи', "
            "0)");
        run("insert into %1.SRIGHT (ID_SRIGHT, CODE, TEXT, RAZR) values (2, 20, 'Платежи', 1)");
        // These ids are what a currency grant keeps in RAZR: "10" stands for USD and "11" for EUR.
        run("insert into %1.SFI (ID_SFI, CODE, TEXT) values (10, 'USD', 'Доллар')");
        run("insert into %1.SFI (ID_SFI, CODE, TEXT) values (11, 'EUR', 'Евро')");
        run("insert into %1.NVTYP (ID_NVTYP, TEXT) values (5, 'Контроль')");
        run("insert into %1.NVTYP (ID_NVTYP, TEXT) values (6, 'Валютный контроль')");
        run("insert into %1.UROLE (ID_UROLE, CODE, TEXT) values (7, 1, 'Операционист')");
        addUser(1, "admin", 1);
        addUser(2, "o'neil--", 0);
        s().commit();
        NOFERROWIN = true;
        FRNABS = false;
        login(QStringLiteral("admin"), true);
    }

    void addUser(int id, const char *nick, int seek) {
        db::Query q(s(), QStringLiteral("insert into %1.USERS (ID_USERS, USERNICK, USERNAME, "
                                        "PAROL, SEEK) values (:ID, :NICK, :NAME, 'x', :SEEK)")
                             .arg(s().schema()));
        q.bind(QStringLiteral("ID"), id);
        q.bind(QStringLiteral("NICK"), QString::fromUtf8(nick));
        q.bind(QStringLiteral("NAME"), QStringLiteral("Имя ") + QString::fromUtf8(nick));
        q.bind(QStringLiteral("SEEK"), seek);
        q.execute();
    }

    // Sets the globals and the session's context together, so that both name the same user.
    // NOFERROWIN has to be set before the call, because its value is passed on to the context.
    void login(const QString &user, bool admin) {
        CurrentUserId = user;
        CurrentUserIsAdmin = admin;
        s().context().userId = user;
        s().context().noFwn = NOFERROWIN;
    }

    void grant(const QString &user, int right, const QString &razr) {
        db::Query q(s(), QStringLiteral("insert into %1.URIGHT (USERNICK, ID_SRIGHT, RAZR) "
                                        "values (:U, :R, :RAZR)")
                             .arg(s().schema()));
        q.bind(QStringLiteral("U"), user);
        q.bind(QStringLiteral("R"), right);
        // A plain grant is stored with RAZR NULL, which stored() reads back as an empty string:
        // grant(user, 2, "") becomes {2, ""}.
        if (razr.isEmpty())
            q.bindNull(QStringLiteral("RAZR"));
        else
            q.bind(QStringLiteral("RAZR"), razr);
        q.execute();
        // Needed for stored(), which reads from another session. It also commits whatever else was
        // pending on the shared session.
        s().commit();
    }

    // What another session sees: only committed grants.
    Grants stored(const QString &user) {
        auto other = database.open();
        db::Query q(*other, QStringLiteral("select ID_SRIGHT, RAZR from %1.URIGHT where "
                                           "USERNICK = :U")
                                .arg(database.schema()));
        q.bind(QStringLiteral("U"), user);
        q.execute();
        Grants g;
        while (q.next())
            g.insert({q.field(0).toInt(), q.field(1).toString()});
        return g;
    }

    // The statement must contain both %1 for the schema and :U for the login, as both are filled
    // in each time. The result is -1 when the query returns no row.
    qint64 count(const QString &sql, const QString &user) {
        db::Query q(s(), sql.arg(s().schema()));
        q.bind(QStringLiteral("U"), user);
        q.execute();
        return q.next() ? q.field(0).toLongLong() : -1;
    }

    int rowOf(TfrmAdmin &f, const QString &user) {
        // Users occupy rows 1 to userCount(); row 0 is not one of them.
        for (int r = 1; r <= f.userCount(); ++r)
            if (f.loginAt(r) == user)
                return r;
        return -1;
    }

    static QStringList lines(const QListWidget *list, bool onlyTicked) {
        QStringList out;
        // Keeps the order of the list, so a comparison checks the sorting as well. Currency lines
        // carry two leading blanks in their text.
        for (int i = 0; i < list->count(); ++i)
            if (!onlyTicked || list->item(i)->checkState() == Qt::Checked)
                out << list->item(i)->text();
        return out;
    }

    static void tick(QListWidget *list, const QString &text, bool on) {
        // Changes the state as a click would, through the item, so the window notices it. A text
        // that matches no line changes nothing and reports nothing.
        for (int i = 0; i < list->count(); ++i)
            if (list->item(i)->text() == text)
                list->item(i)->setCheckState(on ? Qt::Checked : Qt::Unchecked);
    }
};

TEST_F(UserAdmin, PlainAndCurrencyLinesOfOneRightAreStoredApart) {
    const QString user = QStringLiteral("o'neil--");
    // A grant is the pair of right and RAZR, and saving writes only the differences from what was
    // loaded. In the first case {2, "10"} is loaded, ticking the plain line adds {2, ""}, and both
    // remain. In the last case "99" belongs to no currency, so no line shows it; as it is not part
    // of a difference, it survives beside the new {2, "10"}.
    const struct Case {
        const char *name;
        Grants before;
        QStringList ticked; // lines ticked at loading
        QStringList on, off;
        Grants after;
    } cases[] = {
        {"plain ticked beside a currency grant",
         {{2, "10"}},
         {"  USD"},
         {"Платежи"},
         {},
         {{2, ""}, {2, "10"}}},
        {"plain unticked keeps the currency grants",
         {{2, ""}, {2, "10"}},
         {"Платежи", "  USD"},
         {},
         {"Платежи"},
         {{2, "10"}}},
        {"currency unticked keeps the plain grant",
         {{2, ""}, {2, "10"}},
         {"Платежи", "  USD"},
         {},
         {"  USD"},
         {{2, ""}}},
        {"both ticked from nothing",
         {},
         {},
         {"Платежи", "  EUR", "Пользователи"},
         {},
         {{1, ""}, {2, ""}, {2, "11"}}},
        {"a key matching no line ticks nothing and stays",
         {{2, "99"}},
         {},
         {"  USD"},
         {},
         {{2, "99"}, {2, "10"}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        run("delete from %1.URIGHT");
        // Committed at once, because the check at the end of the round reads from another session
        // and would still see the previous round's grants.
        s().commit();
        for (const auto &[right, razr] : c.before)
            grant(user, right, razr);
        grant(QStringLiteral("admin"), 2, QString()); // another user's grant stays
        TfrmAdmin f(nullptr);
        f.LoadLists();
        // The right without currencies has one line, the other has its plain line and two
        // currencies. EUR stands before USD although its id is higher, so the currencies are
        // ordered by code.
        EXPECT_EQ(lines(f.cbRight, false),
                  QStringList({"Пользователи", "Платежи", "  EUR", "  USD"}));
        f.sgUsr->setCurrentCell(rowOf(f, user), 0);
        EXPECT_EQ(lines(f.cbRight, true), c.ticked);
        // Loading sets ticks too, but those must not count as changes; otherwise merely selecting
        // a user would ask to save.
        EXPECT_FALSE(f.btSave->isEnabled());
        for (const QString &line : c.on)
            tick(f.cbRight, line, true);
        for (const QString &line : c.off)
            tick(f.cbRight, line, false);
        EXPECT_TRUE(f.btSave->isEnabled());
        f.btSave->click();
        EXPECT_FALSE(f.dirty());
        EXPECT_EQ(stored(user), c.after);
        // The other user holds a grant for the same right, so a delete that left out the login
        // would be caught here.
        EXPECT_EQ(stored(QStringLiteral("admin")), Grants({{2, ""}}));
    }
    EXPECT_TRUE(boxes.isEmpty()) << boxes.join('\n').toStdString();
}

TEST_F(UserAdmin, VisasRolesAndTheQuestionsOnLeavingUnsavedTicks) {
    const QString user = QStringLiteral("o'neil--");
    TfrmAdmin f(nullptr);
    f.LoadLists();
    // The logged-in user's row is selected at opening.
    EXPECT_EQ(f.currentLogin(), QStringLiteral("admin"));
    EXPECT_FALSE(f.grantSide->isHidden());
    // An administrator opens a user for his flag; adding and deleting are the user
    // administrator's.
    EXPECT_FALSE(f.userButtons->isHidden());
    EXPECT_FALSE(f.btOpen->isHidden());
    EXPECT_TRUE(f.btAdd->isHidden());
    EXPECT_TRUE(f.btDel->isHidden());
    f.sgUsr->setCurrentCell(rowOf(f, user), 0);
    tick(f.cbVisa, QStringLiteral("Валютный контроль"), true);
    tick(f.cbRole, QStringLiteral("Операционист"), true);

    // Moving away asks; No drops the ticks.
    answer = AnswerNo;
    f.sgUsr->setCurrentCell(rowOf(f, QStringLiteral("admin")), 0);
    EXPECT_EQ(boxes, QStringList({"Сохранить изменения?"}));
    EXPECT_EQ(count("select count(*) from %1.UVISA where USERNICK = :U", user), 0);

    // Yes saves the row being left.
    answer = AnswerYes;
    f.sgUsr->setCurrentCell(rowOf(f, user), 0);
    // Ticked again because the answer No threw the first ticks away; coming back to the row loaded
    // it without them.
    tick(f.cbVisa, QStringLiteral("Валютный контроль"), true);
    tick(f.cbRole, QStringLiteral("Операционист"), true);
    f.sgUsr->setCurrentCell(rowOf(f, QStringLiteral("admin")), 0);
    // Id 6 is the ticked line, while 5 is the similar "Контроль", so the condition also proves
    // that the right one of the two was stored.
    EXPECT_EQ(count("select count(*) from %1.UVISA where USERNICK = :U and ID_NVTYP = 6 and "
                    "KIND = 0",
                    user),
              1);
    EXPECT_EQ(count("select count(*) from %1.USERROLE where USERNICK = :U and ID_UROLE = 7", user),
              1);
    // Coming back loads the lists from the tables again, so the ticks checked below are the stored
    // ones and not leftovers in the widgets.
    f.sgUsr->setCurrentCell(rowOf(f, user), 0);
    EXPECT_EQ(lines(f.cbVisa, true), QStringList({"Валютный контроль"}));
    EXPECT_EQ(lines(f.cbRole, true), QStringList({"Операционист"}));

    // Closing with unsaved ticks asks too.
    boxes.clear();
    tick(f.cbRole, QStringLiteral("Операционист"), false);
    // The answer is still Yes, so closing saves first: the unticked role is deleted and the count
    // below drops to 0.
    f.reject();
    EXPECT_EQ(boxes, QStringList({"Сохранить изменения?"}));
    EXPECT_EQ(count("select count(*) from %1.USERROLE where USERNICK = :U", user), 0);
}

TEST_F(UserAdmin, AFailedSaveUndoesOnlyItselfAndKeepsTheTicks) {
    const QString user = QStringLiteral("o'neil--");
    TfrmAdmin f(nullptr);
    f.LoadLists();
    f.sgUsr->setCurrentCell(rowOf(f, user), 0);
    // This grant could be stored, the next one cannot. Ticking both shows that a save is kept or
    // undone as a whole.
    tick(f.cbRight, QStringLiteral("Пользователи"), true);
    tick(f.cbRight, QStringLiteral("Платежи"), true);
    // The right vanishes meanwhile: its grant cannot be stored.
    run("delete from %1.SRIGHT where ID_SRIGHT = 2");
    // Work of the shared session from before the save stays pending.
    run("update %1.USERS set USERNAME = 'pending' where USERNICK = 'admin'");
    // Called directly instead of through the button, to get the result that tells the caller
    // whether the save succeeded.
    EXPECT_FALSE(f.SaveGrants(user));
    ASSERT_EQ(boxes.size(), 1);
    EXPECT_TRUE(f.dirty());
    EXPECT_EQ(lines(f.cbRight, true), QStringList({"Пользователи", "Платежи"}));
    // Read on the session that tried the save, so 0 means the storable grant was really undone and
    // is not merely uncommitted.
    EXPECT_EQ(count("select count(*) from %1.URIGHT where USERNICK = :U", user), 0);
    // count() always binds a login, hence the inverted condition: the pending name belongs to the
    // other user, "admin".
    EXPECT_EQ(
        count("select count(*) from %1.USERS where USERNAME = 'pending' and USERNICK <> :U", user),
        1);
    // Drops the deleted right and the changed name, which were never committed.
    s().rollback();
}

TEST_F(UserAdmin, ALoginLongerThanTheGrantTablesIsRefused) {
    // This login fills the 32 characters exactly. With "b" added it has 33, and cutting it to 32
    // would give this login again, so the long user would show and change the grants of the short
    // one.
    const QString longLogin = QString(32, QLatin1Char('a'));
    grant(longLogin, 1, QString()); // the user whose login is the other's prefix
    TfrmAdmin f(nullptr);
    f.LoadLists();
    f.AddUserRow(longLogin + QStringLiteral("b"), QStringLiteral("Длинный"));
    EXPECT_TRUE(lines(f.cbRight, true).isEmpty()); // no prefix grants shown
    tick(f.cbRight, QStringLiteral("Платежи"), true);
    // The added row has become the current one, so currentLogin() gives the full login of 33
    // characters.
    EXPECT_FALSE(f.SaveGrants(f.currentLogin()));
    EXPECT_EQ(boxes, QStringList({"Логин длиннее 32 символов"}));
    // Neither the ticked right 2 was added nor the existing right 1 removed for the shorter login.
    EXPECT_EQ(stored(longLogin), Grants({{1, ""}}));
}

TEST_F(UserAdmin, WhoSeesTheGrantsAndTheUserButtons) {
    // A pure user administrator: right 10 only.
    grant(QStringLiteral("o'neil--"), 1, QString());
    // Not an administrator, so the buttons checked below can come only from the granted right.
    login(QStringLiteral("o'neil--"), false);
    {
        TfrmAdmin f(nullptr);
        f.LoadLists();
        EXPECT_TRUE(f.grantSide->isHidden());
        EXPECT_FALSE(f.userButtons->isHidden());
    }
    // Nobody logged in while the registry has users: neither side.
    login(QString(), false);
    {
        TfrmAdmin f(nullptr);
        f.LoadLists();
        EXPECT_TRUE(f.grantSide->isHidden());
        EXPECT_TRUE(f.userButtons->isHidden());
        // Hiding both sides does not empty the grid; the users are still listed.
        EXPECT_EQ(f.userCount(), 2);
    }
    // Nobody logged in, empty registry: the first administrator manages everything.
    run("delete from %1.URIGHT");
    run("delete from %1.USERS");
    s().commit();
    {
        TfrmAdmin f(nullptr);
        f.LoadLists();
        EXPECT_FALSE(f.grantSide->isHidden());
        EXPECT_FALSE(f.userButtons->isHidden());
        EXPECT_EQ(f.currentLogin(), QString());
        // No user is listed, yet the grid keeps one blank row below row 0, and the empty login
        // above is read from it.
        EXPECT_EQ(f.sgUsr->rowCount(), 2);
    }
}

TEST_F(UserAdmin, AddedUserGetsHisOwnPasswordAndTheLastUserStays) {
    run("delete from %1.USERS where USERNICK <> 'admin'");
    s().commit();
    // An empty login manages users only while the registry is empty, so the remaining row is
    // deleted before the window is opened.
    login(QString(), false);
    run("delete from %1.USERS");
    s().commit();
    TfrmAdmin f(nullptr);
    f.LoadLists();
    ASSERT_FALSE(f.userButtons->isHidden());

    // A taken login, an empty password and a cancelled password keep the editor open.
    // meanwhile: another program adds the login while the password is asked.
    auto addUser = [&](const QString &nick, const QString &password,
                       const std::function<void()> &meanwhile = {}) {
        bool passwordAsked = false;
        // Queued before btAdd is clicked, because the click returns only after the editor has
        // closed. It therefore runs inside the editor's modal loop.
        QTimer::singleShot(0, [&] {
            auto *ed = qobject_cast<TfrmEdUser *>(QApplication::activeModalWidget());
            ASSERT_NE(ed, nullptr);
            EXPECT_EQ(ed->btCancel->text(), QStringLiteral("Отмена"));
            ed->edLogin->setText(nick);
            ed->edName->setText(QStringLiteral("Новый"));
            // The same order one level deeper: OK in the editor blocks while the password dialog
            // is open, so the timer must already be waiting. When the login is refused first, no
            // password dialog is found and nothing is typed.
            QTimer::singleShot(0, [&] {
                auto *pw = qobject_cast<TfrmEdPassw *>(QApplication::activeModalWidget());
                if (!pw)
                    return;
                passwordAsked = true;
                // Runs after the editor has looked the login up but before the row is inserted,
                // which is the gap another program can use.
                if (meanwhile)
                    meanwhile();
                pw->ed1->setText(password);
                pw->ed2->setText(password);
                pw->btOk->click();
            });
            ed->btOk->click();
            // A refused or cancelled entry leaves the editor open; closing it ends its modal loop
            // and lets the click on btAdd return.
            if (ed->isVisible())
                ed->btCancel->click();
        });
        f.btAdd->click();
        return passwordAsked;
    };
    // True means that the login was accepted and the password asked; it is the blank password that
    // stops the insert.
    EXPECT_TRUE(addUser(QStringLiteral("new'--"), QStringLiteral("  ")));
    EXPECT_EQ(boxes, QStringList({"Пароль не может быть пустым"}));
    EXPECT_EQ(f.userCount(), 0);
    EXPECT_TRUE(addUser(QStringLiteral("new'--"), QStringLiteral(" pw ")));
    ASSERT_EQ(f.userCount(), 1);
    EXPECT_EQ(f.currentLogin(), QStringLiteral("new'--"));
    {
        db::Query q(
            s(),
            QStringLiteral("select PAROL from %1.USERS where USERNICK = :U").arg(s().schema()));
        q.bind(QStringLiteral("U"), QStringLiteral("new'--"));
        q.execute();
        ASSERT_TRUE(q.next());
        // The password was typed as " pw " and matches "pw", so the blanks are trimmed for a new
        // user too.
        EXPECT_TRUE(PasswordMatches(QStringLiteral("pw"), q.field(0).toString()));
    }
    boxes.clear();
    // False shows the order of the checks: a login already in the table is refused before a
    // password is asked.
    EXPECT_FALSE(addUser(QStringLiteral("new'--"), QStringLiteral("pw")));
    EXPECT_EQ(boxes, QStringList({"Пользователь с таким логином уже есть"}));
    EXPECT_EQ(f.userCount(), 1);
    // The login taken by another program after the look-up: the same words, not the table's.
    boxes.clear();
    // Here the password is asked, since the look-up still found the login free. The insert then
    // meets the row added in between and has to end in the same message.
    EXPECT_TRUE(addUser(QStringLiteral("racer"), QStringLiteral("pw"), [&] {
        run("insert into %1.USERS (ID_USERS, USERNICK, USERNAME) values (9901, 'racer', 'x')");
        s().commit();
    }));
    EXPECT_EQ(boxes, QStringList({"Пользователь с таким логином уже есть"}));
    run("delete from %1.USERS where USERNICK = 'racer'");
    s().commit();
    // The rows were changed behind the window's back, so the grid has to be read again before its
    // count means anything.
    f.LoadLists();
    EXPECT_EQ(f.userCount(), 1);
    f.sgUsr->setCurrentCell(rowOf(f, QStringLiteral("new'--")), 0);

    // A deleted user's grants go with him and the rows below move up; the last user stays, so
    // that the registry is never emptied from here.
    tick(f.cbRight, QStringLiteral("Платежи"), true);
    f.btSave->click();
    ASSERT_EQ(stored(QStringLiteral("new'--")).size(), 1u);
    EXPECT_TRUE(addUser(QStringLiteral("second"), QStringLiteral("pw")));
    ASSERT_EQ(f.userCount(), 2);
    // Adding made "second" the current row; select the first user again, or the wrong one would be
    // deleted.
    f.sgUsr->setCurrentCell(rowOf(f, QStringLiteral("new'--")), 0);
    boxes.clear();
    f.btDel->click();
    EXPECT_EQ(boxes, QStringList({"Удалить пользователя?"}));
    EXPECT_EQ(f.userCount(), 1);
    // "second" stood in row 2 and has moved up to row 1, so no gap is left where the deleted user
    // was.
    EXPECT_EQ(f.loginAt(1), QStringLiteral("second"));
    EXPECT_TRUE(stored(QStringLiteral("new'--")).empty());
    boxes.clear();
    f.sgUsr->setCurrentCell(1, 0);
    f.btDel->click();
    // The confirmation comes first and the check for the last user after it, so both boxes appear,
    // in this order.
    EXPECT_EQ(boxes,
              QStringList({"Удалить пользователя?", "Нельзя удалить последнего пользователя"}));
    EXPECT_EQ(f.userCount(), 1);
    EXPECT_EQ(count("select count(*) from %1.USERS where USERNICK = :U", QStringLiteral("second")),
              1);
}

// A pure user administrator holds the administrator flag only to reach this window: he neither
// sets nor clears anybody's flag, so he cannot make an administrator he then signs in as. The
// first administrator of an empty registry sets it.
TEST_F(UserAdmin, OnlyAnAdministratorSetsTheAdministratorFlag) {
    grant(QStringLiteral("o'neil--"), 1, QString());
    login(QStringLiteral("o'neil--"), true);
    // The registry's own users took their ids by hand.
    for (int i = 0; i < 2; ++i)
        s().dialect().nextSequenceValue(s(), QStringLiteral("SEQUENCE_USERS"));
    s().commit();
    TfrmAdmin f(nullptr);
    f.LoadLists();
    ASSERT_FALSE(f.userButtons->isHidden());
    const auto column = [this](const char *name, const QString &nick) {
        // A column name cannot be bound, so it goes into the text beside the schema; the login
        // stays a bound value.
        db::Query q(s(), QStringLiteral("select %2 from %1.USERS where USERNICK = :U")
                             .arg(s().schema(), QLatin1String(name)));
        q.bind(QStringLiteral("U"), nick);
        q.execute();
        return q.next() ? q.field(0) : QVariant();
    };
    const auto flag = [&](const QString &nick) {
        const QVariant v = column("SEEK", nick);
        // A missing row gives a null variant and thus -1, which keeps "no such user" apart from a
        // flag of 0.
        return v.isNull() ? -1 : v.toInt();
    };
    // Opens the editor of a new user (empty login) or of the user, types the name, sets the flag
    // and presses OK; whether the editor stored the row and whether its flag box was enabled.
    const auto edit = [&](const QString &nick, const QString &name, bool admin) {
        // Starts as true so that a run in which the editor never opened fails the check for a
        // disabled box.
        bool enabled = true;
        bool stored = false;
        QTimer::singleShot(0, [&] {
            auto *ed = qobject_cast<TfrmEdUser *>(QApplication::activeModalWidget());
            ASSERT_NE(ed, nullptr);
            enabled = ed->cbAdmin->isEnabled();
            if (nick.isEmpty())
                ed->edLogin->setText(QStringLiteral("kassir"));
            ed->edName->setText(name);
            // setChecked() works on a disabled box as well. The wrong state thus reaches OK, and
            // the refusal has to come from the check made there, not from the greyed box.
            ed->cbAdmin->setChecked(admin);
            // A password is asked for a new user; when an existing one is opened, the timer finds
            // no such dialog and does nothing. It captures nothing, so it does not matter how late
            // it fires.
            QTimer::singleShot(0, [] {
                if (auto *pw = qobject_cast<TfrmEdPassw *>(QApplication::activeModalWidget())) {
                    pw->ed1->setText(QStringLiteral("pw"));
                    pw->ed2->setText(QStringLiteral("pw"));
                    pw->btOk->click();
                }
            });
            ed->btOk->click();
            // The editor closes itself after storing and stays open after a refusal, so its
            // visibility gives the result.
            stored = !ed->isVisible();
            if (!stored)
                ed->btCancel->click();
        });
        if (nick.isEmpty()) {
            f.btAdd->click();
        } else {
            f.sgUsr->setCurrentCell(rowOf(f, nick), 0);
            f.btOpen->click();
        }
        return std::pair{stored, enabled};
    };
    const QString refusal =
        QStringLiteral("Признак «Администратор» ставит и снимает только администратор");
    // The order matters: the first case must leave no "kassir", the second creates him, and the
    // third needs his row. The last case keeps the administrator's flag as it was and changes the
    // name, which shows that an unchanged flag does not block the editor.
    struct Case {
        const char *what;
        QString nick; // empty: a new user "kassir"
        bool admin;
        bool stored;
        int flagAfter; // kassir's or the user's flag afterwards, -1 for no row
    } cases[] = {
        {"a new administrator", QString(), true, false, -1},
        {"a new user", QString(), false, true, 0},
        {"the flag for a user", QStringLiteral("kassir"), true, false, 0},
        {"the flag taken from the administrator", QStringLiteral("admin"), false, false, 1},
        {"the administrator's name", QStringLiteral("admin"), true, true, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        boxes.clear();
        const QString name = QStringLiteral("Имя ") + QLatin1String(c.what);
        const auto [stored, enabled] = edit(c.nick, name, c.admin);
        EXPECT_FALSE(enabled);
        EXPECT_EQ(stored, c.stored);
        EXPECT_EQ(boxes, c.stored ? QStringList() : QStringList{refusal});
        const QString nick = c.nick.isEmpty() ? QStringLiteral("kassir") : c.nick;
        EXPECT_EQ(flag(nick), c.flagAfter);
        // The name contains the text of the case and so differs each time. It is found in the row
        // exactly when this case stored it; after a refusal the row has an older name or does not
        // exist.
        EXPECT_EQ(column("USERNAME", nick).toString() == name, c.stored);
    }

    // The first administrator of an empty registry makes an administrator.
    run("delete from %1.URIGHT");
    run("delete from %1.USERS");
    s().commit();
    login(QString(), false);
    // The same window is used again, so the changed login and the emptied registry take effect
    // with this call.
    f.LoadLists();
    boxes.clear();
    const auto [stored, enabled] = edit(QString(), QStringLiteral("Первый"), true);
    EXPECT_TRUE(enabled);
    EXPECT_TRUE(stored) << boxes.join('\n').toStdString();
    EXPECT_EQ(flag(QStringLiteral("kassir")), 1);
}

TEST_F(UserAdmin, FindLooksForAWholeCellWithoutRegardToCase) {
    TfrmAdmin f(nullptr);
    f.LoadLists();
    // Starts on row 0, outside the users, so that the login found below cannot simply be the row
    // that was already selected.
    f.sgUsr->setCurrentCell(0, 0);
    f.miFindClick();
    // The text is the whole name cell, "Имя o'neil--", in capitals, so both the Cyrillic and the
    // Latin letters have to match without regard to case.
    f.fdUser->edText->setText(QStringLiteral("ИМЯ O'NEIL--"));
    f.fdUserFind();
    EXPECT_EQ(f.currentLogin(), QStringLiteral("o'neil--"));
    f.fdUser->hide();
}

// The core-banking libraries' user lists: one call per user, no user buttons.
std::vector<std::pair<std::string, std::string>> libraryUsers;

// Handed over as a plain function pointer, which cannot capture anything, so the names come from
// the global list. The bytes are passed on as they are; each part of the test encodes them in the
// code page its library uses.
int32_t listUsers(FrnAbsUserCallback callback) {
    for (const auto &[login, name] : libraryUsers)
        callback(login.c_str(), name.c_str());
    return 0;
}

// The engine's version takes the object as an extra first argument, which is not needed here; the
// rest is the same list.
int32_t engineListUsers(ILedgmorn *, LedgmornUserCallback callback) {
    return listUsers(callback);
}

TEST_F(UserAdmin, TheCoreBankingListsFillTheGridWithoutUserButtons) {
    NOFERROWIN = false;
    FRNABS = true;
    libraryUsers = {{"1", TextToAnsi(QStringLiteral("Иванова")).toStdString()}, {"admin", "Admin"}};
    // The function table is global, so the old entry is put back for the tests that follow. The
    // checks in between are EXPECT and not ASSERT, so a failed check still reaches that line.
    const auto savedList = FrnAbsFunctions.FrnABSGetUsers;
    FrnAbsFunctions.FrnABSGetUsers = listUsers;
    {
        TfrmAdmin f(nullptr);
        f.LoadLists();
        EXPECT_EQ(f.userCount(), 2);
        EXPECT_EQ(f.sgUsr->item(1, 1)->text(), QStringLiteral("Иванова"));
        // "admin" is second in the list, so the logged-in user's row is selected here as well and
        // not just the first one.
        EXPECT_EQ(f.currentLogin(), QStringLiteral("admin"));
        EXPECT_TRUE(f.userButtons->isHidden());
        EXPECT_FALSE(f.grantSide->isHidden());
    }
    FrnAbsFunctions.FrnABSGetUsers = savedList;

    // The posting engine's names come in code page 866.
    FRNABS = false;
    libraryUsers = {{"2", TextToOem(QStringLiteral("Петров")).toStdString()}};
    // The other entries stay null, so loading the list may call nothing but ListUsers on this
    // engine.
    ILedgmornOps ops{};
    ops.ListUsers = engineListUsers;
    ILedgmorn engine{};
    engine.ops = &ops;
    ILedgmorn *saved = LedgmornObject;
    // The engine and its table are locals, so the global pointer must be put back before the test
    // returns, or it would point at dead objects.
    LedgmornObject = &engine;
    {
        TfrmAdmin f(nullptr);
        f.LoadLists();
        EXPECT_EQ(f.userCount(), 1);
        // The name arrives as code page 866 bytes; decoding it as 1251, as for the first library,
        // would give other letters.
        EXPECT_EQ(f.sgUsr->item(1, 1)->text(), QStringLiteral("Петров"));
        EXPECT_TRUE(f.userButtons->isHidden());
    }
    LedgmornObject = saved;
}

} // namespace
