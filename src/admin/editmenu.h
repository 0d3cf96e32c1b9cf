// The menu item editor "Настройка пункта меню": one NMENU row with its launch parameters, the
// set-up that each action code gives it, the key-to-hot-key rule and the linked-form choosers.
#pragma once

#include "db/packages.h"

#include <QDialog>
#include <QHash>
#include <QVariantMap>
#include <functional>
#include <optional>

class QCheckBox;
class QComboBox;
class QLineEdit;
class QLabel;
class QPushButton;
class QTabWidget;
class QRadioButton;
class QButtonGroup;

namespace db {
class Session;
}

// Where a menu lives (NMENU.TYPE).
enum TMenuContext : int {
    MenuMain = 0,
    MenuDocList = 1,
    MenuPayPanel = 2,
    MenuExtPanel = 3,
    MenuListCard = 4,
    MenuBookList = 5,
    MenuBookPanel = 6
};

// The select of the actions offered in the context, lowest code first.
QString MenuActionListSql(const QString &schema, int context);

// What choosing an action code does to the item: the columns it clears (null) or empties
// (empty text), which of the macro, reference-book and form fields it opens, and the tabs.
struct MenuActionSetup {
    QStringList cleared;
    QStringList emptied;
    bool paymentForm = false; // ID_NFORMDN becomes the payment form
    bool macroOpen = false;
    bool bookOpen = false;
    bool formOpen = false;
    bool listTab = false;   // "Список"
    bool paramsTab = false; // "Параметры"
    bool panelTab = false;  // "Панель"
    bool paramRow = false;  // the item has a launch-parameter row
    bool separator = false; // the name is the separator line
};
MenuActionSetup SetupOfMenuAction(int code);
inline const QString SeparatorName = QStringLiteral("--------------------");

// The SKEY code of a key: its virtual-key code plus 0x800 with Shift, 0x1000 with Ctrl and
// 0x2000 with Alt; 0 for a key without a code (a modifier alone, an unknown key).
int HotKeyCode(int qtKey, Qt::KeyboardModifiers modifiers);

// The id of the document form stored in PAYM (0: none).
int PaymentFormId(db::Session &s);

// The rows a linked form is chosen from for the action code (1, 2, 3, 4, 22, 23, 24), each with
// ID_NFORM, TEXT, FRM (indented by depth), TABLE_NAME1, TABLE_NAME, COLUMN_NAME1, COLUMN_NAME2,
// in tree order. formId is the editor's form (0: the general menus: codes 22 to 24 give none).
// Codes 22 and 24 fill the server's temporary lists first; that work is undone again when the
// session had nothing pending.
db::ResultSet LinkedFormRows(db::Session &s, int code, int formId);
// The reference books (TEXT, ID_FORM) other than formId whose table refers by a foreign key to
// the primary key of the table of reference book formId; none for 0.
db::ResultSet LinkedBookRows(db::Session &s, int formId);

// The first check an item fails before it is saved: the caption of the missing field, or a
// message of its own; nothing when the item may be saved.
struct MenuItemFault {
    QString missingField; // shown with ShowFieldNotFilled
    QString message;      // shown as it is
};
std::optional<MenuItemFault> CheckMenuItem(const QVariantMap &item, const QVariantMap *params,
                                           int code);

// The bytes of a bitmap file; nothing (and the message "Файл не является точечным рисунком"
// shown) when the file is no readable bitmap.
std::optional<QByteArray> ReadBitmapFile(const QString &file);

// A new key of the table's sequence SEQUENCE_<table>.
qint64 NextMenuKey(db::Session &s, const QString &table);

// The caption the editor shows for a column of the item or its parameter row (empty: none).
using MenuCaptions = std::function<QString(const QString &column)>;

// Writes the item (inserted when isNew, else updated with its record version raised by one)
// and, when given, its parameter row, in one transaction committed alone. On success
// item["VERSIONREC"] and params["ID_NMENU_PARAMLIST"] hold what was written. Errors pass as
// db::DbError and write nothing; a text longer than its column is one, naming the field by its
// caption (else by its column).
void SaveMenuItem(db::Session &s, QVariantMap &item, bool isNew, QVariantMap *params,
                  bool paramsNew, const MenuCaptions &caption = {});

// Reads one NMENU row by id (upper-case column names); empty when there is none.
QVariantMap ReadMenuItem(db::Session &s, qint64 id);

class TfrmEditMenu : public QDialog {
    Q_OBJECT
public:
    // item: the NMENU row (upper-case columns) with its ID_NMENU drawn; isNew: inserted on OK.
    TfrmEditMenu(QWidget *owner, QVariantMap &item, bool isNew, int formId, int context);

    int actionCode() const;      // of the chosen action
    void chooseAction(int code); // as if picked in "Действие"
    void captureHotKey(int qtKey, Qt::KeyboardModifiers modifiers); // a key released there
    bool CheckAndSave(); // OK: true when saved (the dialog accepts)
    void LocateLinkedForm();
    void ChooseLinkedForm();
    void loadIcon(const QString &file); // "Загрузить" with a chosen file
    void setFieldText(const QString &column, const QString &text);
    void setFieldId(const QString &column, const QVariant &id);
    bool fieldOpen(const QString &column) const;
    bool tabShown(const QString &caption) const;
    QVariantMap &item() { return item_; }
    QVariantMap &params() { return params_; }
    const db::ResultSet &chooser() const { return chooser_; }
    int chooserRow() const { return chooserRow_; }
    void setChooserRow(int row) { chooserRow_ = row; }
    void acceptChooserRow(); // the picker's OK on the current chooser row
    QString formText() const;
    void setMainNameFixed(bool fixed);
    db::ResultSet &actions() { return actions_; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void ApplyAction();
    void loadParams();
    void showItem();
    QComboBox *lookup(const QString &column, const db::ResultSet &rows, const QString &key,
                      int visibleRows);
    QLineEdit *text(const QString &column, bool params = false);
    QString captionOf(const QString &column) const; // the label of the column's field
    void setOpen(QWidget *w, bool open);
    QVariantMap &rowOf(const QString &column);

    QVariantMap &item_;
    bool isNew_;
    int formId_;
    int context_;
    bool paramsLoaded_ = false;
    bool paramsNew_ = false;
    QVariantMap params_;
    db::ResultSet actions_, rights_, keys_, books_, states_, signs_, chooser_;
    int chooserRow_ = -1;
    bool mainNameFixed_ = false;

    QTabWidget *pages = nullptr;
    QHash<QString, QWidget *> fields_;
    QHash<QString, bool> paramField_;
    QComboBox *cbAction = nullptr;
    QComboBox *cbKey = nullptr;
    QComboBox *cbBook = nullptr;
    QCheckBox *chToolbar = nullptr;
    QLabel *imIcon = nullptr;
    QPushButton *btLoad = nullptr;
    QPushButton *btClear = nullptr;
    QLineEdit *edForm = nullptr;
    QPushButton *btForm = nullptr;
    QButtonGroup *rgOrder = nullptr;
    QButtonGroup *rgEdit = nullptr;
};
