// The modal list dialogs of the documents, and the summaries a row is picked from.
#include "docgriddlg.h"

#include "documents.h"

#include "core/core.h"
#include "db/dataset.h"

#include <QApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QVBoxLayout>

namespace {

// A summary whose current row Enter, a double click or Edit picks; an empty one picks nothing.
class TSummaryDialog : public TDocGridDialog {
public:
    using TDocGridDialog::TDocGridDialog;
    void Prepare() {
        // The frame's double click runs Edit: it chooses.
        FGrid1->setHandler(FGrid1->Edit(), [this] { choose(); });
    }
    void choose() {
        if (FGrid1->isEmpty()) {
            reject();
            return;
        }
        // The data set follows the grid's row here, because the caller's take reads the current
        // row of the data set, not the grid's selection.
        Data->setCurrentRow(FGrid1->currentRow());
        accept();
    }

protected:
    void keyPressEvent(QKeyEvent *e) override {
        // Enter is taken before QDialog sees it, since its own handling would press a default
        // button instead of picking the row. Both the main and the keypad key count.
        if (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) {
            choose();
            return;
        }
        QDialog::keyPressEvent(e);
    }
};

} // namespace

TDocGridDialog::TDocGridDialog(const QString &name, const QString &caption, QSize size,
                               QWidget *parent)
    : QDialog(parent) {
    setObjectName(name);
    setWindowTitle(caption);
    resize(size);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    FGrid1 = new TFGrid(this);
    FGrid1->setObjectName(QStringLiteral("FGrid1"));
    layout->addWidget(FGrid1);
    // The data set is a child of the dialog and dies with it.
    Data = new db::DataSet(DM->OSMain, this);
    FGrid1->setDataSet(Data);
}

void TDocGridDialog::OfferCheck(const std::function<void()> &check) {
    FGrid1->showBand(FGrid1->TBSign());
    FGrid1->PMenu()->addSeparator();
    FGrid1->PMenu()->addAction(FGrid1->CheckSign());
    FGrid1->setHandler(FGrid1->CheckSign(), check);
}

void TDocGridDialog::RunModal(const QString &key) {
    FGrid1->updateActions();
    ShowGridDialog(*this, *FGrid1, key);
}

// The layout is stored after exec returns, whether the dialog was accepted or rejected.
void ShowGridDialog(QDialog &dialog, TFGrid &grid, const QString &key) {
    LoadFormPlacement(&dialog, key);
    grid.LoadLayout(key);
    grid.LoadToolbars();
    dialog.exec();
    grid.SaveLayout();
    grid.SaveToolbars();
    SaveFormPlacement(&dialog, key);
}

// The pick handler is set before prepare runs, so prepare can still replace it. take is called
// only after an accepted pick, while the dialog and its data set are alive; it must copy out what
// it needs. A cancelled dialog, or a pick in an empty grid, returns false without calling take.
bool PickSummaryRow(const QString &key, const QString &caption, QSize size,
                    const std::function<void(TFGrid &grid, db::DataSet &data)> &prepare,
                    const std::function<void(db::DataSet &data)> &take) {
    TSummaryDialog dialog(key, caption, size, QApplication::activeWindow());
    dialog.Prepare();
    prepare(*dialog.FGrid1, *dialog.Data);
    dialog.RunModal(key);
    if (dialog.result() != QDialog::Accepted)
        return false;
    take(*dialog.Data);
    return true;
}
