// TfrmEdSpr, the editor of one reference-book definition (the list's current FORM row): general
// settings, panel look, macros, and the grid of the storage table's columns with their FIELD rows.
#include "fredspr.h"

#include "fredsfld.h"
#include "frfrmspr.h"
#include "frsprlnk.h"

#include "admin/admin.h"
#include "core/core.h"
#include "db/dataset.h"
#include "db/dictionary.h"
#include "db/query.h"
#include "db/session.h"
#include "forms/forms.h"

#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QTabWidget>
#include <QVBoxLayout>

// Edits a reference-book definition directly on the list's own data set, so the list and the
// dialog share one current row and its pending state. Prepare fills the lists and the columns
// grid. For that grid the dictionary's description of the storage table is copied into TMP_SPRCOLS
// and joined with the FIELD rows. Opening a grid row passes a copy of it to the field editor and
// then re-reads the grid. Saving goes through ApplyClick, which uses this check to accept only
// plain columns of the chosen table, optionally qualified and with ASC or DESC.
bool IsValidSprOrder(const QString &order, const QString &table, const QStringList &columns) {
    if (order.trimmed().isEmpty())
        return true;
    // Each item splits into qualifier, column and direction. With table BOOKS and columns CODE and
    // NAME, "books.name desc, code" passes. A function call or a column number does not match, and
    // neither does the empty part left by a trailing comma.
    static const QRegularExpression item(
        QStringLiteral(
            "^(?:([A-Z_][A-Z0-9_$#]*)\\s*\\.\\s*)?([A-Z_][A-Z0-9_$#]*)(?:\\s+(ASC|DESC))?$"),
        QRegularExpression::CaseInsensitiveOption);
    for (const QString &part : order.split(QLatin1Char(','))) {
        const QRegularExpressionMatch m = item.match(part.trimmed());
        if (!m.hasMatch())
            return false;
        if (!m.captured(1).isEmpty() && m.captured(1).toUpper() != table.toUpper())
            return false;
        // The list is compared with an upper-cased name, so the caller must supply the columns in
        // upper case.
        if (!columns.contains(m.captured(2).toUpper()))
            return false;
    }
    return true;
}

// TMP_SPRCOLS stands on the left of the join, so a column without a FIELD row still appears, with
// nulls in the b fields. VAR1 is the table chosen in the dialog, but the subquery takes the table
// stored with the form. Until a newly chosen table is saved, its columns therefore show no FIELD
// data.
QString SprColumnsQuery(const QString &schema) {
    // A column without a FIELD row sorts as 0, ahead of those with a positive ORDERFIELD, and POS
    // breaks ties. The filter slot has to stay between the where and order by clauses.
    return QStringLiteral(
               "select a.TABLE_NAME, a.COLUMN_NAME, a.DATA_TYPE, a.DATA_LENGTH, a.DATA_PRECISION, "
               "a.DATA_SCALE, a.COMMENTS, b.NAME, b.ID_FIELD, b.ID_FORM, b.ORDERFIELD, b.TEXT, "
               "b.NAMETABLE, a.CONSTRAINT_TYPE, a.TB, a.CL, a.LKPTABLE_NAME, a.LKPCOLUMN_NAME\n"
               "from TMP_SPRCOLS a\n"
               "left join (select upper(sff.NAME) as NAME, sff.ID_FIELD, sff.ID_FORM, "
               "sff.ORDERFIELD, sff.TEXT, upper(pn.NAME) as NAMETABLE from %1.FIELD sff "
               "join %1.FORM pf on pf.ID_FORM = sff.ID_FORM join %1.NTABLE pn on pn.ID_NTABLE = "
               "pf.ID_NTABLE where sff.ID_FORM = :FORM) b\n"
               "on a.COLUMN_NAME = b.NAME and a.TABLE_NAME = b.NAMETABLE\n"
               "where a.TABLE_NAME = (select upper(t.NAME) from %1.NTABLE t where t.ID_NTABLE = "
               ":VAR1)\n")
               .arg(schema) +
           FilterSlotLine() +
           QStringLiteral(
               "order by /*STARTORDERHINT*//*FINISHORDERHINT*/ coalesce(b.ORDERFIELD, 0), a.POS");
}

