// The menu item editor: action set-up, hot-key capture, the linked-form choosers and the save of
// the item with its launch parameters in one transaction.
#include "editmenu.h"

#include "admin.h"
#include "core/core.h"
#include "db/dberror.h"
#include "db/dialect.h"
#include "db/dictionary.h"
#include "db/query.h"
#include "db/session.h"
#include "db/textroom.h"
#include "db/unitrule.h"
#include "forms/forms.h"
#include "frlnkfrm.h"

#include <QBuffer>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFile>
#include <QFileDialog>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QImageReader>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QVBoxLayout>
#include <memory>

namespace {

// The literals here are Cyrillic UTF-8 text, so they are decoded explicitly; QLatin1String would
// garble them and is kept for ASCII column names.
QString lit(const char *text) {
    return QString::fromUtf8(text);
}

// Null, blank text and zero count as no id, and so does text that is not a number, because
// toLongLong() answers 0 for it. The required-field checks and the default action in the
// constructor rely on this one rule.
bool emptyId(const QVariant &v) {
    return v.isNull() || v.toString().trimmed().isEmpty() || v.toLongLong() == 0;
}

// ApplyAction opens and closes these four edits together by the macroOpen flag, which
// SetupOfMenuAction sets for code 10.
const QStringList MacroColumns = {QStringLiteral("MACROFILE"), QStringLiteral("MACROPROC"),
                                  QStringLiteral("MACROFILEWEB"), QStringLiteral("MACROPROCWEB")};

// The order matters as well as the names: LinkedFormRows fills its rows for code 23 by position in
// exactly this order, while LocateLinkedForm and acceptChooserRow find the cells by column name.
const QStringList ChooserColumns = {QStringLiteral("ID_NFORM"),    QStringLiteral("TEXT"),
                                    QStringLiteral("FRM"),         QStringLiteral("TABLE_NAME1"),
                                    QStringLiteral("TABLE_NAME"),  QStringLiteral("COLUMN_NAME1"),
                                    QStringLiteral("COLUMN_NAME2")};

db::ResultSet run(db::Query &q) {
    q.execute();
    return db::resultSetOf(q);
}

// The form tree from the roots the condition picks, each row after its parent and siblings in
// the order of the path expression (on alias t), indented by depth. linkColumns are carried
// through; a child belongs to the tree of its parent when the columns of sameTree are equal.
db::ResultSet formTree(db::Session &s, const QString &table, const QString &rootCondition,
                       const QStringList &linkColumns, const QStringList &sameTree,
                       const QString &path, const QVariant &root) {
    // carried extends the recursive table's column list and fromT selects the same columns from t,
    // so both must be built in the same order. join narrows the parent-child link to one tree when
    // the same form stands in several.
    QString carried, fromT, join;
    for (const QString &c : linkColumns) {
        carried += QStringLiteral(", ") + c;
        fromT += QStringLiteral(", t.") + c;
    }
    for (const QString &c : sameTree)
        join += QStringLiteral(" and t.%1 = tr.%1").arg(c);
    // A plain tree still returns the four link columns, as empty text, so that the chooser finds
    // the same column names whichever action filled it.
    const QString shown = linkColumns.isEmpty()
                              ? QStringLiteral(", '' as TABLE_NAME1, '' as TABLE_NAME, '' as "
                                               "COLUMN_NAME1, '' as COLUMN_NAME2")
                              : QStringLiteral(", TABLE_NAME1, TABLE_NAME, COLUMN_NAME1, "
                                               "COLUMN_NAME2");
    // The seven texts go in by one arg() call, which replaces the marks in a single pass. The lpad
    // gives the indent: depth 1 has length 0 and no prefix, depth 2 gives "- ", depth 3 gives "---
    // ". TEXT stays without the indent, and FRM carries it.
    const QString sql =
        QStringLiteral("with recursive tr (ID_NFORM, TEXT, DEPTH, PATH%1) as (select t.ID_NFORM, "
                       "t.TEXT, 1, %2%3 from %4 t where %5 union all select t.ID_NFORM, t.TEXT, "
                       "tr.DEPTH + 1, tr.PATH || %2%3 from %4 t join tr on t.ID_NFORM_PARENT = "
                       "tr.ID_NFORM%6) select ID_NFORM, TEXT, lpad(' ', (DEPTH - 1) * 2, '-') || "
                       "TEXT as FRM%7 from tr order by PATH")
            .arg(carried, path, fromT, table, rootCondition, join, shown);
    db::Query q(s, sql);
    // An invalid root means that the condition has no :ROOT mark, so there is nothing to bind. A
    // root of 0, as PaymentFormId gives when it finds no form, is still a valid variant and is
    // bound.
    if (root.isValid())
        q.bind(QStringLiteral("ROOT"), root);
    return run(q);
}

// One step of a tree path, zero-padded so that text order equals number order. Id 45 gives
// "000000000045/" and its child 7 gives "000000000045/000000000007/", which sorts after the parent
// and before form 46. Unpadded, "10/" would come before "9/".
QString padded(const QString &column) {
    return QStringLiteral("lpad(cast(%1 as varchar(12)), 12, '0') || '/'").arg(column);
}

// Runs the server call that fills a temporary list and reads the tree from it; the call's
// writes are undone when the session had nothing else pending.
db::ResultSet fromServerList(db::Session &s, const QString &procedure, int formId,
                             const std::function<db::ResultSet()> &read) {
    // Whether a transaction is open must be noted before the call, because the call's own writes
    // may start one. Rolling back later without this check would also throw away changes the
    // caller had not committed yet.
    const bool pending = s.inTransaction();
    db::ResultSet rows;
    try {
        db::Packages::call(s, s.schema() + QStringLiteral(".QVT_FORM.") + procedure,
                           {{QStringLiteral("P_IDNFORM"), formId}});
        // The list is read before the rollback below, since the rollback takes away the rows the
        // call has written. The result is held in rows, so it outlives them.
        rows = read();
    } catch (...) {
        // A failed call or read is undone under the same condition as a successful one, and then
        // the error goes on to the caller.
        if (!pending && s.inTransaction())
            s.rollback();
        throw;
    }
    if (!pending && s.inTransaction())
        s.rollback();
    return rows;
}

// The table behind a form, in upper case; empty when no form has the id. kind is used twice, as
// the table name and as the tail of its key column: "NFORM" reads NFORM by ID_NFORM, "FORM" reads
// FORM by ID_FORM. It becomes part of the SQL text, so pass constants.
QString tableOfDocumentForm(db::Session &s, const QString &kind, int id) {
    db::Query q(s, QStringLiteral("select upper(t.NAME) from %1.NTABLE t, %1.%2 f where "
                                  "t.ID_NTABLE = f.ID_NTABLE and f.ID_%2 = :ID")
                       .arg(s.schema(), kind));
    q.bind(QStringLiteral("ID"), id);
    q.execute();
    return q.next() ? q.field(0).toString() : QString();
}

// No rows, but the full set of columns, so that lookups by column name work on it and code 23 can
// append its rows to it.
db::ResultSet emptyChooser() {
    db::ResultSet r;
    r.columns = ChooserColumns;
    return r;
}

} // namespace

// The actions a context offers. Codes 22 to 24 start from a document form (LinkedFormRows takes an
// NFORM id) and 21 starts from a reference form (LinkedBookRows takes a FORM id), so each is
// offered just where the editor has an id of that kind. The main menu has neither and leaves out
// all four. The order by CODE also decides the default: a new item takes the first row, and
// actionCode() falls back to it.
QString MenuActionListSql(const QString &schema, int context) {
    QString filter;
    if (context == MenuMain)
        filter = QStringLiteral("where t.CODE!=21 and t.CODE!=22 and t.CODE!=23 and t.CODE!=24 ");
    else if (context >= MenuDocList && context <= MenuListCard)
        filter = QStringLiteral("where t.CODE in(10,20,22,23,24) ");
    else
        filter = QStringLiteral("where t.CODE in(10,20,21) ");
    return QStringLiteral("select t.* from  ") + schema + QStringLiteral(".smenu t ") + filter +
           QStringLiteral("order by t.CODE");
}

