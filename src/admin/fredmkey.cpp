// The editor of one fixed menu item's NMKEY row, made on the first OK and updated afterwards.
#include "fredmkey.h"

#include "admin.h"
#include "core/core.h"
#include "db/dberror.h"
#include "db/query.h"
#include "db/session.h"
#include "db/unitrule.h"
#include "editmenu.h"
#include "forms/forms.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

QString lit(const char *text) {
    return QString::fromUtf8(text);
}

} // namespace

// The row is edited in memory: the key list and the NMKEY row are read here once, the widgets'
// handlers change row_, showRow() paints row_ back into the widgets, and save() alone writes to
// the database. Cancelling therefore needs no undo.
TfrmEdMKey::TfrmEdMKey(QWidget *owner, int windowCode, const QString &itemName) : QDialog(owner) {
    setObjectName(QStringLiteral("frmEdMKey"));
    setWindowTitle(lit("Настройка параметров системного меню"));
    db::Session &s = DM->OSMain;
    db::Query keys(s, QStringLiteral("select t.* from %1.sKey t order by t.code").arg(s.schema()));
    keys.execute();
    // The list is kept for the life of the dialog because captureHotKey() searches it by CODE
    // after this query is gone.
    keys_ = db::resultSetOf(keys);
    db::Query q(s, QStringLiteral("select  t.* from %1.NMKEY t where t.Code = :CODE and t.text = "
                                  ":TEXT ")
                       .arg(s.schema()));
    q.bind(QStringLiteral("CODE"), windowCode);
    q.bind(QStringLiteral("TEXT"), itemName);
    q.execute();
    // Settles whether save() inserts or updates; nothing is written for a missing row at this
    // point.
    isNew_ = !q.next();
    if (isNew_) {
        // The other columns stay absent from the map. row_.value() returns an invalid QVariant for
        // them, which shows as blank or off and is saved as NULL.
        row_ = {{QStringLiteral("CODE"), windowCode}, {QStringLiteral("TEXT"), itemName}};
    } else {
        // Map keys are case-sensitive and the rest of the class looks columns up in upper case, so
        // the names are normalised whatever case the driver reports.
        for (int i = 0; i < q.fieldCount(); ++i)
            row_.insert(q.fieldName(i).toUpper(), q.field(i));
    }

    auto *layout = new QVBoxLayout(this);
    auto *form = new QFormLayout;
    layout->addLayout(form);
    cbKey = new QComboBox;
    cbKey->setObjectName(QStringLiteral("ID_SKEY"));
    cbKey->setMaxVisibleItems(30);
    // Index 0 means no key. Its data is an invalid QVariant, so choosing it makes save() write
    // NULL to ID_SKEY.
    cbKey->addItem(QString(), QVariant());
    for (const auto &r : keys_.rows)
        cbKey->addItem(r[keys_.column(QStringLiteral("TEXT"))].toString(),
                       r[keys_.column(QStringLiteral("ID_SKEY"))]);
    cbKey->installEventFilter(this);
    form->addRow(lit("\"Горячая\" клавиша"), cbKey);
    imIcon = new QLabel;
    imIcon->setFixedSize(24, 24);
    auto *btLoad = new QPushButton(lit("Загрузить"));
    auto *btClear = new QPushButton(lit("Очистить"));
    auto *iconRow = new QHBoxLayout;
    iconRow->addWidget(imIcon);
    iconRow->addWidget(btLoad);
    iconRow->addWidget(btClear);
    iconRow->addStretch();
    form->addRow(lit("Рисунок"), iconRow);
    chToolbar = new QCheckBox(lit("Отображать кнопку"));
    form->addRow(QString(), chToolbar);
    edButton = new QLineEdit;
    form->addRow(lit("Текст на кнопке"), edButton);
    edHint = new QLineEdit;
    form->addRow(lit("Подсказка"), edHint);
    auto *buttons = new QDialogButtonBox;
    auto *ok = buttons->addButton(lit("О&К"), QDialogButtonBox::AcceptRole);
    ok->setDefault(true);
    buttons->addButton(lit("&Отмена"), QDialogButtonBox::RejectRole);
    layout->addWidget(buttons);

    // A failed save() has already shown its message; the dialog stays open with row_ intact, so OK
    // can be pressed again.
    connect(buttons, &QDialogButtonBox::accepted, this, [this] {
        if (save())
            accept();
    });
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    // activated fires for a user's choice only, not for the setCurrentIndex() in showRow().
    // Painting therefore cannot overwrite row_: a stored ID_SKEY that is not in the list shows as
    // blank but is kept.
    connect(cbKey, qOverload<int>(&QComboBox::activated), this,
            [this] { row_[QStringLiteral("ID_SKEY")] = cbKey->currentData(); });
    // clicked, unlike toggled, is not emitted by the setChecked() in showRow(), which would
    // otherwise call back into setToolbar().
    connect(chToolbar, &QCheckBox::clicked, this, [this](bool on) { setToolbar(on); });
    // textEdited skips changes made by setText(). The handler does not call showRow(), since
    // resetting the text at each keystroke would move the cursor to the end.
    connect(edButton, &QLineEdit::textEdited, this,
            [this](const QString &t) { row_[QStringLiteral("BUTTONTEXT")] = t; });
    connect(edHint, &QLineEdit::textEdited, this,
            [this](const QString &t) { row_[QStringLiteral("HINT")] = t; });
    connect(btLoad, &QPushButton::clicked, this, [this] {
        const QString file = QFileDialog::getOpenFileName(this, QString(), QString(),
                                                          lit("Точечные рисунки (*.bmp)"));
        if (!file.isEmpty())
            loadIcon(file);
    });
    connect(btClear, &QPushButton::clicked, this, [this] {
        // A null of byte-array type: toByteArray() gives no bytes, so the picture is blanked, and
        // isNull() makes save() write NULL.
        row_[QStringLiteral("ICON")] = QVariant(QMetaType(QMetaType::QByteArray));
        showRow();
    });
    showRow();
}

