// Modal windows paint at a real X display with a window manager: the crypto sign-in and a list's
// refusal box, grabbed as the X server holds them. The test starts its own Xvfb and openbox and
// runs its screen half in a child on that display.
#include "admin/frworkusers.h"
#include "core/messages.h"
#include "db/dataset.h"
#include "documents/frmaket.h"
#include "documents/signinit.h"
#include "forms/forms.h"
#include "forms/fredfld.h"
#include "forms/frform.h"
#include "listfixture.h"
#include "references/references.h"
#include "steps/nstep.h"
#include "steps/steps.h"
#include "xscreen.h"

#include "crypt_abi.h"

#include <QAction>
#include <QCheckBox>
#include <QDeadlineTimer>
#include <QGuiApplication>
#include <QHeaderView>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPixmap>
#include <QProcess>
#include <QRadioButton>
#include <QScreen>
#include <QSet>
#include <QTest>
#include <QTextDocument>
#include <QTreeWidget>
#include <QWindow>
#include <gtest/gtest.h>

namespace {

const char *const ChildMark = "TARV_PAINT_CHILD";

// Up to three colours of the screen where the window stands, read from the root window as
// the X server holds it, once the window manager has framed it; 1 while that place stays one
// colour for the whole wait (a minute). Reading the screen rather than the window also catches a
// window covered by another one of the program.
int shownColours(QWidget *w) {
    QSet<QRgb> colours;
    // A busy machine can keep the window manager from framing the window for many seconds.
    const QDeadlineTimer deadline(60000);
    while (colours.size() < 3 && !deadline.hasExpired()) {
        QTest::qWait(20);
        QWindow *window = w->windowHandle();
        if (!window || !window->isExposed() || window->frameMargins().isNull())
            continue;
        const QRect place(w->mapToGlobal(QPoint(0, 0)), w->size());
        const QImage image =
            w->screen()
                ->grabWindow(0, place.x(), place.y(), place.width(), place.height())
                .toImage();
        colours.clear();
        for (int y = 0; y < image.height() && colours.size() < 3; ++y)
            for (int x = 0; x < image.width() && colours.size() < 3; ++x)
                colours.insert(image.pixel(x, y));
    }
    return int(colours.size());
}

// Runs fn on the first modal window of type W once it is shown (while the test runs).
template <class W> void onModalOf(std::function<void(W *)> fn) {
    QTimer::singleShot(10, TestScope(), [fn] {
        if (auto *w = qobject_cast<W *>(QApplication::activeModalWidget()))
            fn(w);
        else
            onModalOf<W>(fn);
    });
}

class ScreenChild : public DemoListFixture {
protected:
    ScreenChild() : DemoListFixture(3) {}
    void SetUp() override {
        if (qEnvironmentVariableIsEmpty(ChildMark))
            GTEST_SKIP() << "run on its own display by ScreenPaint.ModalWindowsPaint";
        DemoListFixture::SetUp();
    }
};

} // namespace

TEST_F(ScreenChild, SignInDialogPaints) {
    TfrmSignInit dialog(1);
    dialog.prepare(QStringLiteral("Криптоплагин OpenSSL"), CRYPT_LOGIN_BOTH);
    int colours = 0;
    QTimer::singleShot(0, &dialog, [&] {
        colours = shownColours(&dialog);
        dialog.reject();
    });
    dialog.exec();
    EXPECT_GE(colours, 3);
}

TEST_F(ScreenChild, ListRefusalBoxPaints) {
    ShowAllDocList(0, item);
    TfrmAllDoc *list = ShownDocumentList();
    ASSERT_NE(list, nullptr);
    int listColours = 0;
    int boxColours = 0;
    QString caption;
    onModalOf<TscrFilter>([&](TscrFilter *filter) {
        filter->Edit1->setText(QStringLiteral("1=1) OR (1=1"));
        onModalOf<QMessageBox>([&](QMessageBox *box) {
            caption = box->windowTitle();
            boxColours = shownColours(box);
            listColours = shownColours(list);
            box->accept();
        });
        filter->accept();
    });
    list->FGrid1->Filter()->trigger();
    EXPECT_EQ(caption, QStringLiteral("Фильтр"));
    EXPECT_GE(boxColours, 3);
    EXPECT_GE(listColours, 3); // the window behind the box keeps its picture
}