// Replaces the whole content of TMP_SPRCOLS with the columns of one table. It must run before the
// query of SprColumnsQuery is opened or refreshed for another table.
void FillSprColumns(db::Session &s, qint64 ntableId) {
    s.ensureTemporaryTable(
        QStringLiteral("TMP_SPRCOLS"),
        QStringLiteral("TABLE_NAME VARCHAR2(128), COLUMN_NAME VARCHAR2(128), "
                       "DATA_TYPE VARCHAR2(128), DATA_LENGTH NUMBER, DATA_PRECISION NUMBER, "
                       "DATA_SCALE NUMBER, COMMENTS VARCHAR2(4000), POS NUMBER, "
                       "CONSTRAINT_TYPE VARCHAR2(1), TB VARCHAR2(128), CL VARCHAR2(128), "
                       "LKPTABLE_NAME VARCHAR2(128), LKPCOLUMN_NAME VARCHAR2(128)"),
        false);
    // Noted before the first statement here. If the caller already has a transaction open,
    // committing it is left to the caller; otherwise the one started by this refill is closed at
    // the end.
    const bool ownWork = !s.inTransaction();
    db::Query name(s, QStringLiteral("select upper(t.NAME) from %1.NTABLE t where t.ID_NTABLE = :T")
                          .arg(s.schema()));
    name.bind(QStringLiteral("T"), ntableId);
    name.execute();
    // An unknown id, such as 0 for a book without a table, gives an empty name. The old rows are
    // still deleted, so the grid ends up empty instead of showing the previous table.
    const QString table = name.next() ? name.field(0).toString() : QString();
    db::Query clear(s, QStringLiteral("delete from TMP_SPRCOLS"));
    clear.execute();
    const db::Dictionary dict(s);
    if (!table.isEmpty() && dict.tableExists(table)) {
        const QVector<db::ForeignKey> fks = dict.foreignKeys(table);
        db::Query ins(
            s, QStringLiteral("insert into TMP_SPRCOLS (TABLE_NAME, COLUMN_NAME, DATA_TYPE, "
                              "DATA_LENGTH, DATA_PRECISION, DATA_SCALE, COMMENTS, POS, "
                              "CONSTRAINT_TYPE, TB, CL, LKPTABLE_NAME, LKPCOLUMN_NAME) values (:T, "
                              ":C, :DT, :DL, :DP, :DS, :CM, :P, :CT, :TB, :CL, :LT, :LC)"));
        for (const db::ColumnInfo &c : dict.columns(table)) {
            QString refTable, refColumn;
            // The first foreign key that contains the column wins. Its columns pair with the
            // referenced ones by position: for a key (A, B) to (X, Y), column B has index 1 and
            // gets Y.
            for (const db::ForeignKey &fk : fks) {
                const int i = fk.columns.indexOf(c.name);
                if (i >= 0) {
                    refTable = fk.refTable;
                    refColumn = fk.refColumns.value(i);
                    break;
                }
            }
            // The "R" written from this flag is what the field editor later tests to treat the
            // column as a foreign key.
            const bool key = !refTable.isEmpty();
            ins.bind(QStringLiteral("T"), table);
            ins.bind(QStringLiteral("C"), c.name);
            ins.bind(QStringLiteral("DT"), c.type);
            ins.bind(QStringLiteral("DL"), c.length);
            ins.bind(QStringLiteral("DP"), c.precision);
            ins.bind(QStringLiteral("DS"), c.scale);
            ins.bind(QStringLiteral("CM"), c.comment);
            ins.bind(QStringLiteral("P"), c.position);
            ins.bind(QStringLiteral("CT"), key ? QStringLiteral("R") : QString());
            ins.bind(QStringLiteral("TB"), key ? table : QString());
            ins.bind(QStringLiteral("CL"), key ? c.name : QString());
            ins.bind(QStringLiteral("LT"), refTable);
            ins.bind(QStringLiteral("LC"), refColumn);
            ins.execute();
        }
    }
    if (ownWork && s.inTransaction())
        s.commit();
}