// A pure table from action code to its effects on the editor; ApplyAction carries them out.
// Columns in cleared become null and columns in emptied become empty text. The open flags say
// which inputs accept typing, and the tab flags say which pages appear. A code without a case of
// its own gets the default branch: nothing to open, and no tabs unless the ranges at the end name
// it.
MenuActionSetup SetupOfMenuAction(int code) {
    MenuActionSetup a;
    const QString setup = QStringLiteral("ID_SETUP"), book = QStringLiteral("ID_FORMSPR"),
                  form = QStringLiteral("ID_NFORMDN"), file = QStringLiteral("MACROFILE"),
                  proc = QStringLiteral("MACROPROC");
    switch (code) {
    case 1:
    case 2:
        a.cleared = {book};
        a.emptied = {file, proc};
        a.formOpen = true;
        break;
    case 3:
    case 4:
        a.cleared = {book};
        a.emptied = {file, proc};
        a.paymentForm = true;
        break;
    case 5:
    case 6:
    case 7:
        a.cleared = {book, form};
        a.emptied = {file, proc};
        break;
    case 10:
        a.cleared = {setup, book, form};
        a.macroOpen = true;
        break;
    case 20:
        a.cleared = {form};
        a.emptied = {file, proc};
        a.bookOpen = true;
        break;
    case 21:
        a.cleared = {setup, form};
        a.bookOpen = true;
        break;
    case 22:
    case 23:
    case 24:
        a.cleared = {setup};
        a.formOpen = true;
        break;
    default:
        a.cleared = {setup};
        a.emptied = {file, proc};
        break;
    }
    // Code 99 has come through the default branch and adds to what that branch set: a separator
    // has no hot key, form, button text or hint either.
    if (code == 99) {
        a.separator = true;
        a.cleared << QStringLiteral("ID_SKEY") << form;
        a.emptied << QStringLiteral("BUTTONTEXT") << QStringLiteral("HINT");
        a.formOpen = a.bookOpen = false;
    }
    // The ranges differ on purpose: code 1 shows the list and panel tabs but no payment
    // parameters, and code 23 shows the panel alone.
    a.listTab = (code >= 1 && code <= 4) || code == 22 || code == 24;
    a.paramsTab = code >= 2 && code <= 4;
    a.panelTab = (code >= 1 && code <= 4) || (code >= 22 && code <= 24);
    // One flag is enough for the parameter row: the codes with a list tab or a parameters tab are
    // all among those with a panel tab, so wherever a page edits params_, the row is loaded and
    // saved.
    a.paramRow = a.panelTab;
    return a;
}

// The number a key combination has in the key catalogue's CODE column: the Windows virtual-key
// code plus 0x800 for Shift, 0x1000 for Ctrl and 0x2000 for Alt. Ctrl+F5 is 0x70 + 4 = 0x74, plus
// 0x1000 = 0x1074, or 4212. The key codes stay below 0x100, so the modifier parts never run into
// them. 0 means a key without a code.
int HotKeyCode(int key, Qt::KeyboardModifiers modifiers) {
    int vk = 0;
    // Qt reports a keypad digit as the same key as the digit in the top row and tells them apart
    // by this modifier alone: 5 gives 0x35, keypad 5 gives 0x65.
    const bool keypad = modifiers & Qt::KeypadModifier;
    if (key >= Qt::Key_A && key <= Qt::Key_Z)
        vk = 0x41 + (key - Qt::Key_A);
    else if (key >= Qt::Key_0 && key <= Qt::Key_9)
        vk = (keypad ? 0x60 : 0x30) + (key - Qt::Key_0);
    else if (key >= Qt::Key_F1 && key <= Qt::Key_F24)
        vk = 0x70 + (key - Qt::Key_F1);
    else {
        // Qt reports Shift+Tab as Key_Backtab, so it shares Tab's code and becomes 0x809 once
        // Shift is added below. Return and the keypad's Enter share one code too.
        static const QHash<int, int> table = {
            {Qt::Key_Backspace, 0x08}, {Qt::Key_Tab, 0x09},          {Qt::Key_Backtab, 0x09},
            {Qt::Key_Return, 0x0D},    {Qt::Key_Enter, 0x0D},        {Qt::Key_Pause, 0x13},
            {Qt::Key_Escape, 0x1B},    {Qt::Key_Space, 0x20},        {Qt::Key_PageUp, 0x21},
            {Qt::Key_PageDown, 0x22},  {Qt::Key_End, 0x23},          {Qt::Key_Home, 0x24},
            {Qt::Key_Left, 0x25},      {Qt::Key_Up, 0x26},           {Qt::Key_Right, 0x27},
            {Qt::Key_Down, 0x28},      {Qt::Key_Print, 0x2C},        {Qt::Key_Insert, 0x2D},
            {Qt::Key_Delete, 0x2E},    {Qt::Key_Semicolon, 0xBA},    {Qt::Key_Equal, 0xBB},
            {Qt::Key_Comma, 0xBC},     {Qt::Key_Minus, 0xBD},        {Qt::Key_Period, 0xBE},
            {Qt::Key_Slash, 0xBF},     {Qt::Key_QuoteLeft, 0xC0},    {Qt::Key_BracketLeft, 0xDB},
            {Qt::Key_Backslash, 0xDC}, {Qt::Key_BracketRight, 0xDD}, {Qt::Key_Apostrophe, 0xDE}};
        // Minus, period, comma and slash stand in both tables with different codes, so for a
        // keypad key this one is asked first. The keypad's decimal key arrives as period or comma
        // depending on the layout; both mean 0x6E.
        static const QHash<int, int> pad = {{Qt::Key_Asterisk, 0x6A}, {Qt::Key_Plus, 0x6B},
                                            {Qt::Key_Minus, 0x6D},    {Qt::Key_Period, 0x6E},
                                            {Qt::Key_Comma, 0x6E},    {Qt::Key_Slash, 0x6F}};
        if (keypad && pad.contains(key))
            vk = pad.value(key);
        else
            vk = table.value(key, 0);
    }
    // This must come before the modifiers are added: pressing Shift alone is an unknown key with
    // the Shift modifier set, and would otherwise give 0x800 instead of 0.
    if (vk == 0)
        return 0;
    if (modifiers & Qt::ShiftModifier)
        vk += 0x800;
    if (modifiers & Qt::ControlModifier)
        vk += 0x1000;
    if (modifiers & Qt::AltModifier)
        vk += 0x2000;
    return vk;
}

// The form with the lowest id over the table PAYM, so the choice stays the same when several forms
// use that table; 0 when there is none.
int PaymentFormId(db::Session &s) {
    db::Query q(s, QStringLiteral("select f.ID_NFORM from %1.NFORM f, %1.NTABLE t where "
                                  "f.ID_NTABLE = t.ID_NTABLE and upper(t.NAME) = 'PAYM' order by "
                                  "f.ID_NFORM")
                       .arg(s.schema()));
    q.execute();
    return q.next() ? q.field(0).toInt() : 0;
}

