// The protocol file viewer TfrmPtkVie: an operation-log file shown as text, another one loaded,
// and the file's hash chain verified.
#pragma once

#include <QDialog>

class QFileDialog;
class QPushButton;
class QTextEdit;

class TfrmPtkVie : public QDialog {
    Q_OBJECT
public:
    explicit TfrmPtkVie(QWidget *parent = nullptr);

    QTextEdit *re = nullptr;
    QPushButton *btLoad = nullptr;
    QPushButton *btCheck = nullptr;
    QPushButton *btExit = nullptr;

    // Shows the file; throws AppError when it cannot be read (the text area then stays empty).
    void LoadFile(const QString &directory, const QString &name);
    void btLoadClick(); // the open-file dialog, then LoadFile
    void btCheckClick();
    QString directory() const { return directory_; }
    QString fileName() const { return name_; }

private:
    QString directory_; // ends with '/'
    QString name_;
};

// "Протокол за " and the date in the locale's short format.
QString ProtocolCaption(const QDate &date);
// The caption for a loaded file: the date its name begins with (yyyymmdd), else
// "Файл протокола".
QString ProtocolCaptionOfFile(const QString &name);
