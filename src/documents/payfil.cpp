// The files attached to a document: the list of one document's stored files, adding one from
// disk, saving, opening and mailing a copy, and deleting, each change committed on its own.
#include "frpayfil.h"

#include "core/core.h"
#include "db/dataset.h"
#include "db/query.h"
#include "db/unitrule.h"
#include "docgriddlg.h"
#include "documents.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QHash>
#include <QKeyEvent>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUrl>
#include <QVBoxLayout>

#include <cerrno>

namespace {

// Longest file name stored, in characters: AddFile keeps the first 80 of a 90-character name.
constexpr int MaxNameLength = 80;

QString documentsFolder() {
    const QString docs = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    // The system can name a documents folder that was never created, so its existence is checked
    // before the dialogs start there.
    if (!docs.isEmpty() && QDir(docs).exists())
        return docs;
    return TEMPDIR;
}

// Writes a stored file's bytes to the path whole; false after the failure was shown, naming the
// file and why in Russian.
bool writeStoredFile(const QString &path, const QByteArray &bytes) {
    // An empty text means success here; anything else is the message to show.
    const QString failure = WriteFileWhole(path, bytes);
    if (failure.isEmpty())
        return true;
    forms::ShowError(failure);
    return false;
}

} // namespace

QString AttachedFilesTempDir() {
    // Destroyed with the program's statics: the copies go with it.
    static QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/tarvoltine-files-XXXXXX"));
    // One folder serves the whole run, created at the first call. An empty answer means it could
    // not be created, which TempCopy reports.
    return dir.isValid() ? dir.path() : QString();
}

namespace {

// TARV_OPENER replaces the desktop's opener. Its exit codes are read by the table in
// OpenAttachedFile, so a replacement should use the same ones for the messages to fit.
QString fileOpenerProgram() {
    const QString forced = qEnvironmentVariable("TARV_OPENER");
    return forced.isEmpty() ? QStringLiteral("xdg-open") : forced;
}

// The box of a file the opener could not open: its code, the file's name and why in Russian.
// The opener's own words, in the machine's language, go to the log only.
void showFileOpenError(const QString &path, int code, const QString &reason,
                       const QString &detail) {
    // The log gets the full path and the opener's own words, or the code when it said nothing. The
    // box below shows just the file name.
    LogMessage(QStringLiteral("Открытие файла ") + path + QStringLiteral(": ") +
               (detail.isEmpty() ? QStringLiteral("код ") + QString::number(code) : detail));
    QString text = QStringLiteral("Ошибка:  ") + QString::number(code) +
                   QStringLiteral("\r\nоткрытия файла ") + QFileInfo(path).fileName();
    if (!reason.isEmpty())
        text += QStringLiteral("\r\n") + reason;
    forms::Box(text, QStringLiteral("Ошибка"), forms::BoxOk | forms::BoxError);
}

} // namespace

void OpenAttachedFile(const QString &path) {
    // The desktop's opener returns once the file's program has it; its exit code says why it
    // could not (no program for the type, no such file ...).
    auto *opener = new QProcess(QCoreApplication::instance());
    // The result comes through signals after OpenAttachedFile has returned, so the caller never
    // learns of a failure; the handlers show it themselves.
    QObject::connect(
        opener, &QProcess::finished, opener, [opener, path](int code, QProcess::ExitStatus status) {
            // Deleted later, not at once: the process object is still sending this signal, and its
            // error output is read further down.
            opener->deleteLater();
            if (status == QProcess::NormalExit && code == 0)
                return;
            // The exit codes of xdg-open. A code outside the table gives an empty reason, and the
            // box then shows only the number and the file name.
            static const QHash<int, QString> reasons = {
                {1, QStringLiteral("Неверные параметры запуска")},
                {2, QStringLiteral("Файл не найден")},
                {3, QStringLiteral("Нет программы для открытия файлов этого типа")},
                {4, QStringLiteral("Программа не смогла открыть файл")}};
            const QString detail = QString::fromLocal8Bit(opener->readAllStandardError()).trimmed();
            // After a crash the exit code has no meaning, so the box shows -1 with a fixed reason.
            if (status != QProcess::NormalExit)
                showFileOpenError(path, -1,
                                  QStringLiteral("Программа открытия файлов завершилась аварийно"),
                                  detail);
            else
                showFileOpenError(path, code, reasons.value(code), detail);
        });
    QObject::connect(
        opener, &QProcess::errorOccurred, opener, [opener, path](QProcess::ProcessError error) {
            // A process that fails to start sends no finished signal, so this handler must report
            // and delete it. A crash does reach the finished handler; treating it here as well
            // would show two boxes.
            if (error != QProcess::FailedToStart)
                return;
            opener->deleteLater();
            showFileOpenError(path, -1,
                              QStringLiteral("Не запускается программа открытия файлов ") +
                                  opener->program(),
                              opener->program() + QStringLiteral(": ") + opener->errorString());
        });
    // The path is passed as an argument of its own and no shell is involved, so spaces and quotes
    // in it need no escaping.
    opener->start(fileOpenerProgram(), {path});
}

