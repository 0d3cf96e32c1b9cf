// The rights calls of QVT_FORM and the program's rights checks: grants of users and of their
// roles, the state with nobody logged in, and the pure user administrator.
#include "menufixture.h"

#include "admin/admin.h"
#include "db/packages.h"

namespace {

using menutest::rightId;

class Rights : public menutest::MenuDb {
protected:
    QVariant call(const QString &procedure, const QVariantMap &args) {
        return db::Packages::call(s(), s().schema() + QStringLiteral(".QVT_FORM.") + procedure,
                                  args)
            .result;
    }
    int held(int code, const QString &user) {
        return call(QStringLiteral("GET_RIGHT_BY_USER"),
                    {{QStringLiteral("P_IDSRIGHT"), rightId(code)},
                     {QStringLiteral("P_USER"), user}})
            .toInt();
    }
};

TEST_F(Rights, ServerAnswersFromGrantsAndRoles) {
    addUsersAndRights();
    EXPECT_EQ(call(QStringLiteral("GET_RIGHTID_BY_CODE"), {{QStringLiteral("P_CODE"), 140}}),
              rightId(140));
    EXPECT_TRUE(
        call(QStringLiteral("GET_RIGHTID_BY_CODE"), {{QStringLiteral("P_CODE"), 77}}).isNull());
    EXPECT_EQ(GetRightIdByCode(77), 0);
    EXPECT_EQ(GetRightIdByCode(141), rightId(141));

    const struct {
        const char *user;
        int code;
        int expected;
    } cases[] = {
        {"admin", 140, 1}, {"admin", 10, 0},   {"oper", 130, 1},    {"oper", 200, 1},
        {"oper", 140, 0},  {"useradm", 10, 1}, {"useradm", 130, 0}, {"nobody", 130, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(held(c.code, QString::fromLatin1(c.user)), c.expected) << c.user << " " << c.code;

    // An empty user name means the session's user; the program asks for its current user.
    login(QStringLiteral("oper"));
    EXPECT_EQ(held(200, {}), 1);
    EXPECT_EQ(HasRight(rightId(200)), 1);
    EXPECT_EQ(HasRight(GetRightIdByCode(140)), 0);
    EXPECT_EQ(HasRight(0), 0);
    EXPECT_TRUE(HasRightOfUser(rightId(140), QStringLiteral("admin")));

    // A grant withdrawn from the role takes effect at the next check.
    exec(QStringLiteral("delete from %1 where ID_SRIGHT = :V0").arg(table("UROLERIGHT")),
         {rightId(200)});
    EXPECT_EQ(HasRight(rightId(200)), 0);
}

TEST_F(Rights, NobodyLoggedInHoldsRightsOnlyInAnEmptyRegistry) {
    addRights({130, 140});
    s().context().noFwn = true;
    // The first administrator of an empty own registry.
    EXPECT_EQ(HasRight(rightId(140)), 1);
    EXPECT_EQ(HasRight(0), 1);
    EXPECT_EQ(held(130, {}), 1);

    addUser(1, QStringLiteral("admin"), true);
    grant(QStringLiteral("admin"), 140);
    EXPECT_EQ(HasRight(rightId(140)), 0);
    EXPECT_FALSE(HasRightOfUser(rightId(140), QStringLiteral("admin")));
    EXPECT_EQ(held(140, {}), 0);

    // Without the own registry the check is asked of the server, which knows nobody.
    NOFERROWIN = false;
    s().context().noFwn = false;
    exec(QStringLiteral("delete from %1").arg(table("URIGHT")));
    exec(QStringLiteral("delete from %1").arg(table("USERS")));
    EXPECT_EQ(HasRight(rightId(140)), 0);
    EXPECT_FALSE(IsOnlyUserAdmin());
}

// The rights read at once for a screen answer each code as the check of that one right does: for
// grants, roles, codes without a right, a user without rights, nobody logged in to an empty and
// to a filled own registry, and nobody known to the server.
TEST_F(Rights, RightsReadAtOnceAnswerAsEachCheck) {
    addUsersAndRights();
    const QList<int> codes{10, 130, 140, 141, 200, 999, 77};
    auto agree = [&](const char *state) {
        const std::function<bool(int)> held = HeldRightsByCode();
        for (int code : codes)
            EXPECT_EQ(held(code), HasRight(GetRightIdByCode(code)) != 0) << state << " " << code;
    };
    for (const char *user : {"admin", "oper", "useradm", "nobody"}) {
        login(QString::fromLatin1(user));
        agree(user);
    }
    login(QStringLiteral("oper"));
    EXPECT_EQ(HeldRightsByCode()(200), true);
    EXPECT_EQ(HeldRightsByCode()(140), false);

    login(QString());
    s().context().noFwn = true;
    agree("nobody logged in, users registered");
    EXPECT_FALSE(HeldRightsByCode()(130));
    exec(QStringLiteral("delete from %1").arg(table("URIGHT")));
    exec(QStringLiteral("delete from %1").arg(table("USERROLE")));
    exec(QStringLiteral("delete from %1").arg(table("USERS")));
    agree("the first administrator");
    EXPECT_TRUE(HeldRightsByCode()(77));
    NOFERROWIN = false;
    s().context().noFwn = false;
    agree("nobody known to the server");
    EXPECT_FALSE(HeldRightsByCode()(130));
}

TEST_F(Rights, OnlyUserAdministrator) {
    addUsersAndRights();
    EXPECT_FALSE(IsOnlyUserAdmin()); // nobody logged in
    login(QStringLiteral("useradm"));
    EXPECT_TRUE(IsOnlyUserAdmin());
    grant(QStringLiteral("useradm"), 999);
    EXPECT_FALSE(IsOnlyUserAdmin());
    login(QStringLiteral("admin"));
    EXPECT_FALSE(IsOnlyUserAdmin()); // no right 10
}

TEST_F(Rights, UserNamesReachSqlAsValues) {
    addUsersAndRights();
    const QString hostile = QStringLiteral("x' or '1'='1");
    EXPECT_EQ(held(140, hostile), 0);
    login(hostile);
    EXPECT_EQ(HasRight(rightId(140)), 0);
    const auto grants = db::Packages::call(s(), QStringLiteral("QVT_FORM.GET_RIGHTS_BY_USER"),
                                           {{QStringLiteral("USERNICK"), QStringLiteral("admin")}})
                            .cursors.value(QStringLiteral("CRIGHT"));
    ASSERT_EQ(grants.rows.size(), 4);
    EXPECT_EQ(grants.rows[0][grants.column(QStringLiteral("CODE"))].toInt(), 130);
}

} // namespace
