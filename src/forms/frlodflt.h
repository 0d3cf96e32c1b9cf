// The dialog that lists the saved filters of a list for the user: pick, delete, rename.
#pragma once

#include <QDialog>
#include <memory>

class TFGrid;

namespace db {
class DataSet;
class Session;
} // namespace db

class TfrmLoaFlt : public QDialog {
    Q_OBJECT
public:
    explicit TfrmLoaFlt(db::Session &s, QWidget *parent = nullptr);
    ~TfrmLoaFlt() override;

    void Prepare(const QString &userId, const QString &listKey, const QString &currentName);
    // Takes the current row as the pick; closes with OK when the list is not empty.
    void FGrid1DBGridDblClick();
    void FGrid1DeletteExecute();
    void FGrid1EditExecute();

    TFGrid *FGrid1;
    db::DataSet *tbFlt;
    QString CurrentName; // the name of the filter last picked (or renamed while current)
    QString PickedXml;

private:
    QString userCondition() const;

    db::Session &s_;
    QString userId_, listKey_;
};