QString PlainFileName(const QString &name) {
    QString plain = name;
    // Names may come from Windows, where the backslash parts folders, while elsewhere it is an
    // ordinary character. Made uniform first, "C:\docs\a.txt" comes out as "a.txt".
    plain.replace(QLatin1Char('\\'), QLatin1Char('/'));
    // With no slash lastIndexOf gives -1, so the cut starts at 0 and keeps the whole name.
    plain = plain.mid(plain.lastIndexOf(QLatin1Char('/')) + 1);
    // A name ending in a slash leaves nothing, and "." and ".." mean folders. Each becomes "file",
    // so the result can always be joined to a folder as a file name.
    if (plain.isEmpty() || plain == QLatin1String(".") || plain == QLatin1String(".."))
        return QStringLiteral("file");
    return plain;
}

TfrmPayFil::TfrmPayFil(const QString &fileTable, const QString &orderColumn,
                       const QString &linkColumn, qint64 documentId, bool editable, QWidget *parent)
    : QDialog(parent), editable_(editable), fileTable_(fileTable), orderColumn_(orderColumn),
      linkColumn_(linkColumn), documentId_(documentId) {
    setWindowTitle(QStringLiteral("Присоединенные файлы"));
    resize(629, 348);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    FGrid1 = new TFGrid(this);
    layout->addWidget(FGrid1);
    tbFil = new db::DataSet(DM->OSMain, this);
    // The link column serves as column and as bind name: ID_PAYM gives "s.ID_PAYM = :ID_PAYM". All
    // columns are read because saving and opening take BINARYDATA, and deleting takes the key,
    // from the current row.
    tbFil->setSql(QStringLiteral("select s.* from  %1.%2 s where  s.%3 = :%3 order by s.%4")
                      .arg(DM->OSMain.schema(), fileTable_, linkColumn_, orderColumn_));
    tbFil->params().bind(linkColumn_, documentId_);
    tbFil->open();
    FGrid1->setDataSet(tbFil);
    FGrid1->dbGrid()->setProperty("enterToWindow", true); // Enter saves the file to disk
    // Hides everything first, so a column added to the table does not appear by itself. Hidden
    // fields can still be read through tbFil.
    FGrid1->HideAllFields();
    FGrid1->ShowField(QStringLiteral("NAME"), QStringLiteral("Имя"));
    FGrid1->ShowField(QStringLiteral("FSIZE"), QStringLiteral("Размер"));
    FGrid1->ShowField(QStringLiteral("USERNICK"), QStringLiteral("Пользователь"));
    FGrid1->FitColumns();
    FGrid1->setHandler(FGrid1->Save(), [this] { btSaveClick(); });
    FGrid1->setHandler(FGrid1->Edit(), [this] { FGrid1EditExecute(); });
    FGrid1->setHandler(FGrid1->Send(), [this] { FGrid1SendExecute(); });
    // A read-only list gets no handlers for adding and deleting, besides having those actions
    // disabled in syncActions.
    if (editable_) {
        FGrid1->setHandler(FGrid1->New(), [this] { btAddClick(); });
        FGrid1->setHandler(FGrid1->Delette(), [this] { FGrid1DeletteExecute(); });
    }
    FGrid1->showBand(FGrid1->TBNewDel());
    auto *model = FGrid1->gridModel();
    // The three model signals cover a refresh as well as single rows coming and going, so the
    // actions follow whether the list is empty.
    connect(model, &QAbstractItemModel::modelReset, this, &TfrmPayFil::syncActions);
    connect(model, &QAbstractItemModel::rowsInserted, this, &TfrmPayFil::syncActions);
    connect(model, &QAbstractItemModel::rowsRemoved, this, &TfrmPayFil::syncActions);
    // The enabled state can also be changed from outside this dialog's code. Each change leads
    // back to syncActions, which puts the dialog's own rule in force again.
    for (QAction *a :
         {FGrid1->Save(), FGrid1->Edit(), FGrid1->Send(), FGrid1->Delette(), FGrid1->New()})
        connect(a, &QAction::changed, this, &TfrmPayFil::syncActions);
    InitialDir = documentsFolder();
    syncActions();
}

