// The macro output viewer: showing output and text files, printing them raw, into a device or
// on the printer's canvas, saving, choosing the font and mailing the text.
#include "frvclview.h"

#include "macro.h"

#include "core/core.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontDatabase>
#include <QFontDialog>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPrintDialog>
#include <QPrinter>
#include <QPrinterInfo>
#include <QProcess>
#include <QPushButton>
#include <QStringDecoder>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QToolBar>
#include <QVBoxLayout>
#include <QWindow>
#include <cerrno>

namespace {

const QString LayoutKey = QStringLiteral("frmVclView");

// Turns null by itself once the window is deleted. A window that is merely closed is not deleted
// here, so the pointer stays set until the next showInViewer replaces it.
QPointer<TfrmVclView> frmVclView;

// One invalid UTF-8 sequence anywhere sends the whole buffer through AnsiToText; the two decodings
// are never mixed within a text.
QString decodeAsIs(const QByteArray &bytes) {
    QStringDecoder utf8(QStringDecoder::Utf8);
    QString text = utf8.decode(bytes);
    return utf8.hasError() ? AnsiToText(bytes) : text;
}

// Runs a layout-store operation whose failure only goes to the log.
template <class F> void storeQuietly(F f) {
    // Exceptions derived from std::exception stop here, so a failed save interrupts neither
    // closing the window nor changing the font.
    try {
        f();
    } catch (const std::exception &e) {
        LogMessage(QString::fromUtf8(e.what()));
    }
}

// Shows the file in a fresh viewer that replaces the previous one; in headless mode it only logs
// the file name and creates no window.
void showInViewer(const QString &fileName, TfrmVclView::Coding coding) {
    if (HeadlessMode) {
        LogMessage(QStringLiteral("Просмотр файла: ") + fileName);
        return;
    }
    // Closing before deleting lets closeEvent store the placement and escape text, which the new
    // window's constructor loads; delete alone sends no close event.
    if (frmVclView) {
        frmVclView->close();
        delete frmVclView.data();
    }
    frmVclView = new TfrmVclView;
    // Asked from a modal window (a card's print), the viewer is modal above it: beside it, that
    // window's modality would hold the viewer's buttons until it closed.
    if (QWidget *modal = QApplication::activeModalWidget()) {
        frmVclView->setWindowModality(Qt::ApplicationModal);
        // Forces the native window into existence. Before that windowHandle() is null, and the
        // next line dereferences it.
        frmVclView->winId();
        frmVclView->windowHandle()->setTransientParent(modal->window()->windowHandle());
    }
    frmVclView->showFile(fileName, coding);
}

} // namespace

TfrmVclView::TfrmVclView(QWidget *parent) : QWidget(parent, Qt::Window) {
    setWindowTitle(QStringLiteral("Просмотр результатов выполнения"));
    resize(1013, 538);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);

    ToolBar1 = new QToolBar(this);
    Print = ToolBar1->addAction(QStringLiteral("&Печать"), this, &TfrmVclView::PrintExecute);
    Print->setToolTip(QStringLiteral("Печать "));
    ToolBar1->addSeparator();
    Save = ToolBar1->addAction(QStringLiteral("Сохранить"), this, &TfrmVclView::SaveExecute);
    Save->setToolTip(QStringLiteral("Сохранить"));
    ToolBar1->addSeparator();
    Mail = ToolBar1->addAction(QStringLiteral("Отправить как вложение"), this,
                               &TfrmVclView::MailExecute);
    Mail->setToolTip(QStringLiteral("Отправить как вложение"));
    ToolBar1->addSeparator();
    Font = ToolBar1->addAction(QStringLiteral("&Шрифт"), this, &TfrmVclView::FontExecute);
    Font->setToolTip(QStringLiteral("Установить шрифт колонки"));
    layout->addWidget(ToolBar1);

    Edit = new QPlainTextEdit(this);
    Edit->setLineWrapMode(QPlainTextEdit::NoWrap);
    Edit->setFont(QFont(QStringLiteral("MS Sans Serif")));
    // The filter gets the editor's key presses before the editor does, so Esc closes the window
    // while the text has the focus.
    Edit->installEventFilter(this);
    layout->addWidget(Edit, 1);

    Panel1 = new QWidget(this);
    Panel1->setFixedHeight(42);
    auto *panel = new QHBoxLayout(Panel1);
    Label1 = new QLabel(QStringLiteral("Esc-последовательность"), Panel1);
    edEsc = new QLineEdit(Panel1);
    // The field only displays PrinterEscCode. Changes go through Button5Click or the Del key in
    // eventFilter, which set the code and PrinterEscText together.
    edEsc->setReadOnly(true);
    edEsc->installEventFilter(this);
    Button5 = new QPushButton(QStringLiteral("..."), Panel1);
    Button5->setToolTip(QStringLiteral("Задать Esc-последовательность (<DEL> - очистить)"));
    connect(Button5, &QPushButton::clicked, this, &TfrmVclView::Button5Click);
    panel->addWidget(Label1);
    panel->addWidget(edEsc, 1);
    panel->addWidget(Button5);
    layout->addWidget(Panel1);

    LoadFormPlacement(this, LayoutKey);
    LoadEscText(LayoutKey);
}

