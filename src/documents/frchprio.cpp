// The priority dialog: one integer above 0, asked for a payment's new priority.
#include "frchprio.h"

#include "documents.h"
#include "forms/forms.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

// Builds a small fixed-size modal dialog around a spin box and returns a checked number to the
// caller. AskPriority fills the box with the current value, runs the dialog and reads the box back
// after OK. The OK button goes through Button1Click, which alone decides whether the dialog may
// close as accepted.
TfrmChPrio::TfrmChPrio(QWidget *parent) : QDialog(parent) {
    setWindowTitle(QStringLiteral("Смена очередности платежа"));
    setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowCloseButtonHint);
    auto *layout = new QVBoxLayout(this);
    auto *row = new QHBoxLayout;
    row->addWidget(new QLabel(QStringLiteral("Очередность"), this));
    edPrio = new QSpinBox(this);
    edPrio->setObjectName(QStringLiteral("edPrio"));
    // Zero and negatives can be entered on purpose of the range, so the check in Button1Click has
    // to refuse them: 0 brings the message, 1 closes the dialog.
    edPrio->setRange(-999999999, 999999999);
    row->addWidget(edPrio);
    layout->addLayout(row);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    auto *ok = new QPushButton(QStringLiteral("&ОК"), this);
    ok->setObjectName(QStringLiteral("Button1"));
    ok->setDefault(true);
    auto *cancel = new QPushButton(QStringLiteral("О&тмена"), this);
    cancel->setObjectName(QStringLiteral("Button2"));
    buttons->addWidget(ok);
    buttons->addWidget(cancel);
    layout->addLayout(buttons);
    connect(ok, &QPushButton::clicked, this, &TfrmChPrio::Button1Click);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    setFixedSize(sizeHint());
}

void TfrmChPrio::Button1Click() {
    if (edPrio->value() > 0)
        accept();
    else
        forms::Box(QStringLiteral("Очередность должна быть больше 0!"), QString(), forms::BoxOk);
}

bool AskPriority(int &priority) {
    TfrmChPrio dialog(QApplication::activeWindow());
    dialog.edPrio->setValue(priority);
    if (dialog.exec() != QDialog::Accepted)
        return false;
    // Written after OK alone, so a cancelled dialog leaves the caller's value as it was.
    priority = dialog.edPrio->value();
    return true;
}