void TfrmEdMKey::showRow() {
    const QVariant key = row_.value(QStringLiteral("ID_SKEY"));
    int found = 0;
    // Starts after the blank entry. With list keys 5 and 9 and a stored 9, found becomes 2; a null
    // or unlisted key leaves 0, the blank entry.
    for (int i = 1; i < cbKey->count(); ++i)
        if (!key.isNull() && cbKey->itemData(i).toLongLong() == key.toLongLong())
            found = i;
    cbKey->setCurrentIndex(found);
    // Compared as text so that the integer put in by setToolbar() and whatever numeric type the
    // database returns both match; null becomes an empty text and counts as off.
    const bool on = row_.value(QStringLiteral("ISTOOLBAR")).toString() == QStringLiteral("1");
    chToolbar->setChecked(on);
    // Switching the button off only locks the text. BUTTONTEXT stays in row_, is still saved, and
    // is there again when the button is switched back on.
    edButton->setEnabled(on);
    QPalette pal = edButton->palette();
    // The normal colour comes from the dialog's palette, because the field's own palette may still
    // hold the grey set by an earlier call.
    pal.setColor(QPalette::Base, on ? palette().color(QPalette::Base) : QColor(192, 192, 192));
    edButton->setPalette(pal);
    edButton->setText(row_.value(QStringLiteral("BUTTONTEXT")).toString());
    edHint->setText(row_.value(QStringLiteral("HINT")).toString());
    QPixmap icon;
    // Missing or unreadable bytes leave the pixmap null, and the label is then cleared. Scaling
    // ignores proportions: a 32 by 16 picture is stretched to 24 by 24.
    icon.loadFromData(row_.value(QStringLiteral("ICON")).toByteArray());
    imIcon->setPixmap(icon.isNull() ? QPixmap() : icon.scaled(24, 24));
}

// Escape and Delete are commands here, tested without regard to modifiers, so neither can be
// picked as a hot key by pressing it: Ctrl+Delete clears the key too.
void TfrmEdMKey::captureHotKey(int qtKey, Qt::KeyboardModifiers modifiers) {
    if (qtKey == Qt::Key_Escape) {
        reject();
        return;
    }
    if (qtKey == Qt::Key_Delete) {
        row_[QStringLiteral("ID_SKEY")] = QVariant();
        showRow();
        return;
    }
    const int code = HotKeyCode(qtKey, modifiers);
    for (const auto &r : keys_.rows) {
        // The test for 0 keeps a key press without a code from matching a row whose CODE is null,
        // since toInt() turns null into 0. When no row matches, the present key stays.
        if (code != 0 && r[keys_.column(QStringLiteral("CODE"))].toInt() == code) {
            row_[QStringLiteral("ID_SKEY")] = r[keys_.column(QStringLiteral("ID_SKEY"))];
            showRow();
            return;
        }
    }
}

void TfrmEdMKey::setToolbar(bool on) {
    row_[QStringLiteral("ISTOOLBAR")] = on ? 1 : 0;
    showRow();
}

// Unlike the handlers for typing, this repaints the widgets. The column has to be given in upper
// case to reach the entry that showRow() and save() read.
void TfrmEdMKey::setText(const QString &column, const QString &text) {
    row_[column] = text;
    showRow();
}

bool TfrmEdMKey::buttonTextOpen() const {
    return edButton->isEnabled();
}

