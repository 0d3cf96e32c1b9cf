// The dialog that asks a payment's new priority.
#pragma once

#include <QDialog>

class QSpinBox;

class TfrmChPrio : public QDialog {
    Q_OBJECT
public:
    explicit TfrmChPrio(QWidget *parent = nullptr);
    // Closes with OK when the priority is above 0; otherwise says so and stays.
    void Button1Click();

    QSpinBox *edPrio;
};
