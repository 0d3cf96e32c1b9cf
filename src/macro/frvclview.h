// The macro output viewer TfrmVclView: the window in which the user reads what a macro printed
// or a text file a macro shows, and prints, saves or mails it.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <functional>
#include <optional>
#include <utility>

class QAction;
class QFontDialog;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QToolBar;

class TfrmVclView : public QWidget {
    Q_OBJECT
public:
    // How the shown file's bytes become text: output files are code page 866; other files are
    // shown as their bytes are (UTF-8 when they are valid UTF-8, else code page 1251).
    enum class Coding { Oem, AsIs };

    explicit TfrmVclView(QWidget *parent = nullptr);

    void showFile(const QString &fileName, Coding coding);
    QString fileName() const { return fileName_; }
    QString text() const;

    QToolBar *ToolBar1 = nullptr;
    QPlainTextEdit *Edit = nullptr;
    QWidget *Panel1 = nullptr;
    QLabel *Label1 = nullptr;
    QLineEdit *edEsc = nullptr;
    QPushButton *Button5 = nullptr;
    QAction *Print = nullptr;
    QAction *Save = nullptr;
    QAction *Font = nullptr;
    QAction *Mail = nullptr;

public slots:
    void PrintExecute();
    void SaveExecute();
    void FontExecute();
    void MailExecute();
    void Button5Click();

protected:
    void closeEvent(QCloseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QByteArray encodeLine(const QString &line) const;
    QStringList linesToPrint(bool selectionOnly) const;
    void printPlainToDevice(const QString &device, const QStringList &lines);
    void printOnCanvas();
    // The memo's lines into the file, written whole; false after the failure was shown.
    bool saveLines(const QString &path) const;

    QString fileName_;
    Coding coding_ = Coding::Oem;
};

// The escape-text notation: "<ESC>" is byte 27, "<n>" the byte of decimal n, "<<" one "<".
QByteArray DecodeEscText(const QByteArray &text);
// The bytes of a plain print job: the escape bytes, every line ended by CR LF and one form feed
// at the end; a last line that ends with a form feed ends the job without a line break.
QByteArray PlainPrintJob(const QByteArray &escape, const QList<QByteArray> &lines);
// Sends the lines to the printer as raw data; true when the job was handed over entirely.
bool PrintRawLines(const QString &printer, const QList<QByteArray> &lines);
