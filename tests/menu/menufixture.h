// A small installation for the rights and menu tests: rights, users with grants and roles,
// menu groups and items of several contexts.
#pragma once

#include "core/datamodule.h"
#include "core/globals.h"
#include "core/messages.h"
#include "core/settings.h"
#include "db/query.h"
#include "server/server.h"
#include "testdb.h"

#include <QStringList>
#include <gtest/gtest.h>

namespace menutest {

// Right ids differ from their codes, so that a mix-up of the two shows.
inline int rightId(int code) {
    return 1000 + code;
}

class MenuDb : public ::testing::Test {
protected:
    void SetUp() override {
        server::registerPackages();
        s().open(database.database(), database.schema());
        server::installSchema(s());
        s().commit();
        SetMessageBoxHook([this](const QString &text, const QString &, int) {
            boxes << text;
            return int(AnswerOk);
        });
        NOFERROWIN = true;
        HeadlessMode = false;
        CurrentUserId.clear();
        CurrentUserIsAdmin = false;
        s().context() = db::PackageContext{};
    }
    void TearDown() override {
        SetMessageBoxHook({});
        CurrentUserId.clear();
        CurrentUserIsAdmin = false;
        s().rollback();
        s().close();
    }

    db::Session &s() { return DM->OSMain; }
    QString table(const QString &name) { return s().schema() + QLatin1Char('.') + name; }

    void exec(const QString &sql, const QVariantList &values = {}) {
        db::Query q(s(), sql);
        for (int i = 0; i < values.size(); ++i)
            q.bind(QStringLiteral("V%1").arg(i), values[i]);
        q.execute();
    }
    void insert(const QString &tableName, const QStringList &columns, const QVariantList &values) {
        QStringList marks;
        for (int i = 0; i < columns.size(); ++i)
            marks << QStringLiteral(":V%1").arg(i);
        exec(QStringLiteral("insert into %1 (%2) values (%3)")
                 .arg(table(tableName), columns.join(u','), marks.join(u',')),
             values);
    }

    // Logs a user in as the start-up does: the program's values and the session context.
    void login(const QString &user) {
        CurrentUserId = user;
        s().context().userId = user;
    }

    void addRights(const QList<int> &codes) {
        for (int code : codes)
            insert("SRIGHT", {"ID_SRIGHT", "CODE", "TEXT"},
                   {rightId(code), code, QStringLiteral("Право %1").arg(code)});
    }
    void grant(const QString &user, int code) {
        static int id = 1;
        insert("URIGHT", {"ID_URIGHT", "USERNICK", "ID_SRIGHT"}, {id++, user, rightId(code)});
    }
    void addUser(int id, const QString &nick, bool admin = false) {
        insert("USERS", {"ID_USERS", "USERNICK", "SEEK"}, {id, nick, admin ? 1 : 0});
    }
    // The operator role grants 130 and 200; user oper holds it.
    void addRole() {
        insert("UROLE", {"ID_UROLE", "CODE", "TEXT"}, {1, 1, QStringLiteral("Операционист")});
        insert("UROLERIGHT", {"ID_UROLERIGHT", "ID_UROLE", "ID_SRIGHT"}, {1, 1, rightId(130)});
        insert("UROLERIGHT", {"ID_UROLERIGHT", "ID_UROLE", "ID_SRIGHT"}, {2, 1, rightId(200)});
        insert("USERROLE", {"ID_USERROLE", "USERNICK", "ID_UROLE"}, {1, QStringLiteral("oper"), 1});
    }

    // Rights 10, 130, 140, 141, 200 and 999; admin holds 130, 140, 141 and 200 himself, oper
    // 130 and 200 through his role, useradm only 10.
    void addUsersAndRights() {
        addRights({10, 130, 140, 141, 200, 999});
        addUser(1, QStringLiteral("admin"), true);
        addUser(2, QStringLiteral("oper"));
        addUser(3, QStringLiteral("useradm"));
        for (int code : {130, 140, 141, 200})
            grant(QStringLiteral("admin"), code);
        grant(QStringLiteral("useradm"), 10);
        addRole();
    }

