// TfrmEdFrm, the form editor of the designer (code, name, tables, panel size and look, macros),
// which runs the synchronisation of the form's fields on OK; and the font and background
// buttons the designer's three editors share.
#include "fredfrm.h"

#include "dbcontrols.h"
#include "formsmsg.h"
#include "frform.h"

#include "core/core.h"
#include "db/dataset.h"
#include "db/query.h"
#include "db/session.h"
#include "db/unitrule.h"

#include <QColorDialog>
#include <QFontDialog>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>

// Turns the font and colour columns of a dataset row into a visible sample and writes the user's
// choices back to the row, then builds the form editor on top of that. The sample buttons read the
// current look, open a dialog, and store the result through StoreFont or StoreBackground, which
// open the row for editing if needed. Nothing reaches the database until the editor saves the row.
// ShowingErrors, CancelPending and the Make functions give the editors common error handling,
// cancelling and controls. TfrmEdFrm checks the form code, saves, and then synchronises the form's
// fields.
StoredLook LookOfRow(const db::DataSet &ds) {
    QFont base(QStringLiteral("MS Sans Serif"));
    base.setPixelSize(11);
    return ReadStoredLook(
        [&ds](const QString &column) {
            // Without a current row, or when the dataset lacks the column, the reader gets a null
            // value instead of a failed lookup.
            return ds.currentRow() < 0 || ds.fieldIndex(column) < 0 ? QVariant() : ds.value(column);
        },
        base);
}

// Starts from the sample's present palette, so a colour that is not valid in the look leaves the
// one already shown.
void ShowLook(QWidget *sample, const StoredLook &look) {
    sample->setFont(look.font);
    QPalette p = sample->palette();
    if (look.color.isValid()) {
        // Both text roles are set because labels and group boxes draw with WindowText, while line
        // edits draw with Text. Window and Base are paired below for the same reason.
        p.setColor(QPalette::WindowText, look.color);
        p.setColor(QPalette::Text, look.color);
    }
    if (look.background.isValid()) {
        p.setColor(QPalette::Window, look.background);
        p.setColor(QPalette::Base, look.background);
        // Labels and plain widgets do not paint their Window colour unless filling is switched on.
        sample->setAutoFillBackground(true);
    }
    sample->setPalette(p);
}

namespace {

// Opens the row only from Browse, so a row being inserted or edited keeps its state and pending
// values.
void editRow(db::DataSet &ds) {
    if (ds.state() == db::DataSet::State::Browse)
        ds.edit();
}

} // namespace

void StoreFont(db::DataSet &ds, QWidget *sample, const QFont &font, const QColor &color) {
    editRow(ds);
    // The existing look is read first so that the background survives; only font and text colour
    // are replaced.
    StoredLook look = LookOfRow(ds);
    look.font = font;
    look.color = color;
    ShowLook(sample, look);
    ds.setValue(QStringLiteral("FFONT"), font.family());
    // pointSize() is -1 for a font sized in pixels, so 8 is stored then. The 11-pixel base font of
    // LookOfRow, for example, would be stored as size 8.
    ds.setValue(QStringLiteral("FSIZE"), font.pointSize() > 0 ? font.pointSize() : 8);
    ds.setValue(QStringLiteral("FSTYLE"), StyleDigits(font));
    ds.setValue(QStringLiteral("FCSET"), DefaultCharSet);
    ds.setValue(QStringLiteral("FCOLOR"), WindowsColor(color));
}

void StoreBackground(db::DataSet &ds, QWidget *sample, const QColor &color) {
    editRow(ds);
    ds.setValue(QStringLiteral("CCOLOR"), WindowsColor(color));
    // Here the look is read after the write, so the sample shows the background as the row now
    // holds it, together with the unchanged font.
    StoredLook look = LookOfRow(ds);
    ShowLook(sample, look);
}

