// The positioning screen: payment documents of a state placed on an outgoing correspondent
// scheme ("Перенести") or taken off it ("Вернуть"), with the users' steps of the state.
#pragma once

#include "core/core.h"
#include "forms/forms.h"

#include <QVector>
#include <QWidget>

class QComboBox;
class QLabel;
class QMenuBar;
class QToolBar;
class TDoc;

namespace db {
class DataSet;
}

// Writes the output route (correspondent, scheme, node, currency; 0 empties a column) into the
// opened document and saves it with the document's version check; on success the document's
// row leaves the list and RefreshRequested is cleared, on failure the error is logged and shown
// and RefreshRequested set.
void TransferDocument(db::DataSet &list, TDoc *document, int corr, int scheme, int node,
                      int currency);
// The marked rows of the source grid (without marks: its current document, through
// TransferDocument), each updated and committed alone under its record version; a row changed
// meanwhile is reported and the source re-read at the end; the target is re-read.
void TransferGroup(const QString &keyColumn, TFGrid *source, TFGrid *target, int corr, int scheme,
                   int node, int currency);

class TfrmPoz : public QWidget {
    Q_OBJECT
public:
    explicit TfrmPoz(QWidget *parent = nullptr);
    ~TfrmPoz() override;

    // Builds both list queries from the form and the menu item, opens the choices and the lists
    // and wires the commands the item's parameters call for.
    void InitLists();
    QString LayoutKey() const;
    void LoadLayouts();
    void LoadUserMenu();

    // The three choices of the screen (left currency, right currency, scheme); each change runs
    // the cascade of the lists.
    struct Choices {
        qint64 ID_SFI = 2000000;
        qint64 ID_SFIOUT = 2000000;
        qint64 ID_NKS = 2000000;
    };
    enum class Choice { Currency, CurrencyOut, Scheme };
    void SetChoice(Choice which, qint64 value);
    const Choices &choices() const { return ODSTemp; }

    struct Currency {
        qint64 ID_SFI = 0;
        QString CODE, TEXT;
    };
    struct Scheme {
        qint64 Id_NKS = 0;
        QString TEXT;
        qint64 ID_NKORR = 0, ID_SFI = 0, ID_NODE = 0;
    };
    // The scheme shown in the scheme box (all ids 0 when the currency has none).
    Scheme CurrentScheme() const;

    void FGrid1NextExecute(); // "Перенести"
    void FGrid1BackExecute(); // the user's back step
    void FGrid2NextExecute(); // the user's next step
    void FGrid2BackExecute(); // "Вернуть"
    void FGrid1EditExecute();
    void FGrid2EditExecute();
    void FGrid1PrintExecute();
    void FGrid2PrintExecute();
    void SprKorrExecute();
    void UserMenuItemExecute(int menuItemId);

    QString MainTable;
    QString KeyField;
    TDoc *CurrentDoc = nullptr;
    int FormId = 0;
    int MenuItemId = 0;
    ParamList Params;

    db::DataSet *ODSPaymB, *ODSPaymE;
    TFGrid *FGrid1, *FGrid2;
    QVector<Currency> ODSCur;
    QVector<Scheme> ODSKS;
    QComboBox *DBLCBCur, *DBLCBCurOut, *DBLCBKS;
    QLabel *Label2, *Label4;
    QMenuBar *MM;
    QToolBar *ToolBarUser;
    QAction *SprKorr;
    QWidget *Panel1;

protected:
    void keyPressEvent(QKeyEvent *e) override;
    void closeEvent(QCloseEvent *e) override;

private:
    void DSTempDataChange(Choice which);
    void editExecute(bool left);
    void printExecute(TFGrid *grid);
    void reopen(db::DataSet *ds);
    Choices ODSTemp;
    TActionList *userActions_;
    TImageList images_;
    bool closed_ = false;
};
