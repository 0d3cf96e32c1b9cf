// The menus of QVT_FORM: the main-menu tree for the user and the window menus of the lists,
// cards and reference books; and the launch parameters of a menu item.
#include "menufixture.h"

#include "core/apperror.h"
#include "core/menuparams.h"
#include "db/packages.h"

namespace {

using menutest::rightId;

// Tests the menu procedures without a window: the fixture fills the tables, menu() calls a
// procedure for the user in the session context, and shapeOf() turns its cursor into short texts
// that can be compared as a list.
class MenuServer : public menutest::MenuDb {
protected:
    void SetUp() override {
        MenuDb::SetUp();
        addUsersAndRights();
        addMenus();
    }
    // The cursor name is a parameter because the procedures differ in it: P_CMENU for one, CMENU
    // for the other.
    db::ResultSet menu(const QString &procedure, const QVariantMap &args, const QString &cursor) {
        return db::Packages::call(s(), QStringLiteral("QVT_FORM.") + procedure, args)
            .cursors.value(cursor);
    }
    // One text per row: G group, S sub-group, I item with its group, - separator item.
    QStringList shape(int context, const QVariant &form = 0, const QVariant &owner = 0) {
        const db::ResultSet r = menu(QStringLiteral("GET_MAINMENU_BY_USER"),
                                     {{QStringLiteral("P_TYPEMENU"), context},
                                      {QStringLiteral("P_IDNFORM"), form},
                                      {QStringLiteral("P_IDNMENUOWNER"), owner}},
                                     QStringLiteral("P_CMENU"));
        return shapeOf(r);
    }
    // Kept apart from shape() so that the cursor of get_menuspr_by_user can be rendered the same
    // way.
    static QStringList shapeOf(const db::ResultSet &r) {
        QStringList rows;
        auto v = [&r](const QVector<QVariant> &row, const char *column) {
            return row.value(r.column(QLatin1String(column)));
        };
        for (const auto &row : r.rows) {
            const QString name = v(row, "MENUNAME").toString();
            // The order of the tests matters. Groups and sub-groups have no ID_NMENU and differ by
            // their parent; code 99 is checked before the plain item because a separator item has
            // an ID_NMENU too. So item 12 gives "-", while sub-group 4, named "-", gives "S -".
            if (v(row, "ID_NMENUPARENT").isNull() && v(row, "ID_NMENU").isNull())
                rows << QStringLiteral("G ") + name;
            else if (v(row, "ID_NMENU").isNull())
                rows << QStringLiteral("S ") + name;
            else if (v(row, "CODE").toInt() == 99)
                rows << QStringLiteral("-");
            else
                rows << QStringLiteral("I %1/%2").arg(v(row, "ID_NMENUPARENT").toString(), name);
        }
        return rows;
    }
};

TEST_F(MenuServer, MainMenuIsATreeOfWhatTheUserMaySee) {
    login(QStringLiteral("oper"));
    // Items 13 and 15 are missing for want of rights 141 and 999. "Отчеты" still appears, because
    // its sub-group holds an item the operator may see.
    EXPECT_EQ(shape(0), (QStringList{"G Операции", "I 1/Платежные документы", "-", "G Отчеты",
                                     "S Выписки", "I 3/Выписка за день", "S -"}));
    login(QStringLiteral("admin"));
    // The group's own item comes before its sub-groups, although its NUM is 13 and theirs are 3
    // and 4.
    EXPECT_EQ(shape(0),
              (QStringList{"G Операции", "I 1/Платежные документы", "-", "G Отчеты",
                           "I 2/Настройка отчетов", "S Выписки", "I 3/Выписка за день", "S -"}));
    // A user without any visible item gets no group at all.
    login(QStringLiteral("useradm"));
    EXPECT_TRUE(shape(0).isEmpty());

    login(QStringLiteral("oper"));
    // The form and owner arguments are left out here, which the procedure has to accept for the
    // main menu.
    const db::ResultSet r = menu(QStringLiteral("GET_MAINMENU_BY_USER"),
                                 {{QStringLiteral("P_TYPEMENU"), 0}}, QStringLiteral("P_CMENU"));
    // Row 0 is the group "Операции", so row 1 is its first item, in the order checked above.
    const auto &payments = r.rows[1];
    EXPECT_EQ(payments[r.column(QStringLiteral("ID_NMENU"))].toInt(), 11);
    EXPECT_EQ(payments[r.column(QStringLiteral("CODE"))].toInt(), 1);
    EXPECT_EQ(payments[r.column(QStringLiteral("NAMEKEY"))].toString(), QStringLiteral("Ctrl+F5"));
    EXPECT_EQ(payments[r.column(QStringLiteral("ISTOOLBAR"))].toInt(), 1);
    EXPECT_EQ(payments[r.column(QStringLiteral("BUTTONTEXT"))].toString(),
              QStringLiteral("Платежи"));
}

TEST_F(MenuServer, WindowMenusByFormAndOwner) {
    login(QStringLiteral("oper"));
    // Item 21 matches by form 5 and item 22 by owner 11. Items 23 and 24, of form 6 and owner 99,
    // stay out although the user holds their right.
    EXPECT_EQ(shape(1, 5, 11), (QStringList{"I /Печать списка", "I /Выгрузка"}));
    // A zero matches nothing: without the owner item 22 drops out, and without the form item 21
    // does.
    EXPECT_EQ(shape(1, 5, 0), (QStringList{"I /Печать списка"}));
    EXPECT_EQ(shape(1, 0, 11), (QStringList{"I /Выгрузка"}));
    // In context 5 the form argument carries the reference book, matched with the ID_FORM 7 of
    // item 31.
    EXPECT_EQ(shape(5, 7), (QStringList{"I /Связанный"}));
    EXPECT_EQ(shapeOf(menu(QStringLiteral("get_menuspr_by_user"),
                           {{QStringLiteral("TYPEMENU"), 5}, {QStringLiteral("ID_NFORM"), 7}},
                           QStringLiteral("CMENU"))),
              (QStringList{"I /Связанный"}));
    // All the window items need right 200, which this user lacks.
    login(QStringLiteral("useradm"));
    EXPECT_TRUE(shape(1, 5, 11).isEmpty());
}

TEST_F(MenuServer, LaunchParametersOfAnItem) {
    const QStringList columns = {
        "ID_NMENU_PARAMLIST", "ID_NMENU",    "ID_SSTATE",   "ID_SSTATENEXT",
        "NAMELIST",           "ISEDIT",      "ISPOZIT",     "ISSEP",
        "TEXTNEXT",           "TIMEREFRESH", "ID_SRIGHT_D", "HINT"};
    insert("NMENU_PARAMLIST", columns,
           {1, 11, 2, 3, QStringLiteral("На контроле"), 1, 2, 0, QStringLiteral("Провести"), 1,
            rightId(200), QStringLiteral("Документы")});
    insert("NMENU_PARAMLIST",
           {"ID_NMENU_PARAMLIST", "ID_NMENU", "ISEDIT", "ISPOZIT", "ISSEP", "TIMEREFRESH",
            "ISUSERORDER", "MODALMODE"},
           {2, 14, QVariant(), QVariant(), QVariant(), QVariant(), QVariant(), QVariant()});

    // One object serves all three reads, so that values left over from an earlier read would show.
    ParamList p;
    ReadMenuParams(11, p);
    EXPECT_EQ(p.ID_SSTATE, 2);
    EXPECT_EQ(p.ID_SSTATENEXT, 3);
    EXPECT_EQ(p.NAMELIST, QStringLiteral("На контроле"));
    EXPECT_EQ(p.ISEDIT, 1);
    EXPECT_TRUE(p.ISPOZIT); // any value but 0
    EXPECT_FALSE(p.ISSEP);
    EXPECT_EQ(p.TEXTNEXT, QStringLiteral("Провести"));
    EXPECT_EQ(p.TIMEREFRESH, 1);
    EXPECT_EQ(p.ID_SRIGHT_D, rightId(200));
    EXPECT_EQ(p.HINT, QStringLiteral("Документы"));

    // Every field is overwritten: an all-null row leaves zeros and empty texts.
    ReadMenuParams(14, p);
    // The first read left 2 here, so a zero can only come from the second read.
    EXPECT_EQ(p.ID_SSTATE, 0);
    EXPECT_TRUE(p.NAMELIST.isEmpty());
    EXPECT_FALSE(p.ISPOZIT);
    EXPECT_EQ(p.ISEDIT, 0);
    EXPECT_EQ(p.ID_SRIGHT_D, 0);

    // Item 12 has no parameter row. The marker shows whether the failing read touches the object
    // before it raises the error.
    p.NAMELIST = QStringLiteral("прежнее");
    try {
        ReadMenuParams(12, p);
        // Reached only if nothing was thrown; it records a failure and returns, so the catch below
        // does not hide it.
        FAIL() << "no row raised nothing";
    } catch (const AppError &e) {
        EXPECT_EQ(e.message(),
                  QStringLiteral("Отсутствует перечень параметров для данного пункта меню "));
    }
    EXPECT_EQ(p.NAMELIST, QStringLiteral("прежнее"));
}

} // namespace