// The designer's field editor on a screen of 1024x768: opened as the designer opens it, it shows
// whole on the screen, and the caption and name of the payment's purpose read whole in their
// fields, the column beside them keeping what it needs.
TEST_F(ScreenChild, FieldEditorKeepsItsValuesReadableOnASmallScreen) {
    const qint64 form = db::Query(s())
                            .scalar(QStringLiteral("select min(ID_NFORM) from %1 where NAME = "
                                                   "'PURPOSE'")
                                        .arg(table("NFIELD")))
                            .toLongLong();
    ASSERT_GT(form, 0);
    TfrmForm designer(s());
    designer.FTree1->TView->setCurrentItem(designer.FTree1->FindNode(form));
    ASSERT_TRUE(designer.ODSet->locate(QStringLiteral("NAME"), QStringLiteral("PURPOSE")));
    const QString caption = designer.ODSet->value(QStringLiteral("TEXT")).toString();
    ASSERT_FALSE(caption.isEmpty());
    QRect shown, screen;
    int textRoom = 0, textNeeded = 0;
    onModalOf<TfrmEdFld>([&](TfrmEdFld *editor) {
        EXPECT_TRUE(QTest::qWaitForWindowExposed(editor));
        shown = editor->frameGeometry();
        screen = editor->screen()->availableGeometry();
        textRoom = editor->edText->contentsRect().width();
        textNeeded = editor->edText->fontMetrics().horizontalAdvance(caption);
        editor->reject();
    });
    designer.EditField();
    EXPECT_LE(shown.width(), screen.width()) << shown.width() << "x" << shown.height();
    EXPECT_LE(shown.height(), screen.height()) << shown.width() << "x" << shown.height();
    EXPECT_GE(textRoom, textNeeded) << caption.toStdString();
}

// What keeps a shown window from being read whole on its screen: the window reaching past the
// screen's area, a label's text wider than the label, a check box or radio button narrower than
// its text, or a value squeezed below the room its field asks for; empty when nothing does.
static QString unreadable(QWidget *window) {
    QStringList found;
    const QRect screen = window->screen()->availableGeometry();
    if (!screen.contains(window->frameGeometry()))
        found << QStringLiteral("window %1x%2 at %3,%4")
                     .arg(window->frameGeometry().width())
                     .arg(window->frameGeometry().height())
                     .arg(window->frameGeometry().x())
                     .arg(window->frameGeometry().y());
    for (QLabel *label : window->findChildren<QLabel *>()) {
        if (!label->isVisibleTo(window) || label->text().isEmpty() || label->wordWrap() ||
            Qt::mightBeRichText(label->text()))
            continue;
        int needed = 0;
        for (const QString &line : label->text().split(u'\n'))
            needed = std::max(needed,
                              label->fontMetrics().horizontalAdvance(QString(line).remove(u'&')));
        if (label->contentsRect().width() < needed)
            found << QStringLiteral("label «%1» %2<%3")
                         .arg(label->text())
                         .arg(label->contentsRect().width())
                         .arg(needed);
    }
    for (QAbstractButton *box : window->findChildren<QAbstractButton *>()) {
        if ((qobject_cast<QCheckBox *>(box) || qobject_cast<QRadioButton *>(box)) &&
            box->isVisibleTo(window) && box->width() < box->sizeHint().width())
            found << QStringLiteral("box «%1» %2<%3")
                         .arg(box->text())
                         .arg(box->width())
                         .arg(box->sizeHint().width());
    }
    for (QLineEdit *edit : window->findChildren<QLineEdit *>()) {
        // Fields a layout sizes; the card's fields stand where its form puts them.
        if (!edit->isVisibleTo(window) || edit->text().isEmpty() || !edit->parentWidget() ||
            !edit->parentWidget()->layout())
            continue;
        const int needed = std::min(edit->sizeHint().width(),
                                    edit->fontMetrics().horizontalAdvance(edit->text()) + 8);
        if (edit->width() < needed)
            found << QStringLiteral("%1 «%2» %3<%4")
                         .arg(edit->objectName(), edit->text())
                         .arg(edit->width())
                         .arg(needed);
    }
    return found.join(QStringLiteral("; "));
}

