// The own password over the own user registry: the dialog's checks, the bound update of
// USERS.PAROL and the digest the login compares, on the lane's database backend.
#include "admin/admin.h"
#include "admin/fredpassw.h"
#include "admindbfixture.h"
#include "core/core.h"
#include "db/query.h"
#include "server/server.h"
#include "testdb.h"

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <functional>
#include <gtest/gtest.h>

namespace {

// Runs the own-password dialog against a real USERS table and checks both the messages shown and
// the digest left in the row. change() starts ChangeOwnPassword and hands the open dialog to a
// driver, usually one built by entries(). parol() then reads the row back through the same
// session, so it also sees uncommitted work. SetUp creates the current user and a second user with
// the same password, which makes a stray update of the second row visible.
class OwnPassword : public AdminDbTest {
protected:
    void SetUp() override {
        AdminDbTest::SetUp();
        answer = AnswerOk;
        NOFERROWIN = true;
        // The quote and the two dashes would break or cut short a statement that had the login
        // pasted into its text; as a bound value the login passes unchanged.
        CurrentUserId = QStringLiteral("o'neil--");
        addUser(1, CurrentUserId, QStringLiteral("old"));
        addUser(2, QStringLiteral("other"), QStringLiteral("old"));
    }

    void addUser(int id, const QString &nick, const QString &password) {
        db::Query q(s(), QStringLiteral("insert into %1.USERS (ID_USERS, USERNICK, PAROL) values "
                                        "(:ID, :NICK, :PAROL)")
                             .arg(s().schema()));
        q.bind(QStringLiteral("ID"), id);
        q.bind(QStringLiteral("NICK"), nick);
        // The digest is taken over the ANSI bytes. For plain Latin text such as "old" these equal
        // the literal's bytes, so the tests can compare with Md5Hex("old").
        q.bind(QStringLiteral("PAROL"), Md5Hex(TextToAnsi(password)));
        q.execute();
        s().commit();
    }

    QString parol(const QString &nick) {
        db::Query q(
            s(),
            QStringLiteral("select PAROL from %1.USERS where USERNICK = :NICK").arg(s().schema()));
        q.bind(QStringLiteral("NICK"), nick);
        q.execute();
        // A missing row and a NULL PAROL both come back as an empty string.
        return q.next() ? q.field(0).toString() : QString();
    }

    // Runs ChangeOwnPassword with the dialog filled and answered by drive; false when no
    // dialog was shown.
    bool change(const std::function<void(TfrmEdPassw &)> &drive) {
        bool shown = false;
        // Queued before the call below, because that call blocks in the dialog's own event loop,
        // and the timer fires from there.
        QTimer::singleShot(0, [&] {
            auto *dialog = qobject_cast<TfrmEdPassw *>(QApplication::activeModalWidget());
            if (!dialog)
                return;
            shown = true;
            drive(*dialog);
        });
        ChangeOwnPassword();
        // When no dialog opened, the timer is still queued and refers to locals of this method.
        // Running it here, where it finds no modal dialog, uses it up before they go out of scope.
        QApplication::processEvents();
        return shown;
    }

