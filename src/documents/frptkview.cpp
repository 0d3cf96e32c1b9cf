// The protocol file viewer TfrmPtkVie and ShowProtocolFile.
#include "frptkview.h"
#include "documents.h"

#include "core/core.h"

#include <QApplication>
#include <QDate>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLocale>
#include <QPushButton>
#include <QTextEdit>
#include <QVBoxLayout>

namespace {

// Shows an operation log as plain text and verifies the file on disk. ShowProtocolFile picks
// today's log, loads it into the viewer and runs it modally; the load button can then swap in
// another file. LoadFile keeps the directory and name as shared state: the check button verifies
// the file they name, not the text on screen, and the open dialog starts from it. The two parts
// are joined without a separator, so the directory must end with a slash.
const QString MessageCaption = QStringLiteral("Tarvoltine");

// The date a log file's name begins with (yyyymmdd), invalid when it does not.
QDate dateOfName(const QString &name) {
    // "20240315.Ptk" gives 2024, 3 and 15. "Dazure.Ptk" fails at "Dazu", and a short name fails on
    // an empty part. Digits that form no date, such as month 13, pass this test but make an
    // invalid QDate, so callers test isValid().
    bool okYear = false, okMonth = false, okDay = false;
    const int year = name.mid(0, 4).toInt(&okYear);
    const int month = name.mid(4, 2).toInt(&okMonth);
    const int day = name.mid(6, 2).toInt(&okDay);
    if (!okYear || !okMonth || !okDay)
        return {};
    return QDate(year, month, day);
}

} // namespace

QString ProtocolCaption(const QDate &date) {
    return QStringLiteral("Протокол за ") + RuDate(date);
}

QString ProtocolCaptionOfFile(const QString &name) {
    const QDate date = dateOfName(name);
    return date.isValid() ? ProtocolCaption(date) : QStringLiteral("Файл протокола");
}

TfrmPtkVie::TfrmPtkVie(QWidget *parent) : QDialog(parent) {
    setObjectName(QStringLiteral("frmPtkVie"));
    setWindowTitle(QStringLiteral("Протокол за "));
    setWindowFlags(windowFlags() | Qt::WindowMinMaxButtonsHint);
    resize(760, 520);
    re = new QTextEdit(this);
    re->setObjectName(QStringLiteral("re"));
    re->setReadOnly(true);
    re->setAcceptRichText(false);
    re->setLineWrapMode(QTextEdit::NoWrap);
    btLoad = new QPushButton(QStringLiteral("Загрузить"), this);
    btLoad->setObjectName(QStringLiteral("btLoad"));
    btCheck = new QPushButton(QStringLiteral("Проверить"), this);
    btCheck->setObjectName(QStringLiteral("btCheck"));
    btExit = new QPushButton(QStringLiteral("Выход"), this);
    btExit->setObjectName(QStringLiteral("btExit"));
    auto *buttons = new QHBoxLayout;
    buttons->addWidget(btLoad);
    buttons->addWidget(btCheck);
    buttons->addStretch(1);
    buttons->addWidget(btExit);
    auto *lay = new QVBoxLayout(this);
    lay->addWidget(re, 1);
    lay->addLayout(buttons);
    connect(btExit, &QPushButton::clicked, this, &QDialog::accept);
    connect(btCheck, &QPushButton::clicked, this, &TfrmPtkVie::btCheckClick);
    // LoadFile throws when the file cannot be opened, and an exception must not leave a slot into
    // Qt's event loop.
    connect(btLoad, &QPushButton::clicked, this, [this] {
        try {
            btLoadClick();
        } catch (const std::exception &e) {
            MessageOrLog(ExceptionText(e), QStringLiteral("Ошибка"), MbIconError);
        }
    });
}

void TfrmPtkVie::LoadFile(const QString &directory, const QString &name) {
    // The path is kept and the old text cleared before the open, so after a failure the text of
    // the previous file is not left on screen under the new path.
    directory_ = directory;
    name_ = name;
    re->clear();
    QFile file(directory + name);
    if (!file.open(QIODevice::ReadOnly))
        throw AppError(QStringLiteral("Не удалось открыть файл ") +
                       QDir::toNativeSeparators(file.fileName()));
    // The log is written in code page 1251.
    re->setPlainText(AnsiToText(file.readAll()));
}

void TfrmPtkVie::btLoadClick() {
    const QString chosen = QFileDialog::getOpenFileName(
        this, QStringLiteral("Загрузка файла протокола"), directory_ + name_,
        QStringLiteral("Файлы протокола (*.ptk *.Ptk *.PTK);;Все файлы (*)"));
    if (chosen.isEmpty())
        return;
    const QFileInfo info(chosen);
    LoadFile(info.absolutePath() + QLatin1Char('/'), info.fileName());
    // Reached only after a successful load; a cancelled dialog or a failed open keeps the old
    // caption.
    setWindowTitle(ProtocolCaptionOfFile(name_));
}

void TfrmPtkVie::btCheckClick() {
    try {
        // VerifyFailedLine is read only after a failed check: a nonzero value names the damaged
        // line, while 0 means the failure has no line to report.
        if (VerifyLogFile(directory_ + name_))
            MessageOrLog(QStringLiteral("Протокол корректен!"), MessageCaption, MbIconInfo);
        else if (VerifyFailedLine != 0)
            MessageOrLog(QStringLiteral("Повреждена строка ") + QString::number(VerifyFailedLine) +
                             QStringLiteral(" файла протокола!"),
                         MessageCaption, MbIconWarning);
        else
            MessageOrLog(QStringLiteral("Протокол поврежден!"), MessageCaption, MbIconWarning);
    } catch (const std::exception &e) {
        MessageOrLog(ExceptionText(e), MessageCaption, MbIconError);
    }
}

void ShowProtocolFile() {
    QString directory = LOGSDIR;
    QString name =
        QDate::currentDate().toString(QStringLiteral("yyyyMMdd")) + QStringLiteral(".Ptk");
    // In daily mode DailyDir supplies the directory and the file name is fixed; otherwise the date
    // is in the name, such as 20240315.Ptk in LOGSDIR.
    if (DAILY) {
        if (!DailyDir(0, directory))
            throw AppError(QStringLiteral("Не удалось создать каталог дня"));
        name = QStringLiteral("Dazure.Ptk");
    }
    TfrmPtkVie viewer(QApplication::activeWindow());
    viewer.LoadFile(directory, name);
    // Today's date is used directly because the daily name holds none, and ProtocolCaptionOfFile
    // would give only the general caption.
    viewer.setWindowTitle(ProtocolCaption(QDate::currentDate()));
    viewer.exec();
}
