// The macro output viewer: a finished macro's output shown in it, the viewer replaced by the
// next one, files shown on a macro's request, its keys, the bytes of plain printing, saving into
// a chosen file whole and the escape-text notation.
#include "macrofixture.h"

#include "macro/frvclview.h"

#include "core/persist.h"
#include "sizelimit.h"

#include <QApplication>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QtTest/QTest>
#include <optional>

class ViewerTest : public MacroTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(config.isValid());
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(config.path()));
        MacroTest::SetUp();
        delete KavCache;
        KavCache = new CKAVCachedList(ShowOutputFile);
        PLAINPRINT = false;
    }

    TfrmVclView *viewer() const { return qobject_cast<TfrmVclView *>(CurrentOutputViewer()); }

    // A macro's output file in TEMPDIR holding the text, in the output's code page.
    QString outputFile(const QString &text) const {
        const QString file = tempDir.filePath(QStringLiteral("out.txt"));
        QFile f(file);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(TextToOem(text));
        return file;
    }

    QTemporaryDir config;
};

TEST_F(ViewerTest, MacroOutputIsShownWhenTheRunEnds) {
    writeModule("HELLO.MAC", QStringLiteral("function Main() print('Привет, мир') end\n"
                                            "function Other() print('второй') end\n"));
    ASSERT_TRUE(RunMacro(QStringLiteral("HELLO"), QStringLiteral("Main")));
    QPointer<TfrmVclView> first = viewer();
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->isVisible());
    EXPECT_EQ(first->text(), QStringLiteral("Привет, мир\n"));
    EXPECT_TRUE(first->windowTitle().startsWith(QStringLiteral("Просмотр файла: ") + TEMPDIR));
    EXPECT_FALSE(first->Panel1->isVisible()) << "the escape panel only with PLAINPRINT";
    EXPECT_TRUE(outputFilesLeft().isEmpty());

    ASSERT_TRUE(RunMacro(QStringLiteral("HELLO"), QStringLiteral("Other")));
    EXPECT_TRUE(first.isNull()) << "each output replaces the viewer";
    ASSERT_TRUE(viewer());
    EXPECT_EQ(viewer()->text(), QStringLiteral("второй\n"));
}

TEST_F(ViewerTest, MacrosShowFilesThroughTheViewer) {
    const QString oem = tempDir.filePath(QStringLiteral("oem.txt"));
    const QString utf8 = tempDir.filePath(QStringLiteral("utf8.txt"));
    QFile a(oem), b(utf8);
    ASSERT_TRUE(a.open(QIODevice::WriteOnly) && b.open(QIODevice::WriteOnly));
    a.write(TextToOem(QStringLiteral("Итог")));
    b.write(QStringLiteral("Файл").toUtf8());
    a.close();
    b.close();
    writeModule("SHOW.MAC", QStringLiteral("function Oem() ViewFile('%1') end\n"
                                           "function Text() ViewTxtFile('%2') end\n")
                                .arg(oem, utf8));
    ASSERT_TRUE(RunMacro(QStringLiteral("SHOW"), QStringLiteral("Oem")));
    ASSERT_TRUE(viewer());
    EXPECT_EQ(viewer()->text(), QStringLiteral("Итог"));
    ASSERT_TRUE(RunMacro(QStringLiteral("SHOW"), QStringLiteral("Text")));
    EXPECT_EQ(viewer()->text(), QStringLiteral("Файл")) << "a text file is shown as it is";
    EXPECT_EQ(viewer()->windowTitle(), QStringLiteral("Просмотр файла: ") + utf8);
}

TEST_F(ViewerTest, EscapeClosesAndDeleteClearsTheEscapeSequence) {
    PLAINPRINT = true;
    PrinterEscCode = QStringLiteral("E1");
    PrinterEscText = QStringLiteral("<ESC>@");
    const QString file = tempDir.filePath(QStringLiteral("x.txt"));
    QFile(file).open(QIODevice::WriteOnly);
    ShowOutputFile(file);
    TfrmVclView *v = viewer();
    ASSERT_TRUE(v);
    EXPECT_TRUE(v->Panel1->isVisible());
    EXPECT_EQ(v->edEsc->text(), QStringLiteral("E1"));
    QTest::keyClick(v->edEsc, Qt::Key_Delete);
    EXPECT_TRUE(v->edEsc->text().isEmpty());
    EXPECT_TRUE(PrinterEscCode.isEmpty() && PrinterEscText.isEmpty());
    QTest::keyClick(v->Edit, Qt::Key_Escape);
    EXPECT_FALSE(v->isVisible());
}

