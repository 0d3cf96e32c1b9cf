// The search of a list frame, over the fetched rows or on a worker session.
#include "gridsearch.h"

#include "core/core.h"
#include "db/dataset.h"
#include "formsmsg.h"
#include "framegrid.h"

#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLineEdit>
#include <algorithm>

namespace {

class FindDialog : public QDialog {
public:
    explicit FindDialog(QWidget *parent) : QDialog(parent) {
        setWindowTitle(QStringLiteral("Поиск"));
        cbField = new QComboBox(this);
        cbField->setObjectName(QStringLiteral("cbField"));
        edValue = new QLineEdit(this);
        edValue->setObjectName(QStringLiteral("edValue"));
        auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
        connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
        connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
        auto *form = new QFormLayout(this);
        form->addRow(QStringLiteral("Поле:"), cbField);
        form->addRow(QStringLiteral("Значение:"), edValue);
        form->addRow(buttons);
    }
    QComboBox *cbField;
    QLineEdit *edValue;
    QVector<int> columns;
};

const QString notFound = QStringLiteral("Значение не найдено");

} // namespace

GridSearch::GridSearch(TFGrid *frame) : QObject(frame), frame_(frame) {}

void GridSearch::execute() {
    FindDialog dlg(frame_);
    GridModel *model = frame_->gridModel();
    for (int c = 0; c < model->columnCount(); ++c) {
        if (!frame_->isFieldVisible(c))
            continue;
        dlg.columns.append(c);
        dlg.cbField->addItem(frame_->displayLabel(c)); // the column's caption, not its alias
    }
    dlg.cbField->setCurrentIndex(std::max<int>(0, dlg.columns.indexOf(column_)));
    dlg.edValue->setText(value_);
    if (dlg.exec() != QDialog::Accepted)
        return;
    interactive_ = true;
    find(dlg.columns.value(dlg.cbField->currentIndex(), -1), dlg.edValue->text(), fromCurrent_);
}

void GridSearch::executeNext() {
    fromCurrent_ = true;
    interactive_ = true;
    find(column_, value_, true);
}

void GridSearch::find(int column, const QString &value, bool fromCurrent) {
    column_ = column;
    value_ = value;
    cancel();
    db::DataSet *ds = frame_->dataSet();
    const int fromRow = fromCurrent ? frame_->currentRow() + 1 : 0;
    db::Pool *pool = frame_->pool();
    if (frame_->isEmpty() || column < 0 || !ds) {
        done(-1);
        return;
    }
    if (!pool || !pool->hasLogon()) {
        done(findHere(column, value, fromRow) ? frame_->currentRow() : -1);
        return;
    }
    const FieldFormat format = frame_->gridModel()->format(column);
    running_ = true;
    frame_->Stop()->setEnabled(true);
    frame_->setStatus(QStringLiteral("Поиск..."));
    auto *context = new QObject(this);
    connect(ds, &db::DataSet::rowFound, context, [this, context](int row) {
        context->deleteLater();
        done(row);
    });
    connect(ds, &db::DataSet::findFailed, context, [this, context](const QString &message) {
        context->deleteLater();
        frame_->setStatus(message);
        const bool stopped = !running_;
        running_ = false;
        if (!stopped && interactive_)
            forms::ShowError(message);
        interactive_ = false;
        frame_->updateActions();
        emit finished(false);
    });
    try {
        ds->findInBackground(*pool, column, fromRow, [value, format](const QVariant &v) {
            return FieldDisplayText(v, format).contains(value, Qt::CaseInsensitive);
        });
    } catch (const std::exception &e) {
        delete context;
        running_ = false;
        if (interactive_)
            forms::ShowError(ExceptionText(e));
        interactive_ = false;
        frame_->updateActions();
        emit finished(false);
    }
}

void GridSearch::cancel() {
    if (!running_)
        return;
    running_ = false;
    if (db::DataSet *ds = frame_->dataSet())
        ds->cancelFind();
}

bool GridSearch::findHere(int column, const QString &value, int fromRow) {
    GridModel *model = frame_->gridModel();
    for (int row = fromRow;; ++row) {
        while (row >= model->rowCount()) {
            if (!model->canFetchMore({}))
                return false;
            model->fetchMore({});
        }
        const QString text = model->index(row, column).data(Qt::DisplayRole).toString();
        if (text.contains(value, Qt::CaseInsensitive)) {
            frame_->setCurrentRow(row);
            return true;
        }
    }
}

void GridSearch::done(int row) {
    running_ = false;
    if (row >= 0) {
        // The list fetches on to the found row.
        GridModel *model = frame_->gridModel();
        while (row >= model->rowCount() && model->canFetchMore({}))
            model->fetchMore({});
        if (row < model->rowCount())
            frame_->setCurrentRow(row);
        else
            row = -1;
    }
    frame_->setStatus(QString());
    const bool shown = interactive_;
    interactive_ = false;
    frame_->updateActions();
    emit finished(row >= 0);
    if (row < 0 && shown)
        forms::Box(notFound, QStringLiteral("Сообщение"), forms::BoxOk | forms::BoxInfo);
}
