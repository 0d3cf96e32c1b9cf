// The search of a list frame, over the fetched rows or on a worker session.
#include "gridsearch.h"

#include "core/core.h"
#include "db/dataset.h"
#include "formsmsg.h"
#include "framegrid.h"

#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QElapsedTimer>
#include <QFormLayout>
#include <QLineEdit>
#include <QProgressBar>
#include <QShortcut>
#include <QStatusBar>
#include <QTimer>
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

// The longest the list fetches on to a found row before the event loop gets its turn, and how
// often the rows the worker looked through are shown.
constexpr int SliceMs = 10;
constexpr int ProgressMs = 100;
// The rows the list takes at once of those the worker read up to the found row: taking them reads
// nothing, but every block makes the grid lay out its rows again.
constexpr int ReadAheadBlockRows = 10000;

} // namespace

GridSearch::GridSearch(TFGrid *frame)
    : QObject(frame), frame_(frame), ticker_(new QTimer(this)), slices_(new QTimer(this)) {
    ticker_->setInterval(ProgressMs);
    connect(ticker_, &QTimer::timeout, this, &GridSearch::showProgress);
    slices_->setSingleShot(true);
    slices_->setInterval(0);
    connect(slices_, &QTimer::timeout, this, &GridSearch::fetchSlice);
    escape_ = new QShortcut(QKeySequence(Qt::Key_Escape), frame_);
    escape_->setContext(Qt::WindowShortcut);
    escape_->setEnabled(false);
    connect(escape_, &QShortcut::activated, this, &GridSearch::cancel);
    connect(escape_, &QShortcut::activatedAmbiguously, this, &GridSearch::cancel);
}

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
    looked_ = std::make_shared<std::atomic<qint64>>(fromRow);
    begin();
    context_ = new QObject(this);
    connect(ds, &db::DataSet::rowFound, context_, [this](int row) { fetchTo(row); });
    connect(ds, &db::DataSet::findFailed, context_, [this](const QString &m) { failed(m); });
    // A list read again meanwhile is another list: the row found would be one of the old.
    connect(ds, &db::DataSet::modelAboutToBeReset, context_, [this] { cancel(); });
    try {
        ds->findInBackground(
            *pool, column, fromRow, [value, format, looked = looked_](const QVariant &v) {
                looked->fetch_add(1, std::memory_order_relaxed);
                return FieldDisplayText(v, format).contains(value, Qt::CaseInsensitive);
            });
    } catch (const std::exception &e) {
        failed(ExceptionText(e));
    }
}

void GridSearch::cancel() {
    if (!running_)
        return;
    const bool onWorker = target_ < 0;
    end();
    if (db::DataSet *ds = frame_->dataSet(); ds && onWorker)
        ds->cancelFind();
    frame_->setStatus(QStringLiteral("Поиск прерван"));
    interactive_ = false;
    frame_->updateActions();
    emit finished(false);
}

// The search is running: Stop and Esc stop it, the status bar shows it goes on.
void GridSearch::begin() {
    running_ = true;
    target_ = -1;
    if (!progress_) {
        progress_ = new QProgressBar(frame_->statusBar());
        progress_->setObjectName(QStringLiteral("pbSearch"));
        progress_->setMaximumWidth(160);
        progress_->setTextVisible(false);
        frame_->statusBar()->addPermanentWidget(progress_);
    }
    progress_->setRange(0, 0); // how many rows the list holds is not known yet
    progress_->show();
    escape_->setEnabled(true);
    frame_->setStatus(QStringLiteral("Поиск..."));
    ticker_->start();
    frame_->updateActions();
}

void GridSearch::end() {
    running_ = false;
    target_ = -1;
    ticker_->stop();
    slices_->stop();
    escape_->setEnabled(false);
    if (progress_)
        progress_->hide();
    if (context_) {
        if (db::DataSet *ds = frame_->dataSet())
            ds->disconnect(context_);
        context_->deleteLater(); // it may be the receiver whose slot runs now
        context_ = nullptr;
    }
}

// The worker found the row (or none): the list takes the rows the worker read on to it in slices.
void GridSearch::fetchTo(int row) {
    if (row < 0)
        return done(-1);
    target_ = row;
    progress_->setRange(0, row + 1);
    showProgress();
    fetchSlice();
}

// What the search has done so far: the rows the worker looked through, then the rows the list
// fetched on to the one found.
void GridSearch::showProgress() {
    if (target_ < 0) {
        frame_->setStatus(QStringLiteral("Поиск... просмотрено записей: ") +
                          QString::number(looked_->load(std::memory_order_relaxed)));
        return;
    }
    const int rows = frame_->gridModel()->rowCount();
    progress_->setValue(std::min(rows, target_ + 1));
    frame_->setStatus(
        QStringLiteral("Поиск... получено записей: %1 из %2").arg(rows).arg(target_ + 1));
}

void GridSearch::fetchSlice() {
    GridModel *model = frame_->gridModel();
    db::DataSet *ds = frame_->dataSet();
    QElapsedTimer slice;
    slice.start();
    while (target_ >= model->rowCount()) {
        if (slice.elapsed() >= SliceMs) {
            slices_->start();
            return;
        }
        // Not past the found row: a row found before the 10 000th asks no question.
        const int block =
            ds && ds->rowsReadAhead() > 0 ? ReadAheadBlockRows : TFGrid::FetchBlockRows;
        const bool more = frame_->fetchRows(std::min(block, target_ + 1 - model->rowCount()));
        if (!running_)
            return; // stopped while the fetch asked its question
        if (!more)
            break;
    }
    done(target_ < model->rowCount() ? target_ : -1);
}

void GridSearch::failed(const QString &message) {
    end();
    frame_->setStatus(message);
    if (interactive_)
        forms::ShowError(message);
    interactive_ = false;
    frame_->updateActions();
    emit finished(false);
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
    end();
    if (row >= 0)
        frame_->setCurrentRow(row);
    frame_->setStatus(QString());
    const bool shown = interactive_;
    interactive_ = false;
    frame_->updateActions();
    emit finished(row >= 0);
    if (row < 0 && shown)
        forms::Box(notFound, QStringLiteral("Сообщение"), forms::BoxOk | forms::BoxInfo);
}