// The forms an action may be linked to, with the same column names for each action, so that
// LocateLinkedForm and acceptChooserRow need not know which action filled the list. formId is the
// form whose menu is being edited and matters for codes 22 to 24 alone; without it they answer an
// empty list. Codes that link no form get an empty list as well.
db::ResultSet LinkedFormRows(db::Session &s, int code, int formId) {
    const QString nform = s.schema() + QStringLiteral(".NFORM");
    switch (code) {
    case 1:
        // Code 1 offers the whole forest of forms, starting from those without a parent.
        return formTree(s, nform, QStringLiteral("t.ID_NFORM_PARENT is null"), {}, {},
                        padded(QStringLiteral("t.ID_NFORM")), {});
    case 2:
        // Code 2 offers the payment form and the forms below it, so the tree starts at that one
        // id.
        return formTree(s, nform, QStringLiteral("t.ID_NFORM = :ROOT"), {}, {},
                        padded(QStringLiteral("t.ID_NFORM")), PaymentFormId(s));
    case 3:
    case 4: {
        // Codes 3 and 4 leave no choice: the list is the payment form itself, with empty link
        // columns to match the other lists.
        db::Query q(s, QStringLiteral("select t.ID_NFORM, t.TEXT, t.TEXT as FRM, '' as "
                                      "TABLE_NAME1, '' as TABLE_NAME, '' as COLUMN_NAME1, '' as "
                                      "COLUMN_NAME2 from %1 t where t.ID_NFORM = :F")
                           .arg(nform));
        q.bind(QStringLiteral("F"), PaymentFormId(s));
        return run(q);
    }
    case 22:
        if (formId == 0)
            return emptyChooser();
        return fromServerList(s, QStringLiteral("CREATEDEPENDFORM"), formId, [&s] {
            // The same four columns are carried and compared as the tree's identity. A form can
            // depend on the current one through more than one link, and its children must join the
            // parent that was reached by the same link.
            const QStringList link = {QStringLiteral("TABLE_NAME1"), QStringLiteral("TABLE_NAME"),
                                      QStringLiteral("COLUMN_NAME1"),
                                      QStringLiteral("COLUMN_NAME2")};
            return formTree(s, QStringLiteral("TMP_NFORM_DEPEND"),
                            QStringLiteral("t.ID_NFORM_PARENT is null"), link, link,
                            padded(QStringLiteral("t.ID_NFORM")), {});
        });
    case 23: {
        db::ResultSet rows = emptyChooser();
        if (formId == 0)
            return rows;
        // Code 23 goes from the form's table along its foreign keys to the tables they refer to,
        // and offers the top-level forms over those tables.
        const QString own = tableOfDocumentForm(s, QStringLiteral("NFORM"), formId);
        if (own.isEmpty())
            return rows;
        // The query is built once and executed again for each foreign key with another :T.
        // COALESCE makes a form top-level whether its parent is stored as null or as 0.
        db::Query q(s, QStringLiteral("select f.ID_NFORM, f.TEXT from %1 f, %2.NTABLE t where "
                                      "t.ID_NTABLE = f.ID_NTABLE and upper(t.NAME) = :T and "
                                      "COALESCE(f.ID_NFORM_PARENT, 0) = 0 order by f.ID_NFORM")
                           .arg(nform, s.schema()));
        const db::Dictionary dictionary(s);
        for (const db::ForeignKey &fk : dictionary.foreignKeys(own)) {
            q.bind(QStringLiteral("T"), fk.refTable.toUpper());
            q.execute();
            while (q.next()) {
                // A key of several columns gives one row per column, so the same form can appear
                // repeatedly and differ just in its link. For a form "X", own table A, column ID_B
                // and referenced table B, TEXT is "X(A->ID_B->B)" and FRM is "X". value(i) gives
                // empty text when the key lists fewer referenced columns than own ones.
                for (int i = 0; i < fk.columns.size(); ++i) {
                    const QString text = q.field(1).toString();
                    rows.rows.append({q.field(0),
                                      text + QStringLiteral("(") + own + QStringLiteral("->") +
                                          fk.columns[i] + QStringLiteral("->") +
                                          fk.refTable.toUpper() + QStringLiteral(")"),
                                      text, QString(), own, fk.columns[i].toUpper(),
                                      fk.refColumns.value(i).toUpper()});
                }
            }
        }
        // The rows were gathered key by key; sorting by form id brings the links of one form
        // together. The sort is stable, so within a form they keep the order of the foreign keys.
        std::stable_sort(rows.rows.begin(), rows.rows.end(), [](const auto &a, const auto &b) {
            return a[0].toLongLong() < b[0].toLongLong();
        });
        return rows;
    }
    case 24:
        if (formId == 0)
            return emptyChooser();
        return fromServerList(s, QStringLiteral("CREATERELATEDFORM"), formId, [&s] {
            // GRP numbers the separate trees and RN the rows in them: children join within their
            // own GRP, and the path starts each step with GRP and then RN, which keeps a group
            // together in the server's order. Both are carried for the recursion and do not appear
            // in the result.
            return formTree(s, QStringLiteral("TMP_NFORM_RELATED"),
                            QStringLiteral("t.ID_NFORM_PARENT is null"),
                            {QStringLiteral("TABLE_NAME1"), QStringLiteral("TABLE_NAME"),
                             QStringLiteral("COLUMN_NAME1"), QStringLiteral("COLUMN_NAME2"),
                             QStringLiteral("GRP"), QStringLiteral("RN")},
                            {QStringLiteral("GRP")},
                            padded(QStringLiteral("t.GRP")) + QStringLiteral(" || ") +
                                padded(QStringLiteral("t.RN")),
                            {});
        });
    default:
        return emptyChooser();
    }
}

// The opposite direction to code 23: the reference forms whose own table has a foreign key to the
// table of formId. The result has just the two columns that the combo box needs, and is empty when
// there is no form or its table is not found.
db::ResultSet LinkedBookRows(db::Session &s, int formId) {
    db::ResultSet rows;
    rows.columns = {QStringLiteral("TEXT"), QStringLiteral("ID_FORM")};
    if (formId == 0)
        return rows;
    const QString own = tableOfDocumentForm(s, QStringLiteral("FORM"), formId);
    if (own.isEmpty())
        return rows;
    const db::Dictionary dictionary(s);
    const QStringList key = dictionary.primaryKey(own);
    db::Query q(s, QStringLiteral("select f.TEXT, f.ID_FORM, upper(t.NAME) from %1.FORM f, "
                                  "%1.NTABLE t where t.ID_NTABLE = f.ID_NTABLE and f.ID_FORM <> :F "
                                  "order by f.ID_FORM")
                       .arg(s.schema()));
    q.bind(QStringLiteral("F"), formId);
    q.execute();
    // books and tables run in parallel: entry i of one belongs to entry i of the other, so they
    // must be appended to together.
    QVector<QVector<QVariant>> books;
    QStringList tables;
    while (q.next()) {
        books.append({q.field(0), q.field(1)});
        tables << q.field(2).toString();
    }
    for (int i = 0; i < books.size(); ++i) {
        for (const db::ForeignKey &fk : dictionary.foreignKeys(tables[i])) {
            // A foreign key without listed columns is taken to refer to the primary key; otherwise
            // its columns must be the primary key in the same order. A key that refers to some
            // other unique column does not make the book a linked one.
            if (fk.refTable.compare(own, Qt::CaseInsensitive) == 0 &&
                (fk.refColumns.isEmpty() || fk.refColumns == key)) {
                rows.rows.append(books[i]);
                // One matching key is enough; without the break a book with two keys to the table
                // would be listed twice.
                break;
            }
        }
    }
    return rows;
}

// Answers the first fault found, so the order of the checks is the order in which the user gets
// the messages. A fault holds either the caption of an unfilled field or a complete message, and
// CheckAndSave picks the message box by which of the two is set. params is null while no parameter
// row is loaded.
std::optional<MenuItemFault> CheckMenuItem(const QVariantMap &item, const QVariantMap *params,
                                           int code) {
    auto missing = [](const char *caption) {
        return std::optional<MenuItemFault>(MenuItemFault{lit(caption), {}});
    };
    if (item.value(QStringLiteral("MENUNAME")).toString().isEmpty())
        return missing("Название пункта меню");
    if (emptyId(item.value(QStringLiteral("ID_SMENU"))))
        return missing("Действие");
    if (emptyId(item.value(QStringLiteral("ID_SRIGHT"))))
        return missing("Права доступа");
    // ISUSERORDER 1 is the second button of the sorting group, the user's own order, and it needs
    // one field name. Spaces around the name pass, but a space or comma inside does not: " CODE "
    // is accepted, "CODE DESC" and "CODE,TEXT" are refused.
    if (params && params->value(QStringLiteral("ISUSERORDER")).toInt() == 1) {
        const QString order = params->value(QStringLiteral("ORDERFIELDS")).toString();
        if (order.isEmpty())
            return missing("Сортировка");
        const QString trimmed = order.trimmed();
        if (trimmed.contains(QLatin1Char(' ')) || trimmed.contains(QLatin1Char(',')))
            return MenuItemFault{{}, lit("Недопустимый символ в поле сортировки")};
    }
    // Here a missing parameter row is a fault too, because action 2 cannot do without its initial
    // payment state.
    if (code == 2 && (!params || emptyId(params->value(QStringLiteral("ID_SSTATE")))))
        return missing("Состояние платежа начальное");
    if (code == 10) {
        if (item.value(QStringLiteral("MAINNAME")).toString().isEmpty())
            return missing("Пункт главного меню");
        if (item.value(QStringLiteral("MACROFILE")).toString().isEmpty())
            return missing("Имя макрофайла");
    }
    if ((code == 20 || code == 21) && emptyId(item.value(QStringLiteral("ID_FORMSPR"))))
        return missing("Справочник");
    if (code >= 22 && code <= 24 && emptyId(item.value(QStringLiteral("ID_NFORMDN"))))
        return missing("Форма");
    return std::nullopt;
}

// The image is decoded just to check it; what is returned is the file's own bytes, which go into
// the ICON column unchanged. A file that cannot be opened leaves bytes empty and ends in the same
// message as one that is not a picture.
std::optional<QByteArray> ReadBitmapFile(const QString &file) {
    QFile f(file);
    QByteArray bytes;
    if (f.open(QIODevice::ReadOnly))
        bytes = f.readAll();
    QBuffer buffer(&bytes);
    QImageReader reader(&buffer, "bmp");
    if (bytes.isEmpty() || reader.read().isNull()) {
        MessageOrLog(lit("Файл не является точечным рисунком"), lit("Ошибка"), MbIconError);
        return std::nullopt;
    }
    return bytes;
}