    static std::function<void(TfrmEdPassw &)> entries(const QString &old, const QString &p1,
                                                      const QString &p2) {
        // Copies the three strings, since the returned function is run after entries() has
        // returned.
        return [=](TfrmEdPassw &d) {
            d.edOld->setText(old);
            d.ed1->setText(p1);
            d.ed2->setText(p2);
            d.btOk->click();
            // Refused entries leave the dialog open, and its modal loop would then never end;
            // Cancel closes it.
            if (d.isVisible())
                d.btNo->click();
        };
    }
};

TEST_F(OwnPassword, ChangesOnlyTheOwnRowWithTheLoginsDigest) {
    // Blanks around the new password are not part of it: " pw " logs in as "pw".
    ASSERT_TRUE(
        change(entries(QStringLiteral("old"), QStringLiteral(" pw "), QStringLiteral(" pw "))));
    EXPECT_TRUE(boxes.isEmpty());
    const QString stored = parol(CurrentUserId);
    EXPECT_TRUE(PasswordDigestIsCurrent(stored)) << stored.toStdString();
    EXPECT_TRUE(PasswordMatches(QStringLiteral("pw"), stored));
    EXPECT_FALSE(PasswordMatches(QStringLiteral("old"), stored));
    // This user had the same old password, so an update matched by digest or without a condition
    // would show here.
    EXPECT_EQ(parol(QStringLiteral("other")), Md5Hex("old"));
    // Committed: another session sees it.
    auto other = database.open();
    db::Query q(
        *other,
        QStringLiteral("select count(*) from %1.USERS where PAROL = :P").arg(database.schema()));
    q.bind(QStringLiteral("P"), stored);
    q.execute();
    ASSERT_TRUE(q.next());
    // The rows are counted by digest, not by login, so 1 also means that no second row received
    // it.
    EXPECT_EQ(q.field(0).toInt(), 1);

    // The new digest is checked as the current password of the next change.
    ASSERT_TRUE(
        change(entries(QStringLiteral("pw"), QStringLiteral("pw2"), QStringLiteral("pw2"))));
    EXPECT_TRUE(boxes.isEmpty());
    EXPECT_TRUE(PasswordMatches(QStringLiteral("pw2"), parol(CurrentUserId)));
}

TEST_F(OwnPassword, RefusedEntriesChangeNothing) {
    struct Case {
        const char *name, *old, *p1, *p2, *message;
    };
    // The two entries agree in each case but "case differs", so the other refusals cannot come
    // from the comparison of the entries. "OLD" shows that the current password is case-sensitive,
    // and two blanks are trimmed to an empty password.
    const Case cases[] = {
        {"wrong current", "OLD", "new", "new", "Неверный пароль пользователя!"},
        {"case differs", "old", "a", "A", "Введенные значения не совпадают"},
        {"empty", "old", "", "", "Пароль не может быть пустым"},
        {"blanks only", "old", "  ", "  ", "Пароль не может быть пустым"},
        {"outside 1251", "old", "пароль密", "пароль密", "Пароль содержит недопустимые символы"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        boxes.clear();
        ASSERT_TRUE(change(
            entries(QString::fromUtf8(c.old), QString::fromUtf8(c.p1), QString::fromUtf8(c.p2))));
        // Must stop the test here on an empty list, because first() below needs an element.
        ASSERT_EQ(boxes.size(), 1);
        EXPECT_EQ(boxes.first(), QString::fromUtf8(c.message));
        EXPECT_EQ(parol(CurrentUserId), Md5Hex("old"));
    }
    // Cancel stores nothing and says nothing.
    boxes.clear();
    ASSERT_TRUE(change([](TfrmEdPassw &d) {
        d.edOld->setText(QStringLiteral("old"));
        d.ed1->setText(QStringLiteral("x"));
        d.ed2->setText(QStringLiteral("x"));
        EXPECT_EQ(d.btNo->text(), QStringLiteral("Отмена"));
        d.btNo->click();
    }));
    EXPECT_TRUE(boxes.isEmpty());
    EXPECT_EQ(parol(CurrentUserId), Md5Hex("old"));
}

TEST_F(OwnPassword, AMissingRowUndoesOnlyItsOwnWork) {
    // Work of someone else pending on the shared session survives the refused update.
    db::Query pending(
        s(),
        QStringLiteral("update %1.USERS set PAROL = :P where USERNICK = :N").arg(s().schema()));
    // Left uncommitted on purpose: the dialog works on this same session and must neither commit
    // nor roll back this update.
    pending.bind(QStringLiteral("P"), Md5Hex("pending"));
    pending.bind(QStringLiteral("N"), QStringLiteral("other"));
    pending.execute();
    CurrentUserId = QStringLiteral("nobody");
    ASSERT_TRUE(change(entries(QStringLiteral("old"), QStringLiteral("n"), QStringLiteral("n"))));
    EXPECT_EQ(boxes, QStringList{QStringLiteral("Неверный пароль пользователя!")});
    // A full rollback by the refused change would already show "old" here; a commit would leave
    // "pending" after the rollback below. Only an untouched transaction passes both checks.
    EXPECT_EQ(parol(QStringLiteral("other")), Md5Hex("pending"));
    s().rollback();
    EXPECT_EQ(parol(QStringLiteral("other")), Md5Hex("old"));
}

TEST_F(OwnPassword, NothingWithoutTheOwnRegistryOrALoggedInUser) {
    NOFERROWIN = false;
    EXPECT_FALSE(change(entries(QStringLiteral("old"), QStringLiteral("n"), QStringLiteral("n"))));
    NOFERROWIN = true;
    // With the registry switched on again, the empty login alone has to keep the dialog from
    // opening.
    CurrentUserId.clear();
    EXPECT_FALSE(change(entries(QStringLiteral("old"), QStringLiteral("n"), QStringLiteral("n"))));
    EXPECT_EQ(parol(QStringLiteral("o'neil--")), Md5Hex("old"));
}

} // namespace
