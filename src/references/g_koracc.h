// "Настройка Корсчетов": the counterparties, the schemes of the current counterparty and the
// accounts of the current scheme, with one editor per list.
#pragma once

#include "netedit.h"

#include <QVariant>

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QSplitter;
class TFGrid;

namespace db {
class DataSet;
}

class TFormG_KorAcc : public TModalForm {
    Q_OBJECT
public:
    explicit TFormG_KorAcc(QWidget *owner = nullptr);

    void FormCreate();
    void FormClose();

    void NewKor();
    void EdKor();
    void NewKS();
    void EdKS();
    void NewKSA();
    void EdKSA();

    db::DataSet *Tp_nKorr, *Tp_nKS, *Tp_nKSA;
    TFGrid *FGrid1, *FGrid2, *FGrid3;
    QWidget *Panel1, *Panel3, *Panel4, *Panel5;

private:
    // Re-reads the schemes of the current counterparty and the accounts of the current scheme
    // when the current row above changed.
    void followCounterparty();
    void followScheme();
    // The grid's delete, refused while the row has rows below it.
    void deleteUnlessUsed(TFGrid *grid, const QStringList &childTables, const QString &key);
    QSplitter *outer_, *inner_;
    QVariant shownKorr_, shownKs_;
    bool schemesOpen_ = false, accountsOpen_ = false;
};

class TFormE_nKorr : public netedit::TNetEditor {
    Q_OBJECT
public:
    TFormE_nKorr(QWidget *owner, db::DataSet &ds);
    void BtOkClick();
    void BtRouteClick();
    void BtCatClick();

    QLineEdit *DBE_Num, *DBE_Name;
    QCheckBox *DBCBoxRoute;
    QComboBox *DBLCBoxNode, *DBLCBoxCrypto;
    QPushButton *BtRoute, *BtCat, *BtOk, *BtCancel;

private:
    // Stores a counterparty being inserted, so that it has its key; false when refused.
    bool postNew();
};

class TFormE_nKS : public netedit::TNetEditor {
    Q_OBJECT
public:
    TFormE_nKS(QWidget *owner, db::DataSet &ds);
    bool CheckSchemeFields();
    void Button1Click();

    QLineEdit *DBE_Num, *DBE_Name, *DBE_FrnSys, *DBE_Prio, *DBE_Amount, *DBE_AmountFrn,
        *DBE_AmountSent, *DBE_AmountRec, *DBEdit1, *DBEdit2;
    QComboBox *DBLCB_FIID;
    QRadioButton *rbNostro, *rbLoro;
    QCheckBox *DBCBoxISBLK, *DBCBoxISPOZ, *DBCheckBox3;
    QLabel *lbDiff;
    QPushButton *Button1, *Button2;
};

class TFormE_nKSA : public netedit::TNetEditor {
    Q_OBJECT
public:
    TFormE_nKSA(QWidget *owner, db::DataSet &ds);
    bool CheckAccountFields();
    void Button1Click();

    QLineEdit *DBE_AccNum, *DBE_AccFrn;
    QComboBox *DBLCB_AccKind;
    QCheckBox *DBCBoxISCOUNT;
    QPushButton *Button1, *Button2;
};