void TfrmPayFil::syncActions() {
    const bool rows = !FGrid1->isEmpty();
    const auto set = [](QAction *a, bool on) {
        // Touches only an action whose state differs. Changing it sends the changed signal, which
        // calls syncActions again; that second pass finds nothing to set and the chain ends.
        if (a->isEnabled() != on)
            a->setEnabled(on);
    };
    for (QAction *a : {FGrid1->Save(), FGrid1->Edit(), FGrid1->Send()})
        set(a, rows);
    set(FGrid1->Delette(), editable_ && rows);
    set(FGrid1->New(), editable_);
}

// Suggests the current row's name in the starting folder, which suits adding a newer copy of the
// same file. A cancelled dialog gives an empty path and nothing is added.
void TfrmPayFil::btAddClick() {
    const QString start =
        QDir(InitialDir)
            .filePath(FGrid1->isEmpty() ? QString()
                                        : tbFil->value(QStringLiteral("NAME")).toString());
    const QString path = QFileDialog::getOpenFileName(this, QString(), start);
    if (!path.isEmpty())
        AddFile(path);
}

void TfrmPayFil::AddFile(const QString &path) {
    try {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            throw AppError(QStringLiteral("Не удалось открыть файл ") + path +
                           QStringLiteral(": ") + FileErrorText(errno));
        // The file is read whole before the transaction begins, so a slow disk does not hold the
        // database.
        const QByteArray bytes = file.readAll();
        const QString name = QFileInfo(path).fileName().left(MaxNameLength);
        // Must live until CommitAlone returns, so it stands in the same block and not in an inner
        // one.
        const db::ActingFor acting(this); // the unit asks the right of the card's list
        CommitAlone(DM->OSMain, [&](db::Session &s) {
            db::Query q(s, QStringLiteral("insert into %1.%2 (NAME, FSIZE, USERNICK, %3, "
                                          "BINARYDATA) values (:NAME, :FSIZE, :USERNICK, :LINK, "
                                          ":DATA)")
                               .arg(s.schema(), fileTable_, linkColumn_));
            // Column names are placed in the text, while the values are bound. The link value has
            // the fixed bind name :LINK whatever its column is called.
            q.bind(QStringLiteral("NAME"), name);
            q.bind(QStringLiteral("FSIZE"), qint64(bytes.size()));
            q.bind(QStringLiteral("USERNICK"), CurrentUserId);
            q.bind(QStringLiteral("LINK"), documentId_);
            q.bind(QStringLiteral("DATA"), bytes);
            q.execute();
        });
    } catch (const std::exception &e) {
        LogMessage(QStringLiteral("Присоединение файла: ") + ExceptionText(e));
        forms::ShowError(e);
    }
    // Runs after a failure too, so the list shows what the table really holds.
    tbFil->refresh();
}

void TfrmPayFil::btSaveClick() {
    if (FGrid1->isEmpty())
        return;
    const QString start =
        QDir(InitialDir).filePath(PlainFileName(tbFil->value(QStringLiteral("NAME")).toString()));
    // The dialog's own question about replacing a file is switched off because SaveFile asks it;
    // otherwise the user would answer twice.
    const QString path = QFileDialog::getSaveFileName(this, QString(), start, QString(), nullptr,
                                                      QFileDialog::DontConfirmOverwrite);
    if (!path.isEmpty())
        SaveFile(path);
}

void TfrmPayFil::SaveFile(const QString &path) {
    if (FGrid1->isEmpty())
        return;
    // Asked here and not in btSaveClick, so that a direct call of SaveFile does not replace a file
    // without a question either. Any answer but Yes leaves the file as it is.
    if (QFileInfo::exists(path) &&
        forms::Box(QStringLiteral("Файл существует! Заменить?"), QStringLiteral("Сохранение файла"),
                   forms::BoxYesNo | forms::BoxWarning) != forms::AnswerYes)
        return;
    writeStoredFile(path, tbFil->value(QStringLiteral("BINARYDATA")).toByteArray());
}

