// The search of a list frame: the find dialog's field and value, from the first or from the
// current row, on a worker session of the frame's pool when it has one.
#pragma once

#include <QObject>
#include <QString>
#include <atomic>
#include <memory>

class QProgressBar;
class QShortcut;
class QTimer;
class TFGrid;

class GridSearch : public QObject {
    Q_OBJECT
public:
    explicit GridSearch(TFGrid *frame);

    // The find dialog, then the search; "Значение не найдено" when nothing matches.
    void execute();
    // The same value on from the row after the current one.
    void executeNext();
    // Searches the column's displayed text for the value (case-insensitive): with a pool on a
    // worker session, else over the list fetching on. finished follows (at once without a
    // pool) and the found row becomes current. On a worker the event loop runs on: the status
    // bar shows the rows looked through, then the list takes the rows the worker read on to the
    // found row in short slices with the progress shown; Esc or the Stop action stops it.
    void find(int column, const QString &value, bool fromCurrent);
    // Stops a running search: the current row stays where it was and finished(false) follows
    // at once.
    void cancel();
    bool isRunning() const { return running_; }
    QString value() const { return value_; }

signals:
    void finished(bool found);

private:
    bool findHere(int column, const QString &value, int fromRow);
    void begin();
    void end();
    void fetchTo(int row);
    void fetchSlice();
    void showProgress();
    void failed(const QString &message);
    void done(int row);

    TFGrid *frame_;
    bool fromCurrent_ = false;
    bool interactive_ = false;
    bool running_ = false;
    int column_ = -1;
    QString value_;
    // While a search runs on a worker: the connections to the data set, the rows the worker has
    // looked through, the row the list fetches on to once found, the progress and the Esc key.
    QObject *context_ = nullptr;
    std::shared_ptr<std::atomic<qint64>> looked_;
    int target_ = -1;
    QTimer *ticker_;
    QTimer *slices_;
    QProgressBar *progress_ = nullptr;
    QShortcut *escape_ = nullptr;
};