// row_ refers to the list's data set and is not a copy, so the list must outlive this dialog and
// every edit here acts on the list's current row.
TfrmEdSpr::TfrmEdSpr(TfrmFrmSpr &list, QWidget *parent)
    : QDialog(parent), list_(list), row_(*list.ODSSpr), s_(list.session()) {
    setObjectName(QStringLiteral("frmEdSpr"));
    setWindowTitle(QStringLiteral("Редактирование справочника"));
    db::DataSet *ds = &row_;
    const auto edit = [&](const char *column, bool integer = false) {
        auto *e = new TDBEdit(ds, QLatin1String(column), this);
        e->setInteger(integer);
        return e;
    };
    edCode = edit("CODE", true);
    edText = edit("TEXT");
    cbTable = new TDBLookupCombo(ds, QStringLiteral("ID_NTABLE"), this);
    cbTable->setMaxVisibleItems(50);
    cbExport =
        new TDBCheckBox(QStringLiteral("Экспорт в файл"), ds, QStringLiteral("ISEXPORT"), this);
    edFlExport = edit("FLEXPORT");
    cbRead = new TDBLookupCombo(ds, QStringLiteral("ID_SRIGHT_READ"), this);
    cbEdit = new TDBLookupCombo(ds, QStringLiteral("ID_SRIGHT_EDIT"), this);
    for (TDBLookupCombo *c : {cbRead, cbEdit})
        c->setMaxVisibleItems(30);
    edHeight = edit("HEIGHT", true);
    edWidth = edit("WIDTH", true);
    edOrder = edit("ORDERFIELDS");

    PageControl1 = new QTabWidget(this);
    auto *general = new QWidget(PageControl1);
    auto *head = new QFormLayout;
    head->addRow(QStringLiteral("Код"), edCode);
    head->addRow(QStringLiteral("Наименование"), edText);
    head->addRow(QStringLiteral("Таблица хранения"), cbTable);
    auto *exportRow = new QHBoxLayout;
    exportRow->addWidget(cbExport);
    exportRow->addWidget(edFlExport, 1);
    auto *rights = new QGroupBox(QStringLiteral("Полномочия "), general);
    auto *rl = new QFormLayout(rights);
    rl->addRow(QStringLiteral("Просмотр"), cbRead);
    rl->addRow(QStringLiteral("Редактирование"), cbEdit);
    auto *size = new QGroupBox(QStringLiteral("Размер панели"), general);
    auto *sl = new QFormLayout(size);
    sl->addRow(QStringLiteral("Высота"), edHeight);
    sl->addRow(QStringLiteral("Ширина"), edWidth);
    const PanelLook look = MakePanelLook(this, *ds);
    pnEx = look.pnEx;
    btFont = look.btFont;
    btColor = look.btColor;
    auto *macros = new QGroupBox(QStringLiteral("Макросы"), general);
    auto *ml = new QGridLayout(macros);
    ml->addWidget(new QLabel(QStringLiteral("Макрофайл"), macros), 0, 1);
    ml->addWidget(new QLabel(QStringLiteral("Макропроцедура"), macros), 0, 2);
    ml->addWidget(new QLabel(QStringLiteral("Сохранение"), macros), 1, 0);
    // The four macro edits need no members: binding them to the row is enough, and the dialog owns
    // them through the Qt parent chain.
    ml->addWidget(edit("MFSAVE"), 1, 1);
    ml->addWidget(edit("MPSAVE"), 1, 2);
    ml->addWidget(new QLabel(QStringLiteral("Удаление"), macros), 2, 0);
    ml->addWidget(edit("MFDEL"), 2, 1);
    ml->addWidget(edit("MPDEL"), 2, 2);
    auto *gl = new QVBoxLayout(general);
    gl->addLayout(head);
    gl->addLayout(exportRow);
    auto *mid = new QHBoxLayout;
    mid->addWidget(rights, 1);
    mid->addWidget(size);
    gl->addLayout(mid);
    gl->addWidget(look.box);
    gl->addWidget(macros);
    gl->addStretch(1);
    PageControl1->addTab(general, QStringLiteral("Общее"));

    auto *fields = new QWidget(PageControl1);
    auto *orderRow = new QFormLayout;
    orderRow->addRow(QStringLiteral("Сортировать список по полям"), edOrder);
    FGrid1 = new TFGrid(fields);
    FGrid1->setObjectName(QStringLiteral("FGrid1"));
    auto *fl = new QVBoxLayout(fields);
    fl->addLayout(orderRow);
    fl->addWidget(FGrid1, 1);
    // This page must stay at index 1. Prepare, TableChosen, ApplyClick and keyPressEvent address
    // it by that number.
    PageControl1->addTab(fields, QStringLiteral("Поля"));

    btRepl = new QPushButton(QStringLiteral("Репликация ..."), this);
    btMenuList = new QPushButton(QStringLiteral("Меню списка ..."), this);
    btMenuPanel = new QPushButton(QStringLiteral("Меню панели ..."), this);
    btOk = new QPushButton(QStringLiteral("&ОК"), this);
    btOk->setDefault(true);
    btCancel = new QPushButton(QStringLiteral("О&тмена"), this);
    btApply = new QPushButton(QStringLiteral("&Применить"), this);
    btApply->setEnabled(false);
    auto *buttons = new QHBoxLayout;
    for (QPushButton *b : {btRepl, btMenuList, btMenuPanel})
        buttons->addWidget(b);
    buttons->addStretch(1);
    for (QPushButton *b : {btOk, btCancel, btApply})
        buttons->addWidget(b);
    auto *lay = new QVBoxLayout(this);
    lay->addWidget(PageControl1, 1);
    lay->addLayout(buttons);
    resize(640, 560);

    // Holds the columns grid only; the definition itself is edited through row_.
    ODSet = new db::DataSet(s_, this);
    connect(cbExport, &QCheckBox::clicked, this,
            [this] { SetSilver(edFlExport, cbExport->isChecked()); });
    connect(cbTable, &TDBLookupCombo::chosen, this,
            [this] { ShowingErrors([this] { TableChosen(); }); });
    // The form id is read at the moment of the click, so it is that of the row current at that
    // time.
    connect(btRepl, &QPushButton::clicked, this, [this] {
        ShowingErrors(
            [this] { ShowReplicationLinks(s_, 0, row_.value(QStringLiteral("ID_FORM")).toInt()); });
    });
    for (auto [button, context] : {std::pair{btMenuList, 5}, std::pair{btMenuPanel, 6}}) {
        connect(button, &QPushButton::clicked, this, [this, context] {
            ShowingErrors([this, context] {
                ShowMenuItemsEditor(context, row_.value(QStringLiteral("ID_FORM")).toInt(), 0);
            });
        });
    }
    connect(btApply, &QPushButton::clicked, this,
            [this] { ShowingErrors([this] { ApplyClick(); }); });
    connect(btOk, &QPushButton::clicked, this, &TfrmEdSpr::OkClick);
    connect(btCancel, &QPushButton::clicked, this, &TfrmEdSpr::reject);
    // The handler is replaced on the grid's own edit action, so the Enter key, which executes that
    // action, opens a column the same way.
    FGrid1->setHandler(FGrid1->Edit(), [this] { ShowingErrors([this] { OpenColumn(); }); });
    // The columns' FIELD rows come into being in the field editor; the grid adds and deletes none.
    FGrid1->setHandler(FGrid1->New(), [] {});
    FGrid1->setHandler(FGrid1->Delette(), [] {});
    // Apply is enabled by a real change only. Signals raised while Prepare runs are held off by
    // prepared_, and those from the refresh and locate after a save arrive in Browse state. With
    // the dialog as context, the connections end with it although row_ lives on.
    for (auto signal : {&db::DataSet::rowChanged, &db::DataSet::currentRowChanged})
        connect(&row_, signal, this, [this] {
            if (prepared_ && row_.state() != db::DataSet::State::Browse)
                btApply->setEnabled(true);
        });
}