void TfrmVclView::showFile(const QString &fileName, Coding coding) {
    setWindowTitle(QStringLiteral("Просмотр файла: ") + fileName);
    Panel1->setVisible(PLAINPRINT);
    fileName_ = fileName;
    coding_ = coding;
    edEsc->setText(PrinterEscCode);
    QFile file(fileName);
    // A file that can't be opened shows as empty text, without a message.
    const QByteArray bytes = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    Edit->setPlainText(coding == Coding::Oem ? OemToText(bytes) : decodeAsIs(bytes));
    if (isMinimized())
        showNormal();
    // A stored font wins. Without one, KAVCODEPAGE selects the system's fixed-width font, and
    // otherwise the editor keeps the font it already has.
    LayoutFont stored;
    if (LoadFont(stored, LayoutRoot + LayoutKey))
        Edit->setFont(stored.font);
    else if (KAVCODEPAGE)
        Edit->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    show();
}

QString TfrmVclView::text() const {
    return Edit->toPlainText();
}

// The two saves are guarded separately, so a failure of the first doesn't skip the second, and the
// window closes either way.
void TfrmVclView::closeEvent(QCloseEvent *event) {
    storeQuietly([] { SaveEscText(LayoutKey); });
    storeQuietly([this] { SaveFormPlacement(this, LayoutKey); });
    QWidget::closeEvent(event);
}

// Handles Esc when it reaches the window itself, for instance with the focus on a child that has
// no event filter.
void TfrmVclView::keyPressEvent(QKeyEvent *event) {
    if (event->key() == Qt::Key_Escape) {
        close();
        return;
    }
    QWidget::keyPressEvent(event);
}