void FontButtonClick(db::DataSet &ds, QWidget *sample, QWidget *parent) {
    const StoredLook look = LookOfRow(ds);
    bool ok = false;
    const QFont font = QFontDialog::getFont(&ok, look.font, parent);
    // On cancel the function leaves before StoreFont, so the row is not even put into edit state.
    if (!ok)
        return;
    // The font dialog returns no colour, so the row's own text colour is passed on. A row without
    // one gets black stored along with its first chosen font.
    StoreFont(ds, sample, font, look.color.isValid() ? look.color : QColor(Qt::black));
}

void ColorButtonClick(db::DataSet &ds, QWidget *sample, QWidget *parent) {
    const StoredLook look = LookOfRow(ds);
    const QColor color = QColorDialog::getColor(
        look.background.isValid() ? look.background : QColor(Qt::white), parent);
    // QColorDialog returns an invalid colour on cancel; white is only the starting choice and is
    // not stored unless confirmed.
    if (!color.isValid())
        return;
    StoreBackground(ds, sample, color);
}

// Returns false after showing an error, which lets callers keep their dialog open. Only exceptions
// derived from std::exception are caught; others pass through.
bool ShowingErrors(const std::function<void()> &action) {
    try {
        action();
        return true;
    } catch (const std::exception &e) {
        forms::ShowError(e);
        return false;
    }
}

void CancelPending(db::DataSet &ds) {
    if (ds.state() != db::DataSet::State::Browse)
        ds.cancel();
}

// Returns the answer of AskSaveModifiedRecord, or 1 when an exception was shown instead.
// Committing and rolling back happen here, so callers only act on the result.
int AskSaveAndCommit(db::DataSet &ds, const std::function<bool()> &check) {
    db::Session &s = ds.session();
    int answer = 1;
    const bool done = ShowingErrors([&] {
        try {
            answer = AskSaveModifiedRecord(&ds, check);
            // Only answer 2 commits, and only if a transaction is open; other answers leave the
            // transaction alone.
            if (answer == 2 && s.inTransaction())
                s.commit();
        } catch (...) {
            // The rollback comes before the rethrow, so the transaction is already closed while
            // the error box waits for the user.
            if (s.inTransaction())
                s.rollback();
            throw;
        }
    });
    return done ? answer : 1;
}

FieldSample MakeFieldSample(QWidget *editor, db::DataSet &field, db::DataSet &form) {
    FieldSample f;
    f.pnEx = new QGroupBox(QStringLiteral(" Пример "), editor);
    f.edEx = new QLineEdit(QStringLiteral("текста"), f.pnEx);
    f.edEx->setReadOnly(true);
    f.btFont = new QPushButton(QStringLiteral(" Шрифт..."), f.pnEx);
    f.btColor = new QPushButton(QStringLiteral("Фон ..."), f.pnEx);
    auto *lay = new QHBoxLayout(f.pnEx);
    lay->addWidget(f.edEx, 1);
    lay->addWidget(f.btFont);
    lay->addWidget(f.btColor);
    // The surrounding box takes the form's look and the edit inside takes the field's, so the
    // sample shows the field against its panel. The buttons change only the field row.
    ShowLook(f.pnEx, LookOfRow(form));
    ShowLook(f.edEx, LookOfRow(field));
    // The lambdas need a copy of the pointer because f is local. The dataset is captured by
    // reference and must outlive the editor.
    QLineEdit *sample = f.edEx;
    QObject::connect(f.btFont, &QPushButton::clicked, editor,
                     [editor, sample, &field] { FontButtonClick(field, sample, editor); });
    QObject::connect(f.btColor, &QPushButton::clicked, editor,
                     [editor, sample, &field] { ColorButtonClick(field, sample, editor); });
    return f;
}