// Must run once before exec. The grid gets its data set and data first, then the choice of visible
// fields, and the saved layout last, so that it is applied over these defaults.
void TfrmEdSpr::Prepare() {
    const QString S = s_.schema();
    // 1: the lists.
    cbTable->fill(s_, QStringLiteral("select t.* from  %1.NTABLE t order by t.NAME").arg(S),
                  QStringLiteral("ID_NTABLE"), QStringLiteral("NAME"));
    cbRead->fill(s_, QStringLiteral("select t.* from  %1.SRIGHT t order by t.Code").arg(S),
                 QStringLiteral("ID_SRIGHT"), QStringLiteral("TEXT"));
    cbEdit->fill(s_, QStringLiteral("select t.* from  %1.SRIGHT t order by t.code").arg(S),
                 QStringLiteral("ID_SRIGHT"), QStringLiteral("TEXT"));
    // 2-3: the columns grid.
    ODSet->setSql(SprColumnsQuery(S));
    FGrid1->setDataSet(ODSet);
    refreshColumns();
    // Hiding everything first leaves just the five listed fields visible; ids, key data and the
    // other helper fields stay available to CurrentColumn.
    FGrid1->HideAllFields();
    static const std::pair<const char *, const char *> shown[] = {{"COLUMN_NAME", "Имя"},
                                                                  {"DATA_TYPE", "Тип"},
                                                                  {"COMMENTS", "Комментарий"},
                                                                  {"ORDERFIELD", "Порядок"},
                                                                  {"TEXT", "Название"}};
    for (const auto &[name, caption] : shown)
        FGrid1->ShowField(QLatin1String(name), QString::fromUtf8(caption));
    FGrid1->New()->setEnabled(false);
    FGrid1->Delette()->setEnabled(false);
    LoadFormPlacement(this, QStringLiteral("frEdSpr"));
    FGrid1->LoadLayout(QStringLiteral("frEdSpr"));
    FGrid1->LoadToolbars();
    PageControl1->setCurrentIndex(0);
    // 5.
    SetSilver(edFlExport, row_.value(QStringLiteral("ISEXPORT")).toInt() != 0);
    savedRules();
    // Without a storage table there are no columns to show, so the page stays hidden until
    // TableChosen reveals it.
    PageControl1->setTabVisible(1, !row_.value(QStringLiteral("ID_NTABLE")).isNull());
    // Set last, so that nothing done above counts as a user's change.
    prepared_ = true;
}