// The sequences follow a naming rule: the key of NMENU_PARAMLIST comes from
// SEQUENCE_NMENU_PARAMLIST.
qint64 NextMenuKey(db::Session &s, const QString &table) {
    return s.dialect().nextSequenceValue(s, QStringLiteral("SEQUENCE_") + table);
}

namespace {

// Writes a row of the table by its key column: an insert of every column given, or an update
// of every column but the key. A text longer than its column is refused before anything is
// written, naming the field by its caption.
void writeRow(db::Session &s, const QString &table, const QString &key, const QVariantMap &row,
              bool insert, const MenuCaptions &caption, const QString &versionCheck = {}) {
    const db::Dictionary dictionary(s);
    // This map does two jobs: it holds the length each value may have, and it tells which keys of
    // the row are real columns. Names are compared exactly, which is why ReadMenuItem and
    // loadParams store theirs in upper case.
    QHash<QString, int> rooms;
    for (const db::ColumnInfo &c : dictionary.columns(table))
        rooms.insert(c.name, c.length);
    QStringList cols;
    for (auto it = row.begin(); it != row.end(); ++it) {
        // Keys the table does not have are skipped rather than refused. On an update the key
        // column is left out of the set list and used in the condition below.
        if (!rooms.contains(it.key()) || (!insert && it.key() == key))
            continue;
        const QString shown = caption ? caption(it.key()) : QString();
        // The refusal names the field as the user sees it, or by its column name when the dialog
        // has no label for it. It is thrown before the statement is even built.
        const QString refusal =
            db::tooLongText(shown.isEmpty() ? it.key() : shown, it.value(), rooms.value(it.key()));
        if (!refusal.isEmpty())
            throw db::DbError(db::DbError::Generic, refusal);
        cols << it.key();
    }
    QString sql;
    if (insert) {
        QStringList marks;
        for (const QString &c : cols)
            marks << QLatin1Char(':') + c;
        sql = QStringLiteral("insert into %1.%2 (%3) values (%4)")
                  .arg(s.schema(), table, cols.join(QStringLiteral(", ")),
                       marks.join(QStringLiteral(", ")));
    } else {
        QStringList sets;
        for (const QString &c : cols)
            sets << c + QStringLiteral(" = :") + c;
        // The key's mark has the prefix KEY_, so it cannot coincide with the mark of a column in
        // the set list.
        sql = QStringLiteral("update %1.%2 set %3 where %4 = :KEY_%4%5")
                  .arg(s.schema(), table, sets.join(QStringLiteral(", ")), key, versionCheck);
    }
    db::Query q(s, sql);
    for (const QString &c : cols) {
        const QVariant v = row.value(c);
        // A null needs a type when it is bound. A cleared icon arrives as a null that still
        // carries the QByteArray type and is bound as binary; other nulls are bound as text.
        if (v.isNull())
            q.bindNull(c, v.metaType().id() == QMetaType::QByteArray ? QMetaType::QByteArray
                                                                     : QMetaType::QString);
        else
            q.bind(c, v);
    }
    if (!insert)
        q.bind(QStringLiteral("KEY_") + key, row.value(key));
    q.execute();
    // An update that touches no row means the row with this key is gone. Throwing here also stops
    // SaveMenuItem before it writes parameters for an item that no longer exists.
    if (!insert && q.rowsAffected() == 0)
        throw db::DbError(db::DbError::RecordChanged,
                          lit("Запись изменена или удалена другим пользователем"));
}

} // namespace

// Writes the item and, when params is given, its parameter row. The work is done on copies, and
// the caller's maps are replaced after both writes have succeeded. After an exception they still
// hold what the user entered, with the old version number, so the save can be tried again.
void SaveMenuItem(db::Session &s, QVariantMap &item, bool isNew, QVariantMap *params,
                  bool paramsNew, const MenuCaptions &caption) {
    QVariantMap row = item;
    for (const QString &c : {QStringLiteral("MACROFILE"), QStringLiteral("MACROPROC")})
        if (!row.value(c).isNull())
            row[c] = row.value(c).toString().trimmed();
    const QVariant oldVersion = item.value(QStringLiteral("VERSIONREC"));
    // The version counts saves: a row without one gets 1, a row with 4 gets 5.
    row[QStringLiteral("VERSIONREC")] = oldVersion.isNull() ? 1 : oldVersion.toLongLong() + 1;
    QVariantMap paramRow = params ? *params : QVariantMap();
    // Both writes and the drawing of the key use the session handed in as "on". Using s inside
    // this block could put a write outside the transaction that holds the rest.
    CommitAlone(s, [&](db::Session &on) {
        writeRow(on, QStringLiteral("NMENU"), QStringLiteral("ID_NMENU"), row, isNew, caption);
        if (params) {
            // The link to the item is set here from the row just written, so the parameters belong
            // to this item whatever their map held before.
            paramRow[QStringLiteral("ID_NMENU")] = row.value(QStringLiteral("ID_NMENU"));
            // A new parameter row draws its key at the last moment, and just when the caller has
            // not given one.
            if (paramsNew && paramRow.value(QStringLiteral("ID_NMENU_PARAMLIST")).isNull())
                paramRow[QStringLiteral("ID_NMENU_PARAMLIST")] =
                    NextMenuKey(on, QStringLiteral("NMENU_PARAMLIST"));
            writeRow(on, QStringLiteral("NMENU_PARAMLIST"), QStringLiteral("ID_NMENU_PARAMLIST"),
                     paramRow, paramsNew, caption);
        }
    });
    item = row;
    if (params)
        *params = paramRow;
}

// Reads the whole row, including columns the editor never shows, so that a later save writes them
// back as they were. An unknown id gives an empty map.
QVariantMap ReadMenuItem(db::Session &s, qint64 id) {
    db::Query q(s, QStringLiteral("select * from %1.NMENU where ID_NMENU = :ID").arg(s.schema()));
    q.bind(QStringLiteral("ID"), id);
    q.execute();
    QVariantMap row;
    if (q.next())
        for (int i = 0; i < q.fieldCount(); ++i)
            row.insert(q.fieldName(i).toUpper(), q.field(i));
    return row;
}

namespace {

// The background of a closed field; see setOpen.
const QColor Silver(192, 192, 192);

db::ResultSet catalogue(db::Session &s, const QString &sql) {
    db::Query q(s, sql);
    return run(q);
}

} // namespace