PanelLook MakePanelLook(QWidget *editor, db::DataSet &row) {
    PanelLook p;
    p.box = new QGroupBox(QStringLiteral("Отображение панели"), editor);
    auto *lay = new QHBoxLayout(p.box);
    p.pnEx = new QLabel(QStringLiteral("Пример текста"), p.box);
    p.pnEx->setObjectName(QStringLiteral("pnEx"));
    p.pnEx->setAutoFillBackground(true);
    p.btFont = new QPushButton(QStringLiteral(" Шрифт..."), p.box);
    p.btColor = new QPushButton(QStringLiteral("Фон ..."), p.box);
    lay->addWidget(p.pnEx, 1);
    lay->addWidget(p.btFont);
    lay->addWidget(p.btColor);
    // Unlike the field sample, one row supplies the whole look here, and both buttons write back
    // to that same row.
    ShowLook(p.pnEx, LookOfRow(row));
    QLabel *sample = p.pnEx;
    QObject::connect(p.btFont, &QPushButton::clicked, editor,
                     [editor, sample, &row] { FontButtonClick(row, sample, editor); });
    QObject::connect(p.btColor, &QPushButton::clicked, editor,
                     [editor, sample, &row] { ColorButtonClick(row, sample, editor); });
    return p;
}

PlaceEdits MakePlaceEdits(QWidget *editor, db::DataSet &row) {
    PlaceEdits p;
    p.box = new QGroupBox(QStringLiteral("Расположение"), editor);
    auto *lay = new QFormLayout(p.box);
    // Each entry holds the address of a member of p, so the loop can create the edit and store it
    // in the right place. Adding a place column takes one more entry plus its member.
    const std::pair<TDBEdit **, std::pair<const char *, const char *>> edits[] = {
        {&p.edTop, {"TOP", "Cверху"}},
        {&p.edLeft, {"LEFT", "Слева"}},
        {&p.edHeight, {"HEIGHT", "Высота"}},
        {&p.edWidth, {"WIDTH", "Ширина"}}};
    for (const auto &[edit, names] : edits) {
        *edit = new TDBEdit(&row, QLatin1String(names.first), editor);
        (*edit)->setInteger(true);
        lay->addRow(QString::fromUtf8(names.second), *edit);
    }
    return p;
}

TDBRadioGroup *MakeCaseGroup(QWidget *editor, db::DataSet &field) {
    return new TDBRadioGroup(
        QStringLiteral("Регистр"),
        {QStringLiteral("Норм"), QStringLiteral("Верх"), QStringLiteral("Ниж")}, &field,
        QStringLiteral("ISUPPER"), editor);
}

// Connects show and cancel only; the caller must connect OK and Apply to its own save methods. The
// designer is captured by reference and has to outlive the editor.
EditorButtons MakeEditorButtons(QDialog *editor, TfrmForm &designer) {
    EditorButtons b;
    b.show = new QPushButton(QStringLiteral("Показать"), editor);
    b.ok = new QPushButton(QStringLiteral("&ОK"), editor);
    b.ok->setDefault(true);
    b.apply = new QPushButton(QStringLiteral("Применить"), editor);
    b.cancel = new QPushButton(QStringLiteral("О&тмена"), editor);
    auto *row = new QHBoxLayout;
    row->addWidget(b.show);
    row->addStretch(1);
    for (QPushButton *p : {b.ok, b.apply, b.cancel})
        row->addWidget(p);
    // The row has no parent yet; the caller has to add it to the dialog's layout, which then owns
    // it.
    b.row = row;
    QObject::connect(b.show, &QPushButton::clicked, editor,
                     [&designer] { ShowingErrors([&designer] { designer.ShowClick(); }); });
    // reject is virtual, so the click reaches the editor's override and its cancelling of pending
    // changes, not just the base method.
    QObject::connect(b.cancel, &QPushButton::clicked, editor, &QDialog::reject);
    return b;
}