// Replication and menus are tied to the ID_FORM of a stored book, so their buttons wait until a
// new row has been saved. ApplyClick calls this again to release them.
void TfrmEdSpr::savedRules() {
    const bool saved = row_.state() != db::DataSet::State::Insert;
    for (QPushButton *b : {btRepl, btMenuList, btMenuPanel})
        b->setEnabled(saved);
}

// The temporary table is refilled before the query reads it, and the parameters are bound before
// it is opened or refreshed. A null table becomes 0, which normally matches no table and gives an
// empty grid.
void TfrmEdSpr::refreshColumns() {
    const QVariant table = row_.value(QStringLiteral("ID_NTABLE"));
    FillSprColumns(s_, table.toLongLong());
    ODSet->params().bind(QStringLiteral("VAR1"), table.toLongLong());
    ODSet->params().bind(QStringLiteral("FORM"),
                         row_.value(QStringLiteral("ID_FORM")).toLongLong());
    if (ODSet->isOpen())
        ODSet->refresh();
    else
        ODSet->open();
}

// Clearing the table leaves the page and its columns as they were; only an actual choice rebuilds
// the grid.
void TfrmEdSpr::TableChosen() {
    if (row_.value(QStringLiteral("ID_NTABLE")).isNull())
        return;
    PageControl1->setTabVisible(1, true);
    refreshColumns();
}

// Needs a current row in the grid. Nulls turn into an empty string or 0, so a column without
// precision is passed on with DATA_PRECISION 0.
ReferenceColumn TfrmEdSpr::CurrentColumn() const {
    ReferenceColumn c;
    const auto text = [this](const char *name) {
        return ODSet->value(QLatin1String(name)).toString();
    };
    const auto number = [this](const char *name) {
        return ODSet->value(QLatin1String(name)).toInt();
    };
    c.Column_Name = text("COLUMN_NAME");
    c.Constraint_Type = text("CONSTRAINT_TYPE");
    c.DATA_TYPE = text("DATA_TYPE");
    c.DATA_LENGTH = number("DATA_LENGTH");
    c.DATA_PRECISION = number("DATA_PRECISION");
    c.DATA_SCALE = number("DATA_SCALE");
    c.lkptable_name = text("LKPTABLE_NAME");
    c.lkpcolumn_name = text("LKPCOLUMN_NAME");
    return c;
}