// Plain printing puts the escape sequence in front, ends every line with CR LF and ends the job
// with one form feed: a text that ends with a line break has no empty line after it, and a form
// feed of its own ends the job without a second one. The same bytes go into a device or file
// and, raw, to the printer's queue.
TEST_F(ViewerTest, PlainPrintingEndsLinesWithCrLfAndTheJobWithOneFormFeed) {
    PLAINPRINT = true;
    const QString savedPrinter = PRINTER;
    const QByteArray escape("\x1b@\x0f");
    const QByteArray head =
        TextToOem(QStringLiteral("Итог")) + "\r\n" + TextToOem(QStringLiteral("Всего 35"));
    const struct {
        const char *what;
        QString output;
        QByteArray printed;
    } cases[] = {
        {"line break at the end", QStringLiteral("Итог\nВсего 35\n"), head + "\r\n\f"},
        {"no line break at the end", QStringLiteral("Итог\nВсего 35"), head + "\r\n\f"},
        {"form feed at the end", QStringLiteral("Итог\nВсего 35\n\f"), head + "\r\n\f"},
        {"form feed and line break", QStringLiteral("Итог\r\nВсего 35\r\n\f\r\n"), head + "\r\n\f"},
        {"a line ending in a form feed", QStringLiteral("Итог\nВсего 35\f\n"), head + "\f"},
        {"empty lines of its own", QStringLiteral("Итог\nВсего 35\n\n"), head + "\r\n\r\n\f"},
        {"nothing", QString(), QByteArray("\f")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const QString file = outputFile(c.output);
        const QString device = tempDir.filePath(QStringLiteral("lpt.prn"));
        QFile::remove(device);
        PRINTER = device;
        ShowOutputFile(file);
        ASSERT_TRUE(viewer());
        // Chosen in the viewer: a new viewer reads the last choice from the layout store.
        PrinterEscCode = QStringLiteral("COND");
        PrinterEscText = QStringLiteral("<ESC>@<15>");
        viewer()->PrintExecute();
        QFile printed(device);
        ASSERT_TRUE(printed.open(QIODevice::ReadOnly));
        EXPECT_EQ(printed.readAll().toHex(' '), (escape + c.printed).toHex(' '));
    }
    PRINTER = savedPrinter;

    // The printer's queue takes the job from the spooler's program on standard input.
    const QString spooled = tempDir.filePath(QStringLiteral("spooled.prn"));
    {
        QFile lp(tempDir.filePath(QStringLiteral("lp")));
        ASSERT_TRUE(lp.open(QIODevice::WriteOnly));
        lp.write(("#!/bin/sh\ncat > '" + spooled + "'\n").toLocal8Bit());
        lp.setPermissions(lp.permissions() | QFileDevice::ExeOwner);
    }
    const QByteArray path = qgetenv("PATH");
    qputenv("PATH", QFile::encodeName(tempDir.path()) + ':' + path);
    const bool handed = PrintRawLines(QStringLiteral("queue"), {escape + "A", "B", "\f"});
    qputenv("PATH", path);
    EXPECT_TRUE(handed);
    QFile raw(spooled);
    ASSERT_TRUE(raw.open(QIODevice::ReadOnly));
    EXPECT_EQ(raw.readAll().toHex(' '), (escape + "A\r\nB\r\n\f").toHex(' '));
    PrinterEscCode.clear();
    PrinterEscText.clear();
}

// "Сохранить" writes the shown text into the chosen file whole: the text replaces what the file
// held, and a save the disk cannot take leaves the file as it was and nothing beside it, saying
// why in Russian.
TEST_F(ViewerTest, SavingWritesTheChosenFileWholeOrLeavesItAsItWas) {
    QTemporaryDir saveDir;
    const QString target = saveDir.filePath(QStringLiteral("report.txt"));
    {
        QFile f(target);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("old report");
    }
    QString longText;
    for (int i = 0; i < 1500; ++i)
        longText += QString(99, QLatin1Char('x')) + QLatin1Char('\n');
    const struct {
        const char *what;
        QString output;
        rlim_t sizeLimit; // 0: none
        QByteArray saved;
        QStringList boxes;
    } cases[] = {
        {"saved over the file",
         QStringLiteral("Итог\nВсего 35\n"),
         0,
         TextToOem(QStringLiteral("Итог\nВсего 35\n")),
         {}},
        {"the disk full",
         longText,
         64 << 10,
         TextToOem(QStringLiteral("Итог\nВсего 35\n")),
         {QStringLiteral("Ошибка|Не удалось записать файл ") + target +
          QStringLiteral(": файл слишком велик")}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const QString file = outputFile(c.output);
        ShowOutputFile(file);
        ASSERT_TRUE(viewer());
        boxes.clear();
        bool chosen = false;
        QTimer::singleShot(0, [&] {
            auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
            ASSERT_NE(dialog, nullptr);
            dialog->selectFile(target);
            // The dialog asks whether to replace the file: Yes.
            QTimer::singleShot(0, [] {
                if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget()))
                    box->button(QMessageBox::Yes)->click();
            });
            static_cast<QDialog *>(dialog)->accept(); // QFileDialog keeps it protected
            chosen = true;
        });
        {
            std::optional<FileSizeLimit> limit;
            if (c.sizeLimit)
                limit.emplace(c.sizeLimit);
            viewer()->Save->trigger();
        }
        EXPECT_TRUE(chosen);
        EXPECT_EQ(boxes, c.boxes);
        QFile saved(target);
        ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
        EXPECT_EQ(saved.readAll(), c.saved);
        EXPECT_EQ(QDir(saveDir.path()).entryList(QDir::Files), QStringList{"report.txt"});
    }
}

TEST(DecodeEscTextTest, DecodesTheNotation) {
    const struct {
        QByteArray text, bytes;
    } cases[] = {
        {"<ESC>@", "\x1b@"},
        {"<esc>E<Esc>", "\x1b"
                        "E\x1b"},
        {"<27>x", "\x1bx"},
        {"a<65>b", "aAb"},
        {"<<b", "<b"},
        {"a<0>b", "ab"},
        {"<abc>", ""},
        {"<>", ""},
        {"<1234>", "<1234>"},
        {"a<", "a<"},
        {"<<65>", "<65>"},
        {"<321>", "A"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(DecodeEscText(c.text), c.bytes) << c.text.constData();
}