    // Actions (SMENU), keys (SKEY) and the menus:
    //   context 0: "Операции" (1) with "Платежные документы" (11, Ctrl+F5, button "Платежи")
    //   and a separator (12); "Отчеты" (2) with "Настройка отчетов" (13, right 141), the
    //   sub-group "Выписки" (3) holding "Выписка за день" (14, a macro), a separator sub-group
    //   "-" (4) and "Секретный отчет" (15, right 999 nobody holds);
    //   context 1: 21 of form 5, 22 of every form owned by item 11, 23 of form 6, 24 owned by
    //   item 99; context 5: 31 of reference book 7.
    void addMenus() {
        for (auto [id, code] : {std::pair{1, 1}, {2, 2}, {3, 10}, {4, 20}, {5, 99}})
            insert("SMENU", {"ID_SMENU", "CODE", "TEXT"}, {id, code, QStringLiteral("Действие")});
        insert("SKEY", {"ID_SKEY", "CODE", "TEXT"}, {1, 0x1000 + 0x74, QStringLiteral("Ctrl+F5")});
        insert("SKEY", {"ID_SKEY", "CODE", "TEXT"},
               {2, 0x800 + 0x74, QStringLiteral("Shift + F5")});
        const QStringList groupColumns = {"ID_NMENUGROUP", "ID_NMENUPARENT", "GROUPNAME", "NUM"};
        insert("NMENUGROUP", groupColumns, {1, QVariant(), QStringLiteral("Операции"), 1});
        insert("NMENUGROUP", groupColumns, {2, QVariant(), QStringLiteral("Отчеты"), 2});
        insert("NMENUGROUP", groupColumns, {3, 2, QStringLiteral("Выписки"), 3});
        insert("NMENUGROUP", groupColumns, {4, 2, QStringLiteral("-"), 4});
        item(11, 0, 1, QStringLiteral("Платежные документы"), 1, 200,
             {{"ID_SKEY", 1},
              {"ISTOOLBAR", 1},
              {"BUTTONTEXT", QStringLiteral("Платежи")},
              {"ID_NFORMDN", 5}});
        item(12, 0, 1, QStringLiteral("--------------------"), 5, 200);
        item(13, 0, 2, QStringLiteral("Настройка отчетов"), 3, 141);
        item(14, 0, 3, QStringLiteral("Выписка за день"), 3, 200,
             {{"MACROFILE", QStringLiteral("REP.MAC")}, {"MACROPROC", QStringLiteral("Day")}});
        item(15, 0, 2, QStringLiteral("Секретный отчет"), 3, 999);
        item(21, 1, QVariant(), QStringLiteral("Печать списка"), 3, 200,
             {{"ID_NFORM", 5}, {"MAINNAME", QStringLiteral("Действия")}, {"ID_SKEY", 2}});
        item(22, 1, QVariant(), QStringLiteral("Выгрузка"), 3, 200,
             {{"ID_NMENUOWNER", 11}, {"MAINNAME", QStringLiteral("Действия")}});
        item(23, 1, QVariant(), QStringLiteral("Чужая форма"), 3, 200,
             {{"ID_NFORM", 6}, {"MAINNAME", QStringLiteral("Действия")}});
        item(24, 1, QVariant(), QStringLiteral("Чужой список"), 3, 200,
             {{"ID_NMENUOWNER", 99}, {"MAINNAME", QStringLiteral("Действия")}});
        item(31, 5, QVariant(), QStringLiteral("Связанный"), 4, 200,
             {{"ID_FORM", 7}, {"MAINNAME", QStringLiteral("Справочник")}});
    }

    void item(int id, int context, const QVariant &group, const QString &name, int action,
              int rightCode, const QList<QPair<const char *, QVariant>> &more = {}) {
        QStringList columns = {"ID_NMENU", "TYPE",     "NUM",       "ID_NMENUGROUP",
                               "MENUNAME", "ID_SMENU", "ID_SRIGHT", "HINT"};
        QVariantList values = {id,
                               context,
                               id,
                               group,
                               name,
                               action,
                               rightId(rightCode),
                               name + QStringLiteral(" (подсказка)")};
        for (const auto &[column, value] : more) {
            columns << QLatin1String(column);
            values << value;
        }
        insert("NMENU", columns, values);
    }

    testdb::TestDatabase database;
    TDM dm;
    QStringList boxes;
};

} // namespace menutest
