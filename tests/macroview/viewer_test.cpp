// The macro output viewer: a finished macro's output shown in it, the viewer replaced by the
// next one, files shown on a macro's request, its keys, and the escape-text notation.
#include "macrofixture.h"

#include "macro/frvclview.h"

#include "core/persist.h"

#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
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

// The "..." button picks the escape sequence from the book; plain printing into a device or file
// puts it in front and ends every line with CR LF, as a raw printer needs.
TEST_F(ViewerTest, ChosenEscapeSequenceAndCrLfLinesGoToTheDevice) {
    PLAINPRINT = true;
    PrinterEscCode.clear();
    PrinterEscText.clear();
    const QString device = tempDir.filePath(QStringLiteral("lpt.prn"));
    const QString savedPrinter = PRINTER;
    PRINTER = device;
    QString askedWith = QStringLiteral("-");
    macroLinks().chooseEscape = [&](const QString &current) {
        askedWith = current;
        return std::optional<std::pair<QString, QString>>(
            {QStringLiteral("COND"), QStringLiteral("<ESC>@<15>")});
    };
    const QString file = tempDir.filePath(QStringLiteral("out.txt"));
    {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(TextToOem(QStringLiteral("Итог\nВсего 5")));
    }
    ShowOutputFile(file);
    TfrmVclView *v = viewer();
    ASSERT_TRUE(v);
    v->Button5->click();
    EXPECT_EQ(askedWith, QString());
    EXPECT_EQ(v->edEsc->text(), QStringLiteral("COND"));
    EXPECT_EQ(PrinterEscText, QStringLiteral("<ESC>@<15>"));
    v->PrintExecute();
    PRINTER = savedPrinter;
    QFile printed(device);
    ASSERT_TRUE(printed.open(QIODevice::ReadOnly));
    EXPECT_EQ(printed.readAll(), QByteArray("\x1b@\x0f") + TextToOem(QStringLiteral("Итог")) +
                                     "\r\n" + TextToOem(QStringLiteral("Всего 5")) + "\r\n\f");
    PrinterEscCode.clear();
    PrinterEscText.clear();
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
