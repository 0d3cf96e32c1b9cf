// The modal list dialogs of a document's signatures, visas and the key permissions.
#include "docgriddlg.h"

#include "core/core.h"
#include "db/dataset.h"

#include <QMenu>
#include <QVBoxLayout>

TDocGridDialog::TDocGridDialog(const QString &name, const QString &caption, QSize size)
    : QDialog(nullptr) {
    setObjectName(name);
    setWindowTitle(caption);
    resize(size);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    FGrid1 = new TFGrid(this);
    FGrid1->setObjectName(QStringLiteral("FGrid1"));
    layout->addWidget(FGrid1);
    Data = new db::DataSet(DM->OSMain, this);
    FGrid1->setDataSet(Data);
}

void TDocGridDialog::OfferCheck(const std::function<void()> &check) {
    FGrid1->showBand(FGrid1->TBSign);
    FGrid1->PMenu->addSeparator();
    FGrid1->PMenu->addAction(FGrid1->CheckSign);
    FGrid1->setHandler(FGrid1->CheckSign, check);
}

void TDocGridDialog::RunModal(const QString &key) {
    LoadFormPlacement(this, key);
    FGrid1->LoadLayout(key);
    FGrid1->LoadToolbars();
    FGrid1->updateActions();
    exec();
    FGrid1->SaveLayout();
    FGrid1->SaveToolbars();
    SaveFormPlacement(this, key);
}