TfrmEdFrm::TfrmEdFrm(TfrmForm &designer, QWidget *parent) : QDialog(parent), designer_(designer) {
    setObjectName(QStringLiteral("frmEdFrm"));
    setWindowTitle(QStringLiteral("Настройка панели формы"));
    db::DataSet *ds = designer.ODSForm;
    const auto edit = [&](const char *column, bool integer = false) {
        auto *e = new TDBEdit(ds, QLatin1String(column), this);
        e->setInteger(integer);
        return e;
    };
    DBEdit9 = edit("CODE", true);
    DBEdit14 = edit("TEXT");
    DBEdit10 = edit("TABFILE");
    DBEdit11 = edit("TABSIGN");
    DBEdit12 = edit("HEIGHT", true);
    DBEdit13 = edit("WIDTH", true);
    DBLCBTable = new TDBLookupCombo(ds, QStringLiteral("ID_NTABLE"), this);
    DBLCBTable->fill(designer.session(),
                     QStringLiteral("select t.* from %1.NTABLE t order by NAME")
                         .arg(designer.session().schema()),
                     QStringLiteral("ID_NTABLE"), QStringLiteral("NAME"));

    auto *top = new QFormLayout;
    top->addRow(QStringLiteral("Код"), DBEdit9);
    top->addRow(QStringLiteral("Наименование"), DBEdit14);
    auto *tables = new QGroupBox(QStringLiteral("Таблицы"), this);
    auto *tl = new QFormLayout(tables);
    tl->addRow(QStringLiteral(" Хранения"), DBLCBTable);
    tl->addRow(QStringLiteral("Файлов"), DBEdit10);
    tl->addRow(QStringLiteral("Подписей"), DBEdit11);
    auto *size = new QGroupBox(QStringLiteral("Размер панели"), this);
    auto *sl = new QFormLayout(size);
    sl->addRow(QStringLiteral("Высота"), DBEdit12);
    sl->addRow(QStringLiteral("Ширина"), DBEdit13);
    const PanelLook look = MakePanelLook(this, *ds);
    pnEx = look.pnEx;
    btFont = look.btFont;
    btColor = look.btColor;

    auto *pages = new QTabWidget(this);
    // Builds one page of macro edits, with column names put together from prefix, FILE or PROC,
    // and suffix. "PRN" with "WEB" gives PRNFILEWEB and PRNPROCWEB; with the empty suffix it gives
    // PRNFILE and PRNPROC.
    const auto macroPage = [&](const QString &title, const char *suffix) {
        auto *page = new QWidget(pages);
        auto *g = new QGridLayout(page);
        g->addWidget(new QLabel(QStringLiteral("Макрофайл"), page), 0, 1);
        g->addWidget(new QLabel(QStringLiteral("Макропроцедура"), page), 0, 2);
        const std::pair<const char *, const char *> rows[] = {{"Печать", "PRN"},
                                                              {"Инициализация", "INIT"},
                                                              {"Удаление", "DEL"},
                                                              {"Сохранение", "CHK"}};
        // Grid row 0 holds the two headings, so the edits start at 1.
        int r = 1;
        for (const auto &[label, prefix] : rows) {
            g->addWidget(new QLabel(QString::fromUtf8(label), page), r, 0);
            g->addWidget(
                edit((QLatin1String(prefix) + QStringLiteral("FILE") + QLatin1String(suffix))
                         .toLatin1()
                         .constData()),
                r, 1);
            g->addWidget(
                edit((QLatin1String(prefix) + QStringLiteral("PROC") + QLatin1String(suffix))
                         .toLatin1()
                         .constData()),
                r, 2);
            ++r;
        }
        pages->addTab(page, title);
    };
    macroPage(QStringLiteral("Макросы"), "");
    macroPage(QStringLiteral("Макросы Web"), "WEB");

    btMenuForm = new QPushButton(QStringLiteral("Меню формы..."), this);
    btShow = new QPushButton(QStringLiteral("Показать..."), this);
    btRev = new QPushButton(QStringLiteral("Реверс..."), this); // no storage for field pairs
    btRev->hide();
    btRev->setEnabled(false);
    Button1 = new QPushButton(QStringLiteral("&ОК"), this);
    Button1->setDefault(true);
    Button2 = new QPushButton(QStringLiteral("О&тмена"), this);
    auto *buttons = new QHBoxLayout;
    for (QPushButton *b : {btMenuForm, btShow, btRev})
        buttons->addWidget(b);
    buttons->addStretch(1);
    buttons->addWidget(Button1);
    buttons->addWidget(Button2);

    auto *lay = new QVBoxLayout(this);
    lay->addLayout(top);
    auto *mid = new QHBoxLayout;
    mid->addWidget(tables);
    mid->addWidget(size);
    lay->addLayout(mid);
    lay->addWidget(look.box);
    lay->addWidget(pages);
    lay->addLayout(buttons);
    // Has to follow the filling of all layouts, since the size hint is computed from their
    // contents.
    setFixedSize(sizeHint());

    connect(btMenuForm, &QPushButton::clicked, this, [this] {
        ShowingErrors([this] {
            // The link to the menu editor is optional; if it is not set, the click does nothing.
            if (formDesignerLinks().showMenuItemsEditor)
                formDesignerLinks().showMenuItemsEditor(2, int(designer_.currentFormId()), 0);
        });
    });
    connect(btShow, &QPushButton::clicked, this,
            [this] { ShowingErrors([this] { designer_.ShowClick(); }); });
    connect(Button1, &QPushButton::clicked, this, &TfrmEdFrm::OkClick);
    connect(Button2, &QPushButton::clicked, this, &TfrmEdFrm::CancelClick);
}

