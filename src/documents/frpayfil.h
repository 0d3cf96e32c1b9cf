// The dialog of the files attached to a document.
#pragma once

#include "forms/forms.h"

#include <QDialog>

namespace db {
class DataSet;
}

class TfrmPayFil : public QDialog {
    Q_OBJECT
public:
    TfrmPayFil(const QString &fileTable, const QString &orderColumn, const QString &linkColumn,
               qint64 documentId, bool editable, QWidget *parent = nullptr);

    // The commands; the ones taking a path are what the file dialogs hand on.
    void btAddClick();
    void AddFile(const QString &path);
    void btSaveClick();
    void SaveFile(const QString &path);
    void FGrid1EditExecute();
    void FGrid1SendExecute();
    void FGrid1DeletteExecute();
    // Writes the current row's bytes to the program's temporary folder under the stored name
    // without any directory part; the copy's path, empty after a failure shown to the user.
    QString TempCopy();

    TFGrid *FGrid1;
    db::DataSet *tbFil;
    QString InitialDir;

protected:
    void keyPressEvent(QKeyEvent *e) override;

private:
    void syncActions();
    bool editable_;
    QString fileTable_, orderColumn_, linkColumn_;
    qint64 documentId_;
};

// The program's folder for temporary copies of stored files, removed at program end.
QString AttachedFilesTempDir();
// Opens the file in the desktop's program for its type (TARV_OPENER names another opener); a
// failure is shown in Russian with the opener's code and the file's name once it is known, the
// opener's own words logged.
void OpenAttachedFile(const QString &path);
// A stored file name reduced to its last part (either slash), never "." or ".." or empty.
QString PlainFileName(const QString &name);
