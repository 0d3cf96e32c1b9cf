// The routing map (NROUTE): the list, whole, for one counterparty or of the own aliases, and the
// editor of one entry.
#pragma once

#include "netedit.h"

#include <QDialog>

class QComboBox;
class QLineEdit;
class QPushButton;
class TFGrid;

namespace db {
class DataSet;
}

class TfrmRoute : public QDialog {
    Q_OBJECT
public:
    // mode: 0 the whole map, -1 the own aliases, otherwise a counterparty's key.
    TfrmRoute(QWidget *owner, qint64 mode);

    void btAddClick();
    void btEditClick();

    qint64 Mode;
    db::DataSet *ODSet;
    TFGrid *FGrid1;

private:
    void showEditor(const QString &suffix);
};

class TfrmEdRou : public netedit::TNetEditor {
    Q_OBJECT
public:
    TfrmEdRou(QWidget *owner, db::DataSet &ds, qint64 mode);

    void Button1Click();
    void Button2Click();
    void edBicChange();

    QLineEdit *edPrio, *edBic, *edAcc, *edTimeFrom, *edTimeTo;
    QComboBox *edKor = nullptr, *edTBId;
    QLineEdit *edOwnAlias = nullptr; // "Свой алиас" in place of the counterparty list
    QPushButton *Button1, *Button2;
};