// A failed check or save returns with the dialog still open and the row still pending. An
// unchanged row skips checks and saving and closes as rejected, but its fields are synchronised
// all the same.
void TfrmEdFrm::OkClick() {
    db::DataSet &ds = *designer_.ODSForm;
    int result = QDialog::Rejected;
    if (ds.state() == db::DataSet::State::Edit || ds.state() == db::DataSet::State::Insert) {
        const QVariant code = ds.value(QStringLiteral("CODE"));
        // A code made only of blanks counts as missing, just like null.
        if (code.isNull() || code.toString().trimmed().isEmpty()) {
            ShowFieldNotFilled(QStringLiteral("Код"));
            DBEdit9->setFocus();
            return;
        }
        // The form's own row is left out of the count. If form 5 has code 12, saving form 5 again
        // counts 0, while giving code 12 to form 7 counts 1 and is refused.
        db::Query taken(designer_.session(),
                        QStringLiteral("select count(*) from %1.NFORM where CODE = :C and "
                                       "ID_NFORM <> :ID")
                            .arg(designer_.session().schema()));
        taken.bind(QStringLiteral("C"), code.toLongLong());
        taken.bind(QStringLiteral("ID"), ds.value(QStringLiteral("ID_NFORM")).toLongLong());
        taken.execute();
        if (taken.next() && taken.field(0).toLongLong() > 0) {
            forms::Box(QStringLiteral("Форма с таким кодом уже есть."), QStringLiteral("Ошибка"),
                       forms::BoxOk | forms::BoxError);
            DBEdit9->setFocus();
            return;
        }
        if (!ShowingErrors([&ds] { PostAndCommit(ds); }))
            return;
        result = QDialog::Accepted;
    }
    // Records the outcome without closing; the dialog stays up until the synchronisation has
    // finished.
    setResult(result);
    // Runs after the save, so it works from the committed form. An error here is shown but does
    // not change the result.
    ShowingErrors([this] { SyncFields(); });
    // done() closes without going through the reject override, so no cancelling takes place on
    // this path, even with a rejected result.
    done(result);
}

void TfrmEdFrm::CancelClick() {
    reject();
}

// Both the cancel button, by way of CancelClick, and Esc lead here, so pending form changes are
// dropped in one place.
void TfrmEdFrm::reject() {
    CancelPending(*designer_.ODSForm);
    QDialog::reject();
}

void TfrmEdFrm::SyncFields() {
    const qint64 form = designer_.currentFormId();
    // An ID of 0 means there is no form to synchronise.
    if (form == 0)
        return;
    // The object must stay a named local: it lives to the end of the method and so covers the
    // whole synchronisation call, whereas an unnamed temporary would be gone before it.
    const db::ActingFor acting(this); // each step of the sync asks the designer's right
    SyncFormFields(designer_.session(), form);
}