// The windows a user opens, each as he opens it on a screen of 1024x768, and what keeps each
// from being read whole ("what: why"): a document list, a payment's card, the book of banks, the
// settings of the correspondent accounts, the editor of a step (opened from the list of steps)
// and the designer's field editor.
static QStringList unreadableWindows(db::Session &session, int listItem) {
    ResetAllSpr(); // the books an earlier test's session loaded
    QStringList seen;
    const auto look = [&seen](const char *what, QWidget *window) {
        EXPECT_TRUE(QTest::qWaitForWindowExposed(window)) << what;
        const QString problems = unreadable(window);
        if (!problems.isEmpty())
            seen << QLatin1String(what) + QStringLiteral(": ") + problems;
    };
    const auto scalar = [&session](const QString &sql) {
        return db::Query(session).scalar(
            QString(sql).replace(QStringLiteral("%S"), session.schema()));
    };
    ShowAllDocList(0, listItem);
    TfrmAllDoc *list = ShownDocumentList();
    EXPECT_NE(list, nullptr);
    if (!list)
        return seen;
    look("list", list);
    TDoc *doc = AcquireDoc(list->FormId, 0, 0);
    EXPECT_TRUE(
        doc->Open(list->tbPay->value(0, list->tbPay->fieldIndex(list->KeyColumn)).toLongLong(), 0))
        << doc->LastError.toStdString();
    {
        TfrmMaket card(doc, 0);
        card.BuildLayout();
        card.show();
        look("card", &card);
    }
    doc->InUse = false;
    const int banks =
        scalar(QStringLiteral("select ID_FORM from %S.FORM where TEXT = 'Банки'")).toInt();
    const std::pair<const char *, std::function<void()>> modals[] = {
        {"book", [banks] { ShowReferenceBook(banks); }},
        {"correspondent accounts", [] { ShowCorrAccounts(); }},
    };
    for (const auto &[what, open] : modals) {
        bool shown = false;
        onModal([&, what = what](QWidget *w) {
            shown = true;
            look(what, w);
            static_cast<QDialog *>(w)->reject();
        });
        open();
        EXPECT_TRUE(shown) << what;
    }
    // A step's editor, opened from the list of steps.
    bool edited = false;
    onModalOf<TFormG_nStep>([&](TFormG_nStep *steps) {
        onModalOf<TFormE_nStep>([&](TFormE_nStep *editor) {
            edited = true;
            look("step editor", editor);
            editor->reject();
        });
        steps->Button1Click();
        steps->reject();
    });
    ShowStepSettings();
    EXPECT_TRUE(edited);
    // The designer's field editor on the payment's purpose.
    const qint64 form =
        scalar(QStringLiteral("select min(ID_NFORM) from %S.NFIELD where NAME = 'PURPOSE'"))
            .toLongLong();
    TfrmForm designer(session);
    designer.FTree1->TView->setCurrentItem(designer.FTree1->FindNode(form));
    EXPECT_TRUE(designer.ODSet->locate(QStringLiteral("NAME"), QStringLiteral("PURPOSE")));
    onModalOf<TfrmEdFld>([&](TfrmEdFld *editor) {
        look("field editor", editor);
        editor->reject();
    });
    designer.EditField();
    return seen;
}

// On the test's screen (the small one and the large one) the windows a user opens show whole and
// keep their labels and values readable.
TEST_F(ScreenChild, WindowsKeepTheirValuesReadableOnASmallScreen) {
    CurrentUserId = QStringLiteral("admin");
    s().context().userId = CurrentUserId;
    const Boxes boxes;
    const QStringList seen = unreadableWindows(s(), item);
    EXPECT_EQ(seen, QStringList()) << seen.join(u'\n').toStdString();
    EXPECT_EQ(boxes.texts, QStringList());
}