TfrmEditMenu::TfrmEditMenu(QWidget *owner, QVariantMap &item, bool isNew, int formId, int context)
    : QDialog(owner), item_(item), isNew_(isNew), formId_(formId), context_(context) {
    setObjectName(QStringLiteral("frmEditMenu"));
    setWindowTitle(lit("Настройка пункта меню"));
    db::Session &s = DM->OSMain;
    const QString head = QStringLiteral("select t.* from  ") + s.schema();
    // The catalogues must be read before the fields are made, because lookup() copies their rows
    // into the combo boxes at once.
    actions_ = catalogue(s, MenuActionListSql(s.schema(), context));
    rights_ = catalogue(s, head + QStringLiteral(".sright t order by t.code"));
    keys_ = catalogue(s, head + QStringLiteral(".sKey t order by t.code"));
    books_ = catalogue(s, head + QStringLiteral(".Form t order by t.code"));
    states_ = catalogue(s, head + QStringLiteral(".sstate t order by t.code"));
    signs_ = catalogue(s, head + QStringLiteral(".ssign t order by t.code"));

    auto *layout = new QVBoxLayout(this);
    pages = new QTabWidget(this);
    layout->addWidget(pages);

    auto *general = new QWidget;
    auto *g = new QFormLayout(general);
    g->addRow(lit("Пункт главного меню"), text(QStringLiteral("MAINNAME")));
    g->addRow(lit("Название пункта меню"), text(QStringLiteral("MENUNAME")));
    cbKey = lookup(QStringLiteral("ID_SKEY"), keys_, QStringLiteral("ID_SKEY"), 20);
    g->addRow(lit("Горячая клавиша"), cbKey);
    imIcon = new QLabel;
    imIcon->setFixedSize(24, 24);
    btLoad = new QPushButton(lit("Загрузить"));
    btClear = new QPushButton(lit("Очистить"));
    auto *iconRow = new QHBoxLayout;
    iconRow->addWidget(imIcon);
    iconRow->addWidget(btLoad);
    iconRow->addWidget(btClear);
    iconRow->addStretch();
    g->addRow(lit("Рисунок"), iconRow);
    chToolbar = new QCheckBox(lit("Отображать кнопку"));
    chToolbar->setObjectName(QStringLiteral("ISTOOLBAR"));
    // Neither this field nor the linked form's edit is entered in paramField_, and rowOf() answers
    // the item's own row for such columns.
    fields_.insert(QStringLiteral("ISTOOLBAR"), chToolbar);
    g->addRow(QString(), chToolbar);
    g->addRow(lit("Текст на кнопке"), text(QStringLiteral("BUTTONTEXT")));
    g->addRow(lit("Подсказка"), text(QStringLiteral("HINT")));
    cbAction = lookup(QStringLiteral("ID_SMENU"), actions_, QStringLiteral("ID_SMENU"), 12);
    g->addRow(lit("Действие"), cbAction);
    g->addRow(lit("Полномочие"),
              lookup(QStringLiteral("ID_SRIGHT"), rights_, QStringLiteral("ID_SRIGHT"), 11));
    auto *macro = new QHBoxLayout;
    macro->addWidget(text(QStringLiteral("MACROFILE")));
    macro->addWidget(text(QStringLiteral("MACROPROC")));
    g->addRow(lit("Макрос"), macro);
    auto *macroWeb = new QHBoxLayout;
    macroWeb->addWidget(text(QStringLiteral("MACROFILEWEB")));
    macroWeb->addWidget(text(QStringLiteral("MACROPROCWEB")));
    g->addRow(lit("Макрос web"), macroWeb);
    cbBook = lookup(QStringLiteral("ID_FORMSPR"), books_, QStringLiteral("ID_FORM"), 10);
    g->addRow(lit("Справочник"), cbBook);
    edForm = new QLineEdit;
    edForm->setReadOnly(true);
    edForm->installEventFilter(this);
    btForm = new QPushButton(QStringLiteral("..."));
    fields_.insert(QStringLiteral("ID_NFORMDN"), edForm);
    auto *formRow = new QHBoxLayout;
    formRow->addWidget(edForm);
    formRow->addWidget(btForm);
    g->addRow(lit("Форма"), formRow);
    pages->addTab(general, lit("Общее"));

    // The order of the addTab calls is fixed: ApplyAction shows and hides the pages by index, with
    // 1 the list, 2 the payment parameters and 3 the panel.
    auto *list = new QWidget;
    auto *l = new QFormLayout(list);
    l->addRow(lit("Название списка"), text(QStringLiteral("NAMELIST"), true));
    l->addRow(lit("Сортировка "), text(QStringLiteral("ORDERFIELDS"), true));
    l->addRow(lit("Доп. фильтр"), text(QStringLiteral("FILTR"), true));
    l->addRow(lit("Служебные поля"), text(QStringLiteral("SPECFLD"), true));
    auto *io = new QGroupBox(lit("Настройки ввода и и удаления"));
    auto *iol = new QFormLayout(io);
    iol->addRow(lit("Полномочие ввода"),
                lookup(QStringLiteral("ID_SRIGHT_I"), rights_, QStringLiteral("ID_SRIGHT"), 11));
    iol->addRow(lit("Полномочие удаления"),
                lookup(QStringLiteral("ID_SRIGHT_D"), rights_, QStringLiteral("ID_SRIGHT"), 11));
    l->addRow(io);
    l->addRow(lit("Автообновление"), text(QStringLiteral("TIMEREFRESH"), true));
    auto *order = new QGroupBox(lit("Сортировка в списке"));
    auto *ol = new QHBoxLayout(order);
    rgOrder = new QButtonGroup(this);
    // The button ids 0, 1 and 2 are the values stored in ISUSERORDER, so reordering the captions
    // would change the meaning of saved rows. CheckMenuItem relies on 1 being the user's own
    // sorting.
    int i = 0;
    for (const char *c : {"Нет", "Пользовательская", "По колонкам"}) {
        auto *b = new QRadioButton(lit(c));
        rgOrder->addButton(b, i++);
        ol->addWidget(b);
    }
    l->addRow(order);
    // A tick stores 1 in MODALMODE and stands for opening the window non-modally, as the caption
    // says.
    auto *modal = new QCheckBox(lit("Открывать не модально"));
    fields_.insert(QStringLiteral("MODALMODE"), modal);
    paramField_.insert(QStringLiteral("MODALMODE"), true);
    connect(modal, &QCheckBox::clicked, this,
            [this](bool on) { params_[QStringLiteral("MODALMODE")] = on ? 1 : 0; });
    l->addRow(modal);
    auto *btListMenu = new QPushButton(lit("Меню списка ..."));
    l->addRow(btListMenu);
    pages->addTab(list, lit("Список"));

    auto *prm = new QWidget;
    auto *p = new QFormLayout(prm);
    p->addRow(new QLabel(lit("Состояния платежа")));
    p->addRow(lit("начальное"),
              lookup(QStringLiteral("ID_SSTATE"), states_, QStringLiteral("ID_SSTATE"), 10));
    p->addRow(lit("при проводке"),
              lookup(QStringLiteral("ID_SSTATENEXT"), states_, QStringLiteral("ID_SSTATE"), 10));
    p->addRow(lit("текст на кнопке"), text(QStringLiteral("TEXTNEXT"), true));
    auto *nextMacro = new QHBoxLayout;
    nextMacro->addWidget(text(QStringLiteral("MACROFILENEXT"), true));
    nextMacro->addWidget(text(QStringLiteral("MACROPROCNEXT"), true));
    p->addRow(lit("макрос"), nextMacro);
    auto *nextWeb = new QHBoxLayout;
    nextWeb->addWidget(text(QStringLiteral("MACROFILENEXTWEB"), true));
    nextWeb->addWidget(text(QStringLiteral("MACROPROCNEXTWEB"), true));
    p->addRow(lit("макрос web"), nextWeb);
    p->addRow(lit("при отказе "),
              lookup(QStringLiteral("ID_SSTATEBACK"), states_, QStringLiteral("ID_SSTATE"), 10));
    p->addRow(lit("текст на кнопке"), text(QStringLiteral("TEXTBACK"), true));
    auto *backMacro = new QHBoxLayout;
    backMacro->addWidget(text(QStringLiteral("MACROFILEBACK"), true));
    backMacro->addWidget(text(QStringLiteral("MACROPROCBACK"), true));
    p->addRow(lit("макрос"), backMacro);
    auto *backWeb = new QHBoxLayout;
    backWeb->addWidget(text(QStringLiteral("MACROFILEBACKWEB"), true));
    backWeb->addWidget(text(QStringLiteral("MACROPROCBACKWEB"), true));
    p->addRow(lit("макрос web"), backWeb);
    p->addRow(new QLabel(lit("Типы подписей ")));
    p->addRow(lit("при проводке"),
              lookup(QStringLiteral("ID_SSIGNNEXT"), signs_, QStringLiteral("ID_SSIGN"), 10));
    p->addRow(lit("при отказе"),
              lookup(QStringLiteral("ID_SSIGNBACK"), signs_, QStringLiteral("ID_SSIGN"), 10));
    pages->addTab(prm, lit("Параметры"));

    auto *panel = new QWidget;
    auto *pl = new QVBoxLayout(panel);
    auto *editing = new QGroupBox(lit("Настройки редактирования"));
    auto *el = new QFormLayout(editing);
    auto *editRow = new QHBoxLayout;
    rgEdit = new QButtonGroup(this);
    // These ids are the stored ISEDIT values. With 1 the edit right below can be chosen; with 0 or
    // 2 its combo box is closed.
    i = 0;
    for (const char *c : {"Нет", "Да", "По полям"}) {
        auto *b = new QRadioButton(lit(c));
        rgEdit->addButton(b, i++);
        editRow->addWidget(b);
    }
    el->addRow(lit("Редактирование"), editRow);
    // The panel's edit right is a column of the parameter row of the same name as the item's.
    auto *editRight = new QComboBox;
    // The blank first entry stands for no right, as in the boxes lookup() makes.
    editRight->addItem(QString(), QVariant());
    for (const auto &r : rights_.rows)
        editRight->addItem(r[rights_.column(QStringLiteral("TEXT"))].toString(),
                           r[rights_.column(QStringLiteral("ID_SRIGHT"))]);
    // The box needs a name of its own, because ID_SRIGHT in fields_ is already the item's right.
    // lookup() cannot be used here either: it would write to the item's row, so the handler below
    // writes to params_ directly.
    editRight->setObjectName(QStringLiteral("PANEL_ID_SRIGHT"));
    editRight->installEventFilter(this);
    el->addRow(lit("полномочие"), editRight);
    pl->addWidget(editing);
    auto *btPanelMenu = new QPushButton(lit("Меню панели ..."));
    pl->addWidget(btPanelMenu);
    pl->addStretch();
    pages->addTab(panel, lit("Панель"));

    auto *buttons = new QDialogButtonBox;
    auto *ok = buttons->addButton(lit("О&К"), QDialogButtonBox::AcceptRole);
    ok->setDefault(true);
    buttons->addButton(lit("&Отмена"), QDialogButtonBox::RejectRole);
    layout->addWidget(buttons);
    // OK leads to CheckAndSave and not to accept(), so the dialog stays open when a check or the
    // save refuses.
    connect(buttons, &QDialogButtonBox::accepted, this, [this] { CheckAndSave(); });
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    // lookup() connected its own handler to this signal first, and Qt calls handlers in the order
    // of connection, so ID_SMENU is already in item_ when ApplyAction reads it. activated comes
    // from the user's choice alone; with currentIndexChanged, the setCurrentIndex calls in
    // showItem would start ApplyAction again.
    connect(cbAction, qOverload<int>(&QComboBox::activated), this, [this] { ApplyAction(); });
    connect(chToolbar, &QCheckBox::clicked, this, [this](bool on) {
        item_[QStringLiteral("ISTOOLBAR")] = on ? 1 : 0;
        setOpen(fields_.value(QStringLiteral("BUTTONTEXT")), on && actionCode() != 99);
    });
    connect(btLoad, &QPushButton::clicked, this, [this] {
        const QString file = QFileDialog::getOpenFileName(this, QString(), QString(),
                                                          lit("Точечные рисунки (*.bmp)"));
        if (!file.isEmpty())
            loadIcon(file);
    });
    connect(btClear, &QPushButton::clicked, this, [this] {
        // A null that keeps the byte array type: writeRow looks at the type to bind the null as
        // binary.
        item_[QStringLiteral("ICON")] = QVariant(QMetaType(QMetaType::QByteArray));
        imIcon->clear();
    });
    connect(btForm, &QPushButton::clicked, this, [this] { ChooseLinkedForm(); });
    connect(rgOrder, &QButtonGroup::idClicked, this,
            [this](int id) { params_[QStringLiteral("ISUSERORDER")] = id; });
    connect(rgEdit, &QButtonGroup::idClicked, this, [this, editRight](int id) {
        params_[QStringLiteral("ISEDIT")] = id;
        setOpen(editRight, id == 1);
    });
    connect(editRight, qOverload<int>(&QComboBox::activated), this,
            [this, editRight] { params_[QStringLiteral("ID_SRIGHT")] = editRight->currentData(); });
    fields_.insert(QStringLiteral("PANEL_ID_SRIGHT"), editRight);
    // Opens the menu of the list window this item leads to: the form is the linked one and the
    // owner is this item. A missing id becomes 0, which ShowMenuItemsEditor takes as the general
    // menus or as all owners.
    connect(btListMenu, &QPushButton::clicked, this, [this] {
        ShowMenuItemsEditor(MenuDocList, item_.value(QStringLiteral("ID_NFORMDN")).toInt(),
                            item_.value(QStringLiteral("ID_NMENU")).toInt());
    });
    connect(btPanelMenu, &QPushButton::clicked, this, [this] {
        ShowMenuItemsEditor(MenuListCard, item_.value(QStringLiteral("ID_NFORMDN")).toInt(),
                            item_.value(QStringLiteral("ID_NMENU")).toInt());
    });

    // A new item without an action takes the first action offered.
    if (emptyId(item_.value(QStringLiteral("ID_SMENU"))) && !actions_.rows.isEmpty())
        item_[QStringLiteral("ID_SMENU")] =
            actions_.rows.first()[actions_.column(QStringLiteral("ID_SMENU"))];
    // The extra pages start hidden, and ApplyAction then shows those the action uses.
    pages->setCurrentIndex(0);
    for (int t = 1; t < pages->count(); ++t)
        pages->setTabVisible(t, false);
    // ApplyAction also runs for an existing item, so columns its action does not use are reset in
    // item_ as soon as the editor opens, before the user changes anything. It needs ID_SMENU,
    // which is why the default action is set above.
    showItem();
    ApplyAction();
}