void TfrmEdSpr::OpenColumn() {
    if (ODSet->currentRow() < 0)
        return;
    // Copied before the editor opens, because the name is needed to find the row again after the
    // refresh.
    const ReferenceColumn column = CurrentColumn();
    // The field editor may have committed a FIELD row before it failed, so the grid is re-read on
    // this path too. The error then goes on to the caller's message. TMP_SPRCOLS needs no refill,
    // as only FIELD data is edited there.
    try {
        EditReferenceField(s_, row_, column);
    } catch (...) {
        ODSet->refresh();
        ODSet->locate(QStringLiteral("COLUMN_NAME"), column.Column_Name);
        throw;
    }
    ODSet->refresh();
    ODSet->locate(QStringLiteral("COLUMN_NAME"), column.Column_Name);
}

// Returns true when the row is saved or nothing was pending, and false when the sort order is
// rejected. Database errors leave as exceptions.
bool TfrmEdSpr::ApplyClick() {
    if (row_.state() != db::DataSet::State::Edit && row_.state() != db::DataSet::State::Insert)
        return true;
    const QString order = row_.value(QStringLiteral("ORDERFIELDS")).toString();
    if (!order.trimmed().isEmpty()) {
        db::Query name(s_, QStringLiteral("select upper(t.NAME) from %1.NTABLE t where "
                                          "t.ID_NTABLE = :T")
                               .arg(s_.schema()));
        // Takes the table from the row being edited, so the order is checked against a newly
        // chosen table before that choice is saved.
        name.bind(QStringLiteral("T"), row_.value(QStringLiteral("ID_NTABLE")).toLongLong());
        name.execute();
        const QString table = name.next() ? name.field(0).toString() : QString();
        QStringList columns;
        const db::Dictionary dict(s_);
        // If the table is not found, the column list stays empty and every order that is not blank
        // is rejected.
        if (!table.isEmpty() && dict.tableExists(table))
            for (const db::ColumnInfo &c : dict.columns(table))
                columns << c.name;
        if (!IsValidSprOrder(order, table, columns)) {
            forms::Box(QStringLiteral("Недопустимый порядок сортировки"), QStringLiteral("Ошибка"),
                       forms::BoxOk | forms::BoxError);
            PageControl1->setCurrentIndex(1);
            edOrder->setFocus();
            return false;
        }
    }
    // The refresh re-reads the list's rows. Without the saved id, the cursor could end up on a
    // different book, and further edits would go to it.
    const QVariant id = row_.value(QStringLiteral("ID_FORM"));
    PostAndCommit(row_);
    row_.refresh();
    row_.locate(QStringLiteral("ID_FORM"), id);
    savedRules();
    btApply->setEnabled(false);
    return true;
}

// Both results count: an exception makes ShowingErrors fail, while a rejected sort order returns
// normally with saved still false. In either case the dialog stays open.
void TfrmEdSpr::OkClick() {
    bool saved = false;
    if (ShowingErrors([this, &saved] { saved = ApplyClick(); }) && saved)
        accept();
}

// The row belongs to the list, so pending edits must be dropped or they would remain there after
// the dialog closes. Changes already stored with Apply are kept.
void TfrmEdSpr::reject() {
    CancelPending(row_);
    QDialog::reject();
}

void TfrmEdSpr::keyPressEvent(QKeyEvent *e) {
    // OK is the default button, so Enter would normally save and close. On the columns page it
    // opens the current column instead; on the other page the usual behaviour remains.
    if ((e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) &&
        PageControl1->currentIndex() == 1) {
        FGrid1->execute(FGrid1->Edit());
        return;
    }
    QDialog::keyPressEvent(e);
}

// Placement, grid layout and toolbars are saved after either OK or Cancel, the placement under the
// same name that Prepare loads it from. The final call makes sure the list gets its row back
// without a pending edit.
void ShowReferenceBookEditor(TfrmFrmSpr &list) {
    TfrmEdSpr editor(list);
    editor.Prepare();
    editor.exec();
    SaveFormPlacement(&editor, QStringLiteral("frEdSpr"));
    editor.FGrid1->SaveLayout();
    editor.FGrid1->SaveToolbars();
    CancelPending(*list.ODSSpr);
}