// Returning true consumes the key; everything not handled here goes on to the watched widget as
// usual.
bool TfrmVclView::eventFilter(QObject *watched, QEvent *event) {
    if (event->type() != QEvent::KeyPress)
        return QWidget::eventFilter(watched, event);
    auto *key = static_cast<QKeyEvent *>(event);
    if (key->key() == Qt::Key_Escape) {
        close();
        return true;
    }
    // Checking the watched object keeps Del working normally in the text editor. In the escape
    // field it clears the display and both globals, so later plain prints carry no escape bytes.
    if (watched == edEsc && key->key() == Qt::Key_Delete) {
        edEsc->clear();
        PrinterEscCode.clear();
        PrinterEscText.clear();
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

void TfrmVclView::Button5Click() {
    // The chooser is supplied from outside through macroLinks(); while none is set, the button
    // does nothing.
    const auto &choose = macroLinks().chooseEscape;
    if (!choose)
        return;
    const auto chosen = choose(PrinterEscCode);
    if (!chosen)
        return;
    // The code is what the field shows, the text is what DecodeEscText turns into printer bytes. A
    // cancelled choice returns earlier and leaves both as they were.
    PrinterEscCode = chosen->first;
    PrinterEscText = chosen->second;
    edEsc->setText(PrinterEscCode);
}

// Shared by printing and saving. Oem text goes back to its code page, while AsIs text leaves as
// UTF-8 whichever way decodeAsIs read it.
QByteArray TfrmVclView::encodeLine(const QString &line) const {
    return coding_ == Coding::Oem ? TextToOem(line) : line.toUtf8();
}

QStringList TfrmVclView::linesToPrint(bool selectionOnly) const {
    QString text = selectionOnly ? Edit->textCursor().selectedText() : Edit->toPlainText();
    // QTextCursor::selectedText() separates blocks with U+2029 instead of a line feed, so without
    // this a selection of several lines would stay one line.
    text.replace(QChar::ParagraphSeparator, QLatin1Char('\n'));
    text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    // The split gives at least one element, so last() is valid even for empty text, which ends as
    // an empty list. Only one trailing element goes: "a\n\n" splits into "a", "", "" and leaves
    // "a" and an empty line.
    QStringList lines = text.split(QLatin1Char('\n'));
    // A text that ends with a line break has no line after it.
    if (lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

// Writes the whole job straight to a device or file path, without a print queue; the escape bytes
// go in front of the first line.
void TfrmVclView::printPlainToDevice(const QString &device, const QStringList &lines) {
    QFile out(device);
    // Append mode adds the job after existing content, so a path that names an ordinary file is
    // not truncated.
    if (!out.open(QIODevice::Append)) {
        MessageOrLog(QStringLiteral("Не открылся принтер - ") + device + QStringLiteral(" !  ") +
                         QStringLiteral("Ошибка ") + QString::number(errno),
                     QString(), MbIconError);
        return;
    }
    QList<QByteArray> encoded;
    for (const QString &line : lines)
        encoded.append(encodeLine(line));
    out.write(PlainPrintJob(DecodeEscText(PrinterEscText.toLatin1()), encoded));
}

void TfrmVclView::printOnCanvas() {
    // Read before the dialog opens, to preselect the selection range and to check the user's
    // choice afterwards.
    const bool hasSelection = Edit->textCursor().hasSelection();
    QPrinter printer;
    QPrintDialog dialog(&printer, this);
    dialog.setOption(QAbstractPrintDialog::PrintSelection);
    if (hasSelection)
        printer.setPrintRange(QPrinter::Selection);
    if (dialog.exec() != QDialog::Accepted)
        return;
    const bool selectionOnly = printer.printRange() == QPrinter::Selection;
    if (selectionOnly && !hasSelection)
        MessageOrLog(QStringLiteral("Нет выделенного диапазона!"), QString(), 0);
    const QStringList lines =
        selectionOnly ? (hasSelection ? linesToPrint(true) : QStringList()) : linesToPrint(false);
    printer.setDocName(windowTitle());
    QPainter painter(&printer);
    QFont font = Edit->font();
    font.setFixedPitch(true);
    if (!NOPLAINFONT.isEmpty())
        font.setFamily(NOPLAINFONT);
    painter.setFont(font);
    // The height of this sample serves for every line, with 2 units of spacing added per step. On
    // a page 100 high with lineHeight 14, lines start at 0, 16, 32, 48, 64 and 80; at 96 the line
    // would reach 110, so a new page starts.
    const int lineHeight = painter.fontMetrics().boundingRect(QStringLiteral("1AQ")).height();
    const int pageHeight = painter.viewport().height();
    int y = 0;
    for (const QString &line : lines) {
        if (pageHeight < y + lineHeight) {
            printer.newPage();
            y = 0;
        }
        // drawText takes the baseline, so the ascent is added to make y the top of the line.
        painter.drawText(2, y + painter.fontMetrics().ascent(), line);
        y += lineHeight + 2;
    }
}

// Without PLAINPRINT the text is painted on the canvas. With it, PRINTER picks the route: empty
// asks the user, "DEF" takes the system default, and any other value is opened as a device path.
// The first two give a printer name for PrintRawLines.
void TfrmVclView::PrintExecute() {
    if (!PLAINPRINT) {
        printOnCanvas();
        return;
    }
    // The editor's selection alone decides what a plain print contains; the range set in the
    // dialog below is not consulted.
    const QStringList lines = linesToPrint(Edit->textCursor().hasSelection());
    QString device;
    if (PRINTER.isEmpty()) {
        QPrinter printer;
        QPrintDialog dialog(&printer, this);
        dialog.setOption(QAbstractPrintDialog::PrintSelection);
        if (dialog.exec() != QDialog::Accepted)
            return;
        device = printer.printerName();
        if (device.isEmpty()) {
            MessageOrLog(QStringLiteral("Не задано имя принтера!"), QString(), 0);
            return;
        }
    } else if (PRINTER == QLatin1String("DEF")) {
        device = QPrinterInfo::defaultPrinter().printerName();
        if (device.isEmpty()) {
            MessageOrLog(QStringLiteral("В системе не задан принтер по умолчанию!"), QString(), 0);
            return;
        }
    } else {
        printPlainToDevice(PRINTER, lines);
        return;
    }
    QList<QByteArray> raw;
    for (const QString &line : lines)
        raw.append(encodeLine(line));
    // PrintRawLines has no parameter for escape bytes, so they travel at the start of the first
    // line. The emptiness check protects first(), which needs a non-empty list.
    if (!PrinterEscText.isEmpty() && !raw.isEmpty())
        raw.first().prepend(DecodeEscText(PrinterEscText.toLatin1()));
    if (!PrintRawLines(device, raw))
        MessageOrLog(QStringLiteral("Ошибка печати на принтер - ") + device + QStringLiteral(" !"),
                     QString(), MbIconError);
}

bool TfrmVclView::saveLines(const QString &path) const {
    QByteArray bytes;
    // Writes the editor's current text, edits included, and ends every line with LF, even a last
    // line that had no break.
    for (const QString &line : linesToPrint(false))
        bytes += encodeLine(line) + '\n';
    // WriteFileWhole reports through its result: an empty string means success, otherwise it is
    // the message to show.
    const QString failure = WriteFileWhole(path, bytes);
    if (failure.isEmpty())
        return true;
    MessageOrLog(failure, QStringLiteral("Ошибка"), MbIconError);
    return false;
}

void TfrmVclView::SaveExecute() {
    const QString textFilter = QStringLiteral("Текстовые файлы (*.txt)");
    QString selected;
    QString path = QFileDialog::getSaveFileName(
        this, QString(), TEMPDIR, textFilter + QStringLiteral(";;Все файлы (*)"), &selected);
    if (path.isEmpty())
        return;
    // "out" becomes "out.TXT" under the text filter; a path that contains a dot, or the other
    // filter, is left as typed.
    if (selected == textFilter && !path.contains(QLatin1Char('.')))
        path += QLatin1String(".TXT");
    saveLines(path);
}

void TfrmVclView::FontExecute() {
    bool ok = false;
    const QFont chosen = QFontDialog::getFont(&ok, Edit->font(), this);
    if (!ok)
        return;
    // The font applies at once and stays for this window even if storing it fails; showFile loads
    // the stored one next time.
    Edit->setFont(chosen);
    LayoutFont stored;
    stored.font = chosen;
    storeQuietly([&] { SaveFont(stored, LayoutRoot + LayoutKey); });
}

void TfrmVclView::MailExecute() {
    const QString temp = qEnvironmentVariable("TEMP");
    if (temp.isEmpty()) {
        MessageOrLog(QStringLiteral("Отсутсвует переменная окружения TEMP"),
                     QStringLiteral("Ошибка"), MbIconError);
        return;
    }
    // The mail program may read the attachment after it returned: the copy lies in a folder of
    // this run under TEMP, which goes when the program ends.
    static QTemporaryDir mailDir(temp + QStringLiteral("/tarvoltine-mail-XXXXXX"));
    // If the temporary folder couldn't be created, the copy goes directly into TEMP.
    const QString dir = mailDir.isValid() ? mailDir.path() : temp;
    // Only the last suffix is replaced: "report.1.prn" is attached as "report.1.txt".
    const QString path =
        dir + QLatin1Char('/') + QFileInfo(fileName_).completeBaseName() + QLatin1String(".txt");
    if (!saveLines(path))
        return;
    if (!SendMailWithAttachment(QStringLiteral("Tarvoltine"), path))
        MessageOrLog(QStringLiteral("Ошибка при отправке почты"), QStringLiteral("Ошибка"),
                     MbIconError);
}

// Works in two passes: first every "<ESC>" in any letter case becomes byte 27, then a
// left-to-right scan resolves "<<" and "<n>". Text that fits neither form stays unchanged.
QByteArray DecodeEscText(const QByteArray &source) {
    QByteArray text = source;
    for (qsizetype at = text.toUpper().indexOf("<ESC>"); at >= 0;
         at = text.toUpper().indexOf("<ESC>"))
        text.replace(at, 5, QByteArray(1, char(27)));
    qsizetype i = 0;
    while (i < text.size()) {
        if (text[i] != '<') {
            ++i;
            continue;
        }
        // Drops the second "<" and steps past the first, so it can't open a code: "<<65>" yields
        // the literal text "<65>".
        if (i + 1 < text.size() && text[i + 1] == '<') {
            text.remove(i + 1, 1);
            ++i;
            continue;
        }
        const qsizetype close = text.indexOf('>', i + 1);
        // At most three characters may stand between the brackets. "<255>" closes at i + 4 and is
        // decoded; "<1234>" closes at i + 5 and stays as text.
        if (close < 0 || close > i + 4) {
            ++i;
            continue;
        }
        bool ok = false;
        const int number = text.mid(i + 1, close - i - 1).toInt(&ok);
        const int code = ok ? number : 0;
        if (code != 0) {
            // Only the low byte is kept, so "<300>" gives 44, a comma. Stepping past the new byte
            // keeps the "<" made by "<60>" from being read as another opening.
            text.replace(i, close - i + 1, QByteArray(1, char(code & 0xFF)));
            ++i;
        } else {
            // Zero and non-numeric codes such as "<0>" or "<abc>" vanish. The index stays put,
            // because the following text has moved to this position.
            text.remove(i, close - i + 1);
        }
    }
    return text;
}

QByteArray PlainPrintJob(const QByteArray &escape, const QList<QByteArray> &lines) {
    // Lines "a", "b" give "a\r\nb\r\n\f", while "a", "b\f" give "a\r\nb\f". An empty list still
    // yields the escape bytes and a form feed.
    QByteArray job = escape;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        // A last line that ends with a form feed ends the job itself.
        if (i == lines.size() - 1 && lines[i].endsWith('\f'))
            return job + lines[i];
        job += lines[i] + "\r\n";
    }
    return job + '\f';
}

bool PrintRawLines(const QString &printer, const QList<QByteArray> &lines) {
    QProcess lp;
    // The raw option asks the print system to pass the bytes on unfiltered, which the escape codes
    // depend on.
    lp.start(QStringLiteral("lp"),
             {QStringLiteral("-d"), printer, QStringLiteral("-o"), QStringLiteral("raw"),
              QStringLiteral("-t"), QStringLiteral("Tarvoltine Document")});
    if (!lp.waitForStarted())
        return false;
    lp.write(PlainPrintJob({}, lines));
    // lp reads standard input up to its end; without closing the channel it would keep waiting for
    // data.
    lp.closeWriteChannel();
    // Blocks until lp exits, for at most waitForFinished's default 30 seconds; a timeout counts as
    // failure. Exit code 0 means the queue took the job, not that it was printed.
    return lp.waitForFinished() && lp.exitStatus() == QProcess::NormalExit && lp.exitCode() == 0;
}

bool SendMailWithAttachment(const QString &subject, const QString &path) {
    // Waits for xdg-email to exit. QProcess::execute returns a negative number when the program
    // can't start or crashes, so those cases count as failure too.
    return QProcess::execute(QStringLiteral("xdg-email"), {QStringLiteral("--subject"), subject,
                                                           QStringLiteral("--attach"), path}) == 0;
}

// ---------------------------------------------------------------------------------------

void ShowOutputFile(const QString &fileName) {
    showInViewer(fileName, TfrmVclView::Coding::Oem);
}

void ViewTextFile(const QString &path) {
    showInViewer(path, TfrmVclView::Coding::AsIs);
}

// Null until a file has been shown; after the user closes the viewer this still returns the hidden
// window.
QWidget *CurrentOutputViewer() {
    return frmVclView;
}