// Without the rule that fits each window to its screen as it is shown, the same windows are not
// all readable on the small screen: the field editor squeezes its caption and a label.
TEST_F(ScreenChild, WithoutFittingToTheScreenWindowsAreCut) {
    if (QGuiApplication::primaryScreen()->size().width() > 1024)
        GTEST_SKIP() << "a large screen has room for them all the same";
    CurrentUserId = QStringLiteral("admin");
    s().context().userId = CurrentUserId;
    const Boxes boxes;
    QObject *fit =
        qApp->findChild<QObject *>(QStringLiteral("ScreenFit"), Qt::FindDirectChildrenOnly);
    ASSERT_NE(fit, nullptr);
    qApp->removeEventFilter(fit);
    const QStringList seen = unreadableWindows(s(), item);
    qApp->installEventFilter(fit);
    QStringList cut;
    for (const QString &line : seen)
        cut << line.section(QStringLiteral(": "), 0, 0);
    EXPECT_EQ(cut, QStringList{QStringLiteral("field editor")}) << seen.join(u'\n').toStdString();
}

// A box of a short text ("День закрыт!") under its title: the box is as wide as the window
// manager's title bar needs for the whole title, and an error box shows the critical icon.
TEST_F(ScreenChild, AShortBoxShowsItsWholeTitle) {
    QMessageBox box(QMessageBox::Critical, QStringLiteral("Tarvoltine"),
                    QStringLiteral("День закрыт!"), QMessageBox::Ok);
    int width = 0, needed = 0;
    QTimer::singleShot(0, &box, [&] {
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&box, 60000));
        width = box.width();
        needed = WholeTitleWidth(&box);
        box.accept();
    });
    box.exec();
    EXPECT_GE(width, needed);
}

// «Работающие пользователи» opens wide enough to show every column of the sessions, the machine
// and the process among them, on a screen that has room for them.
TEST_F(ScreenChild, WorkingUsersOpenWithEveryColumnInSight) {
    CurrentUserId = QStringLiteral("admin");
    s().context().userId = CurrentUserId;
    TFrmWorkUsers form(nullptr);
    QStringList cut;
    QTimer::singleShot(0, &form, [&] {
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&form, 60000));
        const QTableView *view = form.grid()->dbGrid();
        for (int c = 0; c < view->model()->columnCount(); ++c) {
            if (view->isColumnHidden(c))
                continue;
            const int right = view->columnViewportPosition(c) + view->columnWidth(c);
            if (right > view->viewport()->width())
                cut << view->model()->headerData(c, Qt::Horizontal).toString();
        }
        form.reject();
    });
    form.exec();
    EXPECT_EQ(cut, QStringList());
}