// Makes an edit tied to one column. The params argument decides, through paramField_, which of the
// two rows its text goes to. textEdited comes from typing and not from setText, so showItem can
// fill the edits without writing back.
QLineEdit *TfrmEditMenu::text(const QString &column, bool params) {
    auto *e = new QLineEdit;
    e->setObjectName(column);
    fields_.insert(column, e);
    paramField_.insert(column, params);
    connect(e, &QLineEdit::textEdited, this,
            [this, column](const QString &t) { rowOf(column)[column] = t; });
    return e;
}

// Finds the label of a field for messages about too long text. It works for fields standing
// directly in a form layout. The macro edits sit in a nested row, where labelForField finds
// nothing, so the result is empty and writeRow names the column instead.
QString TfrmEditMenu::captionOf(const QString &column) const {
    QWidget *field = fields_.value(column);
    const auto *form = field && field->parentWidget()
                           ? qobject_cast<QFormLayout *>(field->parentWidget()->layout())
                           : nullptr;
    const auto *label = form ? qobject_cast<QLabel *>(form->labelForField(field)) : nullptr;
    return label ? label->text().trimmed() : QString();
}

// Makes a combo box tied to one column. The list shows TEXT, the id under key is the item data,
// and entry 0 is blank and means null. key may differ from column: ID_SSTATENEXT chooses among the
// states by ID_SSTATE.
QComboBox *TfrmEditMenu::lookup(const QString &column, const db::ResultSet &rows,
                                const QString &key, int visibleRows) {
    auto *c = new QComboBox;
    c->setObjectName(column);
    c->setMaxVisibleItems(visibleRows);
    c->addItem(QString(), QVariant());
    const int text = rows.column(QStringLiteral("TEXT")), id = rows.column(key);
    for (const auto &r : rows.rows)
        c->addItem(r.value(text).toString(), r.value(id));
    fields_.insert(column, c);
    // These four columns belong to the item; other lookups write to the parameter row. A new
    // lookup on an item column must be added to this list, or its choice would land in params_.
    paramField_.insert(column,
                       !QStringList{QStringLiteral("ID_SKEY"), QStringLiteral("ID_SMENU"),
                                    QStringLiteral("ID_SRIGHT"), QStringLiteral("ID_FORMSPR")}
                            .contains(column));
    c->installEventFilter(this);
    connect(c, qOverload<int>(&QComboBox::activated), this,
            [this, c, column] { rowOf(column)[column] = c->currentData(); });
    return c;
}

// Chooses the row that holds a column: params_ for those registered as parameters, otherwise
// item_. ID_SRIGHT exists in both rows and means the item's right here; the panel's right is
// reached through params_ directly.
QVariantMap &TfrmEditMenu::rowOf(const QString &column) {
    return paramField_.value(column) ? params_ : item_;
}

// Closes or opens an input and colours it to match. Null is allowed, because callers pass
// fields_.value(), which gives null for an unknown column. The open colour is the dialog's own, so
// it follows the current style.
void TfrmEditMenu::setOpen(QWidget *w, bool open) {
    if (!w)
        return;
    w->setEnabled(open);
    QPalette pal = w->palette();
    pal.setColor(QPalette::Base, open ? palette().color(QPalette::Base) : Silver);
    w->setPalette(pal);
}

// Fills the whole form from item_ and params_, which are the truth; the widgets just show them.
// The setters used here do not raise the signals the handlers are connected to, so nothing flows
// back into the rows.
void TfrmEditMenu::showItem() {
    for (auto it = fields_.begin(); it != fields_.end(); ++it) {
        const QString column = it.key();
        // These two are shown another way: the form's name comes from the chooser row, and the
        // panel's right is read from params_ further down under its real column name.
        if (column == QStringLiteral("ID_NFORMDN") || column == QStringLiteral("PANEL_ID_SRIGHT"))
            continue;
        const QVariant v = rowOf(column).value(column);
        if (auto *e = qobject_cast<QLineEdit *>(it.value()))
            e->setText(v.toString());
        else if (auto *c = qobject_cast<QComboBox *>(it.value())) {
            // Ids are compared as numbers, since the row and the catalogue may hold them in
            // different types. An id missing from the list shows the blank entry, while the row
            // keeps its value.
            int found = 0;
            for (int i = 1; i < c->count(); ++i)
                if (!v.isNull() && c->itemData(i).toLongLong() == v.toLongLong())
                    found = i;
            c->setCurrentIndex(found);
        } else if (auto *b = qobject_cast<QCheckBox *>(it.value())) {
            // A separator has no button to switch on or off, so the box shows the undecided state
            // instead of a yes or no.
            if (column == QStringLiteral("ISTOOLBAR") && actionCode() == 99)
                b->setCheckState(Qt::PartiallyChecked);
            else
                b->setCheckState(v.toInt() == 1 ? Qt::Checked : Qt::Unchecked);
        }
    }
    // button() is null for a value without a button of that id, and the group is then left as it
    // is.
    if (auto *b = rgOrder->button(params_.value(QStringLiteral("ISUSERORDER")).toInt()))
        b->setChecked(true);
    if (auto *b = rgEdit->button(params_.value(QStringLiteral("ISEDIT")).toInt()))
        b->setChecked(true);
    auto *editRight = qobject_cast<QComboBox *>(fields_.value(QStringLiteral("PANEL_ID_SRIGHT")));
    int found = 0;
    const QVariant right = params_.value(QStringLiteral("ID_SRIGHT"));
    for (int i = 1; i < editRight->count(); ++i)
        if (!right.isNull() && editRight->itemData(i).toLongLong() == right.toLongLong())
            found = i;
    editRight->setCurrentIndex(found);
    setOpen(editRight, params_.value(QStringLiteral("ISEDIT")).toInt() == 1);
    // An absent or undecodable picture leaves icon null, and the label is then emptied.
    QPixmap icon;
    icon.loadFromData(item_.value(QStringLiteral("ICON")).toByteArray());
    imIcon->setPixmap(icon.isNull() ? QPixmap() : icon.scaled(24, 24));
}

