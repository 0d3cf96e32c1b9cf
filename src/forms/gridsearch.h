// The search of a list frame: the find dialog's field and value, from the first or from the
// current row, on a worker session of the frame's pool when it has one.
#pragma once

#include <QObject>
#include <QString>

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
    // pool) and the found row becomes current.
    void find(int column, const QString &value, bool fromCurrent);
    // Stops a search running on a worker: finished(false) follows.
    void cancel();
    bool isRunning() const { return running_; }
    QString value() const { return value_; }

signals:
    void finished(bool found);

private:
    bool findHere(int column, const QString &value, int fromRow);
    void done(int row);

    TFGrid *frame_;
    bool fromCurrent_ = false;
    bool interactive_ = false;
    bool running_ = false;
    int column_ = -1;
    QString value_;
};
