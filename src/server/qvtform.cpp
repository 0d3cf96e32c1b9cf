// Bodies of the rights and menu calls of QVT_FORM: who holds which right, a user's grants and
// visa types, the menus of every context as the current user may see them, and the forms linked
// to a document form.
#include "server.h"
#include "serverutil.h"

#include "db/dberror.h"
#include "db/dictionary.h"
#include "db/packages.h"
#include "db/query.h"
#include "db/session.h"

#include <QRegularExpression>
#include <QSet>
#include <optional>

namespace server {

using detail::integerOf;
using detail::qualified;
using detail::rightsOfUser;

namespace {

constexpr int MainMenuContext = 0;
constexpr int FirstReferenceContext = 5;

// The argument under one of its names; a call with a single argument passes it whatever its
// name, so that both positional calls and named calls work.
QVariant argument(const db::PackageCall &c, std::initializer_list<const char *> names) {
    for (const char *name : names) {
        const auto it = c.in.constFind(QLatin1String(name));
        if (it != c.in.constEnd())
            return it.value();
    }
    return c.in.size() == 1 ? c.in.first() : QVariant();
}

bool registryIsEmpty(db::Session &s) {
    db::Query q(s);
    return q.scalar(QStringLiteral("select count(*) from %1")
                        .arg(qualified(s, QStringLiteral("USERS"))))
               .toLongLong() == 0;
}

// Whose rights a call asks about. Nobody logged in holds no right, except the first
// administrator of an empty own registry, who holds every right (nullopt).
struct Asker {
    QString user;
    bool everything = false;
};

Asker askerOf(db::Session &s, const QVariant &userArg) {
    Asker a;
    a.user = userArg.isNull() ? QString() : userArg.toString().trimmed();
    if (a.user.isEmpty())
        a.user = s.context().userId;
    if (a.user.isEmpty())
        a.everything = s.context().noFwn && registryIsEmpty(s);
    return a;
}

// The key of the catalogue row with the code argument (P_CODE), or null.
void idByCode(db::Session &s, db::PackageCall &c, const QString &proc, const char *table,
              const char *keyColumn) {
    c.result = QVariant(QMetaType(QMetaType::LongLong));
    const QVariant code = argument(c, {"P_CODE", "CODE"});
    if (code.isNull())
        return;
    db::Query q(s, QStringLiteral("select %1 from %2 where CODE = :CODE")
                       .arg(QLatin1String(keyColumn), qualified(s, QLatin1String(table))));
    q.bind(QStringLiteral("CODE"), integerOf(code, proc, QStringLiteral("P_CODE")));
    q.execute();
    if (q.next())
        c.result = q.field(0).toLongLong();
}

// QVT_FORM.GET_RIGHTID_BY_CODE(code) -> ID_SRIGHT, or null.
void rightIdByCode(db::Session &s, db::PackageCall &c) {
    idByCode(s, c, QStringLiteral("QVT_FORM.GET_RIGHTID_BY_CODE"), "SRIGHT", "ID_SRIGHT");
}

// QVT_FORM.GET_RIGHT_BY_USER(id_sright, user) -> 1 when the user (empty: the session's current
// user) holds the right, else 0.
void rightByUser(db::Session &s, db::PackageCall &c) {
    static const QString proc = QStringLiteral("QVT_FORM.GET_RIGHT_BY_USER");
    const QVariant idArg =
        c.in.value(QStringLiteral("P_IDSRIGHT"), c.in.value(QStringLiteral("ID_SRIGHT")));
    const qint64 id = integerOf(idArg, proc, QStringLiteral("P_IDSRIGHT"));
    const Asker asker =
        askerOf(s, c.in.value(QStringLiteral("P_USER"), c.in.value(QStringLiteral("USERNICK"))));
    if (asker.everything) {
        c.result = 1;
        return;
    }
    c.result = !asker.user.isEmpty() && rightsOfUser(s, asker.user).contains(id) ? 1 : 0;
}

// QVT_FORM.GET_RIGHT_CODES_BY_USER(user) -> 1 when the user (empty: the session's current user)
// holds every right, else 0 and cursor CCODE (CODE): the codes of the rights he holds, each as
// GET_RIGHT_BY_USER answers for the right of that code.
void rightCodesByUser(db::Session &s, db::PackageCall &c) {
    const Asker asker =
        askerOf(s, c.in.value(QStringLiteral("P_USER"), c.in.value(QStringLiteral("USERNICK"))));
    c.result = asker.everything ? 1 : 0;
    db::ResultSet codes;
    codes.columns << QStringLiteral("CODE");
    if (!asker.everything && !asker.user.isEmpty()) {
        const QSet<qint64> held = rightsOfUser(s, asker.user);
        db::Query q(s, QStringLiteral("select CODE, ID_SRIGHT from %1 order by CODE")
                           .arg(qualified(s, QStringLiteral("SRIGHT"))));
        q.execute();
        while (q.next()) {
            if (held.contains(q.field(1).toLongLong()))
                codes.rows.append({q.field(0)});
        }
    }
    c.cursors.insert(QStringLiteral("CCODE"), codes);
}

// QVT_FORM.GET_RIGHTS_BY_USER(USERNICK) -> cursor CRIGHT: the user's own grants.
void rightsByUser(db::Session &s, db::PackageCall &c) {
    db::Query q(s, QStringLiteral("select t.ID_SRIGHT, r.CODE, r.TEXT, t.RAZR from %1 t, %2 r "
                                  "where t.USERNICK = :U and r.ID_SRIGHT = t.ID_SRIGHT "
                                  "order by r.CODE, t.RAZR")
                       .arg(qualified(s, QStringLiteral("URIGHT")),
                            qualified(s, QStringLiteral("SRIGHT"))));
    q.bind(QStringLiteral("U"), argument(c, {"USERNICK", "P_USER"}).toString());
    q.execute();
    c.cursors.insert(QStringLiteral("CRIGHT"), db::resultSetOf(q));
}

// QVT_FORM.GET_VISAS_BY_USER(USERNICK) -> cursor CVISA: the user's visa types.
void visasByUser(db::Session &s, db::PackageCall &c) {
    db::Query q(s, QStringLiteral("select t.ID_NVTYP, t.KIND from %1 t where t.USERNICK = :U "
                                  "order by t.ID_NVTYP")
                       .arg(qualified(s, QStringLiteral("UVISA"))));
    q.bind(QStringLiteral("U"), argument(c, {"USERNICK", "P_USER"}).toString());
    q.execute();
    c.cursors.insert(QStringLiteral("CVISA"), db::resultSetOf(q));
}

// QVT_FORM.GET_VISAS_BY_USER_ROLE -> cursor CVISA (ID_NVTYP, TEXT): the visa types the
// session's user may put (his UVISA grants of kind 0); every type for the administrator of an
// empty own registry.
void visasByUserRole(db::Session &s, db::PackageCall &c) {
    const Asker asker = askerOf(s, QVariant());
    const QString nvtyp = qualified(s, QStringLiteral("NVTYP"));
    QString sql;
    if (asker.everything)
        sql = QStringLiteral("select t.ID_NVTYP, t.TEXT from %1 t order by t.TEXT, t.ID_NVTYP")
                  .arg(nvtyp);
    else
        sql = QStringLiteral("select t.ID_NVTYP, t.TEXT from %1 t where t.ID_NVTYP in (select "
                             "u.ID_NVTYP from %2 u where u.USERNICK = :U and "
                             "coalesce(u.KIND, 0) = 0) order by t.TEXT, t.ID_NVTYP")
                  .arg(nvtyp, qualified(s, QStringLiteral("UVISA")));
    db::Query q(s, sql);
    if (!asker.everything)
        q.bind(QStringLiteral("U"), asker.user);
    q.execute();
    c.cursors.insert(QStringLiteral("CVISA"), db::resultSetOf(q));
}

// A plain SQL name (letters, digits, "_", "$", "#"), or an error naming the argument.
QString plainName(const QVariant &value, const QString &procedure, const QString &name) {
    static const QRegularExpression re(QStringLiteral("^[A-Za-z_][A-Za-z0-9_$#]*$"));
    const QString text = value.toString().trimmed();
    if (!re.match(text).hasMatch())
        throw db::DbError(db::DbError::Refused,
                          procedure + QStringLiteral(": недопустимое имя в параметре ") + name,
                          text);
    return text.toUpper();
}

// QVT_FORM.SET_USERORDER(P_QUERY, P_ORDER, P_KEY, P_TARGET, P_DIRECTION, P_STATE, P_CONDITION)
// -> out UPDATEDROWS. Reads the list's rows in their order (the query as the list runs it,
// :State bound), puts the TMP_USERORDER rows marked 1 whose version still matches before (0) or
// after (1) the target row and renumbers the order column 1..n where it changes, each update
// checked against the row's version. UPDATEDROWS is the number of rows moved.
void setUserOrder(db::Session &s, db::PackageCall &c) {
    static const QString proc = QStringLiteral("QVT_FORM.SET_USERORDER");
    const QString query = c.arg(QStringLiteral("P_QUERY")).toString();
    const QString alias =
        plainName(c.arg(QStringLiteral("P_ORDER")), proc, QStringLiteral("P_ORDER"));
    const QString keyAlias =
        plainName(c.arg(QStringLiteral("P_KEY")), proc, QStringLiteral("P_KEY"));
    const qint64 target =
        integerOf(c.arg(QStringLiteral("P_TARGET")), proc, QStringLiteral("P_TARGET"));
    const qint64 direction =
        integerOf(c.arg(QStringLiteral("P_DIRECTION")), proc, QStringLiteral("P_DIRECTION"));
    const qint64 state =
        integerOf(c.arg(QStringLiteral("P_STATE")), proc, QStringLiteral("P_STATE"));
    const QString condition = c.arg(QStringLiteral("P_CONDITION")).toString().trimmed();
    static const QRegularExpression conditionRe(QStringLiteral("^(1=1|\\d+=:State)$"));
    if (!conditionRe.match(condition).hasMatch())
        throw db::DbError(db::DbError::Refused,
                          proc + QStringLiteral(": недопустимое условие ") + condition, condition);
    const qsizetype cut = alias.indexOf(QLatin1Char('8'));
    if (cut <= 0 || cut == alias.size() - 1)
        throw db::DbError(db::DbError::Refused,
                          proc + QStringLiteral(": поле порядка не задано как ТАБЛИЦА8ПОЛЕ"),
                          alias);
    const QString table = alias.left(cut);
    const QString column = alias.mid(cut + 1);
    const QString tableKey = db::Dictionary(s).primaryKey(table).value(0).toUpper();
    if (tableKey.isEmpty())
        throw db::DbError(db::DbError::Refused,
                          proc + QStringLiteral(": у таблицы нет первичного ключа ") + table,
                          table);

    // The list's keys in its order.
    QVector<qint64> keys;
    {
        db::Query q(s, query);
        q.setReadOnly(true);
        if (query.contains(QStringLiteral(":State"), Qt::CaseInsensitive))
            q.bind(QStringLiteral("State"), state);
        q.execute();
        while (q.next())
            keys.append(q.field(keyAlias).toLongLong());
    }
    // The rows that move (their version still the one the list showed) and the target.
    QVector<qint64> moving;
    {
        db::Query q(s, QStringLiteral("select u.ID from TMP_USERORDER u, %1 t where u.ISMOVE = 1 "
                                      "and t.%2 = u.ID and t.VERSIONREC = u.VERSIONREC")
                           .arg(qualified(s, table), tableKey));
        q.execute();
        QSet<qint64> ok;
        while (q.next())
            ok.insert(q.field(0).toLongLong());
        for (qint64 k : keys)
            if (ok.contains(k) && !moving.contains(k) && k != target)
                moving.append(k);
    }
    c.out.insert(QStringLiteral("UPDATEDROWS"), 0);
    const qsizetype targetAt = keys.indexOf(target);
    if (moving.isEmpty() || targetAt < 0)
        return;
    QVector<qint64> order;
    for (qint64 k : keys) {
        if (moving.contains(k))
            continue;
        if (k == target && direction == 0)
            order += moving;
        order.append(k);
        if (k == target && direction != 0)
            order += moving;
    }
    const QString readSql = QStringLiteral("select %1, VERSIONREC from %2 where %3 = :K")
                                .arg(column, qualified(s, table), tableKey);
    db::Query write(s, QStringLiteral("update %1 set %2 = :N, VERSIONREC = VERSIONREC + 1 where "
                                      "%3 = :K and VERSIONREC = :VR")
                           .arg(qualified(s, table), column, tableKey));
    for (int i = 0; i < order.size(); ++i) {
        // A query of its own each time: the update in between ends a read's cursor.
        db::Query read(s, readSql);
        read.bind(QStringLiteral("K"), order[i]);
        read.execute();
        if (!read.next() || read.field(0).toLongLong() == i + 1)
            continue;
        write.bind(QStringLiteral("N"), i + 1);
        write.bind(QStringLiteral("K"), order[i]);
        write.bind(QStringLiteral("VR"), read.field(1).toLongLong());
        write.execute();
    }
    c.out.insert(QStringLiteral("UPDATEDROWS"), int(moving.size()));
}

// Columns of every menu cursor, in this order.
const QStringList MenuColumns = {
    QStringLiteral("ID_NMENUPARENT"), QStringLiteral("ID_NMENUGROUP"), QStringLiteral("ID_NMENU"),
    QStringLiteral("MENUNAME"),       QStringLiteral("CODE"),          QStringLiteral("ID_SMENU"),
    QStringLiteral("MAINNAME"),       QStringLiteral("HINT"),          QStringLiteral("ID_SKEY"),
    QStringLiteral("NAMEKEY"),        QStringLiteral("ICON"),          QStringLiteral("ISTOOLBAR"),
    QStringLiteral("BUTTONTEXT")};

QVector<QVariant> emptyMenuRow() {
    return QVector<QVariant>(MenuColumns.size());
}

// The NMENU rows of a context as the builder reads them, in display order, only those whose
// right the asker holds.
QString menuItemsSql(db::Session &s, const QString &where) {
    return QStringLiteral("select m.ID_NMENU, m.ID_NMENUGROUP, m.MENUNAME, s.CODE, m.ID_SMENU, "
                          "m.MAINNAME, m.HINT, m.ID_SKEY, k.TEXT as NAMEKEY, m.ICON, "
                          "m.ISTOOLBAR, m.BUTTONTEXT, m.ID_SRIGHT from %1 m "
                          "left join %2 s on s.ID_SMENU = m.ID_SMENU "
                          "left join %3 k on k.ID_SKEY = m.ID_SKEY where %4 "
                          "order by m.NUM, m.ID_NMENU")
        .arg(qualified(s, QStringLiteral("NMENU")), qualified(s, QStringLiteral("SMENU")),
             qualified(s, QStringLiteral("SKEY")), where);
}

QVector<QVector<QVariant>> visibleItems(db::Query &q, const Asker &asker,
                                        const QSet<qint64> &rights) {
    QVector<QVector<QVariant>> rows;
    while (q.next()) {
        const QVariant right = q.field(QStringLiteral("ID_SRIGHT"));
        if (!asker.everything && (right.isNull() || !rights.contains(right.toLongLong())))
            continue;
        QVector<QVariant> row = emptyMenuRow();
        for (int i = 0; i < MenuColumns.size(); ++i) {
            if (q.fieldIndex(MenuColumns[i]) >= 0)
                row[i] = q.field(MenuColumns[i]);
        }
        rows << row;
    }
    return rows;
}

struct Group {
    qint64 id = 0;
    QString name;
    QList<qint64> subGroups;
};

// The main menu as a tree in display order: each top-level group, then its own items, then each
// sub-group followed by its items. Groups without a visible item are left out; a sub-group
// named "-" (a separator line) is kept inside a group that shows anything.
db::ResultSet mainMenu(db::Session &s, const Asker &asker, const QSet<qint64> &rights) {
    db::Query q(s, QStringLiteral("select ID_NMENUGROUP, ID_NMENUPARENT, GROUPNAME from %1 "
                                  "order by NUM, ID_NMENUGROUP")
                       .arg(qualified(s, QStringLiteral("NMENUGROUP"))));
    q.execute();
    QList<qint64> tops;
    QHash<qint64, Group> groups;
    QList<QPair<qint64, qint64>> subs; // (sub-group, parent) in display order
    while (q.next()) {
        const Group g{q.field(0).toLongLong(), q.field(2).toString(), {}};
        groups.insert(g.id, g);
        if (q.field(1).isNull())
            tops << g.id;
        else
            subs << qMakePair(g.id, q.field(1).toLongLong());
    }
    for (const auto &[sub, parent] : subs) {
        if (groups.contains(parent))
            groups[parent].subGroups << sub;
    }

    db::Query items(s,
                    menuItemsSql(s, QStringLiteral("m.TYPE = 0 and m.ID_NMENUGROUP is not null")));
    items.execute();
    QHash<qint64, QVector<QVector<QVariant>>> itemsOf;
    const int groupColumn = int(MenuColumns.indexOf(QStringLiteral("ID_NMENUGROUP")));
    for (QVector<QVariant> &row : visibleItems(items, asker, rights))
        itemsOf[row[groupColumn].toLongLong()] << row;

    db::ResultSet r;
    r.columns = MenuColumns;
    auto groupRow = [&](const Group &g, const QVariant &parent) {
        QVector<QVariant> row = emptyMenuRow();
        row[0] = parent;
        row[1] = g.id;
        row[3] = g.name;
        return row;
    };
    for (qint64 top : tops) {
        const Group &g = groups[top];
        QVector<QVector<QVariant>> rows;
        bool anything = !itemsOf.value(top).isEmpty();
        for (QVector<QVariant> row : itemsOf.value(top)) {
            row[0] = top;
            rows << row;
        }
        for (qint64 sub : g.subGroups) {
            const Group &sg = groups[sub];
            const auto subItems = itemsOf.value(sub);
            if (subItems.isEmpty() && sg.name != QLatin1String("-"))
                continue;
            anything = anything || !subItems.isEmpty();
            rows << groupRow(sg, top);
            for (QVector<QVariant> row : subItems) {
                row[0] = sub;
                rows << row;
            }
        }
        if (!anything)
            continue;
        r.rows << groupRow(g, QVariant(QMetaType(QMetaType::LongLong)));
        r.rows << rows;
    }
    return r;
}

// The items of a window menu (contexts 1 to 6): those of the form (contexts 5 and 6: the
// reference book) and those shown for every form; in contexts 1 and 4 those of the owner item
// and those of no owner.
db::ResultSet windowMenu(db::Session &s, int context, const QVariant &form, const QVariant &owner,
                         const Asker &asker, const QSet<qint64> &rights) {
    const QString formColumn = context >= FirstReferenceContext ? QStringLiteral("m.ID_FORM")
                                                                : QStringLiteral("m.ID_NFORM");
    QString where =
        QStringLiteral("m.TYPE = :T and (%1 is null%2) and (m.ID_NMENUOWNER is null%3)")
            .arg(formColumn,
                 form.isNull() ? QString() : QStringLiteral(" or %1 = :F").arg(formColumn),
                 owner.isNull() ? QString() : QStringLiteral(" or m.ID_NMENUOWNER = :O"));
    db::Query q(s, menuItemsSql(s, where));
    q.bind(QStringLiteral("T"), context);
    if (!form.isNull())
        q.bind(QStringLiteral("F"), form);
    if (!owner.isNull())
        q.bind(QStringLiteral("O"), owner);
    q.execute();
    db::ResultSet r;
    r.columns = MenuColumns;
    r.rows = visibleItems(q, asker, rights);
    return r;
}

// An id argument: null for null and 0.
QVariant idArg(const db::PackageCall &c, const QString &name, const QString &proc) {
    const QVariant v = c.in.value(name);
    const qint64 id = integerOf(v, proc, name);
    return id == 0 ? QVariant(QMetaType(QMetaType::LongLong)) : QVariant(id);
}

db::ResultSet menuForUser(db::Session &s, int context, const QVariant &form,
                          const QVariant &owner) {
    const Asker asker = askerOf(s, {});
    const QSet<qint64> rights =
        asker.everything || asker.user.isEmpty() ? QSet<qint64>() : rightsOfUser(s, asker.user);
    if (context == MainMenuContext)
        return mainMenu(s, asker, rights);
    return windowMenu(s, context, form, owner, asker, rights);
}

// QVT_FORM.GET_MAINMENU_BY_USER(P_TYPEMENU, P_IDNFORM, P_CMENU, P_IDNMENUOWNER).
void mainMenuByUser(db::Session &s, db::PackageCall &c) {
    static const QString proc = QStringLiteral("QVT_FORM.GET_MAINMENU_BY_USER");
    const int context = int(
        integerOf(c.in.value(QStringLiteral("P_TYPEMENU")), proc, QStringLiteral("P_TYPEMENU")));
    c.cursors.insert(QStringLiteral("P_CMENU"),
                     menuForUser(s, context, idArg(c, QStringLiteral("P_IDNFORM"), proc),
                                 idArg(c, QStringLiteral("P_IDNMENUOWNER"), proc)));
}

// QVT_FORM.GET_MENUSPR_BY_USER(TYPEMENU, ID_NFORM, CMENU): a reference book's grid (5) or
// panel (6) menu.
void referenceMenuByUser(db::Session &s, db::PackageCall &c) {
    static const QString proc = QStringLiteral("QVT_FORM.GET_MENUSPR_BY_USER");
    const int context =
        int(integerOf(c.in.value(QStringLiteral("TYPEMENU")), proc, QStringLiteral("TYPEMENU")));
    if (context < FirstReferenceContext)
        throw db::DbError(db::DbError::Generic,
                          QStringLiteral("%1: контекст меню %2 не относится к справочникам")
                              .arg(proc)
                              .arg(context));
    c.cursors.insert(QStringLiteral("CMENU"),
                     menuForUser(s, context, idArg(c, QStringLiteral("ID_NFORM"), proc), {}));
}

// QVT_FORM.GET_TYPE_BY_CODE(P_CODE) -> ID_STYPEFIELD of the field type with that code, or null.
void typeByCode(db::Session &s, db::PackageCall &c) {
    idByCode(s, c, QStringLiteral("QVT_FORM.GET_TYPE_BY_CODE"), "STYPEFIELD", "ID_STYPEFIELD");
}

// QVT_FORM.GET_IDSFORM_BY_TABLENAME(P_TABLENAME) -> FORM.ID_FORM of the reference book kept in
// the table of that name (compared in capitals), or null.
void referenceBookByTable(db::Session &s, db::PackageCall &c) {
    c.result = QVariant(QMetaType(QMetaType::LongLong));
    const QString name = argument(c, {"P_TABLENAME", "TABLENAME", "P_TABLE"}).toString().trimmed();
    if (name.isEmpty())
        return;
    db::Query q(
        s, QStringLiteral("select f.ID_FORM from %1 f, %2 t where t.ID_NTABLE = "
                          "f.ID_NTABLE and upper(t.NAME) = :NAME order by f.ID_FORM")
               .arg(qualified(s, QStringLiteral("FORM")), qualified(s, QStringLiteral("NTABLE"))));
    q.bind(QStringLiteral("NAME"), name.toUpper());
    q.execute();
    if (q.next())
        c.result = q.field(0).toLongLong();
}

// QVT_FORM.INS_PARENTFIELD(P_IDPARENT, P_IDFORM): the form receives a copy of every field of
// its parent that is not calculated, found by NAME and table. A copy names the ancestor's own
// field as its ID_NFIELD_PARENT and follows it in ISLKP, ISLKPONLY, REFFIELD and
// ID_STYPEFIELD; a new copy also takes TEXT, ORDERFIELD and ISGRID, which then belong to it.
void insertParentFields(db::Session &s, db::PackageCall &c) {
    static const QString proc = QStringLiteral("QVT_FORM.INS_PARENTFIELD");
    const auto id = [&](std::initializer_list<const char *> names, const char *label) {
        for (const char *n : names) {
            const auto it = c.in.constFind(QLatin1String(n));
            if (it != c.in.constEnd())
                return integerOf(it.value(), proc, QLatin1String(label));
        }
        throw db::DbError(db::DbError::Generic,
                          QStringLiteral("%1: не передан аргумент %2").arg(proc, label));
    };
    const qint64 parent = id({"P_IDPARENT", "P_ID_NFORM_PARENT", "ID_NFORM_PARENT"}, "P_IDPARENT");
    const qint64 form = id({"P_IDFORM", "P_ID_NFORM", "ID_NFORM"}, "P_IDFORM");
    const QString nfield = qualified(s, QStringLiteral("NFIELD"));
    db::Query parentFields(
        s, QStringLiteral("select ID_NFIELD, ID_NFIELD_PARENT, ID_NTABLE, NAME, TEXT, ORDERFIELD, "
                          "ISGRID, ISLKP, ISLKPONLY, REFFIELD, ID_STYPEFIELD from %1 where "
                          "ID_NFORM = :F and COALESCE(ISCALC, 0) = 0 order by ID_NFIELD")
               .arg(nfield));
    parentFields.bind(QStringLiteral("F"), parent);
    parentFields.execute();
    QVector<QVariantMap> rows;
    while (parentFields.next()) {
        QVariantMap r;
        for (int i = 0; i < parentFields.fieldCount(); ++i)
            r.insert(parentFields.fieldName(i), parentFields.field(i));
        rows << r;
    }
    for (const QVariantMap &f : rows) {
        const QVariant own = f.value(QStringLiteral("ID_NFIELD_PARENT")).isNull()
                                 ? f.value(QStringLiteral("ID_NFIELD"))
                                 : f.value(QStringLiteral("ID_NFIELD_PARENT"));
        db::Query find(s, QStringLiteral("select ID_NFIELD from %1 where ID_NFORM = :F and "
                                         "ID_NTABLE = :T and NAME = :N order by ID_NFIELD")
                              .arg(nfield));
        find.bind(QStringLiteral("F"), form);
        find.bind(QStringLiteral("T"), f.value(QStringLiteral("ID_NTABLE")));
        find.bind(QStringLiteral("N"), f.value(QStringLiteral("NAME")));
        find.execute();
        const auto bindFollowed = [&](db::Query &q) {
            q.bind(QStringLiteral("P"), own);
            for (const char *col : {"ISLKP", "ISLKPONLY", "ID_STYPEFIELD"})
                q.bind(QLatin1String(col), f.value(QLatin1String(col)).toLongLong());
            q.bind(QStringLiteral("REFFIELD"), f.value(QStringLiteral("REFFIELD")).toString());
        };
        if (find.next()) {
            db::Query upd(s, QStringLiteral("update %1 set ID_NFIELD_PARENT = :P, ISLKP = :ISLKP, "
                                            "ISLKPONLY = :ISLKPONLY, REFFIELD = :REFFIELD, "
                                            "ID_STYPEFIELD = :ID_STYPEFIELD where ID_NFIELD = :ID")
                                 .arg(nfield));
            bindFollowed(upd);
            upd.bind(QStringLiteral("ID"), find.field(0).toLongLong());
            upd.execute();
            continue;
        }
        db::Query ins(s, QStringLiteral("insert into %1 (ID_NFIELD, ID_NFORM, ID_NTABLE, "
                                        "ID_NFIELD_PARENT, NAME, TEXT, ORDERFIELD, ISGRID, ISLKP, "
                                        "ISLKPONLY, REFFIELD, ID_STYPEFIELD) values (:ID, :F, :T, "
                                        ":P, :N, :TEXT, :ORD, :ISGRID, :ISLKP, :ISLKPONLY, "
                                        ":REFFIELD, :ID_STYPEFIELD)")
                             .arg(nfield));
        bindFollowed(ins);
        ins.bind(QStringLiteral("ID"), detail::nextId(s, QStringLiteral("NFIELD")));
        ins.bind(QStringLiteral("F"), form);
        ins.bind(QStringLiteral("T"), f.value(QStringLiteral("ID_NTABLE")));
        ins.bind(QStringLiteral("N"), f.value(QStringLiteral("NAME")));
        ins.bind(QStringLiteral("TEXT"), f.value(QStringLiteral("TEXT")).toString());
        ins.bind(QStringLiteral("ORD"), f.value(QStringLiteral("ORDERFIELD")));
        ins.bind(QStringLiteral("ISGRID"), f.value(QStringLiteral("ISGRID")).toLongLong());
        ins.execute();
    }
}

// One document form: its id, parent, caption and storage table (upper case).
struct FormNode {
    qint64 id = 0;
    qint64 parent = 0;
    QString text;
    QString table;
};

QVector<FormNode> documentForms(db::Session &s) {
    db::Query q(
        s, QStringLiteral("select f.ID_NFORM, f.ID_NFORM_PARENT, f.TEXT, upper(t.NAME) "
                          "from %1 f left join %2 t on t.ID_NTABLE = f.ID_NTABLE "
                          "order by f.ID_NFORM")
               .arg(qualified(s, QStringLiteral("NFORM")), qualified(s, QStringLiteral("NTABLE"))));
    q.execute();
    QVector<FormNode> forms;
    while (q.next())
        forms << FormNode{q.field(0).toLongLong(), q.field(1).toLongLong(), q.field(2).toString(),
                          q.field(3).toString()};
    return forms;
}

// The storage tables of the form and of its parents.
QSet<QString> chainTables(const QVector<FormNode> &forms, qint64 formId) {
    QSet<QString> tables;
    QSet<qint64> seen;
    for (qint64 id = formId; id != 0 && !seen.contains(id);) {
        seen.insert(id);
        const auto it = std::find_if(forms.begin(), forms.end(),
                                     [id](const FormNode &f) { return f.id == id; });
        if (it == forms.end())
            break;
        if (!it->table.isEmpty())
            tables.insert(it->table);
        id = it->parent;
    }
    return tables;
}

// The form and every form below it, each after its parent.
QVector<FormNode> subtree(const QVector<FormNode> &forms, const FormNode &top) {
    QVector<FormNode> out{top};
    QSet<qint64> seen{top.id};
    for (int i = 0; i < out.size(); ++i) {
        for (const FormNode &f : forms) {
            if (f.parent == out[i].id && !seen.contains(f.id)) {
                seen.insert(f.id);
                out << f;
            }
        }
    }
    return out;
}

// Inserts the form and the forms below it with the link TABLE_NAME1, TABLE_NAME, COLUMN_NAME1,
// COLUMN_NAME2; a group other than 0 also goes to GRP with each form's rank in RN.
void insertFormTree(db::Query &q, const QVector<FormNode> &forms, const FormNode &top,
                    const QStringList &link, int group) {
    int rank = 0;
    for (const FormNode &f : subtree(forms, top)) {
        q.bind(QStringLiteral("ID"), f.id);
        q.bind(QStringLiteral("PARENT"),
               f.id == top.id ? QVariant(QMetaType(QMetaType::LongLong)) : QVariant(f.parent));
        q.bind(QStringLiteral("TEXT"), f.text);
        const char *names[] = {"T1", "T", "C1", "C2"};
        for (int i = 0; i < 4; ++i)
            q.bind(QLatin1String(names[i]), link.value(i).toUpper());
        if (group != 0) {
            q.bind(QStringLiteral("GRP"), group);
            q.bind(QStringLiteral("RN"), ++rank);
        }
        q.execute();
    }
}

qint64 formArgument(const db::PackageCall &c, const QString &proc) {
    const QVariant v = argument(c, {"P_IDNFORM", "P_ID_NFORM", "ID_NFORM", "P_ID"});
    return v.isNull() ? 0 : integerOf(v, proc, QStringLiteral("P_IDNFORM"));
}

// CREATEDEPENDFORM: every top form whose table refers to a table of the form's chain, with its
// sub-forms, one tree per foreign-key column; TMP_NFORM_DEPEND is emptied first.
void createDependForm(db::Session &s, db::PackageCall &c) {
    const qint64 formId = formArgument(c, QStringLiteral("QVT_FORM.CREATEDEPENDFORM"));
    db::Query q(s);
    q.execute(QStringLiteral("delete from TMP_NFORM_DEPEND"));
    const QVector<FormNode> forms = documentForms(s);
    const QSet<QString> chain = chainTables(forms, formId);
    if (chain.isEmpty())
        return;
    db::Dictionary dictionary(s);
    q.setSql(QStringLiteral("insert into TMP_NFORM_DEPEND (ID_NFORM, ID_NFORM_PARENT, TEXT, "
                            "TABLE_NAME1, TABLE_NAME, COLUMN_NAME1, COLUMN_NAME2) values (:ID, "
                            ":PARENT, :TEXT, :T1, :T, :C1, :C2)"));
    QHash<QString, QVector<db::ForeignKey>> keysOf;
    for (const FormNode &top : forms) {
        if (top.parent != 0 || top.table.isEmpty())
            continue;
        if (!keysOf.contains(top.table))
            keysOf.insert(top.table, dictionary.foreignKeys(top.table));
        for (const db::ForeignKey &fk : keysOf.value(top.table)) {
            if (!chain.contains(fk.refTable.toUpper()))
                continue;
            for (int i = 0; i < fk.columns.size(); ++i) {
                insertFormTree(q, forms, top,
                               {fk.refTable, top.table, fk.refColumns.value(i), fk.columns[i]}, 0);
            }
        }
    }
}

// CREATERELATEDFORM: every table with one foreign key to a table of the form's chain and another
// to the table of a top form; each such link is a group of that form's tree, ranked from 1.
void createRelatedForm(db::Session &s, db::PackageCall &c) {
    const qint64 formId = formArgument(c, QStringLiteral("QVT_FORM.CREATERELATEDFORM"));
    db::Query q(s);
    q.execute(QStringLiteral("delete from TMP_NFORM_RELATED"));
    const QVector<FormNode> forms = documentForms(s);
    const QSet<QString> chain = chainTables(forms, formId);
    if (chain.isEmpty())
        return;
    db::Dictionary dictionary(s);
    q.setSql(QStringLiteral("insert into TMP_NFORM_RELATED (ID_NFORM, ID_NFORM_PARENT, TEXT, "
                            "TABLE_NAME1, TABLE_NAME, COLUMN_NAME1, COLUMN_NAME2, GRP, RN) values "
                            "(:ID, :PARENT, :TEXT, :T1, :T, :C1, :C2, :GRP, :RN)"));
    int group = 0;
    QStringList tables = dictionary.tables();
    std::sort(tables.begin(), tables.end());
    for (const QString &link : tables) {
        const QVector<db::ForeignKey> keys = dictionary.foreignKeys(link);
        for (const db::ForeignKey &toChain : keys) {
            if (toChain.columns.size() != 1 || !chain.contains(toChain.refTable.toUpper()))
                continue;
            for (const db::ForeignKey &toOther : keys) {
                if (&toOther == &toChain || toOther.columns.size() != 1)
                    continue;
                for (const FormNode &top : forms) {
                    if (top.parent != 0 || top.table != toOther.refTable.toUpper())
                        continue;
                    insertFormTree(q, forms, top,
                                   {toChain.refTable, link, toChain.columns[0], toOther.columns[0]},
                                   ++group);
                }
            }
        }
    }
}

} // namespace

namespace detail {

// The rights a user holds: his own grants and those of his roles.
QSet<qint64> rightsOfUser(db::Session &s, const QString &user) {
    db::Query q(s, QStringLiteral("select ID_SRIGHT from %1 where USERNICK = :U union "
                                  "select rr.ID_SRIGHT from %2 ur, %3 rr where ur.USERNICK = :U "
                                  "and rr.ID_UROLE = ur.ID_UROLE")
                       .arg(qualified(s, QStringLiteral("URIGHT")),
                            qualified(s, QStringLiteral("USERROLE")),
                            qualified(s, QStringLiteral("UROLERIGHT"))));
    q.bind(QStringLiteral("U"), user);
    q.execute();
    QSet<qint64> rights;
    while (q.next())
        rights.insert(q.field(0).toLongLong());
    return rights;
}

void registerFormPackage() {
    db::Packages::registerProcedure(QStringLiteral("QVT_FORM.GET_RIGHTID_BY_CODE"), rightIdByCode);
    db::Packages::registerProcedure(QStringLiteral("QVT_FORM.GET_RIGHT_BY_USER"), rightByUser);
    db::Packages::registerProcedure(QStringLiteral("QVT_FORM.GET_RIGHT_CODES_BY_USER"),
                                    rightCodesByUser);
    db::Packages::registerProcedure(QStringLiteral("QVT_FORM.GET_RIGHTS_BY_USER"), rightsByUser);
    db::Packages::registerProcedure(QStringLiteral("QVT_FORM.GET_VISAS_BY_USER"), visasByUser);
    db::Packages::registerProcedure(QStringLiteral("QVT_FORM.SET_USERORDER"), setUserOrder);
    db::Packages::registerProcedure(QStringLiteral("QVT_FORM.GET_VISAS_BY_USER_ROLE"),
                                    visasByUserRole);
    db::Packages::registerProcedure(QStringLiteral("QVT_FORM.GET_MAINMENU_BY_USER"),
                                    mainMenuByUser);
    db::Packages::registerProcedure(QStringLiteral("QVT_FORM.GET_MENUSPR_BY_USER"),
                                    referenceMenuByUser);
    db::Packages::registerProcedure(QStringLiteral("QVT_FORM.GET_TYPE_BY_CODE"), typeByCode);
    db::Packages::registerProcedure(QStringLiteral("QVT_FORM.GET_IDSFORM_BY_TABLENAME"),
                                    referenceBookByTable);
    db::Packages::registerProcedure(QStringLiteral("QVT_FORM.INS_PARENTFIELD"), insertParentFields);
    db::Packages::registerProcedure(QStringLiteral("QVT_FORM.CREATEDEPENDFORM"), createDependForm);
    db::Packages::registerProcedure(QStringLiteral("QVT_FORM.CREATERELATEDFORM"),
                                    createRelatedForm);
}

} // namespace detail

} // namespace server