// Translates the stored ID_SMENU into the action's CODE, by which the rest of the editor decides.
// When the item has no action, or one that this context does not offer, the first action of the
// list answers; with an empty list the code is 0.
int TfrmEditMenu::actionCode() const {
    const QVariant id = item_.value(QStringLiteral("ID_SMENU"));
    const int idCol = actions_.column(QStringLiteral("ID_SMENU")),
              codeCol = actions_.column(QStringLiteral("CODE"));
    for (const auto &r : actions_.rows)
        if (!id.isNull() && r[idCol].toLongLong() == id.toLongLong())
            return r[codeCol].toInt();
    return actions_.rows.isEmpty() ? 0 : actions_.rows.first()[codeCol].toInt();
}

// Does what a user's pick in the action box does, starting from the code. A code that is not
// offered leaves the action unchanged, and the set-up still runs.
void TfrmEditMenu::chooseAction(int code) {
    const int idCol = actions_.column(QStringLiteral("ID_SMENU")),
              codeCol = actions_.column(QStringLiteral("CODE"));
    for (const auto &r : actions_.rows)
        if (r[codeCol].toInt() == code)
            item_[QStringLiteral("ID_SMENU")] = r[idCol];
    ApplyAction();
}

// The flag is kept because ApplyAction sets the state of the fields anew at each change of action
// and would otherwise open the name again.
void TfrmEditMenu::setMainNameFixed(bool fixed) {
    mainNameFixed_ = fixed;
    setOpen(fields_.value(QStringLiteral("MAINNAME")), !fixed);
}

// Reads the item's parameter row into params_. If there are several, the one with the lowest id is
// used. Without one, a row of defaults is prepared, and paramsNew_ makes the save insert it
// instead of updating.
void TfrmEditMenu::loadParams() {
    db::Session &s = DM->OSMain;
    db::Query q(s, QStringLiteral("select t.* from  ") + s.schema() +
                       QStringLiteral(".nmenu_paramlist t where t.id_nmenu = :VAR1 order by "
                                      "t.ID_NMENU_PARAMLIST"));
    q.bind(QStringLiteral("VAR1"), item_.value(QStringLiteral("ID_NMENU")));
    q.execute();
    params_.clear();
    paramsNew_ = !q.next();
    if (paramsNew_) {
        params_ = {{QStringLiteral("ID_NMENU"), item_.value(QStringLiteral("ID_NMENU"))},
                   {QStringLiteral("ISEDIT"), 0},
                   {QStringLiteral("ISPOZIT"), 0},
                   {QStringLiteral("ISSEP"), 0}};
    } else {
        for (int i = 0; i < q.fieldCount(); ++i)
            params_.insert(q.fieldName(i).toUpper(), q.field(i));
    }
    // ApplyAction asks this before loading, so the row is read at most once that way. Reading it
    // again after each change of action would lose what the user has typed on the other tabs.
    paramsLoaded_ = true;
}

// Brings the editor in line with the chosen action. The order matters: first the values in item_
// are reset, then fields and tabs are opened or closed, then the parameter row and the chooser are
// loaded, and showItem comes last to show the outcome.
void TfrmEditMenu::ApplyAction() {
    const int code = actionCode();
    // The separator's name is reserved. It is put in when the action becomes a separator and taken
    // out when it stops being one, so an ordinary item never inherits it.
    const MenuActionSetup a = SetupOfMenuAction(code);
    // 1-2: the name, the button and the separator.
    if (a.separator)
        item_[QStringLiteral("MENUNAME")] = SeparatorName;
    else if (item_.value(QStringLiteral("MENUNAME")).toString() == SeparatorName)
        item_[QStringLiteral("MENUNAME")] = QString();
    for (const QString &c : a.cleared)
        item_[c] = QVariant();
    for (const QString &c : a.emptied)
        item_[c] = QString();
    if (a.paymentForm)
        item_[QStringLiteral("ID_NFORMDN")] = PaymentFormId(DM->OSMain);
    const bool plain = !a.separator;
    for (const char *c : {"MENUNAME", "ID_SKEY", "HINT"})
        setOpen(fields_.value(QLatin1String(c)), plain);
    setOpen(fields_.value(QStringLiteral("MAINNAME")), !mainNameFixed_);
    setOpen(btLoad, plain);
    setOpen(btClear, plain);
    setOpen(chToolbar, plain);
    // The button's text needs two things: an item that is not a separator, and the toolbar box
    // ticked. The handler of that box applies the same rule.
    setOpen(fields_.value(QStringLiteral("BUTTONTEXT")),
            plain && item_.value(QStringLiteral("ISTOOLBAR")).toInt() == 1);
    for (const QString &c : MacroColumns)
        setOpen(fields_.value(c), a.macroOpen);
    setOpen(cbBook, a.bookOpen);
    setOpen(edForm, a.formOpen);
    setOpen(btForm, a.formOpen);
    // 4: tabs.
    pages->setTabVisible(1, a.listTab && !emptyId(item_.value(QStringLiteral("ID_SMENU"))));
    pages->setTabVisible(2, a.paramsTab);
    pages->setTabVisible(3, a.panelTab);
    // 5: the parameter row.
    if (a.paramRow && !paramsLoaded_)
        loadParams();
    // 6: the chooser.
    chooser_ = db::ResultSet();
    // The index belongs to the list just dropped; kept, it could point at an unrelated row of the
    // next one.
    chooserRow_ = -1;
    // Action 20 reads the full list again, because books_ may still hold the shorter list that
    // action 21 put there.
    if (code == 20) {
        books_ = catalogue(DM->OSMain, QStringLiteral("select t.* from  ") + DM->OSMain.schema() +
                                           QStringLiteral(".Form t order by t.code"));
    } else if (code == 21) {
        books_ = LinkedBookRows(DM->OSMain, formId_);
    }
    if (code == 20 || code == 21) {
        // The chosen book's id is carried over the refilling of the box; showItem then selects it
        // if the new list has it.
        const QVariant keep = item_.value(QStringLiteral("ID_FORMSPR"));
        cbBook->clear();
        cbBook->addItem(QString(), QVariant());
        for (const auto &r : books_.rows)
            cbBook->addItem(r[books_.column(QStringLiteral("TEXT"))].toString(),
                            r[books_.column(QStringLiteral("ID_FORM"))]);
        item_[QStringLiteral("ID_FORMSPR")] = keep;
    }
    // The list is loaded for the actions that link a form; for the others chooser_ stays empty and
    // the form field blank.
    if ((code >= 1 && code <= 4) || (code >= 22 && code <= 24))
        chooser_ = LinkedFormRows(DM->OSMain, code, formId_);
    // 7: the chosen form.
    if (code == 1 || code == 2 || (code >= 22 && code <= 24))
        LocateLinkedForm();
    else if (code == 3 || code == 4)
        chooserRow_ = chooser_.rows.isEmpty() ? -1 : 0;
    // Actions 3 and 4 always use the payment form, whose id was set above, so the closed field
    // stays empty instead of showing a choice the user cannot make.
    edForm->setText(code == 3 || code == 4 ? QString() : formText());
    showItem();
}