// A list longer than its first read: a value far down, wider than any of the first rows, is shown
// whole once it is scrolled into sight, and the other columns keep their widths.
TEST_F(ScreenChild, AListColumnWidensForAWiderValueReadLater) {
    actAs(QStringLiteral("admin"));
    exec(QStringLiteral("update %1 set AMOUNT = 1").arg(table("PAYM")));
    exec(QStringLiteral("insert into %1 (ID_NFORM, ID_SSTATE, NODEID, NODEPAYMENTID, ISINF, DC, "
                        "ID_SPCLASS, AMOUNT, PAYERBANKID, PAYERACCOUNT, RECEIVERBANKID, "
                        "RECEIVERACCOUNT, VALUEDATE, NUMREFERDOC, DATEREFERDOC, INPUTDATE, "
                        "PRIORITY, PURPOSE) select p.ID_NFORM, p.ID_SSTATE, p.NODEID, "
                        "p.NODEPAYMENTID + n.i, p.ISINF, p.DC, p.ID_SPCLASS, 1, p.PAYERBANKID, "
                        "p.PAYERACCOUNT, p.RECEIVERBANKID, p.RECEIVERACCOUNT, p.VALUEDATE, "
                        "p.NUMREFERDOC, p.DATEREFERDOC, p.INPUTDATE, p.PRIORITY, p.PURPOSE from "
                        "%1 p, (with recursive n(i) as (select 1000 union all select i + 1 from "
                        "n where i < 1400) select i from n) n where p.ID_PAYM = (select "
                        "min(ID_PAYM) from %1)")
             .arg(table("PAYM")));
    exec(QStringLiteral("update %1 set AMOUNT = 987654321012.55 where ID_PAYM = (select "
                        "max(ID_PAYM) from %1)")
             .arg(table("PAYM")));
    ShowAllDocList(0, item);
    TfrmAllDoc *list = ShownDocumentList();
    ASSERT_NE(list, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(list, 60000));
    QTableView *view = list->FGrid1->dbGrid();
    QAbstractItemModel *model = view->model();
    int amount = -1;
    for (int c = 0; c < model->columnCount() && amount < 0; ++c)
        if (model->headerData(c, Qt::Horizontal).toString() == QStringLiteral("Сумма"))
            amount = c;
    ASSERT_GE(amount, 0);
    const auto widths = [&] {
        QList<int> all;
        for (int c = 0; c < model->columnCount(); ++c)
            all << view->columnWidth(c);
        return all;
    };
    const QList<int> before = widths();
    // Down to the end of the list, as the user scrolls, each step reading more rows.
    int wide = -1;
    const QDeadlineTimer deadline(120000);
    while (wide < 0 && !deadline.hasExpired()) {
        view->scrollToBottom();
        QTest::qWait(50);
        for (int r = model->rowCount() - 1; r >= 0 && wide < 0; --r)
            if (model->index(r, amount).data().toString().startsWith(QStringLiteral("987")))
                wide = r;
    }
    ASSERT_GE(wide, 200) << "the wide value is among the first rows read";
    view->scrollTo(model->index(wide, amount));
    const QString text = model->index(wide, amount).data().toString();
    const int needed = view->fontMetrics().horizontalAdvance(text);
    QList<int> after;
    EXPECT_TRUE(QTest::qWaitFor([&] { return view->columnWidth(amount) > needed; }, 60000))
        << text.toStdString() << " needs " << needed << ", the column is "
        << view->columnWidth(amount) << " wide";
    after = widths();
    after[amount] = before[amount];
    EXPECT_EQ(after, before);
    EXPECT_LT(before[amount], needed) << "the first rows read gave the column room already";
}

// Xvfb and openbox are the test's own, at the small screen and the large one a user has; where
// they are missing the test is skipped, except in CI, where it fails.
class ScreenPaint : public ::testing::TestWithParam<QSize> {};

TEST_P(ScreenPaint, ModalWindowsPaint) {
    if (!qEnvironmentVariableIsEmpty(ChildMark))
        GTEST_SKIP() << "the child runs the screen half only";
    XScreen screen;
    if (XScreen::missing() && qgetenv("CI") != "true")
        GTEST_SKIP() << "Xvfb or openbox is not installed (scripts/setup)";
    QString why;
    ASSERT_TRUE(screen.start(&why, GetParam())) << why.toStdString();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), screen.display());

    // The child waits for the manager's frame around each window it grabs.
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.insert(QString::fromLatin1(ChildMark), QStringLiteral("1"));
    QProcess child;
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--gtest_filter=ScreenChild.*")});
    ASSERT_TRUE(child.waitForFinished(300000));
    const QString out = QString::fromLocal8Bit(child.readAll());
    EXPECT_EQ(child.exitCode(), 0) << out.toStdString();
    // one test holds on the small screen only
    const int passed = GetParam().width() > 1024 ? 7 : 8;
    EXPECT_TRUE(out.contains(QStringLiteral("[  PASSED  ] %1 tests").arg(passed)))
        << out.toStdString();
}

INSTANTIATE_TEST_SUITE_P(Screens, ScreenPaint,
                         ::testing::Values(QSize(1024, 768), QSize(1600, 1000)),
                         [](const auto &info) {
                             return std::to_string(info.param.width()) + "x" +
                                    std::to_string(info.param.height());
                         });