// Writes the current row's file into the temporary folder and gives its path. An empty path means
// the failure has already been shown, so callers just stop.
QString TfrmPayFil::TempCopy() {
    const QString dir = AttachedFilesTempDir();
    if (dir.isEmpty()) {
        forms::Box(QStringLiteral("Отсутсвует переменная окружения TEMP"), QStringLiteral("Ошибка"),
                   forms::BoxOk | forms::BoxError);
        return {};
    }
    // The stored name is reduced to its last part, so the copy lands in the temporary folder
    // itself even when the name carries folders.
    const QString path =
        QDir(dir).filePath(PlainFileName(tbFil->value(QStringLiteral("NAME")).toString()));
    if (!writeStoredFile(path, tbFil->value(QStringLiteral("BINARYDATA")).toByteArray()))
        return {};
    return path;
}

void TfrmPayFil::FGrid1EditExecute() {
    if (FGrid1->isEmpty())
        return;
    const QString path = TempCopy();
    if (path.isEmpty())
        return;
    OpenAttachedFile(path);
}

void TfrmPayFil::FGrid1SendExecute() {
    if (FGrid1->isEmpty())
        return;
    const QString path = TempCopy();
    if (path.isEmpty())
        return;
    const auto &send = documentMacroLinks().sendMailWithAttachment;
    // A mail link that was never set is treated like a failed sending, and the test before the
    // call keeps an empty function from being called.
    if (!send || !send(QStringLiteral("Tarvoltine"), path))
        forms::Box(QStringLiteral("Ошибка при отправке почты"), QStringLiteral("Ошибка"),
                   forms::BoxOk | forms::BoxError);
    // The mail program may read the attachment after it returned: the copy stays in the
    // program's temporary folder, which goes when the program ends.
}

void TfrmPayFil::FGrid1DeletteExecute() {
    // Editability is checked again although the handler is set only for an editable list, so a
    // direct call keeps the rule as well.
    if (FGrid1->isEmpty() || !editable_)
        return;
    if (forms::Box(QStringLiteral("Удалить файл?"), QStringLiteral("Подтверждение"),
                   forms::BoxOkCancel | forms::BoxQuestion) != forms::AnswerOk)
        return;
    const QString key = PrimaryKeyColumn(DM->OSMain, fileTable_);
    // The key is taken from the current row before the transaction starts, so the delete is bound
    // to this one record.
    const QVariant id = tbFil->value(key);
    try {
        const db::ActingFor acting(this); // the unit asks the right of the card's list
        CommitAlone(DM->OSMain, [&](db::Session &s) {
            db::Query q(s, QStringLiteral("delete from %1.%2 where %3 = :ID")
                               .arg(s.schema(), fileTable_, key));
            q.bind(QStringLiteral("ID"), id);
            q.execute();
        });
    } catch (const std::exception &e) {
        // The failure goes to the log and to the user and is not passed on: the dialog stays open
        // and the list is read again below.
        LogMessage(QStringLiteral("Удаление записи присоединенного файла: ") + ExceptionText(e));
        forms::ShowError(e);
    }
    tbFil->refresh();
}

void TfrmPayFil::keyPressEvent(QKeyEvent *e) {
    // Enter saves the file, as the grid passes the key to the window by its enterToWindow
    // property. Returning here keeps QDialog from using Enter for a default button.
    if (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) {
        btSaveClick();
        return;
    }
    if (e->key() == Qt::Key_Escape) {
        reject();
        return;
    }
    QDialog::keyPressEvent(e);
}

void ShowAttachedFiles(const QString &fileTable, const QString &orderColumn,
                       const QString &linkColumn, qint64 documentId, bool editable) {
    TfrmPayFil dialog(fileTable, orderColumn, linkColumn, documentId, editable,
                      QApplication::activeWindow());
    ShowGridDialog(dialog, *dialog.FGrid1, QStringLiteral("frPayFil"));
}

void ShowDocFiles(TDoc *document, bool editable) {
    // The document's key column doubles as the link column, so the file table must have a column
    // of that same name. The files are ordered by their own table's primary key.
    ShowAttachedFiles(document->FileTable, PrimaryKeyColumn(DM->OSMain, document->FileTable),
                      document->KeyColumn, document->DocId, editable);
}