// Finds the chooser row that matches the saved link and leaves -1 when there is none. The form id
// alone would not do: for action 23 one form is listed once for each foreign key column that leads
// to it, so the table and column names must agree too. An item without a form id matches nothing.
// The names are compared as text, so null and empty are equal.
void TfrmEditMenu::LocateLinkedForm() {
    chooserRow_ = -1;
    const QStringList itemCols = {QStringLiteral("ID_NFORMDN"), QStringLiteral("TBNM"),
                                  QStringLiteral("TBNM_DN"), QStringLiteral("CLNM1DN"),
                                  QStringLiteral("CLNM2DN")};
    const QStringList rowCols = {QStringLiteral("ID_NFORM"), QStringLiteral("TABLE_NAME1"),
                                 QStringLiteral("TABLE_NAME"), QStringLiteral("COLUMN_NAME1"),
                                 QStringLiteral("COLUMN_NAME2")};
    for (int r = 0; r < chooser_.rows.size() && chooserRow_ < 0; ++r) {
        bool same = true;
        for (int i = 0; i < itemCols.size() && same; ++i) {
            const QVariant mine = item_.value(itemCols[i]);
            const QVariant theirs = chooser_.rows[r].value(chooser_.column(rowCols[i]));
            same = i == 0 ? (!mine.isNull() && mine.toLongLong() == theirs.toLongLong())
                          : mine.toString() == theirs.toString();
        }
        if (same)
            chooserRow_ = r;
    }
}

// Uses TEXT and not FRM, so the name appears without the tree's indent; for action 23 it includes
// the link in brackets. Without a valid row it is empty.
QString TfrmEditMenu::formText() const {
    if (chooserRow_ < 0 || chooserRow_ >= chooser_.rows.size())
        return QString();
    return chooser_.rows[chooserRow_].value(chooser_.column(QStringLiteral("TEXT"))).toString();
}

// Copies the row's five link columns into the item together. LocateLinkedForm compares the same
// five, so setting just some of them would leave a link that is not found again.
void TfrmEditMenu::acceptChooserRow() {
    if (chooserRow_ < 0 || chooserRow_ >= chooser_.rows.size())
        return;
    const auto &r = chooser_.rows[chooserRow_];
    auto value = [&](const char *c) { return r.value(chooser_.column(QLatin1String(c))); };
    item_[QStringLiteral("ID_NFORMDN")] = value("ID_NFORM");
    item_[QStringLiteral("TBNM")] = value("TABLE_NAME1");
    item_[QStringLiteral("TBNM_DN")] = value("TABLE_NAME");
    item_[QStringLiteral("CLNM1DN")] = value("COLUMN_NAME1");
    item_[QStringLiteral("CLNM2DN")] = value("COLUMN_NAME2");
    edForm->setText(formText());
}

// Puts the chooser on the item's present form, or on the first row when there is none, before the
// picker opens. Cancelling leaves item_ and the shown name alone; a changed chooserRow_ does no
// harm, because the next call locates it anew.
void TfrmEditMenu::ChooseLinkedForm() {
    LocateLinkedForm();
    if (chooserRow_ < 0 && !chooser_.rows.isEmpty())
        chooserRow_ = 0;
    const std::unique_ptr<TfrmLnkFrm> picker = std::make_unique<TfrmLnkFrm>(this, actionCode());
    if (picker->exec() == QDialog::Accepted)
        acceptChooserRow();
}

// Sets the item's hot key from a pressed key. Delete, with or without modifiers, removes the key
// and so cannot itself be chosen here, although HotKeyCode has a code for it.
void TfrmEditMenu::captureHotKey(int qtKey, Qt::KeyboardModifiers modifiers) {
    if (qtKey == Qt::Key_Delete) {
        item_[QStringLiteral("ID_SKEY")] = QVariant();
        showItem();
        return;
    }
    const int code = HotKeyCode(qtKey, modifiers);
    if (code == 0)
        return;
    const int codeCol = keys_.column(QStringLiteral("CODE")),
              idCol = keys_.column(QStringLiteral("ID_SKEY"));
    // Just the combinations in the sKey catalogue can be stored, since the item keeps the
    // catalogue's id. For another combination the present key stays without a message.
    for (const auto &r : keys_.rows) {
        if (r[codeCol].toInt() == code) {
            item_[QStringLiteral("ID_SKEY")] = r[idCol];
            showItem();
            return;
        }
    }
}

// ReadBitmapFile has already told the user about an unusable file; the icon the item had then
// remains.
void TfrmEditMenu::loadIcon(const QString &file) {
    if (const auto bytes = ReadBitmapFile(file)) {
        item_[QStringLiteral("ICON")] = *bytes;
        showItem();
    }
}

// Sets a column as if typed, in the row it belongs to, and redraws the form. It does not run
// ApplyAction.
void TfrmEditMenu::setFieldText(const QString &column, const QString &t) {
    rowOf(column)[column] = t;
    showItem();
}

// The counterpart for id columns, likewise without ApplyAction: use chooseAction to change the
// action, or the fields and tabs will still follow the old one.
void TfrmEditMenu::setFieldId(const QString &column, const QVariant &id) {
    rowOf(column)[column] = id;
    showItem();
}

bool TfrmEditMenu::fieldOpen(const QString &column) const {
    const QWidget *w = fields_.value(column);
    return w && w->isEnabled();
}

// Asks the tab's own visibility flag and not whether the page is on screen, so the answer also
// holds while another page is in front. An unknown caption gives false.
bool TfrmEditMenu::tabShown(const QString &caption) const {
    for (int i = 0; i < pages->count(); ++i)
        if (pages->tabText(i) == caption)
            return pages->isTabVisible(i);
    return false;
}

// Checks, saves and closes the dialog. On a fault or a failed save it shows the reason, returns
// false and leaves the dialog open with the entries kept.
bool TfrmEditMenu::CheckAndSave() {
    const int code = actionCode();
    // Parameters may have been loaded for an action the user has since left. They are written just
    // when the present action uses them: after a change from action 1 to 10 they stay in memory
    // and out of the database.
    const bool withParams = paramsLoaded_ && SetupOfMenuAction(code).paramRow;
    if (const auto fault = CheckMenuItem(item_, paramsLoaded_ ? &params_ : nullptr, code)) {
        if (!fault->missingField.isEmpty())
            ShowFieldNotFilled(fault->missingField);
        else
            MessageOrLog(fault->message, lit("Ошибка"), MbIconError);
        return false;
    }
    try {
        const db::ActingFor acting(this);
        SaveMenuItem(DM->OSMain, item_, isNew_, withParams ? &params_ : nullptr, paramsNew_,
                     [this](const QString &column) { return captionOf(column); });
    } catch (const std::exception &e) {
        MessageOrLog(forms::RefusalText(e), lit("Ошибка"), MbIconError);
        return false;
    }
    // The rows exist now, so another save from this object must update them; inserting again would
    // repeat their keys.
    isNew_ = false;
    paramsNew_ = false;
    accept();
    return true;
}

// Handles the keys of the widgets that had this filter installed: the combo boxes and the linked
// form's edit. Returning true keeps the event from the widget itself.
bool TfrmEditMenu::eventFilter(QObject *watched, QEvent *event) {
    // The hot key box takes the combination when a key is released. Releasing a lone modifier
    // gives code 0 in captureHotKey and changes nothing.
    if (event->type() == QEvent::KeyRelease && watched == cbKey) {
        auto *k = static_cast<QKeyEvent *>(event);
        captureHotKey(k->key(), k->modifiers());
        return true;
    }
    if (event->type() == QEvent::KeyPress) {
        auto *k = static_cast<QKeyEvent *>(event);
        // Alt+Down opens the form chooser as it would open a combo box, but not while the action
        // keeps the chooser button closed.
        if (watched == edForm && k->key() == Qt::Key_Down && (k->modifiers() & Qt::AltModifier) &&
            btForm->isEnabled()) {
            ChooseLinkedForm();
            return true;
        }
        // Delete blanks a combo box. setCurrentIndex does not raise activated, so the handlers
        // that normally store the choice do not run, and the null must be written to the row here.
        if (auto *c = qobject_cast<QComboBox *>(watched); c && k->key() == Qt::Key_Delete) {
            c->setCurrentIndex(0);
            // lookup() names each box after its column, so the name leads to the value. The
            // panel's right is the exception: its box has a made-up name, and the value is
            // ID_SRIGHT of the parameter row.
            const QString column = c->objectName() == QStringLiteral("PANEL_ID_SRIGHT")
                                       ? QStringLiteral("ID_SRIGHT")
                                       : c->objectName();
            if (c->objectName() == QStringLiteral("PANEL_ID_SRIGHT"))
                params_[column] = QVariant();
            else
                rowOf(column)[column] = QVariant();
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}