// When ReadBitmapFile() gives nothing, the present picture stays as it is.
void TfrmEdMKey::loadIcon(const QString &file) {
    if (const auto bytes = ReadBitmapFile(file)) {
        row_[QStringLiteral("ICON")] = *bytes;
        showRow();
    }
}

bool TfrmEdMKey::save() {
    try {
        const db::ActingFor acting(this);
        CommitAlone(DM->OSMain, [this](db::Session &on) {
            const QStringList columns = {QStringLiteral("ID_SKEY"), QStringLiteral("ICON"),
                                         QStringLiteral("ISTOOLBAR"), QStringLiteral("BUTTONTEXT"),
                                         QStringLiteral("HINT")};
            db::Query q(on);
            if (isNew_) {
                // The number is put into row_ for the common bind below and for later updates. If
                // the insert fails, isNew_ is still true and the next OK takes another number.
                row_[QStringLiteral("ID_NMKEY")] = NextMenuKey(on, QStringLiteral("NMKEY"));
                q.setSql(QStringLiteral("insert into %1.NMKEY (ID_NMKEY, CODE, TEXT, ID_SKEY, "
                                        "ICON, ISTOOLBAR, BUTTONTEXT, HINT) values (:ID_NMKEY, "
                                        ":CODE, :TEXT, :ID_SKEY, :ICON, :ISTOOLBAR, :BUTTONTEXT, "
                                        ":HINT)")
                             .arg(on.schema()));
                q.bind(QStringLiteral("CODE"), row_.value(QStringLiteral("CODE")));
                q.bind(QStringLiteral("TEXT"), row_.value(QStringLiteral("TEXT")));
            } else {
                // CODE and TEXT identify the item and are not updated. The version grows by one
                // and a null counts as 0, so null becomes 1 and 4 becomes 5.
                q.setSql(QStringLiteral("update %1.NMKEY set ID_SKEY = :ID_SKEY, ICON = :ICON, "
                                        "ISTOOLBAR = :ISTOOLBAR, BUTTONTEXT = :BUTTONTEXT, HINT = "
                                        ":HINT, VERSIONREC = COALESCE(VERSIONREC, 0) + 1 where "
                                        "ID_NMKEY = :ID_NMKEY")
                             .arg(on.schema()));
            }
            q.bind(QStringLiteral("ID_NMKEY"), row_.value(QStringLiteral("ID_NMKEY")));
            for (const QString &c : columns) {
                // An absent column yields a QVariant without a type, so a null is bound with the
                // type named for its column: bytes for ICON, a number for ID_SKEY and ISTOOLBAR,
                // text for the rest.
                const QVariant v = row_.value(c);
                if (v.isNull())
                    q.bindNull(c,
                               c == QStringLiteral("ICON") ? QMetaType::QByteArray
                               : c == QStringLiteral("ID_SKEY") || c == QStringLiteral("ISTOOLBAR")
                                   ? QMetaType::LongLong
                                   : QMetaType::QString);
                else
                    q.bind(c, v);
            }
            q.execute();
        });
    } catch (const db::DbError &e) {
        // Another administrator gave the item its keys since this window read them.
        MessageOrLog(e.code() == db::DbError::UniqueViolation
                         ? lit("Клавиша и кнопка этого пункта уже заданы другим пользователем. "
                               "Закройте окно и откройте его снова")
                         : forms::RefusalText(e),
                     lit("Ошибка"), MbIconError);
        return false;
    } catch (const std::exception &e) {
        MessageOrLog(forms::RefusalText(e), lit("Ошибка"), MbIconError);
        return false;
    }
    // Reached only after the commit succeeded; a further save() on this object then updates the
    // row it has just inserted.
    isNew_ = false;
    return true;
}

QString TfrmEdMKey::answer() const {
    const QString text = cbKey->currentText();
    return text.isEmpty() ? QStringLiteral("NONE") : text;
}

// Only the release is intercepted, so the combo box still handles the press itself. Returning true
// keeps the release from it, and captureHotKey() decides on the key.
bool TfrmEdMKey::eventFilter(QObject *watched, QEvent *event) {
    if (watched == cbKey && event->type() == QEvent::KeyRelease) {
        auto *k = static_cast<QKeyEvent *>(event);
        captureHotKey(k->key(), k->modifiers());
        return true;
    }
    return QDialog::eventFilter(watched, event);
}

// An empty result means the dialog was cancelled, while "NONE" means it was accepted without a
// key; callers can tell the two apart.
QString EditBuiltInMenuKey(int windowCode, const QString &itemName) {
    TfrmEdMKey editor(nullptr, windowCode, itemName);
    return editor.exec() == QDialog::Accepted ? editor.answer() : QString();
}
